// The frame's conversions and draws on the GPU.
#include "Proc/OglManager/Frame.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <epoxy/gl.h>

#include "Proc/OglManager/ColorMatrices.h"
#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/FrameParts/ConversionPass.h"
#include "Proc/OglManager/FrameParts/ConversionShaders.h"
#include "Proc/OglManager/DestroyOnWorker.h"
#include "Proc/OglManager/FrameParts/FrameSupport.h"
#include "Proc/OglManager/FrameParts/HostPlanes.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/FrameParts/WordRoute.h"
#include "host/AvDataVideo.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/State.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "Proc/OglManager/Testing/DrawPlaneHook.h"
#include "Proc/OglManager/Private/ThreadAffinity.h"
#include "host/Exception.h"
#include "host/NoDestructor.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl {

namespace Private {

// One component of the YUV colour of the picture composed over black.
const NoDestructor<ShaderSourceKeeper<VShader::Id, std::string_view>> s_ps_shader_rgb_to_yuv{ShaderSourceKeeper<VShader::Id, std::string_view>{"RGB_2_YUV_Plane", VShader::Id::Quad, R"(
varying vec2 TexCoord0;
uniform sampler2D tex;
uniform int color_idx;
 void main()
{
	vec4 rgba = texture2D(tex, TexCoord0);
	vec4 yuva = talvek_RGBA2YUVA_(vec4(rgba.rgb * rgba.a, 1.0));
	gl_FragColor = vec4(yuva[color_idx], yuva[color_idx], yuva[color_idx], 1.0);
}
)", __FILE__}};
const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_rgb_to_yuv = *s_ps_shader_rgb_to_yuv;

// U and V of the picture composed over black, in the first two channels, and
// V again in alpha: a luminance-alpha target (drivers without GL_RG) keeps
// the first channel and alpha.
const NoDestructor<ShaderSourceKeeper<VShader::Id, std::string_view>> s_ps_shader_rgb_to_nv12{ShaderSourceKeeper<VShader::Id, std::string_view>{"RGB2_UV_Planes", VShader::Id::Quad, R"(
varying vec2 TexCoord0;
uniform sampler2D tex;
 void main()
{
	vec4 rgba = texture2D(tex, TexCoord0);
	vec4 yuva = talvek_RGBA2YUVA_(vec4(rgba.rgb * rgba.a, 1.0));
	gl_FragColor = vec4(yuva.y, yuva.z, 0.0, yuva.z);
}
)", __FILE__}};
const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_rgb_to_nv12 = *s_ps_shader_rgb_to_nv12;

// The same component as the mean of the texels a chroma sample covers: the
// 4:1:0 and 4:1:1 planes, where one linear fetch would average 2 of them.
const NoDestructor<ShaderSourceKeeper<VShader::Id, std::string_view>> s_ps_shader_rgb_to_yuv_area{ShaderSourceKeeper<VShader::Id, std::string_view>{"RGB_2_YUV_Plane_Area", VShader::Id::Quad, R"(
uniform sampler2D tex;
uniform int color_idx;
uniform vec2 picture;
uniform vec2 cover;
 void main()
{
	vec2 o = floor(gl_FragCoord.xy);
	vec4 sum = vec4(0.0);
	for (int j = 0; j < 4; ++j)
		for (int i = 0; i < 4; ++i)
			if (float(i) < cover.x && float(j) < cover.y) {
				vec2 p = clamp(o * cover + vec2(float(i), float(j)), vec2(0.0), picture - 1.0);
				vec4 rgba = texture2D(tex, (p + 0.5) / picture);
				sum += talvek_RGBA2YUVA_(vec4(rgba.rgb * rgba.a, 1.0));
			}
	vec4 yuva = sum / (cover.x * cover.y);
	gl_FragColor = vec4(yuva[color_idx], yuva[color_idx], yuva[color_idx], 1.0);
}
)", __FILE__}};
const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_rgb_to_yuv_area = *s_ps_shader_rgb_to_yuv_area;

// Planar U (unit 1) and V (unit 2) into one two-channel texture of their size,
// read at texel centres: V again in alpha for a luminance-alpha target.
const NoDestructor<ShaderSourceKeeper<VShader::Id, std::string_view>> s_ps_shader_interleave_uv{ShaderSourceKeeper<VShader::Id, std::string_view>{"Interleave_UV", VShader::Id::Quad, R"(
varying vec2 TexCoord0;
uniform sampler2D in1;
uniform sampler2D in2;
 void main()
{
	float v = texture2D(in2, TexCoord0).r;
	gl_FragColor = vec4(texture2D(in1, TexCoord0).r, v, 0.0, v);
}
)", __FILE__}};
const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_interleave_uv = *s_ps_shader_interleave_uv;

} // namespace Private

namespace {

using Private::Describe;
using Private::IsPlanarYuv;
using Private::ps_shader_rgb_to_nv12;
using Private::ps_shader_rgb_to_yuv;
using Private::RequireWorkerThread;

// Attaches a conversion's output; a texture the driver can not render into
// (a luminance format, say) is refused rather than left blank: a limit of the
// driver, not a misuse.
void AttachOutput(const ShaderStorage& storage, Texture& texture, const char* operation)
{
    storage.FBO().Attach(texture);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        TALVEK_THROW(Exception(std::string(operation) + " can not render into a texture of format " +
                                      std::to_string(texture.GetFormat()) + " (internal format " +
                                      std::to_string(texture.GetInternalFormat()) + ") on this driver"));
}

void SetIfUsed(ShaderProgram& program, const char* name, const glm::vec2& v)
{
    if (program.UniformExists(name))
        program.Uniform(name, v);
}

} // namespace

namespace {

// What every pass of one conversion shares: the colour matrix, where the
// input's chroma sits and the description the result carries.
struct ConversionSetup {
    bool inRgb = false, outRgb = false, sameColour = false, luminanceAlpha = false, copies = false;
    glm::dmat4 matrix{1.0};
    unsigned w = 0, h = 0;
    glm::vec2 picture{0.0f}, scale{1.0f}, origin{0.0f}, csize{0.0f}, chromaA{0.0f}, chromaB{0.0f};
    Proc::ColourDescription resultColour;
};

ConversionSetup Setup(PixFmt from, const Conf::FrameInfo& info, const Proc::ColourDescription& inColour, PixFmt to,
                      const Proc::ColourDescription& colour)
{
    const FrameLayout& in = GetFrameLayout(from);
    const FrameLayout& out = GetFrameLayout(to);
    ConversionSetup c;
    c.inRgb = in.family == LayoutFamily::PackedRgb;
    c.outRgb = out.family == LayoutFamily::PackedRgb;
    c.sameColour = c.inRgb || c.outRgb || (inColour.matrix == colour.matrix && inColour.range == colour.range);
    if (!c.inRgb && c.outRgb)
        c.matrix = YuvToRgb(inColour);
    else if (c.inRgb && !c.outRgb)
        c.matrix = RgbToYuv(colour);
    else if (!c.sameColour)
        c.matrix = RgbToYuv(colour) * YuvToRgb(inColour);

    c.resultColour = c.outRgb ? Proc::ColourDescription{} : colour;
    const bool chromaCopied = !c.inRgb && !c.outRgb && c.sameColour && in.planes[1].log2Width == out.planes[1].log2Width &&
                              in.planes[1].log2Height == out.planes[1].log2Height;
    if (!c.outRgb)
        c.resultColour.siting = chromaCopied ? inColour.siting : Proc::ChromaSiting::Centre;

    // Where the input's first chroma sample sits, in luma units, and its grid.
    c.w = static_cast<unsigned>(info.width);
    c.h = static_cast<unsigned>(info.height);
    c.picture = glm::vec2(static_cast<float>(c.w), static_cast<float>(c.h));
    c.scale = c.inRgb ? glm::vec2(1.0f)
                      : glm::vec2(static_cast<float>(1u << in.planes[1].log2Width),
                                  static_cast<float>(1u << in.planes[1].log2Height));
    const bool left = inColour.siting != Proc::ChromaSiting::Centre;
    const bool top = inColour.siting == Proc::ChromaSiting::TopLeft;
    c.origin = glm::vec2(left ? 0.5f : c.scale.x / 2, top ? 0.5f : c.scale.y / 2);
    c.csize = c.inRgb ? c.picture
                      : glm::vec2(static_cast<float>(in.planes[1].Width(c.w)), static_cast<float>(in.planes[1].Height(c.h)));
    c.chromaA = c.picture / (c.scale * c.csize);
    c.chromaB = (0.5f - c.origin / c.scale) / c.csize;
    c.luminanceAlpha = in.family == LayoutFamily::SemiPlanar && GetFormatRG() == GL_LUMINANCE_ALPHA;
    c.copies = epoxy_gl_version() >= 43 || epoxy_has_gl_extension("GL_ARB_copy_image");
    return c;
}

// The input plane that output plane p is, unchanged (the same samples and
// values), or -1 when the plane has to be drawn.
int KeptPlane(const ConversionSetup& c, PixFmt from, PixFmt to, uint8_t p)
{
    if (c.inRgb || c.outRgb || !c.sameColour)
        return -1;
    const FrameLayout& in = GetFrameLayout(from);
    const PlaneLayout& plane = GetFrameLayout(to).planes[p];
    const int source = in.PlaneOf(plane.channels[0]);
    if (source < 0 || std::string(in.planes[source].channels) != plane.channels ||
        in.planes[source].log2Width != plane.log2Width || in.planes[source].log2Height != plane.log2Height)
        return -1;
    return source;
}

// Whether output plane p only moves the input's chroma bytes: planar U and V
// interleaved into one plane, or one plane of them taken out of an interleaved
// one, at the same samples in the same colour.
bool RepacksChroma(const ConversionSetup& c, PixFmt from, PixFmt to, uint8_t p)
{
    if (c.inRgb || c.outRgb || !c.sameColour)
        return false;
    const FrameLayout& in = GetFrameLayout(from);
    const FrameLayout& out = GetFrameLayout(to);
    const PlaneLayout& plane = out.planes[p];
    const std::string channels = plane.channels;
    const bool sameGrid = in.planes[1].log2Width == plane.log2Width && in.planes[1].log2Height == plane.log2Height;
    if (in.family == LayoutFamily::PlanarYuv && out.family == LayoutFamily::SemiPlanar)
        return sameGrid && p == 1;
    if (in.family == LayoutFamily::SemiPlanar && out.family == LayoutFamily::PlanarYuv)
        return sameGrid && (channels == "U" || channels == "V");
    return false;
}

// Reads the input's chroma and writes output plane p of it to host, moving
// the bytes on the CPU: the shuffle costs less than a pass over the plane.
// `interleaved` keeps a semi-planar input's bytes for its second plane.
void RepackChroma(const std::vector<Texture*>& textures, PixFmt from, PixFmt to, uint8_t p, const Proc::Plane& host,
                  const ShaderStorage& storage, std::vector<uint8_t>& interleaved)
{
    const FrameLayout& in = GetFrameLayout(from);
    const PlaneLayout& plane = GetFrameLayout(to).planes[p];
    const std::size_t w = static_cast<std::size_t>(textures[1]->GetWidth());
    const std::size_t h = static_cast<std::size_t>(textures[1]->GetHeight());
    const auto row = [&host](std::size_t y) { return host.GetData() + static_cast<int64_t>(y) * host.GetStride(); };
    if (in.family == LayoutFamily::PlanarYuv) {
        // Every byte is read into it: no need to clear it first, once a frame.
        const auto planes = std::make_unique_for_overwrite<uint8_t[]>(2 * w * h);
        uint8_t* u = planes.get();
        uint8_t* v = u + w * h;
        Private::ReadPlane(Proc::Plane(u, static_cast<int64_t>(w), static_cast<int64_t>(h)), 1, *textures[1], storage,
                           true);
        Private::ReadPlane(Proc::Plane(v, static_cast<int64_t>(w), static_cast<int64_t>(h)), 1, *textures[2], storage,
                           true);
        const bool vu = std::string(plane.channels) == "VU";
        const uint8_t* first = vu ? v : u;
        const uint8_t* second = vu ? u : v;
        for (std::size_t y = 0; y < h; ++y) {
            uint8_t* d = row(y);
            const uint8_t* a = first + y * w;
            const uint8_t* b = second + y * w;
            for (std::size_t x = 0; x < w; ++x) {
                d[2 * x] = a[x];
                d[2 * x + 1] = b[x];
            }
        }
        return;
    }
    if (interleaved.empty()) {
        interleaved.resize(2 * w * h);
        Private::ReadPlane(Proc::Plane(interleaved.data(), static_cast<int64_t>(2 * w), static_cast<int64_t>(h)), 2,
                           *textures[1], storage, true);
    }
    const std::size_t at = std::string(in.planes[1].channels).find(plane.channels[0]);
    for (std::size_t y = 0; y < h; ++y) {
        uint8_t* d = row(y);
        const uint8_t* s = interleaved.data() + y * 2 * w + at;
        for (std::size_t x = 0; x < w; ++x)
            d[x] = s[2 * x];
    }
}

// Sets a texture's filtering on a unit of its own: the units a pass samples keep their bindings.
void Filter(const Texture& t, GLint f)
{
    glActiveTexture(GL_TEXTURE7);
    glBindTexture(GL_TEXTURE_2D, t.GetName());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

// The pool's textures filter linearly; conversion passes set nearest filtering
// where they read texel centres, and give it back with this however they end.
void FilterLinearly(const std::vector<Texture*>& textures) noexcept
{
    for (const Texture* t : textures)
        Filter(*t, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
}

// Draws a planar input's U and V (textures 1 and 2) into the two channels of
// target, a two-channel texture of their size.
void InterleaveChroma(const ShaderStorage& storage, const std::vector<Texture*>& textures, Texture& target)
{
    AttachOutput(storage, target, "Frame::DownloadConverted");
    ShaderProgram& program = storage.MakeShader(Private::ps_shader_interleave_uv);
    program.Use();
    for (int i = 1; i <= 2; ++i) {
        Filter(*textures[static_cast<std::size_t>(i)], GL_NEAREST);
        textures[static_cast<std::size_t>(i)]->Use(i);
        program.Uniform(i == 1 ? "in1" : "in2", i);
    }
    storage.Quad().Activate();
    storage.Quad().Draw(program);
}

// The tests' hook, run in every pass before it draws.
NoDestructor<std::function<void(uint8_t)>> g_drawPlaneHook;

// How a plane is drawn: the plane itself (packing 1), or `packing`
// neighbouring pixels of the plane in each texel of an RGBA target a
// packing-th as wide, or of an RGBA32UI one with `words`; with the input's
// planar chroma interleaved on unit 1; and with `pairedV`, a planar output's U
// plane together with its V plane, into that second target.
struct PlaneRoute {
    uint8_t packing = 1;
    const Private::WordRoute* words = nullptr;
    bool interleaved = false;
    Texture* pairedV = nullptr;
};

// Draws output plane p of the conversion into target, by the route.
void DrawPlane(const ShaderStorage& storage, const ConversionSetup& c, PixFmt from, PixFmt to, uint8_t p,
               const std::vector<Texture*>& textures, Texture& target, const PlaneRoute& route = {})
{
    const FrameLayout& out = GetFrameLayout(to);
    Private::ConversionPass pass{from, to, p, c.luminanceAlpha, !c.sameColour};
    pass.packing = route.packing;
    if (route.interleaved) {
        pass.interleavedChroma = true;
        pass.luminanceAlphaInput = GetFormatRG() == GL_LUMINANCE_ALPHA;
    }
    if (route.words) {
        pass.words = true;
        pass.rounding = route.words->rounding;
    }
    pass.pairsChroma = route.pairedV != nullptr;
    ShaderProgram& program = storage.ProgramOf(VShader::Id::Quad, pass.Text(), pass.Name());
    AttachOutput(storage, target, "Frame::ConvertTo");
    // The second target only for this draw: the framebuffer is left drawing to one.
    const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    const ScopeExitFunctionWrapper single([paired = route.pairedV != nullptr, &both]() noexcept {
        if (!paired)
            return;
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, 0, 0);
        glDrawBuffers(1, both);
    });
    if (route.pairedV) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, route.pairedV->GetName(), 0);
        glDrawBuffers(2, both);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            TALVEK_THROW(Exception("Frame::DownloadConverted can not render into two targets on this driver"));
    }
    program.Use();
    // Reads that fall on texel centres take the nearest texel, which is
    // cheaper and gives the same value; interpolated chroma stays linear.
    const bool interpolates = pass.InterpolatesChroma();
    for (std::size_t i = 0; i < textures.size(); ++i) {
        const std::string name = "in" + std::to_string(i);
        if (program.UniformExists(name)) {
            Filter(*textures[i], (i == 1 || i == 2) && interpolates ? GL_LINEAR : GL_NEAREST);
            textures[i]->Use(static_cast<int>(i));
            program.Uniform(name.c_str(), static_cast<int>(i));
        }
    }
    if (*g_drawPlaneHook)
        (*g_drawPlaneHook)(p);
    const PlaneLayout& plane = out.planes[p];
    const glm::vec2 outSize(static_cast<float>(plane.Width(c.w)), static_cast<float>(plane.Height(c.h)));
    const glm::vec2 outScale(static_cast<float>(1u << plane.log2Width), static_cast<float>(1u << plane.log2Height));
    glm::vec2 directA, directB;
    for (int a = 0; a < 2; ++a) {
        const bool coarser = outScale[a] >= c.scale[a];
        directA[a] = coarser ? outSize[a] * (outScale[a] / c.scale[a]) / c.csize[a]
                             : outSize[a] * outScale[a] / (c.scale[a] * c.csize[a]);
        directB[a] = coarser ? 0.0f : (0.5f - c.origin[a] / c.scale[a]) / c.csize[a];
    }
    SetIfUsed(program, "chroma_a", c.chromaA);
    SetIfUsed(program, "chroma_b", c.chromaB);
    SetIfUsed(program, "tap_scale", outSize * outScale / c.picture);
    SetIfUsed(program, "inv_picture", 1.0f / c.picture);
    SetIfUsed(program, "direct_a", directA);
    SetIfUsed(program, "direct_b", directB);
    SetIfUsed(program, "inv_csize", 1.0f / c.csize);
    SetIfUsed(program, "inv_out", 1.0f / outSize);
    if (program.UniformExists("convert"))
        program.Uniform("convert", glm::mat4(c.matrix), false);
    const Quad& quad = storage.Quad();
    quad.Activate();
    quad.Draw(program);
}

} // namespace

SP<Frame> Frame::ConvertTo(const ShaderStorage& storage, PixFmt format, const Proc::ColourDescription& colour)
{
    const FrameLayout& out = GetFrameLayout(format);
    RequireWorkerThread("Frame::ConvertTo");
    RequireLiveTextures("Frame::ConvertTo");
    const ConversionSetup c = Setup(m_pixelFormat, m_info, m_colour, format, colour);
    if (format == m_pixelFormat && c.sameColour)
        return SP<Frame>(this);

    SP<Frame> result = CreateIntermediate(format, m_info);
    result->m_colour = c.resultColour;
    const ScopeExitFunctionWrapper linear([this]() noexcept { FilterLinearly(m_textures); });
    for (uint8_t p = 0; p < out.planeCount; ++p) {
        // A plane that stays as it is (the same samples, values and texture
        // format) is copied, not drawn.
        Texture& target = *result->GetTexture(p);
        const int from = c.copies ? KeptPlane(c, m_pixelFormat, format, p) : -1;
        if (from >= 0 && m_textures[static_cast<std::size_t>(from)]->GetInternalFormat() == target.GetInternalFormat()) {
            const Texture& source = *m_textures[static_cast<std::size_t>(from)];
            glCopyImageSubData(source.GetName(), GL_TEXTURE_2D, 0, 0, 0, 0, target.GetName(), GL_TEXTURE_2D, 0, 0, 0, 0,
                               target.GetWidth(), target.GetHeight(), 1);
            continue;
        }
        DrawPlane(storage, c, m_pixelFormat, format, p, m_textures, target);
    }
    return result;
}

void Frame::DownloadConverted(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                              const Proc::ColourDescription& colour) const
{
    BeginDownloadConverted(data, storage, colour)->Finish(storage);
}

Frame::PendingDownload::~PendingDownload()
{
    // m_whole goes to the worker by itself; the pool's textures are sent there.
    if (m_textures.empty())
        return;
    if (IsOpenGLThread()) {
        for (Texture* t : m_textures)
            Private::GiveBack(t);
        return;
    }
    Private::DestroyOnWorker(
        [textures = m_textures] {
            for (Texture* t : textures)
                Private::GiveBack(t);
        },
        [] {});
}

void Frame::PendingDownload::Finish(const ShaderStorage& storage)
{
    RequireWorkerThread("Frame::PendingDownload::Finish");
    if (m_finished)
        TALVEK_THROW(std::logic_error("Frame::PendingDownload::Finish was called before"));
    for (const Read& r : m_reads)
        if (!Private::BelongsToRunningContext(r.texture))
            TALVEK_THROW(std::logic_error(
                "Frame::PendingDownload::Finish: its textures belong to an OpenGL context that has stopped"));
    m_finished = true;
    for (const Read& r : m_reads)
        Private::ReadPlane(r.host, r.bytesPerPixel, *r.texture, storage, true);
    if (auto* h = dynamic_cast<Proc::AvDataVideo*>(m_data.get()))
        h->SetColourDescription(m_colour);
    m_data.reset();
}

std::unique_ptr<Frame::PendingDownload> Frame::BeginDownloadConverted(const SP<Proc::IDataVideo>& data,
                                                                     const ShaderStorage& storage,
                                                                     const Proc::ColourDescription& colour) const
{
    if (m_textures.empty())
        TALVEK_THROW(std::logic_error("Trying to download empty frame"));
    RequireWorkerThread("Frame::DownloadConverted");
    RequireLiveTextures("Frame::DownloadConverted");
    if (!data)
        TALVEK_THROW(std::logic_error("Frame::DownloadConverted needs a host frame, got null"));
    const PixFmt format = data->GetPixelFormat();
    const Conf::FrameInfo info = data->GetFrameInfo();
    if (!HasFrameLayout(format))
        TALVEK_THROW(std::logic_error("Frame::DownloadConverted can not convert into format " +
                                      std::to_string(static_cast<int>(format))));
    if (info.width != m_info.width || info.height != m_info.height)
        TALVEK_THROW(std::logic_error("mismatch size of Frame and destination IDataVideo"));
    Private::CheckHostPlanes(*data, format, m_info, true);
    const ConversionSetup c = Setup(m_pixelFormat, m_info, m_colour, format, colour);
    std::unique_ptr<PendingDownload> pending(new PendingDownload);
    if (format == m_pixelFormat && c.sameColour) {
        Download(data, storage, ReadBack::Direct); // with the description: nothing is left for Finish
        return pending;
    }
    pending->m_data = data;
    pending->m_colour = c.resultColour;

    const FrameLayout& out = GetFrameLayout(format);
    const ScopeExitFunctionWrapper linear([this]() noexcept { FilterLinearly(m_textures); });
    std::vector<uint8_t> chromaBytes; // a semi-planar input's chroma, read once for both planes
    const Private::WordRoute words = Private::GetWordRoute(storage);
    // A target drawn now and read back by Finish: the pending download owns it.
    const auto target = [&pending](unsigned w, unsigned h, int textureFormat, int internalFormat) {
        pending->m_textures.reserve(pending->m_textures.size() + 1);
        Texture* t = Private::g_pool.GetTex(w, h, textureFormat, internalFormat);
        pending->m_textures.push_back(t);
        return t;
    };
    const auto later = [&pending](Texture* t, const Proc::Plane& host, unsigned bytesPerPixel) {
        pending->m_reads.push_back({t, host, bytesPerPixel});
    };
    // Planar chroma that passes filter is interleaved once for all of them,
    // into a texture kept until the draws that read it are done with it.
    Texture* uv = nullptr;
    const ScopeExitFunctionWrapper filterUv([&uv]() noexcept {
        if (uv)
            FilterLinearly({uv});
    });
    std::vector<Texture*> interleaved;
    const auto inputsOf = [&](uint8_t p, bool paired = false) -> const std::vector<Texture*>& {
        Private::ConversionPass pass{m_pixelFormat, format, p, false, !c.sameColour};
        pass.pairsChroma = paired;
        if (!pass.GainsFromInterleavedChroma())
            return m_textures;
        if (!uv) {
            uv = target(static_cast<unsigned>(m_textures[1]->GetWidth()), static_cast<unsigned>(m_textures[1]->GetHeight()),
                        GetFormatRG(), GetFormatInternalRG8());
            InterleaveChroma(storage, m_textures, *uv);
            interleaved = m_textures;
            interleaved[1] = uv;
        }
        return interleaved;
    };
    glFlush();
    for (uint8_t p = 0; p < out.planeCount; ++p) {
        const PlaneLayout& plane = out.planes[p];
        const Proc::Plane host = data->GetPlane(p);
        // A plane that stays as it is is read from this frame's own textures now.
        if (const int from = KeptPlane(c, m_pixelFormat, format, p); from >= 0) {
            Private::ReadPlane(host, plane.bytesPerTexel, *m_textures[static_cast<std::size_t>(from)], storage, true);
            continue;
        }
        if (RepacksChroma(c, m_pixelFormat, format, p)) {
            RepackChroma(m_textures, m_pixelFormat, format, p, host, storage, chromaBytes);
            continue;
        }
        // Planes are drawn sixteen bytes to a texel where the driver and the
        // rows allow it, else one- and two-byte planes four bytes to a texel:
        // each output pixel gets the value the plane's own draw gives it, with
        // a fraction of the fragments. Words are read as they are: the rows
        // must run forwards.
        const unsigned width = plane.Width(c.w), height = plane.Height(c.h);
        const unsigned bytes = plane.bytesPerTexel;
        const auto inWords = [&](const Proc::Plane& h) {
            return words.usable && (bytes == 1 || bytes == 2 || bytes == 4) && width % (16 / bytes) == 0 &&
                   h.GetStride() > 0 && (height <= 1 || h.GetStride() % 16 == 0);
        };
        // A planar output's U and V, both drawn in words, come from one pass.
        if (words.pairs && inWords(host) && std::string(plane.channels) == "U" && p + 1 < out.planeCount &&
            std::string(out.planes[p + 1].channels) == "V" && KeptPlane(c, m_pixelFormat, format, p + 1) < 0) {
            const Proc::Plane hostV = data->GetPlane(static_cast<uint8_t>(p + 1));
            if (inWords(hostV)) {
                Texture* u = target(width / 16, height, GL_RGBA_INTEGER, GL_RGBA32UI);
                Texture* v = target(width / 16, height, GL_RGBA_INTEGER, GL_RGBA32UI);
                const std::vector<Texture*>& inputs = inputsOf(p, true);
                DrawPlane(storage, c, m_pixelFormat, format, p, inputs, *u, {16, &words, &inputs != &m_textures, v});
                later(u, host, 16);
                later(v, hostV, 16);
                ++p;
                continue;
            }
        }
        if (const uint8_t perWord = static_cast<uint8_t>(16 / bytes); inWords(host)) {
            Texture* packed = target(width / perWord, height, GL_RGBA_INTEGER, GL_RGBA32UI);
            const std::vector<Texture*>& inputs = inputsOf(p);
            DrawPlane(storage, c, m_pixelFormat, format, p, inputs, *packed, {perWord, &words, &inputs != &m_textures});
            later(packed, host, 16);
            continue;
        }
        const uint8_t packing = plane.bytesPerTexel < 4 ? static_cast<uint8_t>(4 / plane.bytesPerTexel) : 1;
        const bool packs = packing > 1 && width % packing == 0 && (height <= 1 || host.GetStride() % 4 == 0);
        if (!packs) {
            // Drawn as ConvertTo draws it, into a frame of the format's own textures.
            if (!pending->m_whole)
                pending->m_whole = CreateIntermediate(format, m_info);
            const std::vector<Texture*>& inputs = inputsOf(p);
            DrawPlane(storage, c, m_pixelFormat, format, p, inputs, *pending->m_whole->GetTexture(p),
                      {1, nullptr, &inputs != &m_textures});
            later(pending->m_whole->GetTexture(p), host, plane.bytesPerTexel);
            continue;
        }
        Texture* packed = target(width / packing, height, GL_RGBA, GL_RGBA8);
        const std::vector<Texture*>& inputs = inputsOf(p);
        DrawPlane(storage, c, m_pixelFormat, format, p, inputs, *packed, {packing, nullptr, &inputs != &m_textures});
        later(packed, host, 4);
    }
    // The GPU starts on the draws while the worker goes on.
    glFlush();
    return pending;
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
    const FrameLayout& layout = GetFrameLayout(format);
    const bool quarter = layout.planes[1].log2Width == 2; // 4:1:0, 4:1:1
    for (unsigned int i = 0; i < 3; ++i) {
        AttachOutput(storage, *yuv->GetTexture(i), "ConvertToYUV");
        source->GetFirstTexture()->Use(0);
        if (i > 0 && quarter) {
            ShaderProgram& area = storage.MakeShader(Private::ps_shader_rgb_to_yuv_area);
            area.Use();
            area.Uniform("tex", 0);
            area.Uniform("color_idx", static_cast<int>(i));
            area.Uniform("picture", glm::vec2(static_cast<float>(m_info.width), static_cast<float>(m_info.height)));
            area.Uniform("cover", glm::vec2(4.0f, static_cast<float>(1u << layout.planes[1].log2Height)));
            quad.Draw(area);
            continue;
        }
        program.Use();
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

namespace Testing {

void SetDrawPlaneHook(std::function<void(uint8_t plane)> hook)
{
    *g_drawPlaneHook = std::move(hook);
}

} // namespace Testing

} // namespace Talvek::Ogl
