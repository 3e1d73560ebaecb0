#include "Proc/OglManager/FrameParts/BlockRoute.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <vector>

#include <epoxy/gl.h>
#include <glog/logging.h>

#include "Proc/OglManager/FrameParts/WordRoute.h"
#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/Private/PerContext.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/Texture.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl::Private {

namespace {

std::atomic<bool> g_allowed{true};

// Sample pairs: texel (2a, 2b) holds a in both channels; across, (2a + 1, 2b)
// holds b in the first; down, (2a, 2b + 1) holds b in the second; the other
// bytes are random. Sampled at (2a, 2b) plus the weights, every pair of bytes
// is filtered along each axis, and the other axis's taps mix in random ones.
constexpr int kSide = 512;

bool SameBits(float a, float b)
{
    uint32_t x = 0, y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// The values drawn by `text` into a pooled RGBA32F target of w x h, read back;
// `in` on unit 0 (in0), `second` on unit 1 (in1).
std::vector<float> Draw(const ShaderStorage& storage, const char* label, const std::string& text, const Texture& in,
                        int w, int h, const Texture* second = nullptr)
{
    ShaderProgram& program = storage.ProgramOf(VShader::Id::Quad, text, label);
    Texture* target = g_pool.GetTex(static_cast<unsigned>(w), static_cast<unsigned>(h), GL_RGBA, GL_RGBA32F);
    const ScopeExitFunctionWrapper giveBack([target]() noexcept { GiveBack(target); });
    storage.FBO().Attach(*target);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return {};
    program.Use();
    in.Use(0);
    program.Uniform("in0", 0);
    if (second) {
        second->Use(1);
        program.Uniform("in1", 1);
        glActiveTexture(GL_TEXTURE0);
    }
    storage.Quad().Activate();
    storage.Quad().Draw(program);
    std::vector<float> values(static_cast<std::size_t>(w) * h * 4);
    // Rows as the vector has them, whatever an earlier read-back left set
    // (a longer row would write past its end).
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, values.data());
    return values;
}

// Every pair filtered with the weights 0, 64, 128 and 192 of 256 on each axis,
// against the rule (a (256 - w) + b w + 128) >> 8 across and then down, the
// result over 255 in single precision as the CPU has it: the driver compares
// each sample with the rule's value bit for bit, one fragment a block of four
// texels, and marks the blocks where any differs.
bool FilterIsTheRule(const ShaderStorage& storage)
{
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kSide) * kSide * 2);
    std::mt19937 random(29);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(random());
    const auto at = [&bytes](int x, int y, int c) -> unsigned char& {
        const std::size_t texel = static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x);
        return bytes[texel * 2 + static_cast<std::size_t>(c)];
    };
    for (int b = 0; b < kSide / 2; ++b)
        for (int a = 0; a < kSide / 2; ++a) {
            at(2 * a, 2 * b, 0) = at(2 * a, 2 * b, 1) = static_cast<unsigned char>(a);
            at(2 * a + 1, 2 * b, 0) = static_cast<unsigned char>(b);
            at(2 * a, 2 * b + 1, 1) = static_cast<unsigned char>(b);
        }
    const Texture pairs(kSide, kSide, GL_RG, GL_RG8, GL_CLAMP_TO_EDGE, GL_LINEAR, bytes.data(), GL_UNSIGNED_BYTE);
    const std::string side = std::to_string(kSide) + ".0";
    const std::string text =
        "#extension GL_EXT_gpu_shader4 : require\nvarying vec2 TexCoord0;\nuniform sampler2D in0;\n\n"
        "int filtered(int a, int b, int w)\n{\n\treturn (a * (256 - w) + b * w + 128) >> 8;\n}\n\n"
        "ivec2 bytesAt(ivec2 t)\n{\n\treturn ivec2(texelFetch2D(in0, t, 0).rg * 255.0 + 0.5);\n}\n\n"
        " void main()\n{\n"
        "\tivec2 f = ivec2(gl_FragCoord.xy);\n"
        "\tivec2 p00 = bytesAt(2 * f), p10 = bytesAt(2 * f + ivec2(1, 0));\n"
        "\tivec2 p01 = bytesAt(2 * f + ivec2(0, 1)), p11 = bytesAt(2 * f + ivec2(1, 1));\n"
        "\tfloat differs = 0.0;\n"
        "\tfor (int wy = 0; wy < 256; wy += 64)\n"
        "\t\tfor (int wx = 0; wx < 256; wx += 64) {\n"
        "\t\t\tvec2 v = texture2D(in0, (2.0 * vec2(f) + 0.5 + vec2(float(wx), float(wy)) / 256.0) / " + side + ").rg;\n"
        "\t\t\tfor (int c = 0; c < 2; ++c) {\n"
        "\t\t\t\tint top = filtered(p00[c], p10[c], wx), bottom = filtered(p01[c], p11[c], wx);\n"
        "\t\t\t\tif (v[c] != float(filtered(top, bottom, wy)) * (1.0 / 255.0))\n"
        "\t\t\t\t\tdiffers = 1.0;\n"
        "\t\t\t}\n"
        "\t\t}\n"
        "\tgl_FragColor = vec4(differs, 0.0, 0.0, 1.0);\n}\n";
    const int n = kSide / 2;
    const std::vector<float> v = Draw(storage, "Blocks_probe_filter", text, pairs, n, n);
    if (v.empty())
        return false;
    for (std::size_t i = 0; i < v.size(); i += 4)
        if (v[i] != 0.0f)
            return false;
    return true;
}

// Every byte fetched from an RGBA8 texel against the same byte sampled from
// R8 (both in one draw) and against the byte over 255.
bool FetchesAreSamples(const ShaderStorage& storage)
{
    std::vector<unsigned char> bytes(256);
    for (int i = 0; i < 256; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
    const Texture one(256, 1, GL_RED, GL_R8, GL_CLAMP_TO_EDGE, GL_NEAREST, bytes.data(), GL_UNSIGNED_BYTE);
    const Texture four(64, 1, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, bytes.data(), GL_UNSIGNED_BYTE);
    const std::vector<float> drawn =
        Draw(storage, "Blocks_probe_fetch",
             "#extension GL_EXT_gpu_shader4 : require\nvarying vec2 TexCoord0;\nuniform sampler2D in0;\n"
             "uniform sampler2D in1;\n\n void main()\n{\n"
             "\tint x = int(gl_FragCoord.x);\n"
             "\tvec4 t = texelFetch2D(in1, ivec2(x / 4, 0), 0);\n"
             "\tint i = x - 4 * (x / 4);\n"
             "\tgl_FragColor = vec4(texture2D(in0, TexCoord0).r, i == 0 ? t.x : i == 1 ? t.y : i == 2 ? t.z : t.w, "
             "0.0, 1.0);\n}\n",
             one, 256, 1, &four);
    if (drawn.size() != 256 * 4)
        return false;
    for (std::size_t i = 0; i < 256; ++i) {
        const float byte = static_cast<float>(i) * (1.0f / 255.0f);
        if (!SameBits(drawn[i * 4], drawn[i * 4 + 1]) || !SameBits(drawn[i * 4], byte))
            return false;
    }
    return true;
}

bool Probe(const ShaderStorage& storage)
{
    if (!GetWordRoute(storage).pairs)
        return false;
    try {
        const bool usable = FetchesAreSamples(storage) && FilterIsTheRule(storage);
        VLOG(1) << "Conversions to packed RGB drawn in blocks: " << (usable ? "yes" : "no");
        return usable;
    } catch (const std::exception& e) {
        VLOG(1) << "Conversions to packed RGB are not drawn in blocks: " << e.what();
        return false;
    }
}

} // namespace

bool BlocksUsable(const ShaderStorage& storage)
{
    if (!g_allowed.load(std::memory_order_relaxed))
        return false;
    return OncePerContext(storage, [&storage] { return Probe(storage); });
}

void AllowBlocks(bool allowed) noexcept
{
    g_allowed.store(allowed, std::memory_order_relaxed);
}

} // namespace Talvek::Ogl::Private
