/*
 * Holds the GLSL texts of the built-in shaders in two maps, vertex texts by id and pixel texts by
 * number. The two kinds meet in the varying TexCoord0, which the vertex texts write and the pixel
 * texts read, so its name and type must match on both sides. PixelShader assembles the pixel
 * texts, directly or through Sampling, when the map is initialised. BuiltinPixelSource returns a
 * copy of one, adapted to the texture format that holds two-channel chroma.
 */
#include "Proc/OglManager/Private/BuiltinShaders.h"
#include "host/NoDestructor.h"

#include <cstring>

namespace Talvek::Ogl::Private {

namespace {

// Every text has a line feed and a blank directly before "void main()": the
// translation inserts its declarations two characters before main.
std::string PixelShader(const std::string& declarations, const std::string& body)
{
    return "\nvarying vec2 TexCoord0;\n" + declarations + "\n void main()\n{\n" + body + "}\n";
}

// The declarations must include a sampler named tex, and the result is a GLSL expression that can
// use the fetched colour as c.
std::string Sampling(const std::string& declarations, const std::string& result)
{
    return PixelShader(declarations, "\tvec4 c = texture2D(tex, TexCoord0);\n\tgl_FragColor = " + result + ";\n");
}

} // namespace

// Quad takes one vec4 per vertex, with the texture coordinate in xy and the clip-space position in
// zw, despite the order a reader might expect. Mesh3d takes separate attributes and applies the
// MVP matrix; its text does not use vbo_norm.
const NoDestructor<std::unordered_map<VShader::Id, std::string>> s_vertexID2Source{std::unordered_map<VShader::Id, std::string>{
    {VShader::Id::Quad, R"(
varying vec2 TexCoord0;
attribute vec4 vbo_xy_uv;
 void main()
{
	gl_Position = vec4(vbo_xy_uv.zw, 0., 1.);
	TexCoord0 = vbo_xy_uv.xy;
}
)"},
    {VShader::Id::Mesh3d, R"(
varying vec2 TexCoord0;
uniform mat4 MVP;
attribute vec3 vbo_xyz;
attribute vec3 vbo_norm;
attribute vec2 vbo_uv;
 void main()
{
	gl_Position = MVP * vec4(vbo_xyz, 1.0);
	TexCoord0 = vbo_uv;
}
)"},
}};
// Defined after the map it refers to, since objects in one source file are initialised in order of
// definition.
const std::unordered_map<VShader::Id, std::string>& g_vertexID2Source = *s_vertexID2Source;

// Keys 1 and 2 reorder channels: ARGB bytes sampled as RGBA put alpha in r, and .gbar restores the
// order. Key 257 turns (0.8, 0.4, 0.2, 0.5) into (0.4, 0.2, 0.1, 0.5), and 258 reverses that. Key
// 259 scales alpha, 260 replaces it. In 261, a scaleoffset of (0.5, 0.5, 0.25, 0.25) reads the
// middle half of texDst. Key 264 averages a block of texels with inclusive bounds: size 8 at
// newCoord 2 covers 16 to 23. Its scale counts the texels actually summed, as truncation can vary
// them: size 2.5 covers two at 0, three at 1.
const NoDestructor<std::unordered_map<uint64_t, std::string>> s_programID2Source{std::unordered_map<uint64_t, std::string>{
    {0, PixelShader("uniform sampler2D src;", "\tgl_FragColor = texture2D(src, TexCoord0);\n")},
    {1, PixelShader("uniform sampler2D src;", "\tgl_FragColor = texture2D(src, TexCoord0).gbar;\n")},
    {2, PixelShader("uniform sampler2D src;", "\tgl_FragColor = texture2D(src, TexCoord0).abgr;\n")},
    {3, PixelShader("uniform sampler2D y_tex;\nuniform sampler2D u_tex;\nuniform sampler2D v_tex;",
                    "\tgl_FragColor = talvek_YUVA2RGBA_(vec4(texture2D(y_tex, TexCoord0).r, texture2D(u_tex, TexCoord0).r,"
                    " texture2D(v_tex, TexCoord0).r, 1.0));\n")},
    {4, PixelShader("uniform sampler2D y_tex;\nuniform sampler2D u_tex;\nuniform sampler2D v_tex;\nuniform sampler2D a_tex;",
                    "\tgl_FragColor = talvek_YUVA2RGBA_(vec4(texture2D(y_tex, TexCoord0).r, texture2D(u_tex, TexCoord0).r,"
                    " texture2D(v_tex, TexCoord0).r, texture2D(a_tex, TexCoord0).r));\n")},
    {5, PixelShader("uniform sampler2D y_tex;\nuniform sampler2D uv_tex;",
                    "\tgl_FragColor = talvek_YUVA2RGBA_(vec4(texture2D(y_tex, TexCoord0).r, texture2D(uv_tex, TexCoord0).rg,"
                    " 1.0));\n")},
    {6, PixelShader("uniform sampler2D y_tex;\nuniform sampler2D vu_tex;",
                    "\tgl_FragColor = talvek_YUVA2RGBA_(vec4(texture2D(y_tex, TexCoord0).r, texture2D(vu_tex, TexCoord0).gr,"
                    " 1.0));\n")},
    {256, Sampling("uniform sampler2D tex;", "talvek_premultiplyAlphaRGBA_(c, 1.0)")},
    {257, PixelShader("uniform sampler2D tex;",
                      "\tvec4 c = texture2D(tex, TexCoord0);\n\tc.rgb *= c.a;\n\tgl_FragColor = c;\n")},
    {258, PixelShader("uniform sampler2D tex;",
                      "\tvec4 c = texture2D(tex, TexCoord0);\n\tc.rgb /= c.a;\n\tgl_FragColor = c;\n")},
    {259, Sampling("uniform sampler2D tex;\nuniform float extAlpha;", "vec4(c.rgb, c.a * extAlpha)")},
    {260, Sampling("uniform sampler2D tex;\nuniform float extAlpha;", "vec4(c.rgb, extAlpha)")},
    {261, PixelShader("uniform vec4 scaleoffset;\nuniform sampler2D texDst;\nuniform sampler2D texSrc;\nuniform float extAlpha;",
                      "\tvec4 colorDst = texture2D(texDst, (TexCoord0 * scaleoffset.xy) + scaleoffset.zw);\n"
                      "\tvec4 colorSrc = texture2D(texSrc, TexCoord0);\n"
                      "\tgl_FragColor = talvek_blendRGBA_(colorDst, colorSrc, extAlpha);\n")},
    {262, PixelShader("uniform sampler2D tex0;\nuniform sampler2D tex1;\nuniform float extAlpha;",
                      "\tgl_FragColor = talvek_mixRGBA_(texture2D(tex0, TexCoord0), texture2D(tex1, TexCoord0), extAlpha);\n")},
    {263, PixelShader("uniform sampler2D tex;", "\tgl_FragColor = texture2D(tex, TexCoord0);\n")},
    {264, PixelShader("uniform sampler2D tex0;\nuniform vec2 amount;\nuniform vec2 rFrameSize;\nuniform vec2 tile_av_size;",
                      R"(	vec2 newCoord = TexCoord0 * amount;
	vec4 tile_param_f = vec4(tile_av_size, tile_av_size) * vec4(newCoord, newCoord + vec2(1.0, 1.0)) - vec4(0.0, 0.0, 1.0, 1.0);
	ivec4 tile = ivec4(int(tile_param_f.x), int(tile_param_f.y), int(tile_param_f.z), int(tile_param_f.w));
	float scale = 1.0 / ((float(tile.p) - float(tile.s) + 1.0) * (float(tile.q) - float(tile.t) + 1.0));
	vec4 sum = vec4(0.0, 0.0, 0.0, 0.0);
	for (int i = tile.s; i <= tile.p; ++i)
		for (int j = tile.t; j <= tile.q; ++j)
			sum += texture2D(tex0, vec2(float(i), float(j)) * rFrameSize);
	gl_FragColor = sum * scale;
)")},
}};
const std::unordered_map<uint64_t, std::string>& g_programID2Source = *s_programID2Source;

// An unknown key throws std::out_of_range from at(). The text is copied, so the edit below does
// not reach the shared map.
std::string BuiltinPixelSource(uint64_t key, int twoChannelFormat)
{
    std::string text = g_programID2Source.at(key);
    constexpr int kLuminanceAlpha = 0x190A;
    if (twoChannelFormat != kLuminanceAlpha)
        return text;
    // A luminance-alpha texture samples as (L, L, L, A), so the second chroma byte arrives in a,
    // and g only repeats the first. Other keys have no two-channel fetch to adapt and return
    // unchanged.
    const char* from = key == static_cast<uint64_t>(PixelFormatShader::NV12) ? "uv_tex, TexCoord0).rg"
                     : key == static_cast<uint64_t>(PixelFormatShader::NV21) ? "vu_tex, TexCoord0).gr"
                                                                              : nullptr;
    if (!from)
        return text;
    // NV12 stores U first, so (U, V) is .ra; NV21 stores V first, so the same pair is .ar.
    const std::string to = key == static_cast<uint64_t>(PixelFormatShader::NV12) ? "uv_tex, TexCoord0).ra"
                                                                                 : "vu_tex, TexCoord0).ar";
    // The search string must match the table's spelling exactly, blanks included; otherwise the
    // text is returned unchanged. Including the sampler's name keeps the luma fetch out of the
    // match.
    const std::size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, std::strlen(from), to);
    return text;
}

} // namespace Talvek::Ogl::Private
