/*
 * Carries out the GL draws that turn a frame's textures into another format. Setup works out once
 * per conversion the colour matrix and the mapping from picture to chroma coordinates, and
 * DriverOf asks the context which routes it offers. DrawPlane then builds the pass text for one
 * plane, gets its program from the storage, attaches the targets, binds the inputs, sets the
 * uniforms and draws a quad; DrawInBlocks does the same for a text its caller supplies. Both drop
 * the extra colour attachments when they end, also by an exception, so the next draw starts with a
 * single target. The draws leave changed filtering on the inputs, which FilterLinearly puts back.
 */
#include "Proc/OglManager/FrameParts/PlaneDraw.h"

#include <functional>
#include <string>

#include <epoxy/gl.h>

#include "Proc/OglManager/ColorMatrices.h"
#include "Proc/OglManager/FrameParts/ConversionPass.h"
#include "Proc/OglManager/FrameParts/ConversionShaders.h"
#include "Proc/OglManager/FrameParts/WordRoute.h"
#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/Testing/DrawPlaneHook.h"
#include "Proc/OglManager/Texture.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "host/Exception.h"
#include "host/NoDestructor.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl {

namespace {

// Programs differ in the uniforms they hold, and a GLSL compiler may drop one that goes unused.
// Asking first lets DrawPlane offer the same set of values to each of them.
void SetIfUsed(ShaderProgram& program, const char* name, const glm::vec2& v)
{
    if (program.UniformExists(name))
        program.Uniform(name, v);
}

// The tests' hook, run in every pass before it draws.
NoDestructor<std::function<void(uint8_t)>> g_drawPlaneHook;

} // namespace

namespace Private {

// The matrix stays the identity when neither the colour nor, for YUV input, the depth changes. In
// the product of two matrices the right one acts first: input planes to RGB, then RGB to the
// output's planes.
ConversionSetup Setup(PixFmt from, const Proc::ColourDescription& inColour, PixFmt to,
                      const Proc::ColourDescription& colour, bool colourChanges, const Conf::FrameInfo& info,
                      Proc::ToneCurve curve, bool dither)
{
    const FrameLayout& in = GetFrameLayout(from);
    const FrameLayout& out = GetFrameLayout(to);
    ConversionSetup c;
    c.inRgb = in.family == LayoutFamily::PackedRgb;
    c.outRgb = out.family == LayoutFamily::PackedRgb;
    c.sameColour = !colourChanges;
    // YUV numbers of another depth mean other levels: the matrix moves them.
    if (!c.inRgb && c.outRgb)
        c.matrix = PlanesToRgb(in, inColour);
    else if (c.inRgb && !c.outRgb)
        c.matrix = RgbToPlanes(out, colour);
    else if (!c.sameColour || (!c.inRgb && in.depth != out.depth))
        c.matrix = RgbToPlanes(out, colour) * PlanesToRgb(in, inColour);

    // Where the input's first chroma sample sits, in luma units, and its grid.
    c.w = static_cast<unsigned>(info.width);
    c.h = static_cast<unsigned>(info.height);
    c.picture = glm::vec2(static_cast<float>(c.w), static_cast<float>(c.h));
    // Luma pixels per chroma sample on each axis: log2 sizes of 1 and 1, as in 4:2:0, give (2, 2).
    // Packed RGB has no chroma plane, so plane 1 is not read for it.
    c.scale = c.inRgb ? glm::vec2(1.0f)
                      : glm::vec2(static_cast<float>(1u << in.planes[1].log2Width),
                                  static_cast<float>(1u << in.planes[1].log2Height));
    const bool left = inColour.siting != Proc::ChromaSiting::Centre;
    const bool top = inColour.siting == Proc::ChromaSiting::TopLeft;
    // The first luma sample's centre is at 0.5. With a scale of 2, left-sited chroma sits at 0.5,
    // right on that sample, and centred chroma at 1.0, midway between the first two. With a scale
    // of 1 both give 0.5.
    c.origin = glm::vec2(left ? 0.5f : c.scale.x / 2, top ? 0.5f : c.scale.y / 2);
    c.csize = c.inRgb ? c.picture
                      : glm::vec2(static_cast<float>(in.planes[1].Width(c.w)), static_cast<float>(in.planes[1].Height(c.h)));
    c.chromaA = c.picture / (c.scale * c.csize);
    // For a position t over the picture, t * chromaA + chromaB is the matching chroma texture
    // coordinate. Take a 1920 wide picture with 960 left-sited chroma samples: the factor is 1 and
    // the offset 0.25 / 960, so the first luma centre, 0.5 / 1920, lands on 0.5 / 960, the centre
    // of the first chroma texel.
    c.chromaB = (0.5f - c.origin / c.scale) / c.csize;
    c.luminanceAlpha = in.family == LayoutFamily::SemiPlanar && GetFormatRG() == GL_LUMINANCE_ALPHA;
    c.copies = epoxy_gl_version() >= 43 || epoxy_has_gl_extension("GL_ARB_copy_image");
    c.light = {inColour.transfer, colour.transfer, curve, inColour.primaries != colour.primaries};
    // A change of light counts as a change of colour even when the matrix and range stay the same.
    // The matrix has been chosen by now, so this does not alter it. The light uniforms are filled
    // only here, and DrawPlane reads them under the same condition.
    if (c.light.Changes()) {
        c.sameColour = false;
        c.lightUniforms = LightUniformsOf(in, inColour, out, colour);
    }
    c.dither = dither;
    return c;
}

// Without a word route, the word and block fields keep their defaults. With one, each narrows the
// one before: paired words need usable words, and blocks need paired words.
ConversionDriver DriverOf(const WordRoute* words, bool blocks)
{
    ConversionDriver d;
    d.copyImage = epoxy_gl_version() >= 43 || epoxy_has_gl_extension("GL_ARB_copy_image");
    d.luminanceAlpha = GetFormatRG() == GL_LUMINANCE_ALPHA;
    if (words) {
        d.words = words->usable;
        d.pairedWords = words->usable && words->pairs;
        d.blocks = d.pairedWords && blocks;
        // A read-back's: four targets, two-channel ones among them.
        GLint drawBuffers = 0;
        glGetIntegerv(GL_MAX_DRAW_BUFFERS, &drawBuffers);
        // The limit starts at 0, so a query that writes nothing leaves lit blocks off. The red and
        // red-green formats are required because the older luminance ones may not be renderable.
        d.litBlocks = drawBuffers >= 4 && GetFormatRED() == GL_RED && GetFormatRG() == GL_RG;
    }
    return d;
}

void AttachOutput(const ShaderStorage& storage, Texture& texture, const char* operation)
{
    storage.FBO().Attach(texture);
    // This checks whichever framebuffer is bound, so it relies on Attach having left the storage's
    // one bound.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        TALVEK_THROW(Exception(std::string(operation) + " can not render into a texture of format " +
                                      std::to_string(texture.GetFormat()) + " (internal format " +
                                      std::to_string(texture.GetInternalFormat()) + ") on this driver"));
}

// Leaves unit 7 active with the texture bound to it, so callers filter a texture before binding it
// to its own unit. Inputs take the units of their index, which has to stay below 7.
void Filter(const Texture& t, int f)
{
    glActiveTexture(GL_TEXTURE7);
    glBindTexture(GL_TEXTURE_2D, t.GetName());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

void FilterLinearly(const std::vector<Texture*>& textures) noexcept
{
    for (const Texture* t : textures)
        Filter(*t, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    glActiveTexture(GL_TEXTURE0);
}

// The list needs at least three entries, as U and V are read from indices 1 and 2; the luma is
// left alone. Both keep nearest filtering afterwards.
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

// Targets beyond the first for one draw (locations 1, ...); the framebuffer is
// left drawing to one.
void AttachMore(const std::vector<Texture*>& more)
{
    std::vector<GLenum> buffers{GL_COLOR_ATTACHMENT0};
    for (std::size_t i = 0; i < more.size(); ++i) {
        // The texture at index i goes to attachment i + 1, which the draw buffer list ties to the
        // shader output at location i + 1. Attachment 0 must already hold the first target.
        buffers.push_back(GL_COLOR_ATTACHMENT1 + static_cast<GLenum>(i));
        glFramebufferTexture2D(GL_FRAMEBUFFER, buffers.back(), GL_TEXTURE_2D, more[i]->GetName(), 0);
    }
    glDrawBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        TALVEK_THROW(Exception("Frame::DownloadConverted can not render into " + std::to_string(buffers.size()) +
                               " targets on this driver"));
}

// Attachment 0 stays in place. The count has to cover all that AttachMore attached, or a later
// draw would keep a stale target that can still make the framebuffer incomplete.
void DetachMore(std::size_t count) noexcept
{
    const GLenum one = GL_COLOR_ATTACHMENT0;
    for (std::size_t i = 0; i < count; ++i)
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1 + static_cast<GLenum>(i), GL_TEXTURE_2D, 0, 0);
    glDrawBuffers(1, &one);
}

void DrawPlane(const ShaderStorage& storage, const ConversionSetup& c, PixFmt from, PixFmt to, uint8_t p,
               const std::vector<Texture*>& textures, Texture& target, const DrawRoute& route)
{
    const FrameLayout& out = GetFrameLayout(to);
    Private::ConversionPass pass{from, to, p, c.luminanceAlpha, !c.sameColour};
    pass.packing = route.packing;
    pass.light = c.light;
    pass.dither = c.dither;
    if (route.interleaved) {
        pass.interleavedChroma = true;
        pass.luminanceAlphaInput = GetFormatRG() == GL_LUMINANCE_ALPHA;
    }
    if (route.words) {
        pass.words = true;
        pass.rounding = route.words->rounding;
    }
    pass.pairsChroma = route.pairedV != nullptr;
    pass.litBlocks = route.litBlocks;
    ShaderProgram& program = storage.ProgramOf(VShader::Id::Quad, pass.Text(), pass.Name());
    AttachOutput(storage, target, "Frame::ConvertTo");
    std::vector<Texture*> more = route.more;
    // V goes to the front because the paired shader writes its second plane at location 1; other
    // targets move up by one.
    if (route.pairedV)
        more.insert(more.begin(), route.pairedV);
    // Made before AttachMore, so the targets are detached even when that call throws halfway. The
    // count is copied, as the guard runs at the end of the scope.
    const ScopeExitFunctionWrapper single([n = more.size()]() noexcept {
        if (n)
            DetachMore(n);
    });
    if (!more.empty())
        AttachMore(more);
    program.Use();
    // Reads that fall on texel centres take the nearest texel, which is
    // cheaper and gives the same value; interpolated chroma stays linear.
    const bool interpolates = pass.InterpolatesChroma();
    for (std::size_t i = 0; i < textures.size(); ++i) {
        const std::string name = "in" + std::to_string(i);
        if (program.UniformExists(name)) {
            // Only textures 1 and 2 can hold chroma that needs interpolating, so the others are
            // read as nearest in any case.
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
        // The factor is the same product in both branches; the offset is what differs. From 4:2:0
        // to 4:2:0 the scales are equal and the offset is 0, so the centre of output pixel i falls
        // on the centre of chroma texel i. Where the output is finer, as from 4:2:0 to 4:4:4, the
        // siting offset of chromaB applies.
        const bool coarser = outScale[a] >= c.scale[a];
        directA[a] = coarser ? outSize[a] * (outScale[a] / c.scale[a]) / c.csize[a]
                             : outSize[a] * outScale[a] / (c.scale[a] * c.csize[a]);
        directB[a] = coarser ? 0.0f : (0.5f - c.origin[a] / c.scale[a]) / c.csize[a];
    }
    SetIfUsed(program, "chroma_a", c.chromaA);
    SetIfUsed(program, "chroma_b", c.chromaB);
    // This is 1 on an axis whose plane covers the picture exactly, such as 960 * 2 / 1920.
    SetIfUsed(program, "tap_scale", outSize * outScale / c.picture);
    SetIfUsed(program, "inv_picture", 1.0f / c.picture);
    SetIfUsed(program, "direct_a", directA);
    SetIfUsed(program, "direct_b", directB);
    SetIfUsed(program, "inv_csize", 1.0f / c.csize);
    SetIfUsed(program, "inv_out", 1.0f / outSize);
    // The matrix is kept in doubles until here, so products of matrices are rounded to float only
    // once.
    if (program.UniformExists("convert"))
        program.Uniform("convert", glm::mat4(c.matrix), false);
    if (c.light.Changes()) {
        const LightUniforms& u = c.lightUniforms;
        if (program.UniformExists("to_rgb"))
            program.Uniform("to_rgb", u.toRgb, false);
        if (program.UniformExists("from_rgb"))
            program.Uniform("from_rgb", u.fromRgb, false);
        if (program.UniformExists("gamut"))
            program.Uniform("gamut", u.gamut, false);
        if (program.UniformExists("luma_out"))
            program.Uniform("luma_out", u.lumaOut);
        if (program.UniformExists("tone"))
            program.Uniform("tone", u.tone);
        if (program.UniformExists("light_hi"))
            program.Uniform("light_hi", u.hi);
    }
    const Quad& quad = storage.Quad();
    quad.Activate();
    quad.Draw(program);
}

void DrawInBlocks(const ShaderStorage& storage, const std::string& text, const std::string& name,
                  const glm::mat4* matrix, Texture* luma, Texture& chroma, const std::vector<Texture*>& targets)
{
    ShaderProgram& program = storage.ProgramOf(VShader::Id::Quad, text, name);
    AttachOutput(storage, *targets.front(), "Frame::DownloadConverted");
    // The list must not be empty: its first target is attached by AttachOutput and the rest follow
    // from location 1.
    const std::vector<Texture*> more(targets.begin() + 1, targets.end());
    const ScopeExitFunctionWrapper single([n = more.size()]() noexcept { DetachMore(n); });
    AttachMore(more);
    program.Use();
    if (luma) {
        luma->Use(0);
        program.Uniform("in0", 0);
    }
    chroma.Use(1);
    program.Uniform("in1", 1);
    // The index of the last texel, not the size: 960 x 540 chroma gives (959, 539).
    program.Uniform("chroma_last", glm::ivec2(chroma.GetWidth() - 1, chroma.GetHeight() - 1));
    if (matrix)
        program.Uniform("convert", *matrix, false);
    // One draw may fill several planes here, and the hook is still run once, with plane 0.
    if (*g_drawPlaneHook)
        (*g_drawPlaneHook)(0);
    const Quad& quad = storage.Quad();
    quad.Activate();
    quad.Draw(program);
}

} // namespace Private

namespace Testing {

// An empty function removes the hook, since the draws test it before calling. The assignment takes
// no lock, so it must not overlap a draw on another thread.
void SetDrawPlaneHook(std::function<void(uint8_t plane)> hook)
{
    *g_drawPlaneHook = std::move(hook);
}

} // namespace Testing

} // namespace Talvek::Ogl
