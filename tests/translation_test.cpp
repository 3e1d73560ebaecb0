// Dialect translation, the function library, colour matrices and the line marker, without GL.
#include <gtest/gtest.h>

#include <cmath>

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "Proc/OglManager/ColorMatrices.h"
#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/FrameParts/ConversionPass.h"
#include "Proc/OglManager/Private/ShaderTranslation.h"
#include "Proc/OglManager/StoredColourPair.h"
#include "Proc/OglManager/Shader.h"
#include "support/LogCapture.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Private::ResolveShaderAPI;

namespace {

// Checks generated text as strings, with no GL context needed. ResolveShaderAPI puts a version
// line on a shader text, adds the library functions it names in front of main and, for the core
// dialect, rewrites old keywords and calls. ConversionPass builds the pixel shader for one output
// plane of a layout conversion, and its texts are passed on to ResolveShaderAPI to show that the
// two fit together. The colour matrices and LineMarker are compared with known values and printed
// forms.
constexpr OglCapability kLegacy = OglCapability::OpenGL21Fbo;
// The capability used for GLSL 330. OpenGL32Core still gets the 120 dialect, as the legacy test
// below shows.
constexpr OglCapability kCore = OglCapability::OpenGL33Core;

// Holds one example for each rewrite: a varying, both kinds of texture call, gl_FragColor, a name
// that begins with "texture" and one that has it in the middle. The space before main matters,
// since insertions are placed by counting back from it.
const char* const kPixelText = R"(
varying vec2 TexCoord0;
uniform sampler2D textureSampler;
uniform sampler2DRect recttexture;
void f() {}
 void main()
{
	vec4 a = texture2D(textureSampler, TexCoord0);
	vec4 b = texture2DRect(recttexture, TexCoord0);
	gl_FragColor = a + b;
}
)";

// Counts matches that do not overlap, as the search goes on behind each hit. The word must not be
// empty, or the search would not advance.
int Occurrences(const std::string& text, const std::string& word)
{
    int n = 0;
    for (std::size_t p = 0; (p = text.find(word, p)) != std::string::npos; p += word.size())
        ++n;
    return n;
}

} // namespace

TEST(TranslationTest, VertexTextForTheCoreDialect)
{
    const std::string out = ResolveShaderAPI("\nattribute vec4 vbo_xy_uv;\nvarying vec2 TexCoord0;\n void main() {}\n",
                                             ShaderType::Vertex, kCore);
    // In a vertex shader attribute becomes in and varying becomes out. The text's own leading line
    // break stays, which gives the empty line after the version.
    EXPECT_EQ(out, "#version 330 \n\nin vec4 vbo_xy_uv;\nout vec2 TexCoord0;\n void main() {}\n");
}

TEST(TranslationTest, PixelTextForTheCoreDialect)
{
    const std::string out = ResolveShaderAPI(kPixelText, ShaderType::Pixel, kCore);
    EXPECT_EQ(out.rfind("#version 330 \n", 0), 0u);
    // texture2D and texture2DRect both turn into the one overloaded call.
    EXPECT_EQ(Occurrences(out, "texture("), 2) << out;
    EXPECT_EQ(Occurrences(out, "texture2D"), 0);
    EXPECT_EQ(Occurrences(out, "gl_FragColor"), 0);
    EXPECT_EQ(Occurrences(out, "fragmentColor = a + b;"), 1);
    EXPECT_EQ(Occurrences(out, "__textureSampler"), 2) << "declaration and use";
    // The renaming works on plain text, not on whole identifiers: recttexture becomes
    // rect__texture, in its declaration and in its use alike, so the two still agree.
    EXPECT_EQ(Occurrences(out, "rect__texture"), 2) << "inside a longer identifier too";
    // The same varying that became out in the vertex text becomes in here.
    EXPECT_EQ(Occurrences(out, "in vec2 TexCoord0;"), 1);
    // The declaration goes in two characters before "void main()", that is before the line break
    // and the space. It therefore follows directly on the closing brace of f.
    EXPECT_NE(out.find("void f() {}out vec4 fragmentColor; \n\n void main()"), std::string::npos) << out;
}

TEST(TranslationTest, AMainThatStartsTheTextGetsTheDeclarationsOnALineOfTheirOwn)
{
    // In the first two cases main begins at position 0 or 1, so there are not two characters to
    // step back over. The insertion must then not end up inside the version line. A null expected
    // text means that the version line alone is checked, as the third case also pulls in library
    // code.
    struct Case {
        const char* text;
        OglCapability capability;
        const char* expected;
    } cases[] = {
        {"void main() { gl_FragColor = vec4(1.); }\n", kCore,
         "#version 330 \nout vec4 fragmentColor; \nvoid main() { fragmentColor = vec4(1.); }\n"},
        {" void main() { gl_FragColor = vec4(1.); }\n", kCore,
         "#version 330 \nout vec4 fragmentColor; \n void main() { fragmentColor = vec4(1.); }\n"},
        {"void main() { gl_FragColor = talvek_ClampRGBA_(vec4(1.)); }\n", kLegacy, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string out = ResolveShaderAPI(c.text, ShaderType::Pixel, c.capability);
        if (c.expected) {
            EXPECT_EQ(out, c.expected);
        }
        const std::string header = Private::IsCoreDialect(c.capability) ? "#version 330 \n" : "#version 120 \n";
        // Anything behind the version number on its line would make the directive invalid, so the
        // header is compared with its line break.
        EXPECT_EQ(out.rfind(header, 0), 0u) << "the version line stands alone: " << out;
    }
    EXPECT_THROW(ResolveShaderAPI("int x;\n", ShaderType::Pixel, kCore), std::out_of_range);
    EXPECT_THROW(ResolveShaderAPI("int x;\n", ShaderType::Vertex, kLegacy), std::out_of_range);
}

TEST(TranslationTest, LegacyDialectOnlyAddsTheVersionLine)
{
    for (OglCapability c : {OglCapability::Unknown, OglCapability::OpenGL21, kLegacy, OglCapability::OpenGL32Core}) {
        // The text uses no library function, so it must come out byte for byte, including varying
        // and gl_FragColor, which GLSL 120 knows.
        EXPECT_EQ(ResolveShaderAPI(kPixelText, ShaderType::Pixel, c), std::string("#version 120 \n") + kPixelText);
        EXPECT_FALSE(Private::IsCoreDialect(c));
    }
    EXPECT_TRUE(Private::IsCoreDialect(kCore));
}

TEST(TranslationTest, LibraryInjection)
{
    // Each case lists beginnings of functions that must be in the result and others that must not.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> injected;
        std::vector<std::string> absent;
    } cases[] = {
        {"a longer name contains a shorter one",
         "uniform vec4 c;\n void main() { gl_FragColor = talvek_ClampYUVA_fixed_(c); }\n",
         {"vec4 talvek_ClampYUVA_fixed_(vec4 yuva)", "vec4 talvek_ClampYUVA_(vec4 yuva)"},
         {"talvek_ClampYUV_(vec3"}},
        {"a name in a comment", "// uses talvek_RGBA2Y_\n void main() {}\n", {"float talvek_RGBA2Y_(vec4 rgba)"}, {}},
        {"an entry is not pulled in by another", "\n void main() { talvek_HSL2RGB_(vec3(0.)); }\n",
         {"float talvek_HSLValue(", "vec3 talvek_HSL2RGB_("}, {"talvek_RGB2HSL_("}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (OglCapability cap : {kLegacy, kCore}) {
            const std::string out = ResolveShaderAPI(c.text, ShaderType::Pixel, cap);
            for (const auto& s : c.injected)
                EXPECT_NE(out.find(s), std::string::npos) << s;
            for (const auto& s : c.absent)
                EXPECT_EQ(out.find(s), std::string::npos) << s;
            // Searches backwards for the end of the last injected function. If none was injected,
            // rfind gives npos, the largest value, and the comparison fails as well.
            EXPECT_LT(out.rfind("\n\t\t}\n"), out.find("void main()")) << "functions stand before main";
        }
    }
}

TEST(TranslationTest, InsertionLandsTwoCharactersBeforeMain)
{
    const std::string text = "uniform vec4 c;\nfloat x = talvek_RGBA2Y_(c);\n void main() {}\n";
    const std::string out = ResolveShaderAPI(text, ShaderType::Vertex, kLegacy);
    // Taken from the library with at(), so a missing entry throws here and does not become an
    // empty insertion.
    const std::string function = Private::talvekShaderExtensions.at("talvek_RGBA2Y_");
    // The function starts right after the semicolon, and the line break and space that stood
    // before main now follow it.
    EXPECT_EQ(out, "#version 120 \nuniform vec4 c;\nfloat x = talvek_RGBA2Y_(c);" + function + "\n void main() {}\n");
    // Here main begins at position 2, so two characters back is the very start of the text and the
    // declaration follows the version line directly.
    EXPECT_EQ(ResolveShaderAPI("\n void main() {}", ShaderType::Pixel, kCore),
              "#version 330 \nout vec4 fragmentColor; \n\n void main() {}");
}

TEST(TranslationTest, TextWithoutMainIsOutOfRange)
{
    for (OglCapability c : {kLegacy, kCore})
        for (ShaderType t : {ShaderType::Vertex, ShaderType::Pixel})
            EXPECT_THROW(ResolveShaderAPI("void mian() {}", t, c), std::out_of_range);
}

TEST(TranslationTest, ReservedWordsAreWarnedAboutInTheCoreDialect)
{
    Testkit::LogCapture log;
    // "filter" is reserved, while "smoothness" merely begins with the keyword smooth. A single
    // warning shows that whole words are compared.
    const std::string text = "uniform float filter;\nuniform float smoothness;\n void main() {}\n";
    EXPECT_EQ(ResolveShaderAPI(text, ShaderType::Vertex, kCore), "#version 330 \n" + text) << "the text is unchanged";
    EXPECT_EQ(log.Texts(google::GLOG_WARNING),
              std::vector<std::string>{"Shader text uses 'filter', a reserved word of GLSL 330"});
    ResolveShaderAPI(text, ShaderType::Vertex, kLegacy);
    // The count is still the 1 from the core run, so the legacy run added no warning.
    EXPECT_EQ(log.Texts(google::GLOG_WARNING).size(), 1u);
}

TEST(ColorMatricesTest, ValuesAndPrinting)
{
    const glm::mat4& toRgb = Yuv2RgbMatrix();
    // glm indexes the column first and then the row, so [1][2] is the part of the second input in
    // the third output, and column 3 holds the offsets.
    EXPECT_FLOAT_EQ(toRgb[0][0], 1.1643835306f);
    EXPECT_FLOAT_EQ(toRgb[1][2], 2.0172321796f);
    EXPECT_FLOAT_EQ(toRgb[3][1], 0.5316678286f);
    // The matrix in use has 0 in this corner although the table it comes from has 1, so the fourth
    // component of a product does not carry the constant 1 along.
    EXPECT_EQ(toRgb[3][3], 0.0f);
    EXPECT_EQ(Private::g_bt601_tv2full[3][3], 1.0f);

    const glm::mat4& toYuv = Rgb2YuvMatrix();
    // One row here is one column of the matrix. White adds up the first numbers: 0.2567882 +
    // 0.5041294 + 0.0979059 + 0.0627451 = 0.9215686, which is 235/255.
    const float expected[4][3] = {
        {0.2567882f, -0.1482229f, 0.4392157f},  // R
        {0.5041294f, -0.2909928f, -0.3677883f}, // G
        {0.0979059f, 0.4392157f, -0.0714274f},  // B
        {0.0627451f, 0.5019608f, 0.5019608f},   // offsets
    };
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r)
            EXPECT_NEAR(toYuv[c][r], expected[c][r], 2e-7) << c << "," << r;
    EXPECT_EQ(toYuv[3][3], 0.0f);

    const std::string printed = Private::PrintMatrix(Private::g_bt601_tv2full);
    // Each printed vec4 is a column, as GLSL's mat4 constructor expects. A space stands in for the
    // missing minus sign, so the numbers line up.
    EXPECT_EQ(printed, "mat4(\n"
                       "          vec4(  1.1643835306,  1.1643835306,  1.1643835306,  0.0000000000 )\n"
                       "        , vec4(  0.0000000000, -0.3917622864,  2.0172321796,  0.0000000000 )\n"
                       "        , vec4(  1.5960267782, -0.8129676580,  0.0000000000,  0.0000000000 )\n"
                       "        , vec4( -0.8742021918,  0.5316678286, -1.0856307745,  1.0000000000 )\n"
                       "        )");
    // The shader function contains the printed form of the same matrix, so shader and C++ cannot
    // drift apart unnoticed.
    EXPECT_NE(Private::talvekShaderExtensions.at("talvek_YUVA2RGBA_").find(Private::PrintMatrix(toRgb)),
              std::string::npos);
    // Has to be changed together with the library when a function is added or taken out.
    EXPECT_EQ(Private::talvekShaderExtensions.size(), 14u);
}

TEST(LineMarkerTest, NumbersEveryLine)
{
    // The number is padded to three characters and the text follows at once, hence two spaces
    // after a single digit.
    EXPECT_EQ(LineMarker("a\nb"), "1  a\n2  b\n");
    // A line break at the end opens one more line, which is empty but gets its number.
    EXPECT_EQ(LineMarker("a\nb\n"), "1  a\n2  b\n3  \n");
    std::string hundred;
    for (int i = 1; i < 100; ++i)
        hundred += "\n";
    hundred += "x";
    const std::string marked = LineMarker(hundred);
    // From 100 on the number fills its three characters and nothing separates it from the text.
    EXPECT_NE(marked.find("\n99 \n100x\n"), std::string::npos);
}

namespace {

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa", where Occurrences finds it once.
int CountOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

TEST(ConversionPassTest, TextsNameTheirLayoutsAndTranslateInBothDialects)
{
    using Private::ConversionPass;
    using Private::WordFunction;
    using Private::WordRounding;
    // A label names one text, and no two texts share a label.
    std::map<std::string, std::string> textOf;
    std::set<std::string> texts;
    // Goes through all ordered pairs of supported layouts, including a layout to itself, with each
    // plane of the output and with and without the colour change.
    for (const PixFmt from : GetSupportedPxlFmt())
        for (const PixFmt to : GetSupportedPxlFmt())
            for (uint8_t plane = 0; plane < GetFrameLayout(to).planeCount; ++plane)
                for (const bool change : {false, true}) {
                    const ConversionPass pass{from, to, plane, false, change};
                    const std::string text = pass.PixelShaderText();
                    // emplace leaves an existing entry alone, so for a label seen before,
                    // it->second is the earlier text and must equal the new one.
                    const auto [it, first] = textOf.emplace(pass.Name(), text);
                    EXPECT_TRUE(first || it->second == text) << pass.Name() << " labels two texts";
                    texts.insert(text);
                    // A copy of the pass returns the address of the same string, so the text is
                    // kept by what the pass describes and not inside the object.
                    EXPECT_EQ(&pass.Text(), &ConversionPass(pass).Text()) << "made once";
                    EXPECT_EQ(pass.Text(), text);
                    // ResolveShaderAPI inserts two characters before main, so the generated text
                    // needs this line break and space in front of it.
                    ASSERT_NE(text.find("\n void main()"), std::string::npos) << pass.Name();
                    for (const OglCapability c : {OglCapability::OpenGL21Fbo, OglCapability::OpenGL33Core})
                        EXPECT_NO_THROW(Private::ResolveShaderAPI(text, ShaderType::Pixel, c)) << pass.Name();
                }
    // Passes of other layouts whose texts agree (a luma copy of any planar input) share one program.
    EXPECT_LT(texts.size(), textOf.size());
    // A repack reads chroma at its own samples; an area mean covers four; an upsampling interpolates.
    const auto text = [](PixFmt a, PixFmt b, uint8_t p) { return ConversionPass{a, b, p}.PixelShaderText(); };
    EXPECT_EQ(CountOf(text(PixFmt::YUV420P, PixFmt::NV12, 1), "sum += chromaAt("), 1);
    // A 4:2:0 chroma sample covers 2 x 2 pixels of the RGB input, which makes four reads.
    EXPECT_EQ(CountOf(text(PixFmt::RGB24, PixFmt::YUV420P, 1), "sum += fetch("), 4);
    // In YUV410P chroma is reduced by four in both directions, so 4 x 4 = 16 pixels are averaged.
    EXPECT_EQ(CountOf(text(PixFmt::RGB24, PixFmt::YUV410P, 2), "sum += fetch("), 16);
    EXPECT_EQ(CountOf(text(PixFmt::YUV420P, PixFmt::YUV444P, 1), "sum += chromaAt(c);"), 1) << "interpolated at the centre";
    EXPECT_TRUE(ConversionPass({PixFmt::YUV420P, PixFmt::YUV444P, 1}).InterpolatesChroma());
    EXPECT_FALSE(ConversionPass({PixFmt::YUV420P, PixFmt::NV12, 1}).InterpolatesChroma()) << "a copy reads centres";
    EXPECT_FALSE(ConversionPass({PixFmt::YUV420P, PixFmt::YUV444P, 0}).InterpolatesChroma()) << "luma alone";
    EXPECT_TRUE(ConversionPass({PixFmt::NV12, PixFmt::RGBA, 0}).InterpolatesChroma());
    EXPECT_FALSE(ConversionPass({PixFmt::YUV444P, PixFmt::RGBA, 0}).InterpolatesChroma());
    // The fourth member says that the two-byte plane is held as luminance-alpha. NV21 stores V
    // first, so V is in r and U in a, and reading .ar gives U before V.
    EXPECT_NE(ConversionPass({PixFmt::NV21, PixFmt::RGBA, 0, true}).PixelShaderText().find("texture2D(in1, c).ar"),
              std::string::npos)
        << "V and U of a luminance-alpha plane";
    // NV12 has the planes 0 and 1, so plane 2 is refused.
    EXPECT_THROW(text(PixFmt::RGBA, PixFmt::NV12, 2), std::logic_error);
    EXPECT_THROW(text(PixFmt::None, PixFmt::NV12, 0), std::logic_error);

    // Packed: each texel's pixels at their own centres, by name of their own;
    // only planes whose pixels fill a texel that way.
    const auto packed = [](PixFmt a, PixFmt b, uint8_t p, uint8_t k) {
        ConversionPass pass{a, b, p};
        pass.packing = k;
        return pass;
    };
    // A plane of one-byte samples takes four of them to a texel, so the shader works out four
    // pixels.
    const std::string four = packed(PixFmt::YUV420P, PixFmt::YUV444P, 1, 4).PixelShaderText();
    EXPECT_EQ(CountOf(four, "pixelAt(vec2((x + "), 4);
    EXPECT_EQ(packed(PixFmt::YUV420P, PixFmt::NV12, 1, 2).Name(), ConversionPass({PixFmt::YUV420P, PixFmt::NV12, 1}).Name() + "_p2");
    for (const OglCapability c : {OglCapability::OpenGL21Fbo, OglCapability::OpenGL33Core})
        EXPECT_NO_THROW(Private::ResolveShaderAPI(four, ShaderType::Pixel, c));
    // Three one-byte pixels leave a byte of the texel unfilled.
    EXPECT_THROW(packed(PixFmt::YUV420P, PixFmt::YUV444P, 1, 3).PixelShaderText(), std::logic_error);
    // Four pixels of 2 bytes make 8 bytes, twice what a texel holds.
    EXPECT_THROW(packed(PixFmt::YUV420P, PixFmt::NV12, 1, 4).PixelShaderText(), std::logic_error) << "2-byte pixels";
    EXPECT_THROW(packed(PixFmt::YUV420P, PixFmt::RGBA, 0, 2).PixelShaderText(), std::logic_error) << "4-byte pixels";

    // In words: 16 bytes to a texel, whatever the pixel size; the extension
    // comes first, before any declaration, and the rounding names the program.
    const auto words = [&](PixFmt a, PixFmt b, uint8_t p, uint8_t k, WordRounding r) {
        ConversionPass pass = packed(a, b, p, k);
        pass.words = true;
        pass.rounding = r;
        return pass;
    };
    for (const auto& [to, plane, k] : {std::tuple{PixFmt::YUV444P, 1, 16}, {PixFmt::NV12, 1, 8}, {PixFmt::BGRA, 0, 4}}) {
        const ConversionPass pass = words(PixFmt::YUV420P, to, static_cast<uint8_t>(plane), static_cast<uint8_t>(k),
                                          WordRounding::HalfToEven);
        const std::string text = pass.PixelShaderText();
        EXPECT_EQ(text.rfind("#extension GL_EXT_gpu_shader4 : require\n", 0), 0u) << pass.Name();
        EXPECT_EQ(CountOf(text, "pixelAt(vec2((x + "), k) << pass.Name();
        // Four calls, one for each 32-bit word of the texel, plus the definition of the function.
        EXPECT_EQ(CountOf(text, "word("), 4 + 1) << pass.Name();
        EXPECT_NO_THROW(Private::ResolveShaderAPI(text, ShaderType::Pixel, OglCapability::OpenGL21Fbo));
    }
    // The suffix gives the number of pixels and then the rounding, u for half up and e for half to
    // even. Two roundings are two programs and need two labels.
    EXPECT_EQ(words(PixFmt::YUV420P, PixFmt::NV12, 1, 8, WordRounding::HalfUp).Name(),
              ConversionPass({PixFmt::YUV420P, PixFmt::NV12, 1}).Name() + "_w8u");
    EXPECT_EQ(words(PixFmt::YUV420P, PixFmt::NV12, 1, 8, WordRounding::HalfToEven).Name(),
              ConversionPass({PixFmt::YUV420P, PixFmt::NV12, 1}).Name() + "_w8e");
    // Bytes in memory order: BGRA's blue first, ARGB's alpha first.
    EXPECT_NE(words(PixFmt::YUV420P, PixFmt::BGRA, 0, 4, WordRounding::HalfUp).PixelShaderText().find("return r.zyxw;"),
              std::string::npos);
    EXPECT_NE(words(PixFmt::YUV420P, PixFmt::ARGB, 0, 4, WordRounding::HalfUp).PixelShaderText().find("return r.wxyz;"),
              std::string::npos);
    EXPECT_NE(WordFunction(WordRounding::HalfToEven), WordFunction(WordRounding::HalfUp));

    // Interleaved planar chroma: one read of both, where a pass filters both.
    ConversionPass rgba{PixFmt::YUV420P, PixFmt::RGBA, 0};
    // Two planes are filtered here, U and V, and storing them side by side saves one of the two
    // reads.
    EXPECT_TRUE(rgba.GainsFromInterleavedChroma());
    rgba.interleavedChroma = true;
    EXPECT_EQ(CountOf(rgba.PixelShaderText(), "texture2D(in1, c).rg"), 1);
    // The second chroma plane must not be sampled any more, since both values now come from in1.
    EXPECT_EQ(CountOf(rgba.PixelShaderText(), "in2, c"), 0);
    EXPECT_EQ(rgba.Name(), ConversionPass({PixFmt::YUV420P, PixFmt::RGBA, 0}).Name() + "_i");
    EXPECT_FALSE(ConversionPass({PixFmt::YUV420P, PixFmt::YUV444P, 1}).GainsFromInterleavedChroma()) << "U alone";
    // The fifth member turns on the colour change. Then even the U plane alone depends on both U
    // and V of the input.
    EXPECT_TRUE(ConversionPass({PixFmt::YUV420P, PixFmt::YUV444P, 1, false, true}).GainsFromInterleavedChroma())
        << "U from the colour of U and V";
    EXPECT_FALSE(ConversionPass({PixFmt::YUV420P, PixFmt::NV12, 1}).GainsFromInterleavedChroma()) << "read at centres";
    EXPECT_FALSE(ConversionPass({PixFmt::NV12, PixFmt::RGBA, 0}).GainsFromInterleavedChroma()) << "interleaved already";
    // U and V in one pass: each pixel read once, its U bytes to texels and its V bytes to texels1.
    ConversionPass pair = words(PixFmt::YUV420P, PixFmt::YUV444P, 1, 16, WordRounding::HalfToEven);
    pair.pairsChroma = true;
    const std::string paired = pair.PixelShaderText();
    // Sixteen pixels serve both outputs, where two separate passes would work out sixteen each.
    EXPECT_EQ(CountOf(paired, "= pixelAt("), 16);
    // The first word takes the x parts of pixels 0 to 3 for U, and the matching word of texels1
    // takes their y parts for V.
    EXPECT_NE(paired.find("texels = uvec4(word(vec4(p0.x, p1.x, p2.x, p3.x))"), std::string::npos);
    EXPECT_NE(paired.find("texels1 = uvec4(word(vec4(p0.y, p1.y, p2.y, p3.y))"), std::string::npos);
    // Two outputs need fixed locations, which this shader gets from the extension.
    EXPECT_NE(paired.find("#extension GL_ARB_explicit_attrib_location : require\n"), std::string::npos);
    EXPECT_TRUE(pair.GainsFromInterleavedChroma()) << "both planes read";
    EXPECT_EQ(pair.Name().substr(pair.Name().size() - 3), "_uv");
    // A pair is named by its U plane, and V is written along with it, so starting from plane 2 is
    // refused.
    pair.outputPlane = 2;
    EXPECT_THROW(pair.PixelShaderText(), std::logic_error) << "V does not lead a pair";
    ConversionPass semi{PixFmt::NV12, PixFmt::RGBA, 0};
    // The flag is for separate U and V planes. NV12 has them interleaved already, so setting it is
    // an error and is not ignored.
    semi.interleavedChroma = true;
    EXPECT_THROW(semi.PixelShaderText(), std::logic_error);
    // Sixteen pixels of 2 bytes would be 32 bytes, twice the size of the texel.
    EXPECT_THROW(words(PixFmt::YUV420P, PixFmt::NV12, 1, 16, WordRounding::HalfUp).PixelShaderText(), std::logic_error);
    // Four pixels of 3 bytes make 12, and no whole number of them makes 16.
    EXPECT_THROW(words(PixFmt::YUV420P, PixFmt::RGB24, 0, 4, WordRounding::HalfUp).PixelShaderText(), std::logic_error)
        << "3-byte pixels";
}
