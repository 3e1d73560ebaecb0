// The frame's conversions on the GPU (the fixed ones, and ConvertTo by its plan) and its draws.
#include "Proc/OglManager/Frame.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <map>
#include <vector>

#include <epoxy/gl.h>

#include "Proc/OglManager/ConversionPlan.h"
#include "Proc/OglManager/FrameParts/ConversionShaders.h"
#include "Proc/OglManager/FrameParts/DeinterlacePass.h"
#include "Proc/OglManager/FrameParts/FrameSupport.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/FrameParts/PlaneDraw.h"
#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/State.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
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
// The component goes to red, green and blue alike, so a one-channel target receives it through
// red. The multiplication by alpha comes before the matrix: white at alpha 0.5 enters as (0.5,
// 0.5, 0.5) with alpha 1, which is its colour over black.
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
// Output sample (1, 0) with cover (4, 1) reads columns 4 to 7 of row 0. In a picture 6 wide the
// clamp turns columns 6 and 7 into 5, so the last column counts three times. The loops stop at 4,
// so neither entry of cover may exceed 4: the sum would miss texels that the division still
// counts.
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
using Private::AttachOutput;
using Private::RequireWorkerThread;

// Draws the texture through the program, given `extAlpha`, source over the
// target; the target's alpha stays.
void BlendOver(ShaderProgram& program, float extAlpha, const Texture& texture, const Mesh& mesh)
{
    program.Use();
    program.Uniform("tex", 0);
    program.Uniform("extAlpha", extAlpha);
    EnableState blend(GL_BLEND);
    // The factors below mean source over only while the two terms are added; under GL_MIN or
    // GL_MAX the factors would be ignored.
    glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // With a as the alpha the program writes, colour becomes source x a + target x (1 - a): 0.8 at
    // a = 0.25 over 0.2 gives 0.2 + 0.15 = 0.35. The alpha factors zero and one drop the source's
    // alpha and keep the target's.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
    texture.Use(0);
    mesh.Activate();
    mesh.Draw(program);
}

} // namespace

SP<Frame> Frame::ConvertTo(const ShaderStorage& storage, PixFmt format, const Proc::ColourDescription& colour)
{
    // The short form chooses the BT.2390 curve and dithering. A caller that wants plain rounding
    // has to use the long form.
    return ConvertTo(storage, format, colour, Proc::ToneCurve::Bt2390, true);
}

SP<Frame> Frame::ConvertTo(const ShaderStorage& storage, PixFmt format, const Proc::ColourDescription& colour,
                           Proc::ToneCurve tone, bool dither)
{
    RequireWorkerThread("Frame::ConvertTo");
    RequireLiveTextures("Frame::ConvertTo");
    ConversionRequest request =
        ConversionRequest::Between(m_pixelFormat, m_colour, m_info.width, m_info.height, format, colour);
    request.tone = tone;
    request.dither = dither;
    const ConversionDriver driver = Private::DriverOf(nullptr);
    const auto planned = ConversionPlan::For(request, driver);
    // The plan is only referred to from here on, so the pointer it came from must stay in its
    // local until the function returns.
    const ConversionPlan& plan = *planned;
    // The caller then holds this very frame with one more reference, not a copy, so drawing into
    // the result would change the source. The count lives inside the frame, which is why an SP may
    // be made from the bare pointer.
    if (plan.ConversionIsIdentity())
        return SP<Frame>(this);
    // Two conversions in a row: the first brings this frame to the plan's lit format and colour
    // without dithering, so that dithering happens once, in the last step. The lit frame's own
    // plan must not ask for light first again, or this would recurse without end.
    if (plan.LightsFirst())
        return ConvertTo(storage, plan.LitFormat(), plan.LitColour(), tone, false)->ConvertTo(storage, format, colour, tone, dither);

    const Private::ConversionSetup c =
        Private::Setup(m_pixelFormat, m_colour, format, colour, plan.ColourChanges(), m_info, tone, dither);
    SP<Frame> result = CreateIntermediate(format, m_info);
    // The description comes from the plan rather than from the argument, because the chroma siting
    // depends on whether chroma was copied or made anew.
    result->m_colour = plan.ResultColour();
    // Runs however the loop is left, by a throw too, so this frame's textures end up filtered
    // linearly whatever the plane draws set. ConvertToYUV and ConvertToNV12 need that: one linear
    // fetch is how they average the texels under a chroma sample.
    const ScopeExitFunctionWrapper linear([this]() noexcept { Private::FilterLinearly(m_textures); });
    for (uint8_t p = 0; p < result->GetPlaneCount(); ++p) {
        // A plane that stays as it is (the same samples, values and texture
        // format) is copied, not drawn.
        Texture& target = *result->GetTexture(p);
        const PlanePlan& r = plan.Planes()[p];
        // The source index is used only once the route is known to be a copy. Equal internal
        // formats are required because the copy moves raw texel bits without converting them; a
        // plane that fails any of the three tests is drawn instead.
        if (r.route == PlaneRoute::Copy && driver.copyImage &&
            m_textures[static_cast<std::size_t>(r.source)]->GetInternalFormat() == target.GetInternalFormat()) {
            const Texture& source = *m_textures[static_cast<std::size_t>(r.source)];
            // The extent is the target plane's, and the source plane has the same size on this
            // route. No framebuffer, shader or filter takes part, so the samples arrive bit for
            // bit.
            glCopyImageSubData(source.GetName(), GL_TEXTURE_2D, 0, 0, 0, 0, target.GetName(), GL_TEXTURE_2D, 0, 0, 0, 0,
                               target.GetWidth(), target.GetHeight(), 1);
            continue;
        }
        Private::DrawPlane(storage, c, m_pixelFormat, format, p, m_textures, target);
    }
    return result;
}

void Frame::DrawWithOwnProgram(const Mesh& mesh, const ShaderStorage& storage, const Action& action) const
{
    // Draw, DrawPremultiplied, ConvertToRGBA and ConvertToRGB24 all pass through here, so one test
    // covers them, and ConvertToNV12 as well, since it starts with ConvertToRGBA.
    if (GetFrameLayout(m_pixelFormat).Deep() || GetFrameLayout(m_pixelFormat).Grey())
        TALVEK_THROW(std::logic_error("A frame of format " + std::to_string(static_cast<int>(m_pixelFormat)) +
                                      " (grey, or of more than 8 bits a sample) is drawn only through "
                                      "Frame::ConvertTo; its own program reads 8-bit colour"));
    ShaderProgram& program = storage.UseShader(action.shader);
    UseTextures(0);
    mesh.Activate();
    mesh.Draw(program);
}

SP<Frame> Frame::ConvertToRGBA(const ShaderStorage& storage)
{
    if (m_pixelFormat == PixFmt::RGBA)
        return SP<Frame>(this);
    // Looked up before anything is allocated or attached, so an unsupported format throws with the
    // GL state untouched.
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
        // Colour becomes source x its alpha with nothing of the target added, which is the picture
        // over black: 0.8 at alpha 0.5 gives 0.4. The equation is not set here, so this counts on
        // the context adding the two terms, which is GL's default and what BlendOver sets too.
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
    // Comes before the test of the requested format, so a YUV frame is returned unchanged even
    // when the format asked for is another one, planar or not. A caller that needs the exact
    // format must look at the result's.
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
    // Holds the reordered copy until the last plane is drawn; for the other layouts it is just one
    // more reference to this frame.
    SP<Frame> source = swizzled ? ConvertToRGBA(storage) : SP<Frame>(this);
    SP<Frame> yuv = CreateIntermediate(format, m_info);
    const Quad& quad = storage.Quad();
    quad.Activate();
    ShaderProgram& program = storage.MakeShader(ps_shader_rgb_to_yuv);
    program.Use();
    program.Uniform("tex", 0);
    const FrameLayout& layout = GetFrameLayout(format);
    const bool quarter = layout.planes[1].log2Width == 2; // 4:1:0, 4:1:1
    // The index serves twice, as the plane drawn into and as the component picked from the YUV
    // colour: 0 is Y, 1 is U, 2 is V.
    for (unsigned int i = 0; i < 3; ++i) {
        AttachOutput(storage, *yuv->GetTexture(i), "ConvertToYUV");
        source->GetFirstTexture()->Use(0);
        if (i > 0 && quarter) {
            ShaderProgram& area = storage.MakeShader(Private::ps_shader_rgb_to_yuv_area);
            area.Use();
            area.Uniform("tex", 0);
            area.Uniform("color_idx", static_cast<int>(i));
            area.Uniform("picture", glm::vec2(static_cast<float>(m_info.width), static_cast<float>(m_info.height)));
            // The shift turns the plane's log2 height into rows per chroma sample: 2 gives blocks
            // of 4 x 4 texels, 0 gives blocks of 4 x 1. The width is 4 because this branch is
            // taken only for a log2 width of 2.
            area.Uniform("cover", glm::vec2(4.0f, static_cast<float>(1u << layout.planes[1].log2Height)));
            quad.Draw(area);
            continue;
        }
        // Made current again for each plane, because a uniform is written to the program in use.
        program.Use();
        program.Uniform("color_idx", static_cast<int>(i));
        quad.Draw(program);
    }
    // Null when the format has no alpha plane. The plane is filled with 1 because the colour
    // planes were already multiplied by alpha; keeping the picture's alpha would apply it a second
    // time when the frame is composed.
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
    // A YUV frame goes to RGB and back here, through the matrix twice. ConvertTo repacks planar
    // YUV to NV12 without touching the values.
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
    // The chroma plane has half the size each way, so an output centre falls on the corner shared
    // by four texels: at 1920 wide, column 0 samples at 0.5 / 960 = 1 / 1920, midway between
    // columns 0 and 1. With linear filtering the fetch is the mean of those four.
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
    // The picture's own alpha has no part in this blend, extAlpha alone weighs it; ComposeInto
    // uses another program, which multiplies the two.
    BlendOver(storage.GetShaderProgram(ShaderProgramId::SetAlpha), extAlpha, *m_textures[0], mesh);
}

void Frame::DrawPremultiplied(const ShaderStorage& storage, const int (&mirror)[2]) const
{
    const Action& action = Action::GetAction(m_pixelFormat);
    RequireWorkerThread("Frame::DrawPremultiplied");
    RequireLiveTextures("Frame::DrawPremultiplied");
    // Only the sign counts: zero and positive entries leave the axis as it is. The quad is built
    // for this call because its orientation changes with the argument.
    const Quad quad(Private::MirroredQuad(mirror[0] < 0, mirror[1] < 0), GLUsage::StreamDraw);
    const PixFmtDescription& d = Describe(m_pixelFormat);
    if (!d.hasAlpha) {
        DrawWithOwnProgram(quad, storage, action);
        return;
    }
    // The blend below lets the target through by 1 - alpha, so it must start at zero for the
    // result to be the picture alone. The clear is not limited by the viewport: it wipes the whole
    // bound framebuffer, within the scissor if one is enabled.
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    EnableState blend(GL_BLEND);
    // Over the cleared target this stores colour x alpha and alpha itself: 0.8 at alpha 0.5
    // becomes 0.4 with alpha 0.5. The alpha factor is one, not the source's alpha, which would
    // store 0.25.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    DrawWithOwnProgram(quad, storage, action);
}

void Frame::MirrorInto(const ShaderStorage& storage, Frame& target, const Mirror& mirror) const
{
    RequireWorkerThread("Frame::MirrorInto");
    RequireLiveTextures("Frame::MirrorInto");
    if (m_textures.empty())
        TALVEK_THROW(std::logic_error("Frame::MirrorInto: the frame is empty"));
    // Sampling a texture while drawing into it is undefined in GL, so the mirror cannot be made in
    // place.
    if (&target == this)
        TALVEK_THROW(std::logic_error("Frame::MirrorInto needs another frame as its target"));
    // Only format, width and height decide, so a target used again and again keeps its textures.
    if (target.m_pixelFormat != m_pixelFormat || !target.IsValid() || target.m_info.width != m_info.width ||
        target.m_info.height != m_info.height)
        target.Allocate(m_pixelFormat, m_info);
    target.m_colour = m_colour;
    const Quad quad(Private::MirroredQuad(mirror.horizontal, mirror.vertical), GLUsage::StreamDraw);
    // Used as a plain copy: it passes each texel on as read, so one program serves the planes of
    // any layout. The mirroring is all in the quad: in a plane 8 wide, output column 0 reads the
    // centre of column 7, at 7.5 / 8.
    ShaderProgram& copy = storage.UseShader(PixelFormatShader::RGBA);
    quad.Activate();
    for (unsigned int p = 0; p < GetPlaneCount(); ++p) {
        // The target's plane is taken through GetTexture, which marks the target's packed copies
        // as out of date now that the plane changes. This frame's planes are read from the member
        // directly, so its own packed copies stay current.
        AttachOutput(storage, *target.GetTexture(p), "Frame::MirrorInto");
        m_textures[p]->Use(0);
        quad.Draw(copy);
    }
}

void Frame::OrientInto(const ShaderStorage& storage, Frame& target, Orientation orientation)
{
    RequireWorkerThread("Frame::OrientInto");
    RequireLiveTextures("Frame::OrientInto");
    if (m_textures.empty())
        TALVEK_THROW(std::logic_error("Frame::OrientInto: the frame is empty"));
    if (&target == this)
        TALVEK_THROW(std::logic_error("Frame::OrientInto needs another frame as its target"));
    // A quarter turn makes chroma that was coarser across coarser down instead, so the turned
    // picture may need another format.
    const PixFmt format = OrientedFormat(m_pixelFormat, orientation);
    // A layout whose chroma cannot turn as it is: 4:4:4 first.
    SP<Frame> full;
    const Frame* source = this;
    // Only turns that swap the axes need the detour; a mirror or a half turn keeps the subsampling
    // as it is. The converted frame is already in the target's format, and full owns it, since
    // source is a bare pointer.
    if (SwapsAxes(orientation) && (m_pixelFormat == PixFmt::YUV411P || m_pixelFormat == PixFmt::YUVA422P)) {
        full = ConvertTo(storage, format, m_colour);
        source = full.get();
    }
    Conf::FrameInfo info = m_info;
    // A 1920 x 1080 frame turned by a quarter needs a 1080 x 1920 target; the remaining fields of
    // the info stay.
    if (SwapsAxes(orientation))
        std::swap(info.width, info.height);
    if (target.m_pixelFormat != format || !target.IsValid() || target.m_info.width != info.width ||
        target.m_info.height != info.height)
        target.Allocate(format, info);
    target.m_colour = m_colour;
    const Quad quad(Private::OrientedQuad(orientation), GLUsage::StreamDraw);
    ShaderProgram& copy = storage.UseShader(PixelFormatShader::RGBA);
    quad.Activate();
    for (unsigned int p = 0; p < source->GetPlaneCount(); ++p) {
        AttachOutput(storage, *target.GetTexture(p), "Frame::OrientInto");
        source->m_textures[p]->Use(0);
        quad.Draw(copy);
    }
}

void Frame::DeinterlaceInto(const ShaderStorage& storage, Frame& target, const Frame& previous, const Frame& next,
                            bool keepTop, bool topFieldFirst) const
{
    RequireWorkerThread("Frame::DeinterlaceInto");
    RequireLiveTextures("Frame::DeinterlaceInto");
    if (m_textures.empty())
        TALVEK_THROW(std::logic_error("Frame::DeinterlaceInto: the frame is empty"));
    // The neighbours are only read, so they may be the same frame as each other or as this one, as
    // at a stream's ends. The target is written while all of them are sampled, so it must differ
    // from each.
    if (&target == this || &target == &previous || &target == &next)
        TALVEK_THROW(std::logic_error("Frame::DeinterlaceInto needs another frame as its target"));
    for (const Frame* f : {&previous, &next}) {
        f->RequireLiveTextures("Frame::DeinterlaceInto");
        if (f->m_pixelFormat != m_pixelFormat || f->m_info.width != m_info.width || f->m_info.height != m_info.height ||
            f->m_textures.size() != m_textures.size())
            TALVEK_THROW(std::logic_error("Frame::DeinterlaceInto: the frames before and after must have this frame's "
                                          "format and size"));
    }
    // Tested after the arguments and before the target is touched, so a refusal leaves the target
    // as it was.
    if (!epoxy_has_gl_extension("GL_EXT_gpu_shader4"))
        TALVEK_THROW(Exception("Frame::DeinterlaceInto needs GL_EXT_gpu_shader4, which this driver does not have"));
    if (target.m_pixelFormat != m_pixelFormat || !target.IsValid() || target.m_info.width != m_info.width ||
        target.m_info.height != m_info.height)
        target.Allocate(m_pixelFormat, m_info);
    target.m_colour = m_colour;
    // The field made anew, in time: the later one of this frame lies between
    // the frame before's and this one's; the earlier, between this and the next.
    const bool laterMissing = keepTop == topFieldFirst;
    const Frame& before = laterMissing ? previous : *this;
    const Frame& after = laterMissing ? *this : next;
    ShaderProgram& program = storage.KeptProgram("deinterlace", VShader::Id::Quad, [] { return Private::DeinterlaceText(); },
                                                 "Deinterlace");
    program.Use();
    program.Uniform("cur", 0);
    program.Uniform("prev", 1);
    program.Uniform("next", 2);
    program.Uniform("before", 3);
    program.Uniform("after", 4);
    // The parity of the rows to make: 1, the odd rows, when the top field is kept. Packing four
    // columns to a texel leaves the rows alone, so the same value holds for packed planes.
    program.Uniform("missing", keepTop ? 1 : 0);
    storage.Quad().Activate();
    for (unsigned int p = 0; p < GetPlaneCount(); ++p) {
        Texture& plane = *m_textures[p];
        // The order must match the sampler units set above. The last two entries repeat frames
        // from the first three, so there are at most three different ones.
        const Frame* frames[5] = {this, &previous, &next, &before, &after};
        // A one-byte plane whole texels wide goes four columns to a fragment:
        // the formula is the same for each column, one fetch reads four. The
        // planes the upload kept so are read as they are; the others are
        // packed here, and the result unpacked into the target's plane.
        if (plane.GetInternalFormat() == GL_R8 && plane.GetWidth() % 4 == 0) {
            const unsigned w = static_cast<unsigned>(plane.GetWidth() / 4), h = static_cast<unsigned>(plane.GetHeight());
            std::vector<Texture*> made;
            // Declared after the list it reads, so it runs while the list still exists. It also
            // returns the textures when a draw throws.
            const ScopeExitFunctionWrapper giveBack([&made]() noexcept {
                for (Texture* t : made)
                    Private::GiveBack(t);
            });
            // Keyed by frame, so one that fills several of the five roles is packed once and bound
            // to several units.
            std::map<const Frame*, Texture*> packedOf;
            for (const Frame* f : frames) {
                if (packedOf.count(f))
                    continue;
                // A copy kept by the upload still belongs to its frame and is not put on the list:
                // returned to the pool, it could be handed out again while the frame still points
                // to it.
                Texture* kept = f->PackedPlane(p);
                if (!kept) {
                    kept = Private::g_pool.GetTex(w, h, GL_RGBA, GL_RGBA8);
                    made.push_back(kept);
                    Private::Repack(storage, *f->m_textures[p], *kept);
                }
                packedOf[f] = kept;
            }
            Texture* out = Private::g_pool.GetTex(w, h, GL_RGBA, GL_RGBA8);
            made.push_back(out);
            AttachOutput(storage, *out, "Frame::DeinterlaceInto");
            // Packing and attaching may have changed the program and the bindings, so both are set
            // again. The uniforms need no repeat, as GL stores them in the program object.
            program.Use();
            for (int unit = 0; unit < 5; ++unit)
                packedOf[frames[unit]]->Use(unit);
            storage.Quad().Activate();
            storage.Quad().Draw(program);
            Private::Repack(storage, *out, {{target.GetTexture(p), 0}});
            continue;
        }
        AttachOutput(storage, *target.GetTexture(p), "Frame::DeinterlaceInto");
        program.Use();
        for (int unit = 0; unit < 5; ++unit)
            frames[unit]->m_textures[p]->Use(unit);
        storage.Quad().Activate();
        storage.Quad().Draw(program);
    }
    // Binding five textures leaves a higher unit active; code that binds a texture without
    // choosing a unit would otherwise change that one.
    glActiveTexture(GL_TEXTURE0);
}

void Frame::ComposeInto(const ShaderStorage& storage, Frame& target, const Proc::Color& background, float opacity)
{
    RequireWorkerThread("Frame::ComposeInto");
    RequireLiveTextures("Frame::ComposeInto");
    if (m_textures.empty())
        TALVEK_THROW(std::logic_error("Frame::ComposeInto: the frame is empty"));
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(opacity >= 0.0f && opacity <= 1.0f))
        TALVEK_THROW(std::logic_error("Frame::ComposeInto takes an opacity from 0 to 1, got " + std::to_string(opacity)));
    if (&target == this)
        TALVEK_THROW(std::logic_error("Frame::ComposeInto needs another frame as its target"));
    // The conversion renders through the framebuffer: the target is attached after it.
    const SP<Frame> picture = ConvertTo(storage, PixFmt::RGBA);
    if (target.m_pixelFormat != PixFmt::RGBA || !target.IsValid() || target.m_info.width != m_info.width ||
        target.m_info.height != m_info.height)
        target.Allocate(PixFmt::RGBA, m_info);
    target.m_colour = Proc::ColourDescription{};
    AttachOutput(storage, *target.GetFirstTexture(), "Frame::ComposeInto");
    // The background is one colour: a clear of the target rather than a draw.
    GLfloat before[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, before);
    // Puts the caller's clear colour back on every way out, including a throw from the blend.
    const ScopeExitFunctionWrapper restore([&before]() noexcept { glClearColor(before[0], before[1], before[2], before[3]); });
    // Bytes become fractions, so 128 gives about 0.502. The background's alpha reaches the target
    // through this clear and stays, since BlendOver leaves the target's alpha alone.
    glClearColor(background.r / 255.0f, background.g / 255.0f, background.b / 255.0f, background.a / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // The weight is the picture's alpha times the opacity: white at alpha 0.5 and opacity 0.5 over
    // black gives 0.25.
    BlendOver(storage.GetShaderProgram(ShaderProgramId::ScaleAlpha), opacity, *picture->GetFirstTexture(), storage.Quad());
}

} // namespace Talvek::Ogl
