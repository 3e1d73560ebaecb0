#include "convert/Pipeline.h"

#include <algorithm>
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
#include <libavutil/pixdesc.h>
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
    int64_t duration = 0; // in the input's time base; 0: not known
    bool interlaced = false;
    bool topFieldFirst = false;
    FramePtr direct; // a picture the GPU has nothing to do for, as decoded
};

Pipeline::Pipeline(VideoInput& input, GpuStage& gpu, VideoOutput& output, int inFlight,
                   const std::atomic<int>& signals, int64_t maxFrames, std::function<void(const std::string&)> warn,
                   CpuConversion* cpu)
    : m_input(input)
    , m_gpu(gpu)
    , m_output(output)
    , m_inFlight(inFlight)
    , m_signals(signals)
    , m_maxFrames(maxFrames)
    , m_warn(std::move(warn))
    , m_cpu(cpu)
{
}

void Pipeline::PassOnWarnings()
{
    for (const std::string& w : m_input.TakeWarnings())
        if (m_warn)
            m_warn(w);
}

int64_t Pipeline::Timestamp(const AVFrame& decoded, int64_t index)
{
    int64_t pts = decoded.best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE)
        pts = av_rescale_q(index, av_inv_q(m_input.FrameRate()), m_input.TimeBase());
    else
        pts = std::max<int64_t>(0, pts - m_input.StartPts()); // output time starts at 0
    // Muxers refuse timestamps that do not grow.
    if (m_lastPts != INT64_MIN && pts <= m_lastPts)
        pts = m_lastPts + 1;
    m_lastPts = pts;
    return pts;
}

SP<Proc::AvDataVideo> Pipeline::TakeOutputFrame()
{
    {
        std::lock_guard lock(m_freeMutex);
        while (!m_freeOutputs.empty()) {
            SP<Proc::AvDataVideo> frame = std::move(m_freeOutputs.back());
            m_freeOutputs.pop_back();
            // An encoder may still hold the pixels it was given.
            if (av_frame_is_writable(frame->GetFrame()))
                return frame;
        }
    }
    const GpuSettings& s = m_gpu.Settings();
    return Proc::AvDataVideo::Create(s.output, s.outWidth, s.outHeight);
}

void Pipeline::GiveBackOutputFrame(SP<Proc::AvDataVideo> frame)
{
    std::lock_guard lock(m_freeMutex);
    if (m_freeOutputs.size() < static_cast<std::size_t>(m_inFlight) + 1)
        m_freeOutputs.push_back(std::move(frame));
}

namespace {

// Decoders may pad rows to any number of bytes; the library takes rows that
// hold whole pixels. Such a frame is copied into tightly packed rows.
FramePtr WithWholePixelRows(FramePtr decoded)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(decoded->format));
    bool whole = true;
    for (int c = 0; d && c < d->nb_components; ++c) {
        const AVComponentDescriptor& comp = d->comp[c];
        if (comp.step > 1 && decoded->linesize[comp.plane] % comp.step != 0)
            whole = false;
    }
    if (whole)
        return decoded;
    FramePtr copy(av_frame_alloc());
    if (!copy)
        throw ToolError("out of memory copying a decoded frame");
    copy->format = decoded->format;
    copy->width = decoded->width;
    copy->height = decoded->height;
    if (av_frame_get_buffer(copy.get(), 1) < 0 || av_frame_copy(copy.get(), decoded.get()) < 0 ||
        av_frame_copy_props(copy.get(), decoded.get()) < 0)
        throw ToolError("out of memory copying a decoded frame");
    return copy;
}

// The first line of a task's failure: the library appends the call stack below it.
std::string Reason(const Ogl::IOglTask& task)
{
    if (task.GetState() == Ogl::TaskState::Cancelled)
        return "its GPU work was cancelled";
    if (task.GetState() == Ogl::TaskState::Unsupported)
        return "the OpenGL context is below what its GPU work needs";
    try {
        task.RethrowIfFailed();
    } catch (const std::exception& e) {
        const std::string what = e.what();
        return what.substr(0, what.find('\n'));
    } catch (...) {
        return "its GPU work failed";
    }
    return "its GPU work failed";
}

} // namespace

Pipeline::Job Pipeline::Prepare(FramePtr decoded, int64_t index)
{
    Job job;
    job.index = index;
    job.pts = Timestamp(*decoded, index);
    job.duration = decoded->pkt_duration > 0 ? decoded->pkt_duration : 0;
    job.interlaced = decoded->interlaced_frame != 0;
    job.topFieldFirst = decoded->top_field_first != 0;
    // A vertical mirror of an even number of rows puts each field on the
    // other's rows: the first field becomes the bottom one.
    const GpuSettings& gpu = m_gpu.Settings();
    if (gpu.flipV && gpu.height % 2 == 0 && gpu.outHeight == gpu.height)
        job.topFieldFirst = !job.topFieldFirst;
    if (m_gpu.PassesThrough()) {
        // Nothing to convert, scale, turn or compose: the encoder takes the
        // decoded picture itself, as ffmpeg would hand it over.
        job.direct = ForTheGpu(std::move(decoded));
        return job;
    }
    job.out = TakeOutputFrame();
    decoded = ForTheGpu(std::move(decoded));
    job.task = m_gpu.Submit(Proc::AvDataVideo::Wrap(decoded.get()), job.out);
    return job;
}

FramePtr Pipeline::ForTheGpu(FramePtr decoded)
{
    if (m_cpu) {
        decoded = m_cpu->Convert(*decoded);
    } else if (const AVPixelFormat base = JpegRangeBase(static_cast<AVPixelFormat>(decoded->format));
               base != AV_PIX_FMT_NONE) {
        // The same planes: only their range is said elsewhere.
        decoded->format = base;
        decoded->color_range = AVCOL_RANGE_JPEG;
    }
    if (m_gpu.PassesThrough())
        return decoded;
    decoded = WithWholePixelRows(std::move(decoded));
    if (m_gpu.UploadFormat() == PixFmt::NV12 && decoded->format == AV_PIX_FMT_YUV420P && decoded->buf[0])
        decoded = m_interleave.Interleave(*decoded);
    return decoded;
}

std::vector<Pipeline::Job> Pipeline::Jobs(FramePtr decoded, int64_t index)
{
    std::vector<Job> jobs;
    if (!decoded) {
        // The input's end: a picture held back for its fields is made now.
        if (m_gpu.Settings().deinterlace && m_held.any)
            MakeFields(true, jobs);
        m_held.any = false;
        return jobs;
    }
    if (!m_gpu.Settings().deinterlace) {
        jobs.push_back(Prepare(std::move(decoded), index));
        return jobs;
    }
    // The pictures' fields: the picture before this one is made now that
    // its next is known.
    Held held;
    held.any = true;
    held.index = index;
    held.pts = Timestamp(*decoded, index);
    held.duration = decoded->pkt_duration > 0 ? decoded->pkt_duration
                                              : av_rescale_q(1, av_inv_q(m_input.FrameRate()), m_input.TimeBase());
    // Untagged pictures are taken top field first, as ffmpeg's deinterlacers take them.
    const GpuSettings& gpu = m_gpu.Settings();
    held.topFieldFirst = gpu.topFieldFirst.value_or(decoded->interlaced_frame ? decoded->top_field_first != 0 : true);
    decoded = ForTheGpu(std::move(decoded));
    m_gpu.Feed(Proc::AvDataVideo::Wrap(decoded.get()));
    if (m_held.any)
        MakeFields(false, jobs);
    m_held = held;
    return jobs;
}

void Pipeline::MakeFields(bool newest, std::vector<Job>& jobs)
{
    // One picture per picture, at the first field's time (the first field
    // kept); or one per field, at twice the rate, the second half a frame on.
    const GpuSettings& gpu = m_gpu.Settings();
    const bool perField = gpu.perField;
    for (int field = 0; field < (perField ? 2 : 1); ++field) {
        Job job;
        job.index = m_held.index;
        job.pts = perField ? 2 * m_held.pts + field * m_held.duration : m_held.pts;
        job.duration = m_held.duration;
        job.interlaced = false;
        const bool keepTop = (field == 0) == m_held.topFieldFirst;
        job.out = TakeOutputFrame();
        job.task = m_gpu.SubmitMade(job.out, newest, keepTop, m_held.topFieldFirst);
        jobs.push_back(std::move(job));
    }
}

void Pipeline::Finish(Job& job)
{
    if (job.task) {
        m_gpu.Release(job.task);
        job.task->WaitForComplete();
        if (job.task->GetState() != Ogl::TaskState::Done)
            throw ToolError("frame " + std::to_string(job.index) + ": " + Reason(*job.task));
    }
    AVFrame* frame = job.direct ? job.direct.get() : job.out->GetFrame();
    frame->pts = job.pts;
    frame->pkt_duration = job.duration;
    frame->interlaced_frame = job.interlaced;
    frame->top_field_first = job.topFieldFirst;
    const auto t = Clock::now();
    // The other streams' packets read so far go first; the muxer interleaves.
    for (PacketPtr& packet : m_input.TakeCopiedPackets())
        m_output.WriteCopied(std::move(packet));
    m_output.Write(*frame);
    m_encodingSeconds += Since(t);
    if (job.out)
        GiveBackOutputFrame(std::move(job.out));
}

PipelineResult Pipeline::RunSerial(Progress& progress)
{
    PipelineResult result;
    const auto start = Clock::now();
    try {
        for (int64_t index = 0; m_signals == 0 && !m_output.Complete() && !Enough(result.frames); ++index) {
            auto t = Clock::now();
            FramePtr decoded = Enough(index) ? nullptr : m_input.Next();
            result.decodeSeconds += Since(t);
            if (decoded && !m_output.Wants(index))
                continue;
            t = Clock::now();
            const bool ended = !decoded;
            std::vector<Job> made = Jobs(std::move(decoded), index);
            for (Job& job : made) {
                if (job.task) {
                    m_gpu.Release(job.task); // one picture at a time: nothing to overlap
                    job.task->WaitForComplete(); // timed apart from the encoding; Finish then returns at once
                }
            }
            result.gpuSeconds += Since(t);
            for (Job& job : made) {
                if (Enough(result.frames))
                    break;
                t = Clock::now();
                Finish(job);
                result.encodeSeconds += Since(t);
                progress.Update(++result.frames);
            }
            PassOnWarnings();
            if (ended)
                break;
        }
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    PassOnWarnings();
    result.interrupted = m_signals != 0;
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
    double decodingSeconds = 0; // the producer's; read after the join

    std::thread producer([&] {
        try {
            for (int64_t index = 0;; ++index) {
                {
                    std::unique_lock lock(mutex);
                    // Woken by the consumer; the signal flag is polled.
                    while (!stop && m_signals == 0 && inFlight >= m_inFlight)
                        changed.wait_for(lock, std::chrono::milliseconds(50));
                    if (stop || m_signals != 0)
                        break;
                }
                const auto t = Clock::now();
                // Enough pictures read: the input ends here (a picture held
                // back for its fields is made now).
                FramePtr decoded = Enough(index) ? nullptr : m_input.Next();
                decodingSeconds += Since(t);
                if (decoded && !m_output.Wants(index))
                    continue;
                const bool ended = !decoded;
                std::vector<Job> made = Jobs(std::move(decoded), index);
                {
                    std::lock_guard lock(mutex);
                    for (Job& job : made) {
                        ++inFlight;
                        jobs.push_back(std::move(job));
                    }
                }
                changed.notify_all();
                if (ended)
                    break;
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
        // A second stop request drops the pictures in flight.
        if (consumerError.empty() && m_signals < 2 && !Enough(result.frames)) {
            try {
                Finish(job);
                progress.Update(++result.frames);
            } catch (const std::exception& e) {
                consumerError = e.what();
            }
            PassOnWarnings();
        } else {
            // After a failure, what is still queued is not worth running.
            if (job.task) {
                m_gpu.Release(job.task);
                Ogl::OglManager::GetInstance().CancelTask(job.task);
                job.task->WaitForComplete();
            }
        }
        job = Job{};
        {
            std::lock_guard lock(mutex);
            --inFlight;
            if (!consumerError.empty() || m_output.Complete() || Enough(result.frames))
                stop = true;
        }
        changed.notify_all();
    }
    producer.join();
    PassOnWarnings();
    result.decodingSeconds = decodingSeconds;
    result.encodingSeconds = m_encodingSeconds;
    result.error = !consumerError.empty() ? consumerError : producerError;
    result.interrupted = m_signals != 0;
    result.seconds = Since(start);
    return result;
}

} // namespace Talvek::Tool
