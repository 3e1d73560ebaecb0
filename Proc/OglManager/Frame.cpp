#include "Proc/OglManager/Frame.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <epoxy/gl.h>

#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/State.h"
#include "Proc/OglManager/Private/ConversionShaders.h"
#include "Proc/OglManager/Private/HostPlanes.h"
#include "Proc/OglManager/Private/TexPool.h"
#include "Proc/OglManager/Private/UploadDownloadBuffers.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl {

namespace Private {

// One component of the YUV colour of the picture composed over black.
const ShaderSourceKeeper<VShader::Id, std::string_view> ps_shader_rgb_to_yuv{"RGB_2_YUV_Plane", VShader::Id::Quad, R"(
varying vec2 TexCoord0;
uniform sampler2D tex;
uniform int color_idx;
 void main()
{
	vec4 rgba = texture2D(tex, TexCoord0);
	vec4 yuva = talvek_RGBA2YUVA_(vec4(rgba.rgb * rgba.a, 1.0));
	gl_FragColor = vec4(yuva[color_idx], yuva[color_idx], yuva[color_idx], 1.0);
}
)", __FILE__};

// U and V of the picture composed over black, in the first two channels, and
// V again in alpha: a luminance-alpha target (drivers without GL_RG) keeps
// the first channel and alpha.
const ShaderSourceKeeper<VShader::Id, std::string_view> ps_shader_rgb_to_nv12{"RGB2_UV_Planes", VShader::Id::Quad, R"(
varying vec2 TexCoord0;
uniform sampler2D tex;
 void main()
{
	vec4 rgba = texture2D(tex, TexCoord0);
	vec4 yuva = talvek_RGBA2YUVA_(vec4(rgba.rgb * rgba.a, 1.0));
	gl_FragColor = vec4(yuva.y, yuva.z, 0.0, yuva.z);
}
)", __FILE__};

} // namespace Private

namespace {

using Private::ps_shader_rgb_to_nv12;
using Private::ps_shader_rgb_to_yuv;

std::vector<PixFmt> g_supportedPixFmt;

void RequireWorkerThread(const char* operation)
{
    if (!IsOpenGLThread())
        TALVEK_THROW(std::logic_error(std::string(operation) + " belongs to the OpenGL worker thread"));
}

void CheckInfo(const Conf::FrameInfo& info)
{
    if (info.width < 0 || info.height < 0)
        TALVEK_THROW(std::logic_error("A frame of " + std::to_string(info.width) + "x" + std::to_string(info.height) +
                                      " can not be allocated"));
}

const PixFmtDescription& Describe(PixFmt format)
{
    const PixFmtDescription* d = PixFmtDescription::Find(format);
    if (!d)
        TALVEK_THROW(std::logic_error("Unsupported frame type passed"));
    return *d;
}

// Destroys its frame on the worker thread. One that never runs (cancelled when
// the worker stopped, or refused) frees the frame where it is destroyed; off the
// worker thread the frame's textures are then forgotten, not deleted.
class FrameDeleter final : public IOglTask {
public:
    explicit FrameDeleter(Frame* frame)
        : IOglTask(OglCapability::OpenGL21)
        , m_frame(frame)
    {
    }
    ~FrameDeleter() override { delete m_frame; }

protected:
    void Run(OglCapability, const ShaderStorage&) override { delete std::exchange(m_frame, nullptr); }

private:
    Frame* m_frame;
};

bool IsSemiPlanar(PixFmt format)
{
    return format == PixFmt::NV12 || format == PixFmt::NV21;
}

// Attaches a conversion's output; a texture the driver can not render into
// (a luminance format, say) is refused rather than left blank.
void AttachOutput(const ShaderStorage& storage, Texture& texture, const char* operation)
{
    storage.FBO().Attach(texture);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        TALVEK_THROW(std::logic_error(std::string(operation) + " can not render into a texture of format " +
                                      std::to_string(texture.GetFormat()) + " (internal format " +
                                      std::to_string(texture.GetInternalFormat()) + ") on this driver"));
}

bool IsPlanarYuv(PixFmt format)
{
    const PixFmtDescription* d = PixFmtDescription::Find(format);
    return d && !d->isRgb && !IsSemiPlanar(format) && Frame::Action::g_actions.count(format) != 0;
}

// Draws source into target through the mirroring frame quad.
void DrawFlipped(Texture& source, Texture& target, const ShaderStorage& storage)
{
    storage.FBO().Attach(target);
    ShaderProgram& program = storage.UseShader(PixelFormatShader::RGBA);
    source.Use(0);
    storage.FrameQuad().Activate();
    storage.FrameQuad().Draw(program);
}

void UploadPlane(const Proc::PlaneConst& plane, unsigned int bytesPerPixel, Texture& texture, const ShaderStorage& storage)
{
    Texture* temporary = nullptr;
    ScopeExitFunctionWrapper giveBack([&]() noexcept { Private::GiveBack(temporary); });
    Proc::PlaneConst view = plane;
    Texture* target = &texture;
    if (plane.GetStride() < 0) {
        temporary = Private::g_pool.GetTex(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()),
                                           texture.GetFormat(), texture.GetInternalFormat());
        target = temporary;
        // Only the rows the texture takes: a taller host plane's further rows are not read.
        view = Proc::PlaneConst(plane.GetData(), plane.GetStride(), texture.GetHeight()).MakeRevert();
    }
    const Private::RowLayout rows = Private::LayRows(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()), bytesPerPixel, view.GetStride());
    Private::UploadBuffer& upload = storage.GetUploadBuffer();
    const void* p = upload.UploadData(view.GetData(), rows.size);
    target->Update(rows.rowLength, static_cast<const unsigned char*>(p));
    upload.DropBuffer(reinterpret_cast<long>(p), rows.size);
    if (temporary)
        DrawFlipped(*temporary, texture, storage);
}

void DownloadPlane(const Proc::Plane& plane, unsigned int bytesPerPixel, Texture& texture, const ShaderStorage& storage)
{
    Texture* temporary = nullptr;
    ScopeExitFunctionWrapper giveBack([&]() noexcept { Private::GiveBack(temporary); });
    Proc::Plane view = plane;
    Texture* source = &texture;
    if (plane.GetStride() < 0) {
        view = Proc::Plane(plane.GetData(), plane.GetStride(), texture.GetHeight()).MakeRevert();
        temporary = Private::g_pool.GetTex(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()),
                                           texture.GetFormat(), texture.GetInternalFormat());
        DrawFlipped(texture, *temporary, storage);
        source = temporary;
    }
    const Private::RowLayout rows = Private::LayRows(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()), bytesPerPixel, view.GetStride());
    Private::DownloadBuffer& download = storage.GetDownloadBuffer();
    void* p = download.MapRows(view.GetData(), rows.rowBytes, rows.stride, rows.rows);
    source->Download(rows.rowLength, static_cast<unsigned char*>(p), storage.FBO());
    download.DownloadData();
}

} // namespace

template <>
int Channals<PixFmt::RGBA>() { return GL_RGBA; }
template <>
int Channals<PixFmt::BGRA>() { return GL_BGRA; }
template <>
int Channals<PixFmt::ARGB>() { return GL_RGBA; }
template <>
int Channals<PixFmt::ABGR>() { return GL_RGBA; }
template <>
int Channals<PixFmt::RGB24>() { return GL_RGB; }
template <>
int Channals<PixFmt::BGR24>() { return GL_BGR; }

std::map<PixFmt, Frame::Action> Frame::Action::Initialize()
{
    using A = Frame::Action;
    std::map<PixFmt, Action> rows{
        {PixFmt::YUV420P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::RGB24, {PixelFormatShader::RGBA, &A::Allocate_RGB<PixFmt::RGB24>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::BGR24, {PixelFormatShader::RGBA, &A::Allocate_RGB<PixFmt::BGR24>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::YUV422P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUV444P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUV410P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUV411P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::NV12, {PixelFormatShader::NV12, &A::Allocate_NV, &A::Upload_NV, &A::Download_NV}},
        {PixFmt::NV21, {PixelFormatShader::NV21, &A::Allocate_NV, &A::Upload_NV, &A::Download_NV}},
        {PixFmt::ARGB, {PixelFormatShader::ARGB, &A::Allocate_RGB<PixFmt::ARGB>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::RGBA, {PixelFormatShader::RGBA, &A::Allocate_RGB<PixFmt::RGBA>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::ABGR, {PixelFormatShader::ABGR, &A::Allocate_RGB<PixFmt::ABGR>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::BGRA, {PixelFormatShader::RGBA, &A::Allocate_RGB<PixFmt::BGRA>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::YUV440P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUVA420P, {PixelFormatShader::YUVA, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUVA422P, {PixelFormatShader::YUVA, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUVA444P, {PixelFormatShader::YUVA, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
    };
    for (const auto& row : rows)
        g_supportedPixFmt.push_back(row.first);
    return rows;
}

const std::map<PixFmt, Frame::Action> Frame::Action::g_actions = Frame::Action::Initialize();

const Frame::Action& Frame::Action::GetAction(PixFmt format)
{
    const auto it = g_actions.find(format);
    if (it == g_actions.end())
        TALVEK_THROW(std::logic_error("Unsupported frame type passed"));
    return it->second;
}

const std::vector<PixFmt>& GetSupportedPxlFmt()
{
    return g_supportedPixFmt;
}

template <PixFmt T>
void Frame::Action::Allocate_RGB(Frame& frame, const Conf::FrameInfo& info, PixFmt)
{
    CheckInfo(info);
    const PixFmtDescription& d = Describe(T);
    frame.GiveBackTextures();
    frame.TakePlane(static_cast<unsigned>(info.width), static_cast<unsigned>(info.height), Channals<T>(),
                    d.hasAlpha ? GL_RGBA8 : GL_RGB8);
    frame.Adopt(T, info);
}

template void Frame::Action::Allocate_RGB<PixFmt::RGBA>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::BGRA>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::ARGB>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::ABGR>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::RGB24>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::BGR24>(Frame&, const Conf::FrameInfo&, PixFmt);

void Frame::Action::Allocate_YUV(Frame& frame, const Conf::FrameInfo& info, PixFmt format)
{
    CheckInfo(info);
    const PixFmtDescription& d = Describe(format);
    frame.GiveBackTextures();
    const uint8_t planes = d.hasAlpha ? 4 : 3;
    for (uint8_t p = 0; p < planes; ++p)
        frame.TakePlane(static_cast<unsigned>(d.GetPlanWidth(info.width, p)),
                        static_cast<unsigned>(d.GetPlanHeight(info.height, p)), GetFormatRED(), GetFormatInternalR8());
    frame.Adopt(format, info);
}

void Frame::Action::Allocate_NV(Frame& frame, const Conf::FrameInfo& info, PixFmt format)
{
    CheckInfo(info);
    const PixFmtDescription& d = Describe(format);
    frame.GiveBackTextures();
    frame.TakePlane(static_cast<unsigned>(d.GetPlanWidth(info.width, 0)), static_cast<unsigned>(d.GetPlanHeight(info.height, 0)),
                    GetFormatRED(), GetFormatInternalR8());
    frame.TakePlane(static_cast<unsigned>(d.GetPlanWidth(info.width, 1)), static_cast<unsigned>(d.GetPlanHeight(info.height, 1)),
                    GetFormatRG(), GetFormatInternalRG8());
    frame.Adopt(format, info);
}

void Frame::Action::Upload_RGB(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, PixFmt format)
{
    UploadPlane(data->GetPlaneConst(0), Describe(format).bytesPerPixel, *frame.GetTexture(0), storage);
}

void Frame::Action::Upload_YUV(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, PixFmt)
{
    const unsigned int planes = Proc::GetPlanesCount(*data) == 4 ? 4 : 3;
    for (unsigned int p = 0; p < planes && p < frame.GetPlaneCount(); ++p)
        UploadPlane(data->GetPlaneConst(static_cast<uint8_t>(p)), 1, *frame.GetTexture(p), storage);
}

void Frame::Action::Upload_NV(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, PixFmt)
{
    UploadPlane(data->GetPlaneConst(0), 1, *frame.GetTexture(0), storage);
    UploadPlane(data->GetPlaneConst(1), 2, *frame.GetTexture(1), storage);
}

void Frame::Action::Download_RGB(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                 PixFmt format)
{
    DownloadPlane(data->GetPlane(0), Describe(format).bytesPerPixel, *frame.GetTexture(0), storage);
}

void Frame::Action::Download_YUV(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                 PixFmt)
{
    const unsigned int planes = Proc::GetPlanesCount(*data) == 4 ? 4 : 3;
    for (unsigned int p = 0; p < planes && p < frame.GetPlaneCount(); ++p)
        DownloadPlane(data->GetPlane(static_cast<uint8_t>(p)), 1, *frame.GetTexture(p), storage);
}

void Frame::Action::Download_NV(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                PixFmt)
{
    DownloadPlane(data->GetPlane(0), 1, *frame.GetTexture(0), storage);
    DownloadPlane(data->GetPlane(1), 2, *frame.GetTexture(1), storage);
}

SP<Frame> Frame::Create()
{
    return SP<Frame>(new Frame);
}

SP<Frame> Frame::CreateIntermediate(PixFmt format, const Conf::FrameInfo& info)
{
    const Action& action = Action::GetAction(format);
    RequireWorkerThread("Frame::CreateIntermediate");
    SP<Frame> frame = Create();
    action.allocate(*frame, info, format);
    return frame;
}

Frame::~Frame()
{
    GiveBackTextures();
}

uint32_t Frame::AddRef() const
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t Frame::GetRefCount() const
{
    return m_refCount.load(std::memory_order_acquire);
}

uint32_t Frame::Release() const
{
    const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0)
        return left;
    Frame* self = const_cast<Frame*>(this);
    // Textures (of a valid frame or not) go back to the pool on the worker only.
    if (m_textures.empty() || IsOpenGLThread()) {
        delete self;
        return 0;
    }
    SP<IOglTask> deleter;
    try {
        deleter.reset(new FrameDeleter(self));
    } catch (...) {
        delete self; // no memory for the task: the textures are forgotten here
        return 0;
    }
    // Without a running worker (none, or one starting or stopping, perhaps
    // from inside this very stop) the context goes with it: the deleter,
    // dropped here, frees the frame without GL calls.
    OglManager::GetInstance().DoBackgroundTaskIfRunning(deleter);
    return 0;
}

SP<Frame> Frame::AllocateIntermediate() const
{
    if (!IsValid())
        TALVEK_THROW(std::logic_error("It is impossible to allocate a new frame from an invalid one"));
    return CreateIntermediate(m_pixelFormat, m_info);
}

void Frame::Allocate(PixFmt format, const Conf::FrameInfo& info)
{
    if (Compatible(format, info))
        return;
    const Action& action = Action::GetAction(format);
    RequireWorkerThread("Frame::Allocate");
    action.allocate(*this, info, format);
}

bool Frame::Compatible(PixFmt format, const Conf::FrameInfo& info) const
{
    // Textures of a stopped context hold nothing any more: such a frame is
    // reallocated as an empty one would be.
    return m_pixelFormat == format && m_info == info && !HoldsStaleTextures();
}

bool Frame::HoldsStaleTextures() const
{
    for (const Texture* t : m_textures)
        if (!Private::BelongsToRunningContext(t))
            return true;
    return false;
}

void Frame::RequireLiveTextures(const char* operation) const
{
    if (HoldsStaleTextures())
        TALVEK_THROW(std::logic_error(std::string(operation) +
                                      ": the frame's textures belong to an OpenGL context that has stopped"));
}

void Frame::Reset()
{
    if (!m_textures.empty())
        RequireWorkerThread("Frame::Reset");
    GiveBackTextures();
}

bool Frame::IsValid() const
{
    return m_pixelFormat != PixFmt::None && m_info.width != 0 && m_info.height != 0 && !m_textures.empty() &&
           !HoldsStaleTextures();
}

void Frame::Upload(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage)
{
    RequireWorkerThread("Frame::Upload");
    if (!data) {
        GiveBackTextures();
        return;
    }
    const PixFmt format = data->GetPixelFormat();
    const Conf::FrameInfo info = data->GetFrameInfo();
    const Action& action = Action::GetAction(format);
    CheckInfo(info);
    Private::CheckHostPlanes(*data, format, info, false);
    if (!Compatible(format, info))
        action.allocate(*this, info, format);
    action.upload(*this, data, storage, format);
}

void Frame::Download(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage) const
{
    if (m_textures.empty())
        TALVEK_THROW(std::logic_error("Trying to download empty frame"));
    RequireWorkerThread("Frame::Download");
    RequireLiveTextures("Frame::Download");
    if (!data)
        TALVEK_THROW(std::logic_error("Frame::Download needs a host frame, got null"));
    const Conf::FrameInfo info = data->GetFrameInfo();
    if (data->GetPixelFormat() != m_pixelFormat || info.width != m_info.width || info.height != m_info.height)
        TALVEK_THROW(std::logic_error("mismatch size or pixel format of Frame and destination IDataVideo"));
    const Action& action = Action::GetAction(m_pixelFormat);
    Private::CheckHostPlanes(*data, m_pixelFormat, m_info, true);
    glFlush();
    action.download(*this, data, storage, m_pixelFormat);
}

void Frame::DrawWithOwnProgram(const Mesh& mesh, const ShaderStorage& storage, const Action& action) const
{
    ShaderProgram& program = storage.UseShader(action.shader);
    UseTextures(0);
    mesh.Activate();
    mesh.Draw(program);
}

SP<Frame> Frame::ConvertToRGBA(const ShaderStorage& storage)
{
    if (m_pixelFormat == PixFmt::RGBA)
        return SP<Frame>(this);
    const Action& action = Action::GetAction(m_pixelFormat);
    RequireWorkerThread("Frame::ConvertToRGBA");
    RequireLiveTextures("Frame::ConvertToRGBA");
    SP<Frame> rgba = CreateIntermediate(PixFmt::RGBA, m_info);
    AttachOutput(storage, *rgba->GetFirstTexture(), "ConvertToRGBA");
    DrawWithOwnProgram(storage.Quad(), storage, action);
    return rgba;
}

SP<Frame> Frame::ConvertToRGB24(const ShaderStorage& storage)
{
    if (m_pixelFormat == PixFmt::RGB24)
        return SP<Frame>(this);
    const Action& action = Action::GetAction(m_pixelFormat);
    RequireWorkerThread("Frame::ConvertToRGB24");
    RequireLiveTextures("Frame::ConvertToRGB24");
    SP<Frame> rgb = CreateIntermediate(PixFmt::RGB24, m_info);
    AttachOutput(storage, *rgb->GetFirstTexture(), "ConvertToRGB24");
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    {
        EnableState blend(GL_BLEND);
        glBlendFuncSeparate(GL_SRC_ALPHA, GL_ZERO, GL_ZERO, GL_ZERO);
        DrawWithOwnProgram(storage.Quad(), storage, action);
    }
    return rgb;
}

SP<Frame> Frame::ConvertToYUV(const ShaderStorage& storage, PixFmt format)
{
    const PixFmtDescription* d = PixFmtDescription::Find(m_pixelFormat);
    if (!d || m_textures.empty())
        TALVEK_THROW(std::logic_error("Unsupported frame type passed"));
    if (m_pixelFormat == format || !d->isRgb)
        return SP<Frame>(this);
    if (!IsPlanarYuv(format))
        TALVEK_THROW(std::logic_error("ConvertToYUV converts to planar YUV formats only, not to format " +
                                      std::to_string(static_cast<int>(format))));
    RequireWorkerThread("Frame::ConvertToYUV");
    RequireLiveTextures("Frame::ConvertToYUV");
    // Sampled in the channel order of RGBA: the layouts that keep their
    // channels in another order are drawn in order first.
    const bool swizzled = m_pixelFormat == PixFmt::ARGB || m_pixelFormat == PixFmt::ABGR;
    SP<Frame> source = swizzled ? ConvertToRGBA(storage) : SP<Frame>(this);
    SP<Frame> yuv = CreateIntermediate(format, m_info);
    const Quad& quad = storage.Quad();
    quad.Activate();
    ShaderProgram& program = storage.MakeShader(ps_shader_rgb_to_yuv);
    program.Use();
    program.Uniform("tex", 0);
    for (unsigned int i = 0; i < 3; ++i) {
        AttachOutput(storage, *yuv->GetTexture(i), "ConvertToYUV");
        source->GetFirstTexture()->Use(0);
        program.Uniform("color_idx", static_cast<int>(i));
        quad.Draw(program);
    }
    if (Texture* alpha = yuv->GetTexture(3)) {
        AttachOutput(storage, *alpha, "ConvertToYUV");
        glClearColor(1, 1, 1, 1);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    return yuv;
}

SP<Frame> Frame::ConvertToNV12(const ShaderStorage& storage)
{
    if (m_pixelFormat == PixFmt::NV12)
        return SP<Frame>(this);
    RequireWorkerThread("Frame::ConvertToNV12");
    RequireLiveTextures("Frame::ConvertToNV12");
    SP<Frame> rgba = ConvertToRGBA(storage);
    SP<Frame> nv12 = CreateIntermediate(PixFmt::NV12, m_info);
    const Quad& quad = storage.Quad();
    quad.Activate();
    ShaderProgram& luma = storage.MakeShader(ps_shader_rgb_to_yuv);
    luma.Use();
    luma.Uniform("tex", 0);
    luma.Uniform("color_idx", 0);
    AttachOutput(storage, *nv12->GetTexture(0), "ConvertToNV12");
    rgba->GetFirstTexture()->Use(0);
    quad.Draw(luma);
    ShaderProgram& chroma = storage.MakeShader(ps_shader_rgb_to_nv12);
    chroma.Use();
    chroma.Uniform("tex", 0);
    AttachOutput(storage, *nv12->GetTexture(1), "ConvertToNV12");
    rgba->GetFirstTexture()->Use(0);
    quad.Draw(chroma);
    return nv12;
}

void Frame::Draw(const Mesh& mesh, const ShaderStorage& storage) const
{
    const Action& action = Action::GetAction(m_pixelFormat);
    RequireWorkerThread("Frame::Draw");
    RequireLiveTextures("Frame::Draw");
    DrawWithOwnProgram(mesh, storage, action);
}

void Frame::Draw(const Mesh& mesh, const ShaderStorage& storage, float extAlpha) const
{
    if (m_pixelFormat != PixFmt::RGBA)
        TALVEK_THROW(Exception("Frame::Draw supports RGBA only. Current format is " +
                               std::to_string(static_cast<int>(m_pixelFormat))));
    RequireWorkerThread("Frame::Draw");
    RequireLiveTextures("Frame::Draw");
    ShaderProgram& program = storage.GetShaderProgram(ShaderProgramId::SetAlpha);
    program.Use();
    program.Uniform("tex", 0);
    program.Uniform("extAlpha", extAlpha);
    EnableState blend(GL_BLEND);
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
    m_textures[0]->Use(0);
    mesh.Activate();
    mesh.Draw(program);
}

void Frame::DrawPremultiplied(const ShaderStorage& storage, const int (&mirror)[2]) const
{
    const Action& action = Action::GetAction(m_pixelFormat);
    RequireWorkerThread("Frame::DrawPremultiplied");
    RequireLiveTextures("Frame::DrawPremultiplied");
    PackedMesh packed;
    packed.indices.reserve(6);
    packed.vertices.reserve(16);
    int next = 0;
    MakeQuadIdx(next, packed.indices);
    const float sx = mirror[0] < 0 ? -1.0f : 1.0f, sy = mirror[1] < 0 ? -1.0f : 1.0f;
    MakeQuad(0.0f, 0.0f, -sx, -sy, 1.0f, 1.0f, sx, sy, packed.vertices);
    const Quad quad(packed, GLUsage::StreamDraw);
    const PixFmtDescription& d = Describe(m_pixelFormat);
    if (!d.hasAlpha) {
        DrawWithOwnProgram(quad, storage, action);
        return;
    }
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    EnableState blend(GL_BLEND);
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    DrawWithOwnProgram(quad, storage, action);
}

Texture* Frame::GetTexture(unsigned int plane) const
{
    return plane < m_textures.size() ? m_textures[plane] : nullptr;
}

Texture* Frame::GetFirstTexture() const
{
    return GetTexture(0);
}

unsigned int Frame::UseTextures(unsigned int firstUnit) const
{
    if (!m_textures.empty()) {
        RequireWorkerThread("Frame::UseTextures");
        RequireLiveTextures("Frame::UseTextures");
    }
    for (std::size_t i = 0; i < m_textures.size(); ++i)
        m_textures[i]->Use(static_cast<int>(firstUnit + i));
    return static_cast<unsigned int>(m_textures.size());
}

void Frame::GiveBackTextures() noexcept
{
    for (Texture* t : m_textures)
        Private::GiveBack(t);
    m_textures.clear();
    m_pixelFormat = PixFmt::None;
    m_info = Conf::FrameInfo{0, 0, 0, 0};
}

void Frame::TakePlane(unsigned int width, unsigned int height, int format, int internalFormat)
{
    Texture* t = Private::g_pool.GetTex(width, height, format, internalFormat);
    try {
        m_textures.push_back(t);
    } catch (...) {
        Private::GiveBack(t);
        throw;
    }
}

void Frame::Adopt(PixFmt format, const Conf::FrameInfo& info)
{
    m_pixelFormat = format;
    m_info = info;
}

} // namespace Talvek::Ogl
