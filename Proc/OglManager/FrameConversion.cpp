// The frame's conversions and draws on the GPU.
#include "Proc/OglManager/Frame.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <epoxy/gl.h>

#include "Proc/OglManager/ColorMatrices.h"
#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/Private/ConversionPass.h"
#include "Proc/OglManager/Private/ConversionShaders.h"
#include "Proc/OglManager/Private/FrameSupport.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/State.h"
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

// The same component as the mean of the texels a chroma sample covers: the
// 4:1:0 and 4:1:1 planes, where one linear fetch would average 2 of them.
const ShaderSourceKeeper<VShader::Id, std::string_view> ps_shader_rgb_to_yuv_area{"RGB_2_YUV_Plane_Area", VShader::Id::Quad, R"(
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
)", __FILE__};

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

SP<Frame> Frame::ConvertTo(const ShaderStorage& storage, PixFmt format, const Proc::ColourDescription& colour)
{
    const FrameLayout& in = GetFrameLayout(m_pixelFormat);
    const FrameLayout& out = GetFrameLayout(format);
    RequireWorkerThread("Frame::ConvertTo");
    RequireLiveTextures("Frame::ConvertTo");
    const bool inRgb = in.family == LayoutFamily::PackedRgb, outRgb = out.family == LayoutFamily::PackedRgb;
    const bool sameColour = inRgb || outRgb || (m_colour.matrix == colour.matrix && m_colour.range == colour.range);
    if (format == m_pixelFormat && sameColour)
        return SP<Frame>(this);

    glm::dmat4 matrix(1.0);
    if (!inRgb && outRgb)
        matrix = YuvToRgb(m_colour);
    else if (inRgb && !outRgb)
        matrix = RgbToYuv(colour);
    else if (!sameColour)
        matrix = RgbToYuv(colour) * YuvToRgb(m_colour);

    SP<Frame> result = CreateIntermediate(format, m_info);
    result->m_colour = outRgb ? Proc::ColourDescription{} : colour;
    const bool chromaCopied = !inRgb && !outRgb && sameColour && in.planes[1].log2Width == out.planes[1].log2Width &&
                              in.planes[1].log2Height == out.planes[1].log2Height;
    if (!outRgb)
        result->m_colour.siting = chromaCopied ? m_colour.siting : Proc::ChromaSiting::Centre;

    // Where the input's first chroma sample sits, in luma units, and its grid.
    const auto w = static_cast<unsigned>(m_info.width), h = static_cast<unsigned>(m_info.height);
    const glm::vec2 picture(static_cast<float>(w), static_cast<float>(h));
    const glm::vec2 scale = inRgb ? glm::vec2(1.0f)
                                  : glm::vec2(static_cast<float>(1u << in.planes[1].log2Width),
                                              static_cast<float>(1u << in.planes[1].log2Height));
    const bool left = m_colour.siting != Proc::ChromaSiting::Centre;
    const bool top = m_colour.siting == Proc::ChromaSiting::TopLeft;
    const glm::vec2 origin(left ? 0.5f : scale.x / 2, top ? 0.5f : scale.y / 2);
    const glm::vec2 csize = inRgb ? picture
                                  : glm::vec2(static_cast<float>(in.planes[1].Width(w)),
                                              static_cast<float>(in.planes[1].Height(h)));
    const glm::vec2 chromaA = picture / (scale * csize), chromaB = (0.5f - origin / scale) / csize;
    const bool luminanceAlpha = in.family == LayoutFamily::SemiPlanar && GetFormatRG() == GL_LUMINANCE_ALPHA;
    const Quad& quad = storage.Quad();
    const bool copies = epoxy_gl_version() >= 43 || epoxy_has_gl_extension("GL_ARB_copy_image");
    // Set on a unit of its own: the units the pass samples keep their bindings.
    const auto filter = [](const Texture& t, GLint f) {
        glActiveTexture(GL_TEXTURE7);
        glBindTexture(GL_TEXTURE_2D, t.GetName());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    };
    // The pool's textures filter linearly: so they do again however the passes end.
    const ScopeExitFunctionWrapper linear([&]() noexcept {
        for (const Texture* t : m_textures)
            filter(*t, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, 0);
        glActiveTexture(GL_TEXTURE0);
    });
    for (uint8_t p = 0; p < out.planeCount; ++p) {
        // A plane that stays as it is (the same samples, values and texture
        // format) is copied, not drawn.
        if (copies && !inRgb && !outRgb && sameColour) {
            const int from = in.PlaneOf(out.planes[p].channels[0]);
            Texture& target = *result->GetTexture(p);
            if (from >= 0 && std::string(in.planes[from].channels) == out.planes[p].channels &&
                in.planes[from].log2Width == out.planes[p].log2Width &&
                in.planes[from].log2Height == out.planes[p].log2Height &&
                m_textures[static_cast<std::size_t>(from)]->GetInternalFormat() == target.GetInternalFormat()) {
                const Texture& source = *m_textures[static_cast<std::size_t>(from)];
                glCopyImageSubData(source.GetName(), GL_TEXTURE_2D, 0, 0, 0, 0, target.GetName(), GL_TEXTURE_2D, 0, 0, 0,
                                   0, target.GetWidth(), target.GetHeight(), 1);
                continue;
            }
        }
        const Private::ConversionPass pass{m_pixelFormat, format, p, luminanceAlpha, !sameColour};
        ShaderProgram& program = storage.MakeShader(ShaderSources<VShader::Id, PixelSourceGenerator>{
            pass.Name(), VShader::Id::Quad, [pass] { return pass.PixelShaderText(); }});
        AttachOutput(storage, *result->GetTexture(p), "Frame::ConvertTo");
        program.Use();
        // Reads that fall on texel centres take the nearest texel, which is
        // cheaper and gives the same value; interpolated chroma stays linear.
        const bool interpolates = pass.InterpolatesChroma();
        for (std::size_t i = 0; i < m_textures.size(); ++i) {
            const std::string name = "in" + std::to_string(i);
            if (program.UniformExists(name)) {
                filter(*m_textures[i], (i == 1 || i == 2) && interpolates ? GL_LINEAR : GL_NEAREST);
                m_textures[i]->Use(static_cast<int>(i));
                program.Uniform(name.c_str(), static_cast<int>(i));
            }
        }
        const PlaneLayout& plane = out.planes[p];
        const glm::vec2 outSize(static_cast<float>(plane.Width(w)), static_cast<float>(plane.Height(h)));
        const glm::vec2 outScale(static_cast<float>(1u << plane.log2Width), static_cast<float>(1u << plane.log2Height));
        glm::vec2 directA, directB;
        for (int a = 0; a < 2; ++a) {
            const bool coarser = outScale[a] >= scale[a];
            directA[a] = coarser ? outSize[a] * (outScale[a] / scale[a]) / csize[a]
                                 : outSize[a] * outScale[a] / (scale[a] * csize[a]);
            directB[a] = coarser ? 0.0f : (0.5f - origin[a] / scale[a]) / csize[a];
        }
        SetIfUsed(program, "chroma_a", chromaA);
        SetIfUsed(program, "chroma_b", chromaB);
        SetIfUsed(program, "tap_scale", outSize * outScale / picture);
        SetIfUsed(program, "inv_picture", 1.0f / picture);
        SetIfUsed(program, "direct_a", directA);
        SetIfUsed(program, "direct_b", directB);
        SetIfUsed(program, "inv_csize", 1.0f / csize);
        if (program.UniformExists("convert"))
            program.Uniform("convert", glm::mat4(matrix), false);
        quad.Activate();
        quad.Draw(program);
    }
    return result;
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

} // namespace Talvek::Ogl
