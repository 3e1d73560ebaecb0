#include "convert/GpuStage.h"

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <epoxy/gl.h>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/State.h"
#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/Texture.h"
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

// The host picture into the object's frame; the host frame is let go at once,
// so the decoder can reuse its buffer.
class UploadTask final : public StageTask {
public:
    UploadTask(std::shared_ptr<std::atomic<long long>> busy, SP<Proc::AvDataVideo> picture,
               const Proc::ColourDescription& colour)
        : StageTask(std::move(busy))
        , m_picture(std::move(picture))
        , m_colour(colour)
    {
    }

private:
    void Work(const ShaderStorage& storage) override
    {
        const SP<Proc::AvDataVideo> picture = std::move(m_picture);
        m_frame->Upload(picture, storage);
        m_frame->SetColour(m_colour); // the input's tags, or the convention for untagged video
    }

    SP<Proc::AvDataVideo> m_picture;
    Proc::ColourDescription m_colour;
};

// Another object's frame, mirrored plane by plane into this object's frame of
// the same layout: every byte of every plane (alpha too) lands exactly where
// the mirror puts it, since each output pixel samples one texel's centre.
class MirrorTask final : public StageTask {
public:
    MirrorTask(std::shared_ptr<std::atomic<long long>> busy, SP<Frame> source, bool horizontal, bool vertical)
        : StageTask(std::move(busy))
        , m_source(std::move(source))
        , m_horizontal(horizontal)
        , m_vertical(vertical)
    {
    }

private:
    void Work(const ShaderStorage& storage) override
    {
        m_frame->Allocate(m_source->GetPixelFormat(), m_source->GetFrameInfo());
        PackedMesh packed;
        int next = 0;
        MakeQuadIdx(next, packed.indices);
        const float sx = m_horizontal ? -1.0f : 1.0f, sy = m_vertical ? -1.0f : 1.0f;
        MakeQuad(0.0f, 0.0f, -sx, -sy, 1.0f, 1.0f, sx, sy, packed.vertices);
        const Quad quad(packed, GLUsage::StreamDraw);
        ShaderProgram& copy = storage.UseShader(PixelFormatShader::RGBA);
        quad.Activate();
        for (unsigned int p = 0; p < m_source->GetPlaneCount(); ++p) {
            storage.FBO().Attach(*m_frame->GetTexture(p));
            m_source->GetTexture(p)->Use(0);
            quad.Draw(copy);
        }
    }

    SP<Frame> m_source;
    bool m_horizontal, m_vertical;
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

// The background, then the picture over it: source over, with the picture's
// own alpha times the opacity; the background's alpha stays. The background is
// one colour, so it is a clear of the target rather than a draw.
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
        // The conversion renders through the framebuffer: attach ours after it.
        const SP<Frame> picture = m_picture->ConvertTo(storage, PixFmt::RGBA);
        storage.FBO().Attach(*m_frame->GetFirstTexture());
        GLfloat before[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        glGetFloatv(GL_COLOR_CLEAR_VALUE, before);
        const ScopeExitFunctionWrapper restore([&before]() noexcept { glClearColor(before[0], before[1], before[2], before[3]); });
        glClearColor(m_background.r / 255.0f, m_background.g / 255.0f, m_background.b / 255.0f, m_background.a / 255.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ShaderProgram& over = storage.GetShaderProgram(ShaderProgramId::ScaleAlpha);
        over.Use();
        over.Uniform("tex", 0);
        over.Uniform("extAlpha", m_opacity);
        EnableState blend(GL_BLEND);
        glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
        picture->GetFirstTexture()->Use(0);
        storage.Quad().Activate();
        storage.Quad().Draw(over);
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
             const Proc::ColourDescription& colour)
        : StageTask(std::move(busy))
        , m_read(std::move(read))
        , m_out(std::move(out))
        , m_colour(colour)
    {
    }

private:
    void Work(const ShaderStorage& storage) override
    {
        m_read->download = m_frame->BeginDownloadConverted(m_out, storage, m_colour);
        m_out.reset();
    }

    std::shared_ptr<PendingRead> m_read;
    SP<Proc::AvDataVideo> m_out;
    Proc::ColourDescription m_colour;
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

GpuStage::GpuStage(const GpuSettings& settings)
    : m_settings(settings)
    , m_busyNanoseconds(std::make_shared<std::atomic<long long>>(0))
{
}

SP<IOglTask> GpuStage::Submit(const SP<Proc::AvDataVideo>& in, const SP<Proc::AvDataVideo>& out)
{
    // The picture's own size (it may change mid-stream when the output is scaled).
    const Conf::FrameInfo info{in->GetFrameInfo().width, in->GetFrameInfo().height, 1, 1};
    const Conf::FrameInfo outInfo{m_settings.outWidth, m_settings.outHeight, 1, 1};
    const PixFmt format = UploadFormat();
    SP<DataVideoOGL> last = DataVideoOGL::Create(format, info);
    last->AttachTask(SP<IOglTask>(new UploadTask(m_busyNanoseconds, in, m_settings.inColour)));
    const bool resizes = info.width != outInfo.width || info.height != outInfo.height;
    // A flip of a resized picture is part of its resize.
    if ((m_settings.flipH || m_settings.flipV) && !resizes) {
        SP<DataVideoOGL> mirrored = DataVideoOGL::Create(format, info);
        mirrored->AddDependency(last);
        mirrored->AttachTask(SP<IOglTask>(
            new MirrorTask(m_busyNanoseconds, last->GetFrameObject(), m_settings.flipH, m_settings.flipV)));
        last = mirrored;
    }
    if (resizes) {
        SP<DataVideoOGL> resized = DataVideoOGL::Create(format, outInfo);
        resized->AddDependency(last);
        resized->AttachTask(SP<IOglTask>(new ResizeTask(m_busyNanoseconds, last->GetFrameObject(), m_settings.filter,
                                                        Frame::Mirror{m_settings.flipH, m_settings.flipV})));
        last = resized;
    }
    if (m_settings.compose) {
        SP<DataVideoOGL> composed = DataVideoOGL::Create(PixFmt::RGBA, outInfo);
        composed->AddDependency(last);
        const Proc::Color background{m_settings.background.r, m_settings.background.g, m_settings.background.b, 255};
        composed->AttachTask(SP<IOglTask>(
            new ComposeTask(m_busyNanoseconds, background, last->GetFrameObject(), m_settings.opacity)));
        last = composed;
    }
    const auto pending = std::make_shared<PendingRead>();
    SP<IOglTask> draw(new DrawTask(m_busyNanoseconds, pending, out, m_settings.outColour));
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

PixFmt GpuStage::UploadFormat() const
{
    return m_settings.interleaveChroma ? PixFmt::NV12 : m_settings.input;
}

double GpuStage::BusySeconds() const
{
    return static_cast<double>(m_busyNanoseconds->load()) * 1e-9;
}

} // namespace Talvek::Tool
