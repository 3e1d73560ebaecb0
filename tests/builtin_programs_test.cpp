// Every built-in program drawn from known textures and compared with its
// formula computed on the CPU, in both dialects; the storage's look-ups,
// fallbacks and state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

#include <epoxy/gl.h>

#include "Proc/OglManager/ShaderStorage.h"
#include "support/GlTest.h"
#include "support/LogCapture.h"
#include "support/Render.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::StartsWith;
using Testkit::ThrownMessage;
using glm::vec4;

namespace {

// The drawing tests share one path: a table entry fills a list of textures and sets uniforms,
// Render draws into a small target and reads it back, and ExpectClose compares the texels with a
// CPU formula. The GL work runs inside OnGl, either on a ShaderStorage the test creates for a
// chosen dialect or on the one OnGl passes in. Later tests count generator calls and compare
// addresses to pin down what the storage caches, what it drops and when it answers with the copy
// program. The last test drives OglManager itself, because it needs a worker whose programs failed
// to build.
class BuiltinProgramsTest : public Testkit::GlTest {};

constexpr int kSize = 4;
constexpr OglCapability kDialects[] = {OglCapability::OpenGL21Fbo, OglCapability::OpenGL33Core};

// Only the low eight bits count, so the generators below can pass growing numbers: 7 * 37 = 259
// wraps to 3 and gives 3/255. The result is always an exact 8-bit level, which an 8-bit texture
// stores without loss.
float Byte(int v) { return static_cast<float>(v & 0xFF) / 255.0f; }

// Input planes, one value per texel, as the GPU will read them.
struct Inputs {
    // The formulas divide by alpha, so alpha must not reach 0 in these sets. With the steps used
    // here the lowest alpha is 7 in `rgba` (texel 7) and 10 in `other` (texel 12); check this
    // again when changing a multiplier or kSize.
    std::vector<vec4> rgba, other, premultiplied;
    // The planes are full size, one sample per texel, so no chroma is interpolated and texel i of
    // the output depends on sample i alone. `uv` holds the same chroma as `u` and `v`, interleaved
    // as U, V.
    std::vector<uint8_t> y, u, v, a, uv;

    Inputs()
    {
        for (int i = 0; i < kSize * kSize; ++i) {
            rgba.emplace_back(Byte(i * 37), Byte(i * 91 + 20), Byte(i * 53 + 7), Byte(i * 29 + 60));
            other.emplace_back(Byte(i * 17 + 200), Byte(i * 71), Byte(i * 13 + 90), Byte(i * 41 + 30));
            const vec4 c = rgba.back();
            // Rounds to the 8-bit level the texture will hold, so the expected value starts from
            // what the shader reads. At texel 7 alpha is 7 and green 145: 145 * 7 / 255 = 3.98 is
            // stored as 4, and dividing back gives 145.7. Red 3 is stored as 0 and can't be
            // recovered, which is why program 258 is checked against `premultiplied` and not
            // against `rgba`.
            const auto q = [](float x) { return std::round(x * 255.0f) / 255.0f; };
            premultiplied.emplace_back(q(c.r * c.a), q(c.g * c.a), q(c.b * c.a), c.a);
            // The four ramps stay inside a byte for all 16 texels, so none wraps: y ends at 211, u
            // at 205, v at 65 and a at 30.
            y.push_back(static_cast<uint8_t>(16 + i * 13));
            u.push_back(static_cast<uint8_t>(40 + i * 11));
            v.push_back(static_cast<uint8_t>(200 - i * 9));
            a.push_back(static_cast<uint8_t>(255 - i * 15));
            uv.push_back(u.back());
            uv.push_back(v.back());
        }
    }
};

// BT.601 limited range to RGB, with the coefficients of the library.
vec4 Yuv2Rgb(float y, float u, float v, float alpha)
{
    // The constants fold in the offsets of 16 for luma and 128 for chroma. For white (235, 128,
    // 128) red is 1.0731 + 0.8011 - 0.8742 = 1. The result isn't clamped here; ExpectClose does
    // that.
    return vec4(1.1643835f * y + 1.5960268f * v - 0.8742022f, 1.1643835f * y - 0.3917623f * u - 0.8129677f * v + 0.5316678f,
                1.1643835f * y + 2.0172322f * u - 1.0856308f, alpha);
}

struct Case {
    // Selects the look-up as well: keys up to 6 go through UseShader as pixel formats, higher ones
    // through GetShaderProgram.
    uint64_t key;
    // The order in which textures are appended decides their units, because Bind puts element n on
    // unit n. The sampler uniforms set here must agree with that order.
    std::function<void(ShaderProgram&, std::vector<Texture>&)> setup; // binds textures, sets uniforms
    std::function<vec4(int)> expected;                                 // texel index -> colour
};

void Bind(std::vector<Texture>& textures)
{
    for (std::size_t unit = 0; unit < textures.size(); ++unit)
        textures[unit].Use(static_cast<int>(unit));
    // Leaves unit 0 active, so that later texture calls which act on the active unit don't land on
    // the last input's unit.
    glActiveTexture(GL_TEXTURE0);
}

// `in` is a reference, but a [=] capture copies the object it refers to. The returned closures
// therefore own their data and stay valid without the caller's Inputs.
std::vector<Case> Cases(const Inputs& in)
{
    using Testkit::MakeRgbaTexture;
    using Testkit::MakeTexture;
    const auto rgba = [=](std::vector<Texture>& t) { t.push_back(MakeRgbaTexture(kSize, kSize, in.rgba)); };
    // For programs with one sampler. It sets a uniform, so the program must be current when the
    // setup runs.
    const auto single = [=](ShaderProgram& p, std::vector<Texture>& t, const char* sampler) {
        rgba(t);
        p.Uniform(sampler, 0);
    };
    // Appends Y, U, V in that order, for units 0 to 2. No sampler is set, since UseShader's
    // programs come with theirs bound, as LookUpsAndSamplerBindings checks.
    const auto yuvPlanes = [=](std::vector<Texture>& t) {
        t.push_back(MakeTexture(kSize, kSize, 1, in.y));
        t.push_back(MakeTexture(kSize, kSize, 1, in.u));
        t.push_back(MakeTexture(kSize, kSize, 1, in.v));
    };
    const auto Y = [=](int i) { return Byte(in.y[i]); };
    const auto U = [=](int i) { return Byte(in.u[i]); };
    const auto V = [=](int i) { return Byte(in.v[i]); };
    // Source over destination with straight alpha in and out: colours are weighted by their alpha,
    // summed, then divided by the resulting alpha. At texel 0 the source alpha 60/255 times 0.75
    // gives k = 0.176, and with a destination alpha of 30/255 outA is 0.176 + 0.118 * 0.824 =
    // 0.273.
    const auto blend = [](vec4 dst, vec4 src, float ext) {
        const float k = src.a * ext, outA = k + dst.a * (1.f - k);
        return vec4((glm::vec3(src) * src.a * ext + glm::vec3(dst) * dst.a * (1.f - k)) / outA, outA);
    };
    // A cross-fade done on premultiplied colours, so a nearly transparent texel adds little of its
    // colour. `ext` 0 gives c0 and 1 gives c1.
    const auto mix = [](vec4 c0, vec4 c1, float ext) {
        const float outA = c0.a + (c1.a - c0.a) * ext;
        const glm::vec3 p0 = glm::vec3(c0) * c0.a, p1 = glm::vec3(c1) * c1.a;
        return vec4((p0 + (p1 - p0) * ext) / outA, outA);
    };
    return {
        {0, [=](ShaderProgram&, auto& t) { rgba(t); }, [=](int i) { return in.rgba[i]; }},
        {1, [=](ShaderProgram&, auto& t) { rgba(t); }, [=](int i) { const vec4 c = in.rgba[i]; return vec4(c.g, c.b, c.a, c.r); }},
        {2, [=](ShaderProgram&, auto& t) { rgba(t); }, [=](int i) { const vec4 c = in.rgba[i]; return vec4(c.a, c.b, c.g, c.r); }},
        {3, [=](ShaderProgram&, auto& t) { yuvPlanes(t); }, [=](int i) { return Yuv2Rgb(Y(i), U(i), V(i), 1.f); }},
        {4, [=](ShaderProgram&, auto& t) { yuvPlanes(t); t.push_back(MakeTexture(kSize, kSize, 1, in.a)); },
         [=](int i) { return Yuv2Rgb(Y(i), U(i), V(i), Byte(in.a[i])); }},
        {5, [=](ShaderProgram&, auto& t) { t.push_back(MakeTexture(kSize, kSize, 1, in.y)); t.push_back(MakeTexture(kSize, kSize, 2, in.uv)); },
         [=](int i) { return Yuv2Rgb(Y(i), U(i), V(i), 1.f); }},
        // The same planes read as V, U: NV21 of the plane equals NV12 with the channels exchanged.
        {6, [=](ShaderProgram&, auto& t) { t.push_back(MakeTexture(kSize, kSize, 1, in.y)); t.push_back(MakeTexture(kSize, kSize, 2, in.uv)); },
         [=](int i) { return Yuv2Rgb(Y(i), V(i), U(i), 1.f); }},
        {256, [=](ShaderProgram& p, auto& t) { single(p, t, "tex"); },
         [=](int i) { const vec4 c = in.rgba[i]; return vec4(glm::vec3(c) * c.a, 1.f); }},
        {257, [=](ShaderProgram& p, auto& t) { single(p, t, "tex"); },
         [=](int i) { const vec4 c = in.rgba[i]; return vec4(glm::vec3(c) * c.a, c.a); }},
        {258, [=](ShaderProgram& p, auto& t) { t.push_back(MakeRgbaTexture(kSize, kSize, in.premultiplied)); p.Uniform("tex", 0); },
         [=](int i) { const vec4 c = in.premultiplied[i]; return vec4(glm::vec3(c) / c.a, c.a); }},
        {259, [=](ShaderProgram& p, auto& t) { single(p, t, "tex"); p.Uniform("extAlpha", 0.5f); },
         [=](int i) { const vec4 c = in.rgba[i]; return vec4(glm::vec3(c), c.a * 0.5f); }},
        {260, [=](ShaderProgram& p, auto& t) { single(p, t, "tex"); p.Uniform("extAlpha", 0.25f); },
         [=](int i) { return vec4(glm::vec3(in.rgba[i]), 0.25f); }},
        {261, [=](ShaderProgram& p, auto& t) {
             // The destination goes first, on unit 0, and the source second, on unit 1. Over isn't
             // symmetric, so swapping the two appends without swapping the samplers changes the
             // result.
             t.push_back(MakeRgbaTexture(kSize, kSize, in.other));
             t.push_back(MakeRgbaTexture(kSize, kSize, in.rgba));
             p.Uniform("texDst", 0);
             p.Uniform("texSrc", 1);
             p.Uniform("extAlpha", 0.75f);
             // Scale 1 and offset 0 keep the two textures aligned, so texel i of one meets texel i
             // of the other.
             p.Uniform("scaleoffset", glm::vec4(1, 1, 0, 0));
         },
         [=](int i) { return blend(in.other[i], in.rgba[i], 0.75f); }},
        {262, [=](ShaderProgram& p, auto& t) {
             t.push_back(MakeRgbaTexture(kSize, kSize, in.rgba));
             t.push_back(MakeRgbaTexture(kSize, kSize, in.other));
             p.Uniform("tex0", 0);
             p.Uniform("tex1", 1);
             p.Uniform("extAlpha", 0.3f);
         },
         [=](int i) { return mix(in.rgba[i], in.other[i], 0.3f); }},
        {263, [=](ShaderProgram& p, auto& t) { single(p, t, "tex"); }, [=](int i) { return in.rgba[i]; }},
    };
}

void ExpectClose(const vec4& got, vec4 want, const std::string& what)
{
    // The formulas can leave 0..1. At texel 0 (y 16, u 40, v 200) blue comes to 0.073 + 0.316 -
    // 1.086 = -0.70, for which the draw is expected to give 0. The tolerance below is one 8-bit
    // step plus a little for float error.
    want = glm::clamp(want, 0.f, 1.f);
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(got[c], want[c], 1.0f / 255.0f + 1e-4f) << what << " channel " << c;
}

// Draws a program over a size x size target with the plain quad. The inputs are
// bound after the target exists: allocating it binds it on the active unit.
std::vector<vec4> Render(const ShaderStorage& storage, ShaderProgram& program, const std::function<void()>& bindInputs,
                         int size = kSize, bool floats = false)
{
    Texture target = Testkit::MakeTarget(size, size, floats);
    Surface surface;
    bindInputs();
    Testkit::DrawInto(target, surface, storage.Quad(), program);
    // Detaches the framebuffer from the context before `surface` goes out of scope; the pixels are
    // then read from the texture itself.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return Testkit::ReadRgba(target);
}

} // namespace

TEST_F(BuiltinProgramsTest, EveryProgramMatchesItsFormulaInBothDialects)
{
    OnGl([] {
        const Inputs in;
        for (OglCapability dialect : kDialects) {
            // Created before the storage, so that errors logged while Create builds the programs
            // are caught.
            Testkit::LogCapture log;
            ShaderStorage storage;
            storage.Create(dialect);
            // Keys 0 to 6 make seven, 256 to 263 eight, and the tile average drawn below is the
            // sixteenth. A new built-in program changes this number and needs its own case.
            EXPECT_EQ(storage.BuiltinProgramCount(), 16u) << "dialect " << static_cast<int>(dialect);
            EXPECT_TRUE(log.Texts(google::GLOG_ERROR).empty());
            for (const Case& c : Cases(in)) {
                const std::string what = "program " + std::to_string(c.key) + ", dialect " + std::to_string(static_cast<int>(dialect));
                std::vector<Texture> textures;
                ShaderProgram& program = c.key <= 6 ? storage.UseShader(static_cast<PixelFormatShader>(c.key))
                                                    : storage.GetShaderProgram(static_cast<ShaderProgramId>(c.key));
                // GetShaderProgram leaves the current program alone, and the setup's uniforms need
                // this one to be current.
                program.Use();
                c.setup(program, textures);
                program.Use();
                const std::vector<vec4> out = Render(storage, program, [&] { Bind(textures); });
                // Source and target are both 4x4 and the plain quad doesn't flip, so output texel
                // i shows input texel i.
                for (int i = 0; i < kSize * kSize; ++i)
                    ExpectClose(out[i], c.expected(i), what + ", texel " + std::to_string(i));
            }

            // Tile average: a 4x4 source into 2x2 tiles of 2x2 texels, bounds inclusive.
            std::vector<vec4> source;
            for (int i = 0; i < 16; ++i)
                source.emplace_back(Byte(i * 16), Byte(255 - i * 16), Byte(i * 5), 1.f);
            Texture tiles = Testkit::MakeRgbaTexture(4, 4, source);
            // Nearest filtering makes a sample one whole texel. Clamping makes a sample past the
            // edge repeat the last one, which the expected sum imitates with std::min.
            tiles.Tweak(GL_CLAMP_TO_EDGE, GL_NEAREST);
            ShaderProgram& average = storage.GetShaderProgram(ShaderProgramId::TileAverage);
            average.Use();
            average.Uniform("tex0", 0);
            average.Uniform("amount", glm::vec2(2, 2));
            average.Uniform("tile_av_size", glm::vec2(2, 2));
            // The size of one source texel in texture coordinates: 1/4 in both directions.
            average.Uniform("rFrameSize", glm::vec2(0.25f, 0.25f));
            const std::vector<vec4> out = Render(storage, average, [&] { tiles.Use(0); }, 2);
            for (int oy = 0; oy < 2; ++oy)
                for (int ox = 0; ox < 2; ++ox) {
                    // i runs over columns and j over rows. For tile (1, 0) the columns are 3 and
                    // 4, the latter clamped to 3, and the rows 1 and 2, so the mean is (2 *
                    // source[7] + 2 * source[11]) / 4. For tile (1, 1) all four samples are
                    // source[15].
                    vec4 sum(0);
                    for (int i = 2 * ox + 1; i <= 2 * ox + 2; ++i)
                        for (int j = 2 * oy + 1; j <= 2 * oy + 2; ++j)
                            sum += source[std::min(j, 3) * 4 + std::min(i, 3)]; // coordinate 1.0 clamps to the last texel
                    ExpectClose(out[oy * 2 + ox], sum * 0.25f, "tile " + std::to_string(ox) + "," + std::to_string(oy));
                }
            // The worked example: the fragment at (0.25, 0.25) averages texels (1..2, 1..2).
            ExpectClose(out[0], (source[5] + source[6] + source[9] + source[10]) * 0.25f, "worked example");
        }
    });
}

TEST_F(BuiltinProgramsTest, LibraryFunctions)
{
    OnGl([] {
        for (OglCapability dialect : kDialects) {
            ShaderStorage storage;
            storage.Create(dialect);
            // Evaluates one GLSL expression on the GPU: it becomes the body of a pixel shader, is
            // drawn into a single float texel and read back. MakeShader caches by name, so two
            // expressions must not share a `name` within one storage, or the second would silently
            // run the first.
            auto run = [&](const std::string& name, const std::string& expression, const vec4& input) {
                const std::string text = "\nvarying vec2 TexCoord0;\nuniform vec4 c;\n void main()\n{\n\tgl_FragColor = " +
                                         expression + ";\n}\n";
                ShaderProgram& p = storage.MakeShader(ShaderSources<VShader::Id, std::string_view>{
                    name + std::to_string(static_cast<int>(dialect)), VShader::Id::Quad, text});
                // "263" is the copy program's name. Without this check an expression that doesn't
                // compile would show up only as wrong numbers.
                EXPECT_NE(p.GetName(), "263") << name << " fell back to the copy program";
                p.Use();
                p.Uniform("c", input);
                // Floats are needed because the comparison allows 2e-6, far below an 8-bit step.
                // No texture is bound; the input arrives through the uniform `c`.
                return Render(storage, p, [] {}, 1, true)[0];
            };
            const auto near = [](const vec4& got, const vec4& want, const char* what) {
                for (int i = 0; i < 4; ++i)
                    EXPECT_NEAR(got[i], want[i], 2e-6f) << what << " channel " << i;
            };
            near(run("yuvWhite", "talvek_RGBA2YUVA_(c)", vec4(1, 1, 1, 0.5f)), vec4(235 / 255.f, 128 / 255.f, 128 / 255.f, 0.5f), "white");
            near(run("yuvBlack", "talvek_RGBA2YUVA_(c)", vec4(0, 0, 0, 1)), vec4(16 / 255.f, 128 / 255.f, 128 / 255.f, 1), "black");
            near(run("rgbWhite", "talvek_YUVA2RGBA_(c)", vec4(235 / 255.f, 128 / 255.f, 128 / 255.f, 0.5f)), vec4(1, 1, 1, 0.5f), "white back");
            near(run("rgbBlack", "talvek_YUVA2RGBA_(c)", vec4(16 / 255.f, 128 / 255.f, 128 / 255.f, 1)), vec4(0, 0, 0, 1), "black back");
            // Grey has no hue, and the function reports that as -1 with saturation 0. The round
            // trip below uses a colour with a proper hue.
            near(run("hslGrey", "vec4(talvek_RGB2HSL_(c.rgb), 1.)", vec4(0.5f, 0.5f, 0.5f, 1)), vec4(-1, 0, 0.5f, 1), "grey");
            near(run("hslRound", "vec4(talvek_HSL2RGB_(talvek_RGB2HSL_(c.rgb)), 1.)", vec4(0.2f, 0.6f, 0.9f, 1)), vec4(0.2f, 0.6f, 0.9f, 1), "round trip");
            // The second term is multiplied by 0 and adds nothing to the value; it makes both
            // functions compile and link in one shader. Luma 1 is held to 235, U 0 is raised to 16
            // and V 1 is held to 240.
            near(run("clamps", "talvek_ClampYUVA_fixed_(c) + talvek_ClampYUVA_(c) * 0.", vec4(1, 0, 1, 1)),
                 vec4(235 / 255.f, 16 / 255.f, 240 / 255.f, 1), "both clamps side by side");
            near(run("gray", "talvek_RGBA2GRAYA_(c)", vec4(1, 0, 0, 0.25f)), vec4(0.2126f, 0.2126f, 0.2126f, 0.25f), "gray");
        }
    });
}

TEST_F(BuiltinProgramsTest, LookUpsAndSamplerBindings)
{
    OnGl([](const ShaderStorage& storage) {
        ShaderProgram& copy = storage.GetShaderProgram(ShaderProgramId::Copy);
        EXPECT_TRUE(copy.IsValid());
        EXPECT_EQ(copy.GetName(), "263");
        EXPECT_EQ(&storage.GetShaderProgram(ShaderProgramId::Copy), &copy);

        // The two enums share their numbers: id 3 is the YUV pixel format, so both look-ups must
        // reach the same object.
        ShaderProgram& yuv = storage.GetShaderProgram(static_cast<ShaderProgramId>(3));
        // Clears the current program first, so that a look-up which made its program current would
        // be noticed below.
        glUseProgram(0);
        ShaderProgram& same = storage.GetShaderProgram(static_cast<ShaderProgramId>(PixelFormatShader::YUV));
        EXPECT_EQ(&yuv, &same);
        GLint current = -1;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        EXPECT_EQ(current, 0) << "GetShaderProgram makes nothing current";

        ShaderProgram& yuva = storage.UseShader(PixelFormatShader::YUVA);
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        EXPECT_EQ(static_cast<unsigned>(current), yuva.GetHandle());
        // In unit order, which is the order in which Cases appends the planes.
        const char* samplers[] = {"y_tex", "u_tex", "v_tex", "a_tex"};
        for (int unit = 0; unit < 4; ++unit) {
            GLint value = -1;
            glGetUniformiv(yuva.GetHandle(), glGetUniformLocation(yuva.GetHandle(), samplers[unit]), &value);
            EXPECT_EQ(value, unit) << samplers[unit];
        }
        // The two refusals differ: 256 is a program that exists but doesn't draw a frame format,
        // while 7 gets past that check and has no program behind it.
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { storage.UseShader(static_cast<PixelFormatShader>(256)); }),
                               "Undefined shader of frame rendering\n"));
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { storage.UseShader(static_cast<PixelFormatShader>(7)); }),
                               "Builtin OpenGL shader program not found\n"));
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { storage.GetShaderProgram(static_cast<ShaderProgramId>(265)); }),
                               "Builtin OpenGL shader program not found\n"));
    });
}

TEST_F(BuiltinProgramsTest, MakeShaderCachesByNameAndFallsBackToCopy)
{
    OnGl([](const ShaderStorage& storage) {
        const char* pixel = "\nvarying vec2 TexCoord0;\n void main()\n{\n\tgl_FragColor = vec4(TexCoord0, 0., 1.);\n}\n";
        static const ShaderSourceKeeper<VShader::Id, std::string_view> keeper("Gradient", VShader::Id::Quad, pixel, __FILE__);
        ShaderProgram& first = storage.MakeShader(keeper);
        EXPECT_TRUE(first.IsValid());
        EXPECT_EQ(first.GetName(), "Gradient");
        EXPECT_EQ(&storage.MakeShader(keeper), &first);
        // A different text under a known name. It is ignored, and the program built first comes
        // back.
        const ShaderSources<VShader::Id, std::string_view> sameName{"Gradient", VShader::Id::Quad, "\n void main() {}\n"};
        EXPECT_EQ(&storage.MakeShader(sameName), &first) << "the name is the identity";

        const ShaderSources<std::string_view, std::string_view> texts{
            "Texts", "\nattribute vec4 vbo_xy_uv;\nvarying vec2 TexCoord0;\n void main() { gl_Position = vbo_xy_uv; TexCoord0 = vbo_xy_uv.xy; }\n", pixel};
        EXPECT_EQ(storage.MakeShader(texts).GetName(), "Texts");

        Testkit::LogCapture log;
        // Counts how often the storage asks for the text, which tells a new attempt from a cached
        // answer.
        int generated = 0;
        const ShaderSources<VShader::Id, PixelSourceGenerator> broken{"Broken", VShader::Id::Quad, [&] {
                                                                           ++generated;
                                                                           return std::string("\n void main() { nope }\n");
                                                                       }};
        // A failed build isn't reported to the caller by an exception: it gets the copy program,
        // and the error goes to the log. Code that needs its own program has to compare, as here.
        ShaderProgram& fallback = storage.MakeShader(broken);
        EXPECT_EQ(&fallback, &storage.GetShaderProgram(ShaderProgramId::Copy));
        storage.MakeShader(broken);
        EXPECT_EQ(generated, 2) << "not cached: built again";
        EXPECT_EQ(log.Count(google::GLOG_ERROR, "Try to create shader program 'Broken'\nError compiling 'pixel' shader"), 2);

        // An empty generator fails differently from a bad text: calling it throws, and the
        // exception reaches the caller with no fallback.
        const ShaderSources<std::string_view, PixelSourceGenerator> empty{"Empty", "\n void main() {}\n", {}};
        EXPECT_THROW(storage.MakeShader(empty), std::bad_function_call);

        ShaderProgram& mesh = storage.MakeShader(ShaderSources<VShader::Id, std::string_view>{"Mesh", VShader::Id::Mesh3d, pixel});
        EXPECT_TRUE(mesh.IsValid());
        // A location of 0 or more shows that the linked program really reads the mesh's position
        // attribute.
        EXPECT_GE(mesh.GetAttributeLocation("vbo_xyz"), 0);
    });
}

TEST_F(BuiltinProgramsTest, ProgramsOfGeneratedTextsAndKeptTexturesAreKeptByWhatTheyAre)
{
    OnGl([](const ShaderStorage& storage) {
        // Two texts under one label are two programs; one text under two labels is one.
        const std::string red = "\n void main()\n{\n\tgl_FragColor = vec4(1.0, 0.0, 0.0, 1.0);\n}\n";
        const std::string green = "\n void main()\n{\n\tgl_FragColor = vec4(0.0, 1.0, 0.0, 1.0);\n}\n";
        // Here the text is the identity and the label isn't, the reverse of MakeShader above.
        ShaderProgram& a = storage.ProgramOf(VShader::Id::Quad, red, "Colour");
        EXPECT_NE(&storage.ProgramOf(VShader::Id::Quad, green, "Colour"), &a);
        EXPECT_EQ(&storage.ProgramOf(VShader::Id::Quad, red, "Other"), &a);

        // A kept texture is made once, and the least recently used goes beyond 64.
        int made = 0;
        // Runs only when the key isn't held, so `made` counts the misses.
        const auto make = [&made] {
            ++made;
            return Texture(4, 1, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr, GL_UNSIGNED_BYTE);
        };
        const unsigned first = storage.KeptTexture("t0", make).GetName();
        EXPECT_EQ(storage.KeptTexture("t0", make).GetName(), first);
        EXPECT_EQ(made, 1);
        // With t0 this makes 65 textures, one more than is kept. t0 was used last before the loop,
        // so it is the one of them to go, and asking for it again at the end is miss number 66.
        for (int i = 1; i <= 64; ++i)
            storage.KeptTexture("t" + std::to_string(i), make);
        EXPECT_EQ(made, 65);
        storage.KeptTexture("t64", make);
        EXPECT_EQ(made, 65) << "kept";
        storage.KeptTexture("t0", make);
        EXPECT_EQ(made, 66) << "the oldest went";

        // A kept program the same way, beyond 16; one that fails is the copy, not kept.
        int texts = 0;
        // The text is the same for all the keys below, so the growing count shows that KeptProgram
        // goes by its key and asks for the text only on a miss.
        const auto text = [&texts] {
            ++texts;
            return std::string("\n void main()\n{\n\tgl_FragColor = vec4(0.5);\n}\n");
        };
        ShaderProgram& p0 = storage.KeptProgram("p0", VShader::Id::Quad, text, "Kept");
        EXPECT_TRUE(p0.IsValid());
        EXPECT_EQ(&storage.KeptProgram("p0", VShader::Id::Quad, text, "Kept"), &p0);
        // p0 to p16 are 17 programs for 16 places, so p0 is dropped. Asking for p16 leaves the
        // count at 17, and asking for p0 raises it to 18.
        for (int i = 1; i <= 16; ++i)
            storage.KeptProgram("p" + std::to_string(i), VShader::Id::Quad, text, "Kept");
        EXPECT_EQ(texts, 17);
        storage.KeptProgram("p16", VShader::Id::Quad, text, "Kept");
        EXPECT_EQ(texts, 17) << "kept";
        storage.KeptProgram("p0", VShader::Id::Quad, text, "Kept");
        EXPECT_EQ(texts, 18) << "the oldest went";
        const auto broken = [] { return std::string("\n void main()\n{\n\tgl_FragColor = nonsense;\n}\n"); };
        ShaderProgram& fallback = storage.KeptProgram("bad", VShader::Id::Quad, broken, "Broken");
        EXPECT_EQ(&fallback, &storage.GetShaderProgram(ShaderProgramId::Copy));
    });
}

TEST_F(BuiltinProgramsTest, FixedFunctionStateOnlyForLegacyLevels)
{
    OnGl([] {
        for (auto [capability, enabled] : {std::pair{OglCapability::OpenGL21Fbo, true}, std::pair{OglCapability::OpenGL32Core, false},
                                           std::pair{OglCapability::OpenGL33Core, false}}) {
            // Sets both states against what Create should leave, so a Create that touched nothing
            // would fail the legacy row and the depth check.
            glDisable(GL_TEXTURE_2D);
            glEnable(GL_DEPTH_TEST);
            ShaderStorage storage;
            storage.Create(capability);
            EXPECT_EQ(glIsEnabled(GL_TEXTURE_2D) == GL_TRUE, enabled) << static_cast<int>(capability);
            EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
            EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
            storage.Reset();
            EXPECT_FALSE(storage.IsValid());
            // A second Reset on an emptied storage must do no harm.
            storage.Reset();
        }
        // The loop ends on a core level, which leaves texturing off; it is turned on again for
        // whatever uses this context next.
        glEnable(GL_TEXTURE_2D);
    });
}

TEST_F(BuiltinProgramsTest, FrameQuadPutsTheFirstTextureRowAtTheTop)
{
    OnGl([](const ShaderStorage& storage) {
        // Row 0 red, row 1 blue; GL numbers framebuffer rows from the bottom.
        Texture source = Testkit::MakeRgbaTexture(2, 2, {vec4(1, 0, 0, 1), vec4(1, 0, 0, 1), vec4(0, 0, 1, 1), vec4(0, 0, 1, 1)});
        Texture target = Testkit::MakeTarget(2, 2);
        ShaderProgram& rgba = storage.UseShader(PixelFormatShader::RGBA);
        source.Use(0);
        Testkit::DrawInto(target, storage.FBO(), storage.FrameQuad(), rgba);
        const auto flipped = Testkit::ReadRgba(target);
        // The read-back starts at the bottom row, so index 2 is the first texel of the top row and
        // index 0 that of the bottom row.
        EXPECT_EQ(flipped[2], vec4(1, 0, 0, 1)) << "top row of the viewport shows texture row 0";
        EXPECT_EQ(flipped[0], vec4(0, 0, 1, 1));
        source.Use(0); // the read-back bound the target there
        Testkit::DrawInto(target, storage.FBO(), storage.Quad(), rgba);
        EXPECT_EQ(Testkit::ReadRgba(target)[0], vec4(1, 0, 0, 1)) << "the plain quad does not flip";
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    });
}

// Run by ctest with Mesa's override variables for a GLSL 1.10 driver, on which
// no built-in program compiles; elsewhere it skips. The worker still serves tasks.
TEST(StorageWithoutProgramsTest, TheWorkerServesTasksWithProgramsThatDidNotBuild)
{
    const char* glsl = std::getenv("MESA_GLSL_VERSION_OVERRIDE");
    if (!glsl || std::string(glsl) != "110")
        GTEST_SKIP() << "needs MESA_GLSL_VERSION_OVERRIDE=110";
    // In place before Initialize, because the build errors counted at the end are logged while the
    // worker starts.
    Testkit::LogCapture log;
    OglManager& manager = OglManager::GetInstance();
    manager.Initialize();
    ASSERT_TRUE(manager.IsInitialized());
    // A value the storage wouldn't report, so the 0 expected below proves that the task ran and
    // wrote it.
    std::size_t built = 99;
    std::string getFailure, useFailure;
    // Captures the locals by reference, so they may be read only after WaitForComplete. The
    // expected exceptions are caught inside the task and kept as text.
    auto task = MakeTask([&](OglCapability, const ShaderStorage& storage) {
        built = storage.BuiltinProgramCount();
        getFailure = ThrownMessage<std::logic_error>([&] { storage.GetShaderProgram(ShaderProgramId::Copy); });
        useFailure = ThrownMessage<std::logic_error>([&] { storage.UseShader(PixelFormatShader::RGBA); });
    });
    manager.DoBackgroundTask(task);
    task->WaitForComplete();
    // Stops the worker before the checks, since the last of them looks for the message logged when
    // its thread ends.
    manager.Deinitialize();
    EXPECT_TRUE(task->IsDone());
    EXPECT_EQ(built, 0u);
    EXPECT_TRUE(StartsWith(getFailure, "Builtin OpenGL shader program not found\n")) << getFailure;
    EXPECT_TRUE(StartsWith(useFailure, "Builtin OpenGL shader program not found\n")) << useFailure;
    // At least one error for each of the 16 built-in programs; more are allowed.
    EXPECT_GE(log.Count(google::GLOG_ERROR, "Try to create shader program"), 16);
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "OpenGL worker thread stopped"));
}
