// The GPU side of the convert command, built on the library's public API: each
// picture becomes a small graph of DataVideoOGL objects whose tasks upload it,
// mirror it, compose it over a background, convert it to the output format and
// download it into a host frame. Only the last task is waited for: the
// read-back, which waits behind the next picture's draw so that the worker
// copies one picture out while the GPU draws the next.
// Thread-safety: Submit from one thread at a time; Release and BusySeconds from any.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "Proc/OglManager/ConversionPlan.h"
#include "Proc/OglManager/DataVideoOGL.h"
#include "Proc/OglManager/OglTask.h"
#include "Proc/OglManager/Orientation.h"
#include "Proc/OglManager/ScaleFilter.h"
#include "host/AvDataVideo.h"
#include "host/Color.h"
#include "host/ColourDescription.h"

namespace Talvek::Tool {

struct GpuSettings {
    PixFmt input = PixFmt::None;
    PixFmt output = PixFmt::None;
    int width = 0; // of the input
    int height = 0;
    int outWidth = 0; // of the output: the input's unless scaled
    int outHeight = 0;
    Ogl::ScaleFilter filter = Ogl::ScaleFilter::Bicubic;
    bool flipH = false;
    bool flipV = false;
    // A turn that swaps the axes, done first (width and height are the
    // input's as decoded; the flips and the rest apply to the turned picture).
    Ogl::Orientation turn = Ogl::Orientation::Identity;
    // Each picture's two fields made one progressive picture first (Feed and
    // SubmitMade take the pictures then).
    bool deinterlace = false;
    bool perField = false;                  // a picture per field, at twice the rate
    std::optional<bool> topFieldFirst;      // the field order; none: each picture's tag
    bool compose = false;
    float opacity = 1.0f;
    Proc::Color background{0, 0, 0, 255};
    // The YUV420P input reaches the GPU as NV12, its chroma interleaved on the
    // host (ChromaInterleave): set only for a YUV420P input, where that saves
    // the GPU work, not its bytes.
    bool interleaveChroma = false;
    // What the input's numbers mean, and what the output's are to mean.
    Proc::ColourDescription inColour;
    Proc::ColourDescription outColour;
    Proc::ToneCurve tone = Proc::ToneCurve::Bt2390; // where HDR goes into SDR
    bool dither = true;
};

// The settings' turn and flips for one orientation of the whole picture: one
// that swaps the axes is a step of its own; the others are mirrors.
void Orient(GpuSettings& settings, Ogl::Orientation total);

class GpuStage {
public:
    explicit GpuStage(const GpuSettings& settings);
    ~GpuStage();
    GpuStage(const GpuStage&) = delete;
    GpuStage& operator=(const GpuStage&) = delete;

    // Queues the work of one picture; the returned task is final when `out`
    // (a host frame of the output format and size) holds the result, or when
    // the work failed (the task is then not Done and the log says why). Its
    // last step, the read-back, is queued behind the next picture's draw, or
    // by Release: call that before waiting for the task.
    SP<Ogl::IOglTask> Submit(const SP<Proc::AvDataVideo>& in, const SP<Proc::AvDataVideo>& out);
    // Deinterlacing: Feed uploads each picture and keeps the last three;
    // SubmitMade queues the work of one progressive picture made from the
    // one before the newest (or the newest, `newest`: at the stream's end),
    // the field kept as asked, with the pictures around it; the returned
    // task as Submit's.
    void Feed(const SP<Proc::AvDataVideo>& in);
    SP<Ogl::IOglTask> SubmitMade(const SP<Proc::AvDataVideo>& out, bool newest, bool keepTop, bool topFieldFirst);
    // Queues the task's read-back if it is still held back. Any thread.
    void Release(const SP<Ogl::IOglTask>& task) noexcept;

    // The plan's request for pictures of `input` at width x height.
    static Ogl::ConversionRequest Request(const GpuSettings& settings, PixFmt input, int width, int height);
    // The same for the settings' own picture, turned where they turn it.
    static Ogl::ConversionRequest PictureRequest(const GpuSettings& settings);

    // Time the worker spent in this stage's tasks.
    double BusySeconds() const;

    const GpuSettings& Settings() const { return m_settings; }
    // Whether the pictures need no GPU work at all: the same format, size,
    // orientation and colour out as in, nothing composed.
    bool PassesThrough() const { return m_passesThrough; }
    // The format of the pictures Submit takes.
    PixFmt UploadFormat() const;

private:
    GpuSettings m_settings;
    bool m_passesThrough = false;
    // Shared with the tasks, which may outlive a stage whose work was cancelled.
    std::shared_ptr<std::atomic<long long>> m_busyNanoseconds;
    static void Queue(const SP<Ogl::IOglTask>& read) noexcept;
    // The steps after the picture's first object (its upload, or the
    // deinterlaced picture), to the read-back.
    SP<Ogl::IOglTask> Chain(SP<Ogl::DataVideoOGL> last, const Conf::FrameInfo& uploaded,
                            const Ogl::ConversionPlan& plan, const SP<Proc::AvDataVideo>& out);
    // The plan for pictures uploaded at this size (turned where the settings turn them).
    std::shared_ptr<const Ogl::ConversionPlan> PlanFor(const Conf::FrameInfo& uploaded) const;
    std::deque<SP<Ogl::DataVideoOGL>> m_window; // deinterlacing: the last pictures uploaded, oldest first
    // The last pictures uploaded to be resized, held a few pictures longer
    // than their draws need them: the next uploads then take textures the
    // GPU has long finished reading (llvmpipe makes an upload into a texture
    // that queued draws still read wait for every queued draw). Measured
    // there: resized jobs take 0.82-0.87 of the time so; conversions alone,
    // whose passes keep every core busy, gain nothing and lose up to 8 %.
    static constexpr std::size_t kUploadsHeld = 3;
    std::deque<SP<Ogl::DataVideoOGL>> m_uploaded;

    std::mutex m_readMutex;
    SP<Ogl::IOglTask> m_unqueuedRead; // the last picture's read-back, not yet queued
};

} // namespace Talvek::Tool
