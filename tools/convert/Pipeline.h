// Moves pictures from the input through the GPU stage to the output. Decoding
// (and queueing the GPU work) runs on a thread of its own while the calling
// thread waits for each picture's GPU work and encodes it, in order; at most a
// fixed number of pictures are between the two, so memory stays bounded
// whatever the input's length. The serial run does each step after the other,
// one picture at a time, and times the steps: it is the reference the
// pipelined run is measured against.
// Thread-safety: one Run at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "convert/ChromaInterleave.h"
#include "convert/CpuConversion.h"
#include "convert/GpuStage.h"
#include "convert/Progress.h"
#include "convert/VideoInput.h"
#include "convert/VideoOutput.h"

namespace Talvek::Tool {

struct PipelineResult {
    int64_t frames = 0; // written (or encoded to null)
    double seconds = 0;
    // The serial run's time per step; zero for the pipelined one.
    double decodeSeconds = 0;
    double gpuSeconds = 0;
    double encodeSeconds = 0;
    // The pipelined run's time in the decoder (its own thread): near the
    // run's length when decoding is what bounds it.
    double decodingSeconds = 0;
    // The pipelined run's time in the encoder and muxer (the encoder's own
    // threads run beside it): near the run's length when encoding bounds it.
    double encodingSeconds = 0;
    bool interrupted = false;
    std::string error; // the first failure; empty when none
};

class Pipeline {
public:
    // signals: the number of stop requests (from a signal handler, say): the
    // first stops after the pictures in flight, the second drops them too;
    // the output is closed properly either way. maxFrames: at most this many
    // written (negative: all). warn: the input's warnings, on the calling thread.
    // cpu: converts each decoded frame into the held format first, when the
    // library does not hold the input's (null otherwise).
    Pipeline(VideoInput& input, GpuStage& gpu, VideoOutput& output, int inFlight, const std::atomic<int>& signals,
             int64_t maxFrames, std::function<void(const std::string&)> warn, CpuConversion* cpu = nullptr);

    // The output is not closed: the caller does that, after a failure too.
    PipelineResult Run(Progress& progress);
    PipelineResult RunSerial(Progress& progress);

private:
    struct Job;
    Job Prepare(FramePtr decoded, int64_t index);
    // The jobs of a decoded picture (null: the input's end). Deinterlacing,
    // those of the picture before it (none for the first), and at the end
    // those of the last one.
    std::vector<Job> Jobs(FramePtr decoded, int64_t index);
    void MakeFields(bool newest, std::vector<Job>& jobs);
    FramePtr ForTheGpu(FramePtr decoded);
    SP<Proc::AvDataVideo> TakeOutputFrame();
    void GiveBackOutputFrame(SP<Proc::AvDataVideo> frame);
    bool Enough(int64_t written) const { return m_maxFrames >= 0 && written >= m_maxFrames; }
    void PassOnWarnings();
    int64_t Timestamp(const AVFrame& decoded, int64_t index);
    void Finish(Job& job); // waits for the GPU work and writes the picture

    VideoInput& m_input;
    GpuStage& m_gpu;
    VideoOutput& m_output;
    const int m_inFlight;
    const std::atomic<int>& m_signals;
    const int64_t m_maxFrames;
    const std::function<void(const std::string&)> m_warn;
    CpuConversion* const m_cpu;
    ChromaInterleave m_interleave; // on the thread that prepares the pictures
    int64_t m_lastPts = INT64_MIN;
    double m_encodingSeconds = 0; // in Write, on the calling thread
    // Deinterlacing: the picture whose fields are made once the next one is in.
    struct Held {
        bool any = false;
        int64_t index = 0, pts = 0, duration = 0;
        bool topFieldFirst = true;
    } m_held;
    // Output pictures written and free again: a new one costs its pages'
    // first touch and a clearing pass, each frame of the run.
    std::mutex m_freeMutex;
    std::vector<SP<Proc::AvDataVideo>> m_freeOutputs;
};

} // namespace Talvek::Tool
