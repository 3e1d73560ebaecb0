#include "convert/Pipeline.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Proc/OglManager/OglManager.h"
#include "convert/ToolError.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace Talvek::Tool {

using Clock = std::chrono::steady_clock;

namespace {

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

struct Pipeline::Job {
    SP<Ogl::IOglTask> task;
    SP<Proc::AvDataVideo> out;
    int64_t index = 0;
    int64_t pts = 0;
};

Pipeline::Pipeline(VideoInput& input, GpuStage& gpu, VideoOutput& output, int inFlight,
                   const std::atomic<bool>& interrupted)
    : m_input(input)
    , m_gpu(gpu)
    , m_output(output)
    , m_inFlight(inFlight)
    , m_interrupted(interrupted)
{
}

int64_t Pipeline::Timestamp(const AVFrame& decoded, int64_t index)
{
    int64_t pts = decoded.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        pts = av_rescale_q(index, av_inv_q(m_input.FrameRate()), m_input.TimeBase());
    // Muxers refuse timestamps that do not grow.
    if (m_lastPts != INT64_MIN && pts <= m_lastPts)
        pts = m_lastPts + 1;
    m_lastPts = pts;
    return pts;
}

SP<Proc::AvDataVideo> Pipeline::TakeOutputFrame()
{
    const GpuSettings& s = m_gpu.Settings();
    return Proc::AvDataVideo::Create(s.output, s.width, s.height);
}

Pipeline::Job Pipeline::Prepare(FramePtr decoded, int64_t index)
{
    Job job;
    job.index = index;
    job.pts = Timestamp(*decoded, index);
    job.out = TakeOutputFrame();
    job.task = m_gpu.Submit(Proc::AvDataVideo::Wrap(decoded.get()), job.out);
    return job;
}

void Pipeline::Finish(Job& job)
{
    job.task->WaitForComplete();
    if (job.task->GetState() != Ogl::TaskState::Done)
        throw ToolError("the GPU work of frame " + std::to_string(job.index) + " failed (see the log above)");
    AVFrame* frame = job.out->GetFrame();
    frame->pts = job.pts;
    m_output.Write(*frame);
}

PipelineResult Pipeline::RunSerial(Progress& progress)
{
    PipelineResult result;
    const auto start = Clock::now();
    try {
        for (int64_t index = 0; !m_interrupted && !m_output.Complete(); ++index) {
            auto t = Clock::now();
            FramePtr decoded = m_input.Next();
            result.decodeSeconds += Since(t);
            if (!decoded)
                break;
            if (!m_output.Wants(index))
                continue;
            t = Clock::now();
            Job job = Prepare(std::move(decoded), index);
            job.task->WaitForComplete(); // timed apart from the encoding; Finish then returns at once
            result.gpuSeconds += Since(t);
            t = Clock::now();
            Finish(job);
            result.encodeSeconds += Since(t);
            progress.Update(++result.frames);
        }
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    result.interrupted = m_interrupted;
    result.seconds = Since(start);
    return result;
}

PipelineResult Pipeline::Run(Progress& progress)
{
    PipelineResult result;
    const auto start = Clock::now();
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs; // submitted, in order
    int inFlight = 0;
    bool producerDone = false;
    bool stop = false; // the consumer wants no more pictures
    std::string producerError;

    std::thread producer([&] {
        try {
            for (int64_t index = 0;; ++index) {
                {
                    std::unique_lock lock(mutex);
                    // Woken by the consumer; the signal flag is polled.
                    while (!stop && !m_interrupted && inFlight >= m_inFlight)
                        changed.wait_for(lock, std::chrono::milliseconds(50));
                    if (stop || m_interrupted)
                        break;
                }
                FramePtr decoded = m_input.Next();
                if (!decoded)
                    break;
                if (!m_output.Wants(index))
                    continue;
                Job job = Prepare(std::move(decoded), index);
                {
                    std::lock_guard lock(mutex);
                    ++inFlight;
                    jobs.push_back(std::move(job));
                }
                changed.notify_all();
            }
        } catch (const std::exception& e) {
            std::lock_guard lock(mutex);
            producerError = e.what();
        }
        {
            std::lock_guard lock(mutex);
            producerDone = true;
        }
        changed.notify_all();
    });

    std::string consumerError;
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return !jobs.empty() || producerDone; });
            if (jobs.empty())
                break;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        if (consumerError.empty()) {
            try {
                Finish(job);
                progress.Update(++result.frames);
            } catch (const std::exception& e) {
                consumerError = e.what();
            }
        } else {
            // After a failure, what is still queued is not worth running.
            Ogl::OglManager::GetInstance().CancelTask(job.task);
            job.task->WaitForComplete();
        }
        job = Job{};
        {
            std::lock_guard lock(mutex);
            --inFlight;
            if (!consumerError.empty() || m_output.Complete())
                stop = true;
        }
        changed.notify_all();
    }
    producer.join();
    result.error = !consumerError.empty() ? consumerError : producerError;
    result.interrupted = m_interrupted;
    result.seconds = Since(start);
    return result;
}

} // namespace Talvek::Tool
