#include "convert/GpuStage.h"

#include <algorithm>
#include <vector>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "convert/PixelFormats.h"
#include "convert/ToolError.h"
#include "host/ScopeExit.h"

namespace Talvek::Tool {

using namespace Talvek::Ogl;

namespace {

// A task that adds the time of its work to the stage's busy time.
class StageTask : public IOglTask {
public:
    explicit StageTask(std::shared_ptr<std::atomic<long long>> busy)
        : m_busy(std::move(busy))
    {
    }

protected:
    virtual void Work(const ShaderStorage& storage) = 0;

private:
    void Run(OglCapability, const ShaderStorage& storage) final
    {
        const auto start = std::chrono::steady_clock::now();
        const ScopeExitFunctionWrapper count([&]() noexcept {
            *m_busy += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
                           .count();
        });
        Work(storage);
    }

    std::shared_ptr<std::atomic<long long>> m_busy;
};

// The host picture into the object's frame (with the planes the conversion
// that follows reads four bytes to a texel kept so too); the host frame is let
// go at once, so the decoder can reuse its buffer.
class UploadTask final : public StageTask {
public:
    UploadTask(std::shared_ptr<std::atomic<long long>> busy, SP<Proc::AvDataVideo> picture,
               const Proc::ColourDescription& colour, uint8_t packedPlanes)
        : StageTask(std::move(busy))
        , m_picture(std::move(picture))
        , m_colour(colour)
        , m_packedPlanes(packedPlanes)
    {
    }

private:
    void Work(const ShaderStorage& storage) override
    {
        const SP<Proc::AvDataVideo> picture = std::move(m_picture);
        m_frame->Upload(picture, storage, m_packedPlanes);
        m_frame->SetColour(m_colour); // the input's tags, or the convention for untagged video
    }

    SP<Proc::AvDataVideo> m_picture;
    Proc::ColourDescription m_colour;
    uint8_t m_packedPlanes;
};

// Another object's frame, mirrored into this object's frame of the same layout.
class MirrorTask final : public StageTask {
public:
    MirrorTask(std::shared_ptr<std::atomic<long long>> busy, SP<Frame> source, Frame::Mirror mirror)
        : StageTask(std::move(busy))
        , m_source(std::move(source))
        , m_mirror(mirror)
    {
    }

private:
    void Work(const ShaderStorage& storage) override { m_source->MirrorInto(storage, *m_frame, m_mirror); }

    SP<Frame> m_source;
    Frame::Mirror m_mirror;
};

// Another object's frame turned into this object's frame, of the turned layout and size.
class OrientTask final : public StageTask {
public:
    OrientTask(std::shared_ptr<std::atomic<long long>> busy, SP<Frame> source, Orientation orientation)
        : StageTask(std::move(busy))
        , m_source(std::move(source))
        , m_orientation(orientation)
    {
    }

private:
    void Work(const ShaderStorage& storage) override { m_source->OrientInto(storage, *m_frame, m_orientation); }

    SP<Frame> m_source;
    Orientation m_orientation;
};

// Three objects' frames (before, the picture, after) into this object's
// frame, the picture's other field made anew.
class DeinterlaceTask final : public StageTask {
public:
    DeinterlaceTask(std::shared_ptr<std::atomic<long long>> busy, SP<Frame> previous, SP<Frame> cur, SP<Frame> next,
                    bool keepTop, bool topFieldFirst)
        : StageTask(std::move(busy))
        , m_previous(std::move(previous))
        , m_cur(std::move(cur))
        , m_next(std::move(next))
        , m_keepTop(keepTop)
        , m_topFieldFirst(topFieldFirst)
    {
    }

private:
    void Work(const ShaderStorage& storage) override
    {
        m_cur->DeinterlaceInto(storage, *m_frame, *m_previous, *m_next, m_keepTop, m_topFieldFirst);
    }

    SP<Frame> m_previous, m_cur, m_next;
    bool m_keepTop, m_topFieldFirst;
};

// Another object's frame resampled into this object's frame, at this one's
// size, mirrored on the way where the picture is flipped too.
class ResizeTask final : public StageTask {
public:
    ResizeTask(std::shared_ptr<std::atomic<long long>> busy, SP<Frame> source, ScaleFilter filter, Frame::Mirror mirror)
        : StageTask(std::move(busy))
        , m_source(std::move(source))
        , m_filter(filter)
        , m_mirror(mirror)
    {
    }

private:
    void Work(const ShaderStorage& storage) override { m_source->ResizeInto(storage, *m_frame, m_filter, m_mirror); }

    SP<Frame> m_source;
    ScaleFilter m_filter;
    Frame::Mirror m_mirror;
};

// Another object's frame over a background, into this object's RGBA frame.
class ComposeTask final : public StageTask {
public:
    ComposeTask(std::shared_ptr<std::atomic<long long>> busy, const Proc::Color& background, SP<Frame> picture,
                float opacity)
        : StageTask(std::move(busy))
        , m_background(background)
        , m_picture(std::move(picture))
        , m_opacity(opacity)
    {
    }

private:
    void Work(const ShaderStorage& storage) override
    {
        m_picture->ComposeInto(storage, *m_frame, m_background, m_opacity);
    }

    Proc::Color m_background;
    SP<Frame> m_picture;
    float m_opacity;
};

// Between a picture's draw and its read-back, which the stage queues after
// the next picture's draw: the worker copies one picture out while the GPU
// draws the next.
struct PendingRead {
    std::unique_ptr<Frame::PendingDownload> download;
};

// This object's frame, converted to the output format and colour by the
// cheapest route, drawn for `out`.
class DrawTask final : public StageTask {
public:
    DrawTask(std::shared_ptr<std::atomic<long long>> busy, std::shared_ptr<PendingRead> read, SP<Proc::AvDataVideo> out,
             const Proc::ColourDescription& colour, Proc::ToneCurve tone, bool dither)
        : StageTask(std::move(busy))
        , m_read(std::move(read))
        , m_out(std::move(out))
        , m_colour(colour)
        , m_tone(tone)
        , m_dither(dither)
    {
    }

private:
    void Work(const ShaderStorage& storage) override
    {
        m_read->download = m_frame->BeginDownloadConverted(m_out, storage, m_colour, m_tone, m_dither);
        m_out.reset();
    }

    std::shared_ptr<PendingRead> m_read;
    SP<Proc::AvDataVideo> m_out;
    Proc::ColourDescription m_colour;
    Proc::ToneCurve m_tone;
    bool m_dither;
};

// Another object's frame resized and read into `out` in one: the stage's
// draw when the resize is its last step and the picture keeps its format
// and colour (no resized frame, and no copy of it, in between).
class ResizedDrawTask final : public StageTask {
public:
    ResizedDrawTask(std::shared_ptr<std::atomic<long long>> busy, std::shared_ptr<PendingRead> read,
                    SP<Proc::AvDataVideo> out, ScaleFilter filter, Frame::Mirror mirror)
        : StageTask(std::move(busy))
        , m_read(std::move(read))
        , m_out(std::move(out))
        , m_filter(filter)
        , m_mirror(mirror)
    {
    }

private:
    void Work(const ShaderStorage& storage) override
    {
        m_read->download = m_frame->BeginDownloadResized(m_out, storage, m_filter, m_mirror);
        m_out.reset();
    }

    std::shared_ptr<PendingRead> m_read;
    SP<Proc::AvDataVideo> m_out;
    ScaleFilter m_filter;
    Frame::Mirror m_mirror;
};

// The rest of a drawn picture into its host frame; it follows the draw, so a
// failed draw fails it too.
class ReadTask final : public StageTask {
public:
    ReadTask(std::shared_ptr<std::atomic<long long>> busy, std::shared_ptr<PendingRead> read)
        : StageTask(std::move(busy))
        , m_read(std::move(read))
    {
    }

private:
    void Work(const ShaderStorage& storage) override
    {
        const std::unique_ptr<Frame::PendingDownload> download = std::move(m_read->download);
        if (!download)
            throw ToolError("the picture was not drawn before its read-back");
        download->Finish(storage);
    }

    std::shared_ptr<PendingRead> m_read;
};

} // namespace

void Orient(GpuSettings& settings, Orientation total)
{
    const bool turns = SwapsAxes(total);
    settings.turn = turns ? total : Orientation::Identity;
    settings.flipH = !turns && (total == Orientation::FlipH || total == Orientation::Rotate180);
    settings.flipV = !turns && (total == Orientation::FlipV || total == Orientation::Rotate180);
}

GpuStage::GpuStage(const GpuSettings& settings)
    : m_settings(settings)
    , m_busyNanoseconds(std::make_shared<std::atomic<long long>>(0))
{
    const auto plan = ConversionPlan::For(PictureRequest(settings));
    m_passesThrough = !settings.deinterlace && settings.output == settings.input && settings.turn == Orientation::Identity && !plan->Resizes() &&
                      !plan->Mirrors() && !plan->Composes() && plan->ConversionIsIdentity() &&
                      settings.inColour == settings.outColour;
}

SP<IOglTask> GpuStage::Submit(const SP<Proc::AvDataVideo>& in, const SP<Proc::AvDataVideo>& out)
{
    // The picture's own size (it may change mid-stream when the output is scaled).
    const Conf::FrameInfo uploaded{in->GetFrameInfo().width, in->GetFrameInfo().height, 1, 1};
    const auto planned = PlanFor(uploaded);
    // The planes the conversion reads packed, where the upload is what it reads.
    const uint8_t packed = SwapsAxes(m_settings.turn) ? 0 : planned->PackedPlanes();
    SP<DataVideoOGL> last = DataVideoOGL::Create(UploadFormat(), uploaded);
    last->AttachTask(SP<IOglTask>(new UploadTask(m_busyNanoseconds, in, m_settings.inColour, packed)));
    if (planned->Resizes()) {
        std::lock_guard lock(m_readMutex);
        m_uploaded.push_back(last);
        if (m_uploaded.size() > kUploadsHeld)
            m_uploaded.pop_front();
    }
    return Chain(std::move(last), uploaded, *planned, out);
}

std::shared_ptr<const ConversionPlan> GpuStage::PlanFor(const Conf::FrameInfo& uploaded) const
{
    const bool turns = SwapsAxes(m_settings.turn);
    const PixFmt format = OrientedFormat(UploadFormat(), m_settings.turn);
    return ConversionPlan::For(Request(m_settings, format, turns ? uploaded.height : uploaded.width,
                                       turns ? uploaded.width : uploaded.height));
}

void GpuStage::Feed(const SP<Proc::AvDataVideo>& in)
{
    const Conf::FrameInfo uploaded{in->GetFrameInfo().width, in->GetFrameInfo().height, 1, 1};
    SP<DataVideoOGL> upload = DataVideoOGL::Create(UploadFormat(), uploaded);
    // Its one-byte planes kept four samples to a texel too: the deinterlacing
    // reads each picture up to six times (before, itself, after; two fields).
    upload->AttachTask(SP<IOglTask>(new UploadTask(m_busyNanoseconds, in, m_settings.inColour, 0b111)));
    upload->Execute();
    m_window.push_back(std::move(upload));
    if (m_window.size() > 3)
        m_window.pop_front();
}

SP<IOglTask> GpuStage::SubmitMade(const SP<Proc::AvDataVideo>& out, bool newest, bool keepTop, bool topFieldFirst)
{
    if (m_window.empty() || (!newest && m_window.size() < 2))
        throw ToolError("no picture to deinterlace");
    const std::size_t at = newest ? m_window.size() - 1 : m_window.size() - 2;
    const SP<DataVideoOGL>& cur = m_window[at];
    const SP<DataVideoOGL>& previous = at > 0 ? m_window[at - 1] : cur;
    const SP<DataVideoOGL>& next = newest ? cur : m_window[at + 1];
    const Conf::FrameInfo info = cur->GetFrameInfo();
    SP<DataVideoOGL> made = DataVideoOGL::Create(UploadFormat(), info);
    std::vector<const DataVideoOGL*> added;
    for (const SP<DataVideoOGL>* d : {&previous, &cur, &next})
        if (std::find(added.begin(), added.end(), d->get()) == added.end()) {
            made->AddDependency(*d);
            added.push_back(d->get());
        }
    made->AttachTask(SP<IOglTask>(new DeinterlaceTask(m_busyNanoseconds, previous->GetFrameObject(), cur->GetFrameObject(),
                                                      next->GetFrameObject(), keepTop, topFieldFirst)));
    const Conf::FrameInfo picture{info.width, info.height, 1, 1};
    return Chain(std::move(made), picture, *PlanFor(picture), out);
}

SP<IOglTask> GpuStage::Chain(SP<DataVideoOGL> last, const Conf::FrameInfo& uploaded, const ConversionPlan& plan,
                             const SP<Proc::AvDataVideo>& out)
{
    const Conf::FrameInfo outInfo{m_settings.outWidth, m_settings.outHeight, 1, 1};
    // The picture the rest works on: turned first when the turn swaps the axes.
    const bool turns = SwapsAxes(m_settings.turn);
    const PixFmt format = OrientedFormat(UploadFormat(), m_settings.turn);
    const Conf::FrameInfo info = turns ? Conf::FrameInfo{uploaded.height, uploaded.width, 1, 1} : uploaded;
    if (turns) {
        SP<DataVideoOGL> turned = DataVideoOGL::Create(format, info);
        turned->AddDependency(last);
        turned->AttachTask(SP<IOglTask>(new OrientTask(m_busyNanoseconds, last->GetFrameObject(), m_settings.turn)));
        last = turned;
    }
    const Frame::Mirror mirror = plan.Request().mirror;
    if (plan.Mirrors()) {
        SP<DataVideoOGL> mirrored = DataVideoOGL::Create(format, info);
        mirrored->AddDependency(last);
        mirrored->AttachTask(SP<IOglTask>(new MirrorTask(m_busyNanoseconds, last->GetFrameObject(), mirror)));
        last = mirrored;
    }
    const bool resizedRead = plan.Resizes() && !plan.Composes() && plan.ConversionIsIdentity();
    if (plan.Resizes() && !resizedRead) {
        SP<DataVideoOGL> resized = DataVideoOGL::Create(format, outInfo);
        resized->AddDependency(last);
        resized->AttachTask(
            SP<IOglTask>(new ResizeTask(m_busyNanoseconds, last->GetFrameObject(), m_settings.filter, mirror)));
        last = resized;
    }
    if (plan.Composes()) {
        SP<DataVideoOGL> composed = DataVideoOGL::Create(PixFmt::RGBA, outInfo);
        composed->AddDependency(last);
        composed->AttachTask(SP<IOglTask>(
            new ComposeTask(m_busyNanoseconds, plan.Request().background, last->GetFrameObject(), m_settings.opacity)));
        last = composed;
    }
    const auto pending = std::make_shared<PendingRead>();
    SP<IOglTask> draw(resizedRead
                          ? static_cast<IOglTask*>(new ResizedDrawTask(m_busyNanoseconds, pending, out, m_settings.filter, mirror))
                          : new DrawTask(m_busyNanoseconds, pending, out, m_settings.outColour, m_settings.tone,
                                                   m_settings.dither));
    SP<IOglTask> read(new ReadTask(m_busyNanoseconds, pending));
    read->Follow(draw);
    last->AttachTask(draw);
    last->Execute();
    std::lock_guard lock(m_readMutex);
    if (m_unqueuedRead)
        Queue(std::exchange(m_unqueuedRead, {}));
    m_unqueuedRead = read;
    return read;
}

void GpuStage::Queue(const SP<IOglTask>& read) noexcept
{
    // A worker that has stopped runs nothing more: the read-back is then
    // cancelled, so that whoever waits for it learns so. Cancel only tries the
    // task's lock, which a waiter may hold for a moment: it is tried again.
    if (!OglManager::GetInstance().DoBackgroundTaskIfRunning(read))
        while (!read->Cancel())
            std::this_thread::yield();
}

void GpuStage::Release(const SP<IOglTask>& task) noexcept
{
    std::lock_guard lock(m_readMutex);
    if (task && task == m_unqueuedRead)
        Queue(std::exchange(m_unqueuedRead, {}));
}

GpuStage::~GpuStage()
{
    // What it holds is let go on the worker; nobody waits for it.
    if (m_unqueuedRead)
        Queue(m_unqueuedRead);
}

ConversionRequest GpuStage::Request(const GpuSettings& settings, PixFmt input, int width, int height)
{
    ConversionRequest r =
        ConversionRequest::Between(input, settings.inColour, width, height, settings.output, settings.outColour);
    r.outWidth = settings.outWidth;
    r.outHeight = settings.outHeight;
    r.mirror = Frame::Mirror{settings.flipH, settings.flipV};
    r.filter = settings.filter;
    r.compose = settings.compose;
    r.opacity = settings.opacity;
    r.background = Proc::Color{settings.background.r, settings.background.g, settings.background.b, 255};
    r.tone = settings.tone;
    r.dither = settings.dither;
    return r;
}

ConversionRequest GpuStage::PictureRequest(const GpuSettings& s)
{
    const bool turns = SwapsAxes(s.turn);
    return Request(s, OrientedFormat(s.input, s.turn), turns ? s.height : s.width, turns ? s.width : s.height);
}

PixFmt GpuStage::UploadFormat() const
{
    return m_settings.interleaveChroma ? PixFmt::NV12 : m_settings.input;
}

double GpuStage::BusySeconds() const
{
    return static_cast<double>(m_busyNanoseconds->load()) * 1e-9;
}

} // namespace Talvek::Tool
