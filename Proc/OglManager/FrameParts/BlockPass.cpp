#include "Proc/OglManager/FrameParts/BlockPass.h"

#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Proc/OglManager/PlaneLayout.h"
#include "host/Exception.h"

namespace Talvek::Ogl::Private {

namespace {

std::string Number(int v)
{
    return std::to_string(v) + ".0";
}

// Where one output sample of a block reads the chroma along an axis: the
// sample at `first` (from the block's first input sample) and, with a weight
// of `weight` / 256, the next one.
struct Tap {
    int first = 0;
    int weight = 0;
};

// The taps of an axis's `count` output samples. 2:1 subsampled (`finer`): input
// sample k sits on output sample 2k where it is cosited, between 2k and 2k + 1
// where centred; on the same grid, each output sample is an input sample.
std::vector<Tap> TapsOf(int count, bool finer, bool cosited)
{
    std::vector<Tap> taps;
    for (int i = 0; i < count; ++i) {
        if (!finer) {
            taps.push_back({i, 0});
            continue;
        }
        // The position in quarter samples: (i + 0.5 - origin) / 2, origin 0.5 or 1.
        const int quarters = cosited ? 2 * i : 2 * i - 1;
        const int first = quarters >= 0 ? quarters / 4 : -1;
        taps.push_back({first, (quarters - 4 * first) * 64});
    }
    return taps;
}

// The names of a chroma sample (its offsets from the block's first; "m1" for
// -1) and of a row's interpolation across.
std::string SampleName(int x, int y)
{
    char name[32];
    std::snprintf(name, sizeof name, "s%s%d_%s%d", x < 0 ? "m" : "", x < 0 ? -x : x, y < 0 ? "m" : "", y < 0 ? -y : y);
    return name;
}

std::string AcrossName(int first, int weight, int y)
{
    char name[48];
    std::snprintf(name, sizeof name, "h%d_%s", weight, SampleName(first, y).c_str() + 1);
    return name;
}

// The driver's linear filter of two 8-bit samples (as integers): each weight
// in 256ths, rounded to the nearest. Halving all three terms while they stay
// whole keeps the value and shortens the text.
std::string Lerp(const std::string& a, const std::string& b, int weight)
{
    if (weight == 0)
        return a;
    const int g = std::gcd(std::gcd(256 - weight, weight), 128);
    const auto times = [](int k, const std::string& v) { return k == 1 ? v : Number(k) + " * " + v; };
    return "floor((" + times((256 - weight) / g, a) + " + " + times(weight / g, b) + " + " + Number(128 / g) +
           ") * " + (256 / g == 2 ? "0.5" : "(1.0 / " + Number(256 / g) + ")") + ")";
}

} // namespace

bool BlockPass::Takes(PixFmt input, PixFmt output)
{
    if (!HasFrameLayout(input) || !HasFrameLayout(output))
        return false;
    const FrameLayout& in = GetFrameLayout(input);
    const FrameLayout& out = GetFrameLayout(output);
    return !in.Deep() && !out.Deep() && in.family != LayoutFamily::PackedRgb && !in.alpha && in.planes[1].log2Width == 1 &&
           in.planes[1].log2Height == 1 && out.family == LayoutFamily::PackedRgb && out.planes[0].bytesPerTexel == 4;
}

std::string BlockPass::Name() const
{
    return "ConvertBlocks_" + std::to_string(static_cast<int>(input)) + "_" + std::to_string(static_cast<int>(output)) +
           "_" + std::to_string(static_cast<int>(siting)) + (rounding == WordRounding::HalfUp ? "u" : "e") +
           (luminanceAlpha ? "_la" : "");
}

const std::string& BlockPass::Text() const
{
    return KeptText(*this, [this] { return PixelShaderText(); });
}

namespace {

const char* Extensions()
{
    return "#extension GL_EXT_gpu_shader4 : require\n#extension GL_ARB_explicit_attrib_location : require\n";
}

// The chroma of a block, `across` x `down` samples: each input sample read
// once (as the integers of its bytes, the edge repeated past the plane), each
// row's interpolation across made once. `statements` declare them inside
// main (from `c`, the block's first input sample); values[j][i] is the
// (U, V) of output sample (i, j).
struct ChromaReads {
    std::string functions;
    std::string statements;
    std::vector<std::vector<std::string>> values;
};

// `own`: with `packed` chroma (an RGBA8 texture of two (U, V) pairs a texel,
// `c.x` even), the columns the block starts from; a sample beyond them on a
// block at the plane's edge is the edge's sample.
ChromaReads ReadChroma(PixFmt input, bool luminanceAlpha, const std::vector<Tap>& across, const std::vector<Tap>& down,
                       bool packed = false, int own = 0)
{
    const FrameLayout& in = GetFrameLayout(input);
    const bool vu = in.family == LayoutFamily::SemiPlanar && std::string(in.planes[1].channels) == "VU";
    const char* swizzle = luminanceAlpha ? (vu ? "ar" : "ra") : (vu ? "gr" : "rg");
    ChromaReads reads;
    reads.functions = packed ? "vec4 pairsAt(ivec2 t)\n{\n"
                               "\treturn floor(texelFetch2D(in1, clamp(t, ivec2(0), chroma_last), 0) * 255.0 + 0.5);\n}\n"
                             : std::string("vec2 chromaAt(ivec2 c)\n{\n") +
                                   "\treturn floor(texelFetch2D(in1, clamp(c, ivec2(0), chroma_last), 0)." + swizzle +
                                   " * 255.0 + 0.5);\n}\n";
    std::string& s = reads.statements;
    std::map<std::pair<int, int>, std::string> samples, pairs;
    const std::function<std::string(int, int)> sample = [&](int x, int y) {
        const std::string name = SampleName(x, y);
        if (samples.count({x, y}))
            return name;
        if (!packed) {
            s += "\tvec2 " + name + " = chromaAt(c + ivec2(" + std::to_string(x) + ", " + std::to_string(y) + "));\n";
        } else {
            const int texel = x >= 0 ? x / 2 : -1;
            const std::string pair = "p" + SampleName(texel, y).substr(1);
            if (pairs.emplace(std::make_pair(texel, y), pair).second)
                s += "\tvec4 " + pair + " = pairsAt(ivec2(c.x / 2 + " + std::to_string(texel) + ", c.y + " +
                     std::to_string(y) + "));\n";
            const std::string half = pair + (x - 2 * texel == 0 ? (vu ? ".yx" : ".xy") : (vu ? ".wz" : ".zw"));
            if (x < 0) {
                const std::string inside = sample(x + 1, y);
                s += "\tvec2 " + name + " = c.x + " + std::to_string(x) + " < 0 ? " + inside + " : " + half + ";\n";
            } else if (x >= own) {
                const std::string inside = sample(x - 1, y);
                s += "\tvec2 " + name + " = c.x + " + std::to_string(x) + " > 2 * chroma_last.x + 1 ? " + inside +
                     " : " + half + ";\n";
            } else {
                s += "\tvec2 " + name + " = " + half + ";\n";
            }
        }
        samples.emplace(std::make_pair(x, y), name);
        return name;
    };
    std::map<std::pair<int, int>, std::string> rows; // (tap across, row) → its value
    const auto acrossAt = [&](std::size_t i, int y) {
        const Tap t = across[i];
        const auto key = std::make_pair(t.first * 256 + t.weight, y);
        if (const auto it = rows.find(key); it != rows.end())
            return it->second;
        const std::string a = sample(t.first, y);
        if (t.weight == 0)
            return rows[key] = a;
        const std::string name = AcrossName(t.first, t.weight, y);
        const std::string b = sample(t.first + 1, y);
        s += "\tvec2 " + name + " = " + Lerp(a, b, t.weight) + ";\n";
        return rows[key] = name;
    };
    for (const Tap d : down) {
        std::vector<std::string> row;
        for (std::size_t i = 0; i < across.size(); ++i) {
            const std::string top = acrossAt(i, d.first);
            row.push_back(d.weight == 0 ? top : Lerp(top, acrossAt(i, d.first + 1), d.weight));
        }
        reads.values.push_back(std::move(row));
    }
    return reads;
}

} // namespace

std::string BlockPass::PixelShaderText() const
{
    if (!Takes(input, output))
        TALVEK_THROW(std::logic_error("Blocks convert 4:2:0 YUV without alpha to packed RGB of four bytes, not " +
                                      std::to_string(static_cast<int>(input)) + " to " +
                                      std::to_string(static_cast<int>(output))));
    const ChromaReads chroma =
        ReadChroma(input, luminanceAlpha, TapsOf(4, true, siting != Proc::ChromaSiting::Centre),
                   TapsOf(2, true, siting == Proc::ChromaSiting::TopLeft));
    const Stage matrix = ColourMatrixStage(true);
    std::string s = std::string(Extensions()) + "uniform sampler2D in0;\nuniform sampler2D in1;\nuniform ivec2 chroma_last;\n" +
                    matrix.declarations.uniforms + WordFunction(rounding) + chroma.functions;
    // One pixel, as the one-pixel pass makes it from the same two values.
    s += "uint pixel(float y, vec2 c)\n{\n\tvec4 v = vec4(y, c * (1.0 / 255.0), 1.0);\n" + Fill(matrix.statements, "v") +
         "\treturn word(" + Fill(MemoryOrder(GetFrameLayout(output).planes[0].channels), matrix.value) + ");\n}\n";
    s += "layout(location = 0) varying out uvec4 texels;\nlayout(location = 1) varying out uvec4 texels1;\n\n"
         " void main()\n{\n\tivec2 f = ivec2(gl_FragCoord.xy);\n\tivec2 c = ivec2(2 * f.x, f.y);\n"
         "\tvec4 l0 = texelFetch2D(in0, ivec2(f.x, 2 * f.y), 0);\n\tvec4 l1 = texelFetch2D(in0, ivec2(f.x, 2 * f.y + 1), 0);\n" +
         chroma.statements;
    for (std::size_t j = 0; j < 2; ++j) {
        s += j ? "\ttexels1 = uvec4(" : "\ttexels = uvec4(";
        for (std::size_t i = 0; i < 4; ++i)
            s += std::string(i ? ",\n\t\t" : "") + "pixel(l" + std::to_string(j) + "." + "xyzw"[i] + ", " +
                 chroma.values[j][i] + ")";
        s += ");\n";
    }
    return s + "}\n";
}

bool ChromaBlockPass::Takes(PixFmt input, PixFmt output)
{
    if (!HasFrameLayout(input) || !HasFrameLayout(output))
        return false;
    const FrameLayout& in = GetFrameLayout(input);
    const FrameLayout& out = GetFrameLayout(output);
    return !in.Deep() && !out.Deep() && in.family != LayoutFamily::PackedRgb && in.planes[1].log2Width == 1 &&
           in.planes[1].log2Height == 1 && out.family == LayoutFamily::PlanarYuv && out.planes[1].log2Width <= 1 && out.planes[1].log2Height == 0;
}

std::string ChromaBlockPass::Name() const
{
    return "ChromaBlocks_" + std::to_string(static_cast<int>(input)) + "_" + std::to_string(static_cast<int>(output)) +
           "_" + std::to_string(static_cast<int>(siting)) + (luminanceAlpha ? "_la" : "") + (packedChroma ? "_p" : "");
}

const std::string& ChromaBlockPass::Text() const
{
    return KeptText(*this, [this] { return PixelShaderText(); });
}

std::string ChromaBlockPass::PixelShaderText() const
{
    if (!Takes(input, output))
        TALVEK_THROW(std::logic_error("Chroma blocks resample 4:2:0 chroma to planar chroma of full height, not " +
                                      std::to_string(static_cast<int>(input)) + " to " +
                                      std::to_string(static_cast<int>(output))));
    const bool finer = GetFrameLayout(output).planes[1].log2Width == 0;
    if (packedChroma && GetFrameLayout(input).family != LayoutFamily::SemiPlanar)
        TALVEK_THROW(std::logic_error("Only a semi-planar frame's chroma is read two pairs to a texel"));
    const ChromaReads chroma =
        ReadChroma(input, luminanceAlpha && !packedChroma, TapsOf(16, finer, siting != Proc::ChromaSiting::Centre),
                   TapsOf(2, true, siting == Proc::ChromaSiting::TopLeft), packedChroma, finer ? 8 : 16);
    std::string s = std::string(Extensions()) + "uniform sampler2D in1;\nuniform ivec2 chroma_last;\n" + chroma.functions;
    // Bytes that are whole already: no rounding.
    s += "uint word(vec4 b)\n{\n\tuvec4 u = uvec4(b);\n\treturn u.x | (u.y << 8u) | (u.z << 16u) | (u.w << 24u);\n}\n";
    const char* targets[4] = {"u0", "u1", "v0", "v1"};
    for (int t = 0; t < 4; ++t)
        s += "layout(location = " + std::to_string(t) + ") varying out uvec4 " + targets[t] + ";\n";
    s += std::string("\n void main()\n{\n\tivec2 f = ivec2(gl_FragCoord.xy);\n\tivec2 c = ivec2(") +
         (finer ? "8" : "16") + " * f.x, f.y);\n" + chroma.statements;
    for (int t = 0; t < 4; ++t) {
        const std::size_t j = static_cast<std::size_t>(t % 2);
        const char channel = t < 2 ? 'x' : 'y';
        s += std::string("\t") + targets[t] + " = uvec4(";
        for (std::size_t w = 0; w < 4; ++w) {
            s += w ? ",\n\t\tword(vec4(" : "word(vec4(";
            for (std::size_t k = 0; k < 4; ++k)
                s += (k ? ", " : "") + chroma.values[j][w * 4 + k] + "." + channel;
            s += "))";
        }
        s += ");\n";
    }
    return s + "}\n";
}

} // namespace Talvek::Ogl::Private
