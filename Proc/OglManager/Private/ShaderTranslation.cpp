/*
 * Rewrites shader text by plain substring replacement, without parsing GLSL. ResolveShaderAPI()
 * drives it: it puts the version line in front, for the core dialect runs the stage's replacement
 * rows in order and declares the output colour, then inserts the library functions whose names
 * occur in the text. DeclarationPlace() finds each insertion point from "void main()" and has to
 * be asked again after an insertion, because main has moved. The tables are built once during
 * static initialisation, the conversion matrices being printed into GLSL there, and are only read
 * afterwards.
 */
#include "Proc/OglManager/Private/ShaderTranslation.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include <glm/matrix.hpp>
#include <glog/logging.h>

#include "Proc/OglManager/ColorMatrices.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl {

namespace Private {

const NoDestructor<WordReplacements> s_vsWordReplacements{WordReplacements{
    {"varying", "out"},
    {"attribute", "in"},
}};
const WordReplacements& g_vsWordReplacements = *s_vsWordReplacements;

// The marker cannot occur in GLSL: both sampling functions park on it, every
// other "texture" moves out of the way of the core built-in, then the marker
// becomes "texture". The rows must run in this order.
const NoDestructor<WordReplacements> s_psWordReplacements{WordReplacements{
    {"varying", "in"},
    {"gl_FragColor", "fragmentColor"},
    {"texture2DRect", "0x50DEDCBB-A2D4"},
    {"texture2D", "0x50DEDCBB-A2D4"},
    {"texture", "__texture"},
    {"0x50DEDCBB-A2D4", "texture"},
}};
// texture2DRect has to come before texture2D, which is its prefix; otherwise a stray "Rect" would
// stay behind the marker. For example "texture2DRect(texture0, p)" becomes
// "0x50DEDCBB-A2D4(texture0, p)", then "0x50DEDCBB-A2D4(__texture0, p)" and at last
// "texture(__texture0, p)". A uniform named texture0 is therefore called __texture0 in a core
// pixel shader.
const WordReplacements& g_psWordReplacements = *s_psWordReplacements;

const NoDestructor<std::vector<std::string>> s_reservedVariables{std::vector<std::string>{"smooth", "filter"}};
const std::vector<std::string>& reservedVariables = *s_reservedVariables;

std::string PrintMatrix(const glm::mat4& m)
{
    // glm indexes a matrix by column first, and the GLSL mat4 constructor takes its columns in
    // turn, so m[c] here and m[c] in the shader are the same vector.
    auto column = [&](int c) {
        std::string s = "vec4( ";
        for (int r = 0; r < 4; ++r) {
            char number[32];
            std::snprintf(number, sizeof number, "%13.10f", static_cast<double>(m[c][r]));
            s += number;
            s += r < 3 ? ", " : " )";
        }
        return s;
    };
    std::string s = "mat4(\n          " + column(0);
    for (int c = 1; c < 4; ++c)
        s += "\n        , " + column(c);
    return s + "\n        )";
}

// Each entry must be complete in itself: only the shader's text is searched for names, not the
// inserted functions, which is why talvek_HSLValue sits inside the talvek_HSL2RGB_ entry. RGB2HSL
// marks a grey with hue -1 and saturation 0, and HSL2RGB tests the saturation first, so that hue
// is never used. Pure red (1, 0, 0) gives hue 0, saturation 1, lightness 0.5; on the way back m2 =
// 1 and m1 = 0, and the hues 2, 0 and -2 (wrapped to 4) yield 1, 0 and 0.
const NoDestructor<std::map<std::string, std::string>> s_talvekShaderExtensions{std::map<std::string, std::string>{
    {"talvek_mixRGBA_", R"(
		vec4 talvek_mixRGBA_(vec4 color0, vec4 color1, float extAlpha)
		{
			float outAlpha = mix(color0.a, color1.a, extAlpha);
			vec3 outChroma = mix(color0.rgb * color0.a, color1.rgb * color1.a, extAlpha) / outAlpha;
			return vec4(outChroma, outAlpha);
		}
)"},
    {"talvek_blendRGBA_", R"(
		vec4 talvek_blendRGBA_(vec4 colorDst, vec4 colorSrc, float extAlpha)
		{
			float k = colorSrc.a * extAlpha;
			float outAlpha = k + colorDst.a * (1. - k);
			vec3 outChroma = (colorSrc.rgb * colorSrc.a * extAlpha + colorDst.rgb * colorDst.a * (1. - k)) / outAlpha;
			return vec4(outChroma, outAlpha);
		}
)"},
    {"talvek_premultiplyAlphaRGBA_", R"(
		vec4 talvek_premultiplyAlphaRGBA_(vec4 rgba, float extAlpha)
		{
			return vec4(rgba.rgb * rgba.a * extAlpha, 1.0);
		}
)"},
    {"talvek_rand_", R"(
		float talvek_rand_(mat2 seed, vec2 s, vec2 coord)
		{
			vec2 c = vec2(43.7585453, 77585.7856412) + s;
			vec2 nCoord = coord + vec2(10.0, 10.0);
			return fract(dot(sin((nCoord * vec2(1371.412741, 31.1157)) * seed), c));
		}
)"},
    {"talvek_RGBA2Y_", R"(
		float talvek_RGBA2Y_(vec4 rgba)
		{
			return dot(rgba, vec4(0.2126, 0.7152, 0.0722, 0.0));
		}
)"},
    {"talvek_RGBA2GRAYA_", R"(
		vec4 talvek_RGBA2GRAYA_(vec4 rgba)
		{
			float luma = dot(rgba, vec4(0.2126, 0.7152, 0.0722, 0.0));
			return vec4(luma, luma, luma, rgba.a);
		}
)"},
    {"talvek_RGBA2YUVA_", "\n\t\tvec4 talvek_RGBA2YUVA_(vec4 rgba)\n\t\t{\n\t\t\tconst mat4 rgb2yuv = " + PrintMatrix(Rgb2YuvMatrix()) +
                              ";\n\t\t\tvec4 yuva = rgba.rrrr * rgb2yuv[0] + rgba.gggg * rgb2yuv[1] + rgba.bbbb * rgb2yuv[2]"
                              " + rgb2yuv[3];\n\t\t\treturn vec4(yuva.rgb, rgba.a);\n\t\t}\n"},
    {"talvek_ClampYUV_", R"(
		vec3 talvek_ClampYUV_(vec3 yuv)
		{
			return clamp(yuv, vec3(16./255, 0., 0.), vec3(235./255., 1., 1.));
		}
)"},
    {"talvek_ClampYUVA_", R"(
		vec4 talvek_ClampYUVA_(vec4 yuva)
		{
			return clamp(yuva, vec4(16./255, 0., 0., 0.), vec4(235./255., 1., 1., 1.));
		}
)"},
    {"talvek_ClampYUVA_fixed_", R"(
		vec4 talvek_ClampYUVA_fixed_(vec4 yuva)
		{
			return clamp(yuva, vec4(16./255., 16./255., 16./255., 0.), vec4(235./255., 240./255., 240./255., 1.));
		}
)"},
    {"talvek_YUVA2RGBA_", "\n\t\tvec4 talvek_YUVA2RGBA_(vec4 yuva)\n\t\t{\n\t\t\tconst mat4 yuv2rgb = " + PrintMatrix(Yuv2RgbMatrix()) +
                              ";\n\t\t\tvec4 rgba = yuva.rrrr * yuv2rgb[0] + yuva.gggg * yuv2rgb[1] + yuva.bbbb * yuv2rgb[2]"
                              " + yuv2rgb[3];\n\t\t\treturn vec4(rgba.rgb, yuva.a);\n\t\t}\n"},
    {"talvek_ClampRGBA_", R"(
		vec4 talvek_ClampRGBA_(vec4 rgba)
		{
			return clamp(rgba, 0., 1.);
		}
)"},
    {"talvek_RGB2HSL_", R"(
		vec3 talvek_RGB2HSL_(vec3 rgb)
		{
			vec3 hsl;
			float cmax = max(max(rgb.x, rgb.y), rgb.z);
			float cmin = min(min(rgb.x, rgb.y), rgb.z);
			hsl.z = (cmax + cmin) / 2.0;
			if (cmax == cmin) {
				hsl.y = 0.0;
				hsl.x = -1.0;
			} else {
				if (hsl.z <= 0.5)
					hsl.y = (cmax - cmin) / (cmax + cmin);
				else
					hsl.y = (cmax - cmin) / (2.0 - cmax - cmin);
				float cdelta = cmax - cmin;
				if (cdelta == 0.0)
					cdelta = 1.0;
				if (rgb.x == cmax)
					hsl.x = (rgb.y - rgb.z) / cdelta;
				else if (rgb.y == cmax)
					hsl.x = 2.0 + (rgb.z - rgb.x) / cdelta;
				else
					hsl.x = 4.0 + (rgb.x - rgb.y) / cdelta;
				hsl.x /= 6.0;
				if (hsl.x < 0.0)
					hsl.x += 1.0;
			}
			return hsl;
		}
)"},
    {"talvek_HSL2RGB_", R"(
		float talvek_HSLValue(float n1, float n2, float hue)
		{
			if (hue > 6.0)
				hue -= 6.0;
			else if (hue < 0.0)
				hue += 6.0;
			if (hue < 1.0)
				return n1 + (n2 - n1) * hue;
			if (hue < 3.0)
				return n2;
			if (hue < 4.0)
				return n1 + (n2 - n1) * (4.0 - hue);
			return n1;
		}

		vec3 talvek_HSL2RGB_(vec3 hsl)
		{
			if (hsl.y == 0.0)
				return vec3(hsl.z, hsl.z, hsl.z);
			float m2;
			if (hsl.z <= 0.5)
				m2 = hsl.z * (1.0 + hsl.y);
			else
				m2 = hsl.z + hsl.y - hsl.z * hsl.y;
			float m1 = 2.0 * hsl.z - m2;
			return vec3(talvek_HSLValue(m1, m2, hsl.x * 6.0 + 2.0),
			            talvek_HSLValue(m1, m2, hsl.x * 6.0),
			            talvek_HSLValue(m1, m2, hsl.x * 6.0 - 2.0));
		}
)"},
}};
const std::map<std::string, std::string>& talvekShaderExtensions = *s_talvekShaderExtensions;

namespace {

const char* const kMain = "void main()";

// Into a new string: replacing in place moves the rest of the text at every
// match, which made long texts take seconds.
void ReplaceAll(std::string& text, const std::string& word, const std::string& replacement)
{
    // A text without the word is left as it is, with no allocation.
    std::size_t pos = text.find(word);
    if (pos == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    std::size_t done = 0;
    // The search goes on in the old text, behind the match, so a replacement is not searched
    // again. That lets "texture" become "__texture", which contains the word itself, without
    // looping. Matches inside longer identifiers count too.
    for (; pos != std::string::npos; pos = text.find(word, done)) {
        out.append(text, done, pos - done);
        out += replacement;
        done = pos + word.size();
    }
    // The tail after the last match; without it the text would end there.
    out.append(text, done, std::string::npos);
    text.swap(out);
}

// Declarations go on the line before "void main()"; a main that starts the
// text gets them at the start of the text, never on the version line.
std::size_t DeclarationPlace(const std::string& text, std::size_t headerLength)
{
    const std::size_t main = text.find(kMain);
    if (main == std::string::npos)
        throw std::out_of_range("Shader text has no \"void main()\"");
    // The version line "#version 330 \n" is 14 characters long. A main at 14 or 15 gives 14, since
    // going back two would land inside that line; a main at 40 gives 38.
    return main < headerLength + 2 ? headerLength : main - 2;
}

bool IsIdentifierChar(char c)
{
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // have for non-ASCII bytes, in a shader comment for instance.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

void WarnAboutReservedWords(const std::string& text)
{
    for (const std::string& word : reservedVariables) {
        for (std::size_t pos = 0; (pos = text.find(word, pos)) != std::string::npos; pos += word.size()) {
            // A match counts only when no identifier character touches it: "smoothstep" is passed
            // over because an 's' follows "smooth". The tests of pos keep the start and the end of
            // the text in bounds.
            const bool before = pos > 0 && IsIdentifierChar(text[pos - 1]);
            const bool after = pos + word.size() < text.size() && IsIdentifierChar(text[pos + word.size()]);
            if (!before && !after) {
                LOG(WARNING) << "Shader text uses '" << word << "', a reserved word of GLSL 330";
                // One warning per word is enough, however often the text uses it.
                break;
            }
        }
    }
}

} // namespace

bool IsCoreDialect(OglCapability capability)
{
    // This relies on the enumerators being ordered by version. The comparison is strict, so
    // OpenGL32Core itself still gets "#version 120".
    return static_cast<int32_t>(capability) > static_cast<int32_t>(OglCapability::OpenGL32Core);
}

std::string ResolveShaderAPI(std::string_view source, ShaderType type, OglCapability capability)
{
    const bool core = IsCoreDialect(capability);
    std::string result = core ? "#version 330 \n" : "#version 120 \n";
    // Taken before the source is appended. It stays valid through the replacements below, because
    // the version line contains none of the replaced words.
    const std::size_t header = result.size();
    result.append(source);
    if (core) {
        for (const auto& [word, replacement] : type == ShaderType::Vertex ? g_vsWordReplacements : g_psWordReplacements)
            ReplaceAll(result, word, replacement);
        // Only core pixel shaders need this: the replacement rows have turned gl_FragColor into
        // fragmentColor, which is no built-in and has to be declared.
        if (type == ShaderType::Pixel)
            result.insert(DeclarationPlace(result, header), "out vec4 fragmentColor; \n");
        // Runs before the library functions go in, so only the shader's own words are reported.
        WarnAboutReservedWords(result);
    }
    // Looked up afresh, as the declaration above may have moved main. This call also makes a
    // legacy text or a vertex shader without "void main()" throw.
    const std::size_t main = DeclarationPlace(result, header);
    std::string extra;
    for (const auto& [name, text] : talvekShaderExtensions)
        if (result.find(name) != std::string::npos)
            extra += text;
    // Inserted after the word replacements, so the library text is not rewritten and has to be
    // valid in both dialects as it stands. GLSL wants a function declared before its call, hence
    // the place ahead of main.
    result.insert(main, extra);
    return result;
}

} // namespace Private

} // namespace Talvek::Ogl
