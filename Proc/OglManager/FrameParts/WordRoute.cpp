/*
 * Decides whether a shader may pack output bytes into 32-bit integer words in place of rendering
 * to an 8-bit target, and with which rounding. GetWordRoute first checks the switch, the host's
 * byte order and the context's dialect, then has Probe run through OncePerContext. Probe draws one
 * set of test values twice, through the driver's own 8-bit conversion and through the word shader,
 * and accepts a rounding only when the bytes read back are identical.
 */
#include "Proc/OglManager/FrameParts/WordRoute.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include <epoxy/gl.h>
#include <glog/logging.h>

#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/Private/PerContext.h"
#include "Proc/OglManager/Private/ShaderTranslation.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/Texture.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl::Private {

namespace {

// Relaxed order is enough, as the flag publishes no other data.
std::atomic<bool> g_allowed{true};

// Values to 2048: per byte k, the float nearest (k + 0.5) / 255 and its six
// neighbours, and k / 255 itself; past 255 they clamp.
constexpr int kValues = 2048;

// Each k adds eight floats: the half, three steps to either side, and k / 255. 256 x 8 must stay
// equal to kValues, because the texture upload in Probe reads that many floats from this vector.
// The halves are where roundings part: for k = 0 the scaled value is about 0.5, which goes to 0 by
// half-to-even and to 1 by half-up.
std::vector<float> ProbeValues()
{
    std::vector<float> v;
    v.reserve(kValues);
    for (int k = 0; k < 256; ++k) {
        const float half = (static_cast<float>(k) + 0.5f) / 255.0f;
        float below = half, above = half;
        v.push_back(half);
        for (int i = 0; i < 3; ++i) {
            below = std::nextafter(below, -1.0f);
            above = std::nextafter(above, 2.0f);
            v.push_back(below);
            v.push_back(above);
        }
        v.push_back(static_cast<float>(k) / 255.0f);
    }
    return v;
}

// The values drawn by the program into a pooled target of kValues * 4 bytes
// (a row of `texels`), read back; empty where the driver can not render into it.
std::vector<unsigned char> DrawValues(const ShaderStorage& storage, ShaderProgram& program, const Texture& values,
                                      unsigned texels, int format, int internalFormat)
{
    Texture* target = g_pool.GetTex(texels, 1, format, internalFormat);
    // Gives the target back on every way out, including the early return below and an exception.
    const ScopeExitFunctionWrapper giveBack([target]() noexcept { GiveBack(target); });
    storage.FBO().Attach(*target);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return {};
    program.Use();
    values.Use(0);
    program.Uniform("in0", 0);
    // Only the word program declares this uniform; the plain byte program has no use for the size
    // of a sample.
    if (program.UniformExists("inv_out"))
        program.Uniform("inv_out", glm::vec2(1.0f / kValues, 1.0f));
    storage.Quad().Activate();
    storage.Quad().Draw(program);
    // Both layouts fill this exactly: 2048 RGBA8 texels of 4 bytes, or 512 RGBA32UI texels of 16.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kValues) * 4);
    target->Download(0, bytes.data(), bytes.size(), storage.FBO());
    return bytes;
}

// The bytes of the values drawn into an 8-bit channel, the driver's way.
std::vector<unsigned char> DriverBytes(const ShaderStorage& storage, const Texture& values)
{
    ShaderProgram& program = storage.MakeShader(ShaderSources<VShader::Id, std::string_view>{
        "Words_probe_bytes", VShader::Id::Quad,
        "varying vec2 TexCoord0;\nuniform sampler2D in0;\n\n void main()\n{\n"
        "\tgl_FragColor = vec4(texture2D(in0, TexCoord0).r);\n}\n"});
    const std::vector<unsigned char> rgba = DrawValues(storage, program, values, kValues, GL_RGBA, GL_RGBA8);
    if (rgba.empty())
        return {};
    // The shader writes the value to all four channels, so the red byte of each texel is enough.
    std::vector<unsigned char> bytes(kValues);
    for (int i = 0; i < kValues; ++i)
        bytes[static_cast<std::size_t>(i)] = rgba[static_cast<std::size_t>(i) * 4];
    return bytes;
}

// The same values, four to a word texel (each in all four bytes of its
// word: a short shader, quick to compile), rounded in the shader.
std::vector<unsigned char> WordBytes(const ShaderStorage& storage, const Texture& values, WordRounding rounding)
{
    const bool even = rounding == WordRounding::HalfToEven;
    const std::string text = std::string("#extension GL_EXT_gpu_shader4 : require\nvarying vec2 TexCoord0;\n"
                                         "uniform sampler2D in0;\nuniform vec2 inv_out;\n"
                                         "vec4 pixelAt(vec2 t)\n{\n\treturn vec4(texture2D(in0, t).r);\n}\n") +
                             WordFunction(rounding) + WordsMain(4, 4);
    // The two roundings give different texts, so each has its own name.
    ShaderProgram& program = storage.MakeShader(ShaderSources<VShader::Id, std::string_view>{
        even ? "Words_probe_e" : "Words_probe_u", VShader::Id::Quad, text});
    const std::vector<unsigned char> words =
        DrawValues(storage, program, values, kValues / 4, GL_RGBA_INTEGER, GL_RGBA32UI);
    if (words.empty())
        return {};
    std::vector<unsigned char> bytes(kValues);
    for (int i = 0; i < kValues; ++i) {
        // Value i is word i mod 4 of texel i / 4: value 5 is the second word of texel 1, bytes 20
        // to 23.
        const unsigned char* w = words.data() + static_cast<std::size_t>(i) * 4;
        if (w[0] != w[1] || w[1] != w[2] || w[2] != w[3])
            return {}; // bytes out of place: no match
        bytes[static_cast<std::size_t>(i)] = w[0];
    }
    return bytes;
}

WordRoute Probe(const ShaderStorage& storage)
{
    WordRoute route;
    if (epoxy_gl_version() < 30 || !epoxy_has_gl_extension("GL_EXT_gpu_shader4"))
        return route;
    try {
        const std::vector<float> v = ProbeValues();
        const Texture values(kValues, 1, GL_RED, GL_R32F, GL_CLAMP_TO_EDGE, GL_NEAREST, v.data(), GL_FLOAT);
        const std::vector<unsigned char> want = DriverBytes(storage, values);
        // Half-to-even is tried first and so wins if both match. An empty result on either side,
        // from an incomplete framebuffer or unequal bytes in a word, never counts as a match.
        for (const WordRounding r : {WordRounding::HalfToEven, WordRounding::HalfUp})
            if (!want.empty() && WordBytes(storage, values, r) == want) {
                route.usable = true;
                route.rounding = r;
                break;
            }
    } catch (const std::exception& e) {
        VLOG(1) << "Conversions do not write words: " << e.what();
        route.usable = false;
    }
    GLint drawBuffers = 0;
    glGetIntegerv(GL_MAX_DRAW_BUFFERS, &drawBuffers);
    // Pairs need a usable route first, then two draw buffers and explicit locations for the
    // shader's outputs.
    route.pairs = route.usable && drawBuffers >= 2 && epoxy_has_gl_extension("GL_ARB_explicit_attrib_location");
    VLOG(1) << "Conversions write words: " << (route.usable ? "yes" : "no") << (route.pairs ? ", in pairs" : "");
    return route;
}

} // namespace

// The checks come before the probe, so a refused call draws nothing and returns a default route.
WordRoute GetWordRoute(const ShaderStorage& storage)
{
    // Words are read back in the host's byte order.
    if (!g_allowed.load(std::memory_order_relaxed) || std::endian::native != std::endian::little ||
        IsCoreDialect(storage.GetCapability()))
        return {};
    return OncePerContext(storage, [&storage] { return Probe(storage); });
}

// Takes effect at the next GetWordRoute call; a route already handed out is a copy and does not
// change.
void AllowWordRoute(bool allowed) noexcept
{
    g_allowed.store(allowed, std::memory_order_relaxed);
}

} // namespace Talvek::Ogl::Private
