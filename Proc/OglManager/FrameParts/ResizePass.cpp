#include "Proc/OglManager/FrameParts/ResizePass.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <epoxy/gl.h>

#include "Proc/OglManager/FrameParts/PassText.h"
#include "host/Exception.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl::Private {

namespace {

// Where the taps of one output sample lie: the stages place tap 0 and tap 1
// (the position hook is affine: a mirror turns the step around), and tap k
// is read k steps on from tap 0, one multiply-add. Taps beyond the picture
// read its edge sample: the pass's sampler clamps to the edge, as the
// stages' positions need (a mirror maps the picture onto itself).
const char* const kPlaced = "vec2 placed(vec2 p)\n{\n@position\n\treturn p;\n}\n";
const char* const kTaps = "\tvec2 c0 = (placed(base) + 0.5) / in_size;\n"
                          "\tvec2 d = (placed(base + axis) + 0.5) / in_size - c0;\n";

// A pass may draw into rows of a texture that holds several (its output
// sample (0, 0) at `origin`), and read rows of one (its input sample (0, 0)
// at `from`, in texels of a texture `in_size` large).
const char* const kRegions = "uniform vec2 origin;\nuniform vec2 from;\n";

// Output sample i of the axis reads `groups` x 4 taps of `tex` from the first
// index its row of `weights` names; the sum is clamped, as a filter's
// negative lobes overshoot.
Reading SeparableReading(int groups)
{
    Reading reading;
    reading.atCoordinate = false;
    reading.declarations.uniforms = "uniform sampler2D tex;\nuniform sampler2D weights;\nuniform vec2 in_size;\n"
                                    "uniform vec2 axis;\nuniform float rows;\nuniform float wcols;\n" +
                                    std::string(kRegions);
    reading.declarations.functions =
        std::string(kPlaced) + "vec4 at(vec2 t)\n{\n\tvec4 c = texture2D(tex, t);\n\treturn @sample;\n}\n";
    std::string& s = reading.statements;
    s = "\tvec2 o = floor(gl_FragCoord.xy) - origin;\n\tfloat i = dot(o, axis);\n"
        "\tfloat row = (i + 0.5) / rows;\n\tfloat first = texture2D(weights, vec2(0.5 / wcols, row)).r;\n"
        "\tvec2 base = o + axis * (first - i) + from;\n" +
        std::string(kTaps) + "\tvec4 sum = vec4(0.0);\n";
    // Written out for the usual kernels; a loop for the very wide ones of a
    // large reduction, whose text (and compile) would otherwise grow with it.
    // The loop's bound comes from the weight table's width, not the text: one
    // program serves every wide kernel, so distinct reductions do not each
    // keep a program of their own.
    if (groups > kWrittenOutGroups) {
        s += "\tint groups = int(wcols + 0.5) - 1;\n"
             "\tfor (int g = 0; g < groups; ++g) {\n"
             "\t\tvec4 w = texture2D(weights, vec2((float(g) + 1.5) / wcols, row));\n"
             "\t\tvec2 t = c0 + d * float(4 * g);\n"
             "\t\tsum += w.x * at(t) + w.y * at(t + d) + w.z * at(t + 2.0 * d) + w.w * at(t + 3.0 * d);\n"
             "\t}\n";
    }
    for (int g = 0; g < groups && groups <= kWrittenOutGroups; ++g) {
        const std::string n = std::to_string(g);
        s += "\tvec4 w" + n + " = texture2D(weights, vec2(" + std::to_string(g + 1) + ".5 / wcols, row));\n";
        for (int k = 0; k < 4; ++k)
            s += "\tsum += w" + n + "." + "xyzw"[k] + " * at(c0 + d * " + std::to_string(4 * g + k) + ".0);\n";
    }
    s += "\tsum = clamp(sum, 0.0, 1.0);\n";
    reading.value = "sum";
    return reading;
}

// The packed across reading: `first` and the weights of position k (`weightAt`)
// as the caller gives them, the window read once.
Reading PackedAcrossReading(int length, const std::string& first, const std::function<std::string(int)>& weightAt,
                            const std::string& uniforms)
{
    Reading reading;
    reading.atCoordinate = false;
    reading.declarations.uniforms = "uniform sampler2D tex;\nuniform vec2 in_size;\n" + uniforms + kRegions;
    reading.declarations.functions =
        std::string(kPlaced) + "float at(vec2 t)\n{\n\tvec4 c = texture2D(tex, t);\n\treturn (@sample).r;\n}\n";
    std::string& s = reading.statements;
    s = "\tvec2 o = floor(gl_FragCoord.xy) - origin;\n" + first +
        "\tvec2 base = vec2(first, o.y) + from;\n\tvec2 axis = vec2(1.0, 0.0);\n" + kTaps + "\tvec4 sum = vec4(0.0);\n";
    for (int k = 0; k < length; ++k)
        s += "\tsum += " + weightAt(k) + " * at(c0 + d * " + std::to_string(k) + ".0);\n";
    s += "\tsum = clamp(sum, 0.0, 1.0);\n";
    reading.value = "sum";
    return reading;
}

std::string Literal(float v)
{
    // Nine significant digits give back the same float.
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    std::string s = text;
    return s.find_first_of(".eEn") == std::string::npos ? s + ".0" : s;
}

// A value made once per key and kept: a few entries a stream, bounded all
// the same. Any thread.
template <class Value, class Key, class Make>
std::shared_ptr<const Value> Kept(const Key& key, Make make)
{
    static NoDestructor<std::mutex> mutex;
    static NoDestructor<std::map<Key, std::shared_ptr<const Value>>> kept;
    const std::lock_guard<std::mutex> lock(*mutex);
    if (const auto it = kept->find(key); it != kept->end())
        return it->second;
    if (kept->size() > 64)
        kept->clear();
    return kept->emplace(key, std::make_shared<const Value>(make())).first->second;
}

// The value of phase `q` among `of`'s, chosen by comparisons (cheaper than an
// indexed constant).
std::string Pick(int phases, const std::function<std::string(int)>& of)
{
    std::string s = of(phases - 1);
    for (int q = phases - 2; q >= 0; --q)
        s = "(q < " + std::to_string(q) + ".5 ? " + of(q) + " : " + s + ")";
    return s;
}

} // namespace

RowPhases PhasesOf(const AxisWeights& w)
{
    const int out = static_cast<int>(w.first.size());
    RowPhases found;
    for (int q = 1; q <= std::min(kMostPhases, out) && found.phases == 0; ++q) {
        const int step = q < out ? w.first[static_cast<std::size_t>(q)] - w.first[0] : 0;
        bool repeats = true;
        for (int i = q; i < out && repeats; ++i) {
            repeats = w.first[static_cast<std::size_t>(i)] == w.first[static_cast<std::size_t>(i % q)] + step * (i / q);
            for (int t = 0; t < w.taps && repeats; ++t)
                repeats = w.weights[static_cast<std::size_t>(i) * w.taps + t] ==
                          w.weights[static_cast<std::size_t>(i % q) * w.taps + t];
        }
        if (repeats)
            found = {q, step};
    }
    return found;
}

std::string PhasedDownText(const AxisWeights& w, const RowPhases& phases)
{
    Reading reading;
    reading.atCoordinate = false;
    reading.declarations.uniforms = std::string("uniform sampler2D tex;\nuniform vec2 in_size;\n") + kRegions;
    reading.declarations.functions =
        std::string(kPlaced) + "vec4 at(vec2 t)\n{\n\tvec4 c = texture2D(tex, t);\n\treturn @sample;\n}\n";
    const std::string n = std::to_string(phases.phases) + ".0";
    std::string& s = reading.statements;
    s = "\tvec2 o = floor(gl_FragCoord.xy) - origin;\n\tfloat q = mod(o.y, " + n + ");\n\tfloat first = floor(o.y / " +
        n + ") * " + std::to_string(phases.step) + ".0 + " +
        Pick(phases.phases, [&w](int q) { return std::to_string(w.first[static_cast<std::size_t>(q)]) + ".0"; }) +
        ";\n\tvec2 base = vec2(o.x, first) + from;\n\tvec2 axis = vec2(0.0, 1.0);\n" + kTaps +
        "\tvec4 sum = vec4(0.0);\n";
    for (int t = 0; t < w.taps; ++t)
        s += "\tsum += " +
             Pick(phases.phases,
                  [&w, t](int q) { return Literal(w.weights[static_cast<std::size_t>(q) * w.taps + t]); }) +
             " * at(c0 + d * " + std::to_string(t) + ".0);\n";
    s += "\tsum = clamp(sum, 0.0, 1.0);\n";
    reading.value = "sum";
    return Compose(reading, {MirrorStage()}, WholePixelPacking(false));
}

GroupedRows GroupRows(const AxisWeights& w, int count)
{
    const int out = static_cast<int>(w.first.size());
    GroupedRows rows;
    if (count < 2 || out < count || out % count != 0)
        return rows;
    const int groups = out / count;
    const auto firstOf = [&w](int r) { return w.first[static_cast<std::size_t>(r)]; };
    int length = 0;
    for (int r = 0; r < out; ++r) {
        if (r % count && firstOf(r) < firstOf(r - 1))
            return rows; // a window that runs backwards (a mirrored axis): not grouped
        length = std::max(length, firstOf(r) - firstOf(r - r % count) + w.taps);
    }
    // The group's weights at each window row, row by row.
    const auto groupWeights = [&](int k) {
        std::vector<float> v(static_cast<std::size_t>(length) * count, 0.0f);
        for (int j = 0; j < count; ++j) {
            const int r = count * k + j, offset = firstOf(r) - firstOf(count * k);
            for (int t = 0; t < w.taps; ++t)
                v[static_cast<std::size_t>(offset + t) * count + j] = w.weights[static_cast<std::size_t>(r) * w.taps + t];
        }
        return v;
    };
    for (int q = 1; q <= std::min(kMostPhases, groups) && rows.phases == 0; ++q) {
        const int step = q < groups ? firstOf(count * q) - firstOf(0) : 0;
        bool repeats = true;
        for (int k = q; k < groups && repeats; ++k)
            repeats = firstOf(count * k) == firstOf(count * (k % q)) + step * (k / q) && groupWeights(k) == groupWeights(k % q);
        if (repeats) {
            rows.phases = q;
            rows.step = step;
        }
    }
    if (rows.phases == 0 || length * rows.phases > kMostPhasedTaps) {
        rows.phases = 0;
        return rows;
    }
    rows.count = count;
    rows.length = length;
    for (int q = 0; q < rows.phases; ++q) {
        rows.first.push_back(firstOf(count * q));
        const std::vector<float> v = groupWeights(q);
        rows.weights.insert(rows.weights.end(), v.begin(), v.end());
    }
    return rows;
}

std::shared_ptr<const GroupedRows> GroupedRowsOf(ScaleFilter filter, int in, int out, int count)
{
    const auto weights = ComputeAxisWeights(filter, in, out);
    return Kept<GroupedRows>(std::make_tuple(static_cast<int>(filter), in, out, count),
                             [&] { return GroupRows(*weights, count); });
}

namespace {

// The sums of a grouped down pass, added to `s`: window row t's sample (a
// `type` s<t>, given by `sampleAt`) weighed into each row that weighs it;
// and the packing that writes the rows into their targets.
Packing GroupedSums(const GroupedRows& rows, const std::function<std::string(int)>& sampleAt, const std::string& type,
                    std::string& s)
{
    for (int j = 0; j < rows.count; ++j)
        s += "\tvec4 sum" + std::to_string(j) + " = vec4(0.0);\n";
    const auto weightOf = [&rows](int q, int t, int j) {
        return rows.weights[(static_cast<std::size_t>(q) * rows.length + t) * rows.count + j];
    };
    for (int t = 0; t < rows.length; ++t) {
        const std::string v = "s" + std::to_string(t);
        s += "\t" + type + v + " = " + sampleAt(t) + ";\n";
        for (int j = 0; j < rows.count; ++j) {
            // A row no phase weighs here adds nothing: left out, as the one-row pass has no such term.
            bool used = false;
            for (int q = 0; q < rows.phases; ++q)
                used = used || weightOf(q, t, j) != 0.0f;
            if (used)
                s += "\tsum" + std::to_string(j) + " += " +
                     Pick(rows.phases, [&](int q) { return Literal(weightOf(q, t, j)); }) + " * " + v + ";\n";
        }
    }
    Packing packing;
    packing.open = "\n void main()\n{\n";
    for (int j = 0; j < rows.count; ++j)
        packing.close += "\tgl_FragData[" + std::to_string(j) + "] = clamp(sum" + std::to_string(j) + ", 0.0, 1.0);\n";
    packing.close += "}\n";
    return packing;
}

} // namespace

std::string GroupedDownText(const GroupedRows& rows)
{
    if (rows.phases == 0)
        TALVEK_THROW(std::logic_error("Rows whose weights do not repeat are not drawn several to a fragment"));
    Reading reading;
    reading.atCoordinate = false;
    reading.declarations.uniforms = std::string("uniform sampler2D tex;\nuniform vec2 in_size;\n") + kRegions;
    reading.declarations.functions = "vec4 at(vec2 t)\n{\n\treturn texture2D(tex, t);\n}\n";
    const std::string n = std::to_string(rows.phases) + ".0";
    std::string& s = reading.statements;
    s = "\tvec2 o = floor(gl_FragCoord.xy) - origin;\n\tfloat q = mod(o.y, " + n + ");\n\tfloat first = floor(o.y / " +
        n + ") * " + std::to_string(rows.step) + ".0 + " +
        Pick(rows.phases, [&rows](int q) { return std::to_string(rows.first[static_cast<std::size_t>(q)]) + ".0"; }) +
        ";\n\tvec2 c0 = (vec2(o.x, first) + from + 0.5) / in_size;\n\tvec2 d = vec2(0.0, 1.0 / in_size.y);\n";
    reading.value = "";
    return Compose(reading, {},
                   GroupedSums(rows, [](int t) { return "at(c0 + d * " + std::to_string(t) + ".0)"; }, "vec4 ", s));
}

PackedAxis PackAxis(const AxisWeights& w, int out)
{
    PackedAxis axis;
    axis.fragments = (out + 3) / 4;
    axis.first.resize(static_cast<std::size_t>(axis.fragments));
    const auto at = [&](int i) { return w.first[static_cast<std::size_t>(std::min(i, out - 1))]; };
    for (int x = 0; x < axis.fragments; ++x) {
        axis.first[static_cast<std::size_t>(x)] = at(4 * x);
        for (int j = 0; j < 4 && 4 * x + j < out; ++j)
            axis.length = std::max(axis.length, at(4 * x + j) + w.taps - at(4 * x));
    }
    axis.weights.assign(static_cast<std::size_t>(axis.fragments) * axis.length * 4, 0.0f);
    for (int x = 0; x < axis.fragments; ++x) {
        float* row = axis.weights.data() + static_cast<std::size_t>(x) * axis.length * 4;
        for (int j = 0; j < 4 && 4 * x + j < out; ++j) {
            const int i = 4 * x + j, offset = at(i) - at(4 * x);
            for (int t = 0; t < w.taps; ++t)
                row[4 * (offset + t) + j] = w.weights[static_cast<std::size_t>(i) * w.taps + t];
        }
    }
    // The fewest phases that repeat: fragment x has fragment (x mod q)'s
    // weights, and its window a whole period's step on.
    const auto weightsOf = [&axis](int x) { return axis.weights.data() + static_cast<std::size_t>(x) * axis.length * 4; };
    for (int q = 1; q <= std::min(kMostPhases, axis.fragments) && axis.phases == 0; ++q) {
        const int step = q < axis.fragments ? axis.first[static_cast<std::size_t>(q)] - axis.first[0] : 0;
        bool repeats = true;
        for (int x = q; x < axis.fragments && repeats; ++x) {
            repeats = axis.first[static_cast<std::size_t>(x)] == axis.first[static_cast<std::size_t>(x % q)] + step * (x / q);
            for (int k = 0; k < axis.length && repeats; ++k)
                for (int j = 0; j < 4 && 4 * x + j < out; ++j)
                    repeats = repeats && weightsOf(x)[4 * k + j] == weightsOf(x % q)[4 * k + j];
        }
        if (repeats) {
            axis.phases = q;
            axis.step = step;
        }
    }
    return axis;
}

std::shared_ptr<const PackedAxis> PackedAxisOf(ScaleFilter filter, int in, int out)
{
    const auto weights = ComputeAxisWeights(filter, in, out);
    return Kept<PackedAxis>(std::make_tuple(static_cast<int>(filter), in, out), [&] { return PackAxis(*weights, out); });
}

const std::string& PackedAcrossText(int length)
{
    return KeptText(length, [length] {
        const Reading reading = PackedAcrossReading(
            length, "\tfloat row = (o.x + 0.5) / rows;\n\tfloat first = texture2D(weights, vec2(0.5 / wcols, row)).r;\n",
            [](int k) { return "texture2D(weights, vec2(" + std::to_string(k + 1) + ".5 / wcols, row))"; },
            "uniform sampler2D weights;\nuniform float rows;\nuniform float wcols;\n");
        return Compose(reading, {MirrorStage()}, WholePixelPacking(false));
    });
}

namespace {

// The weights of window position k of a pass whose weights repeat, picked
// by the fragment's phase; and the statements that find the position of the
// fragment's window (its phase `q` where there are several).
std::string PhasedWeights(const PackedAxis& axis, int k)
{
    return Pick(axis.phases, [&axis, k](int x) {
        const float* w = axis.weights.data() + (static_cast<std::size_t>(x) * axis.length + k) * 4;
        return "vec4(" + Literal(w[0]) + ", " + Literal(w[1]) + ", " + Literal(w[2]) + ", " + Literal(w[3]) + ")";
    });
}

std::string PhasedFirst(const PackedAxis& axis)
{
    const std::string step = std::to_string(axis.step) + ".0";
    return axis.phases == 1
               ? "\tfloat first = o.x * " + step + " + " + std::to_string(axis.first[0]) + ".0;\n"
               : "\tfloat q = mod(o.x, " + std::to_string(axis.phases) + ".0);\n\tfloat first = floor(o.x / " +
                     std::to_string(axis.phases) + ".0) * " + step + " + " +
                     Pick(axis.phases,
                          [&axis](int x) { return std::to_string(axis.first[static_cast<std::size_t>(x)]) + ".0"; }) +
                     ";\n";
}

} // namespace

std::string PackedAcrossText(const PackedAxis& axis)
{
    const Reading reading =
        PackedAcrossReading(axis.length, PhasedFirst(axis), [&](int k) { return PhasedWeights(axis, k); }, "");
    return Compose(reading, {MirrorStage()}, WholePixelPacking(false));
}

namespace {

// One row of a packed-source across pass: the texels of input row `row`
// that hold the window (named `p`0, `p`1, ...), and their clamped sum `sum`.
// The window's samples lie in that many texels from the one that holds its
// first; a texel beyond the plane is its edge sample repeated (the plane is
// whole texels wide).
std::string PackedRowSum(const PackedAxis& axis, const std::string& row, const std::string& p, const std::string& sum)
{
    const int texels = (axis.length + 3 + 3) / 4;
    std::string s;
    for (int i = 0; i < texels; ++i) {
        const std::string n = p + std::to_string(i), t = "int(t0) + " + std::to_string(i);
        s += "\tvec4 " + n + " = texelFetch2D(quads, ivec2(clamp(" + t + ", 0, quads_w - 1), " + row + "), 0);\n"
             "\t" + n + " = " + t + " < 0 ? " + n + ".xxxx : (" + t + " > quads_w - 1 ? " + n + ".wwww : " + n + ");\n";
    }
    const auto sample = [&p](int j) { return p + std::to_string(j / 4) + "." + "xyzw"[j % 4]; };
    s += "\tvec4 " + sum + " = vec4(0.0);\n";
    for (int k = 0; k < axis.length; ++k)
        s += "\t" + sum + " += " + PhasedWeights(axis, k) + " * (off < 0.5 ? " + sample(k) + " : (off < 1.5 ? " +
             sample(k + 1) + " : (off < 2.5 ? " + sample(k + 2) + " : " + sample(k + 3) + ")));\n";
    return s + "\t" + sum + " = clamp(" + sum + ", 0.0, 1.0);\n";
}

} // namespace

std::string PackedSourceAcrossText(const PackedAxis& axis)
{
    Reading reading;
    reading.atCoordinate = false;
    reading.declarations.extensions = "#extension GL_EXT_gpu_shader4 : require\n";
    reading.declarations.uniforms = std::string("uniform sampler2D quads;\nuniform int quads_w;\nuniform int quads_h;\n") + kRegions;
    std::string& s = reading.statements;
    s = "\tvec2 o = floor(gl_FragCoord.xy) - origin;\n" + PhasedFirst(axis);
    // Positions in floats (whole numbers), as the one-sample reading's: the
    // texel of the window's first sample, and where in it the window starts.
    s += "\tfloat f = first + from.x;\n\tint row = clamp(int(o.y + from.y), 0, quads_h - 1);\n"
         "\tfloat t0 = floor(f / 4.0);\n\tfloat off = f - 4.0 * t0;\n";
    s += PackedRowSum(axis, "row", "p", "sum");
    reading.value = "sum";
    return Compose(reading, {}, WholePixelPacking(false));
}

std::string PackedSourceAcrossWordsText(const PackedAxis& axis, WordRounding rounding)
{
    // As PackedSourceAcrossText, once for each of the fragment's four rows.
    Reading reading;
    reading.atCoordinate = false;
    reading.declarations.extensions = "#extension GL_EXT_gpu_shader4 : require\n";
    reading.declarations.uniforms = std::string("uniform sampler2D quads;\nuniform int quads_w;\nuniform int quads_h;\n") + kRegions;
    reading.declarations.functions = WordFunction(rounding);
    std::string& s = reading.statements;
    s = "\tvec2 o = floor(gl_FragCoord.xy) - origin;\n" + PhasedFirst(axis);
    s += "\tfloat f = first + from.x;\n\tfloat t0 = floor(f / 4.0);\n\tfloat off = f - 4.0 * t0;\n";
    for (int j = 0; j < 4; ++j) {
        const std::string r = std::to_string(j);
        s += "\tint row" + r + " = clamp(int(4.0 * o.y + from.y) + " + r + ", 0, quads_h - 1);\n";
        s += PackedRowSum(axis, "row" + r, "p" + r + "_", "sum" + r);
    }
    reading.value = "";
    Packing packing;
    packing.open = "varying out uvec4 texels;\n\n void main()\n{\n";
    packing.close = "\ttexels = uvec4(word(sum0), word(sum1), word(sum2), word(sum3));\n}\n";
    return Compose(reading, {}, packing);
}

std::string GroupedDownFromWordsText(const GroupedRows& rows)
{
    if (rows.phases == 0)
        TALVEK_THROW(std::logic_error("Rows whose weights do not repeat are not drawn several to a fragment"));
    // The window's rows lie in `texels` texel rows from the one that holds its first.
    const int texels = (rows.length + 3 + 3) / 4;
    Reading reading;
    reading.atCoordinate = false;
    reading.declarations.extensions = "#extension GL_EXT_gpu_shader4 : require\n#extension GL_ARB_gpu_shader5 : require\n";
    // A byte's float is k times 1/255, as the driver's fetch gives it (the
    // blocks' probe checks so), and precise: the compiler would otherwise
    // fold the 1/255 into the weights that multiply it, or take it out of
    // two terms of a sum, either of which moves a sum's last bit.
    reading.declarations.uniforms = std::string("uniform usampler2D words;\nuniform int words_h;\n") + kRegions;
    reading.declarations.functions = "vec4 bytes(uint w)\n{\n"
                                     "\treturn vec4(uvec4(w, w >> 8u, w >> 16u, w >> 24u) & 255u) * (1.0 / 255.0);\n}\n";
    const std::string n = std::to_string(rows.phases) + ".0";
    std::string& s = reading.statements;
    s = "\tvec2 o = floor(gl_FragCoord.xy) - origin;\n\tfloat q = mod(o.y, " + n + ");\n\tfloat first = floor(o.y / " +
        n + ") * " + std::to_string(rows.step) + ".0 + " +
        Pick(rows.phases, [&rows](int q) { return std::to_string(rows.first[static_cast<std::size_t>(q)]) + ".0"; }) +
        ";\n\tint r0 = int(first + from.y);\n\tint t0 = r0 / 4;\n\tint off = r0 - 4 * t0;\n\tint x = int(o.x);\n";
    for (int i = 0; i < texels; ++i)
        s += "\tuvec4 u" + std::to_string(i) + " = texelFetch2D(words, ivec2(x, min(t0 + " + std::to_string(i) +
             ", words_h - 1)), 0);\n";
    const auto word = [](int i) { return "u" + std::to_string(i / 4) + "." + "xyzw"[i % 4]; };
    reading.value = "";
    return Compose(reading, {}, GroupedSums(rows, [&word](int t) {
        return "bytes(off == 0 ? " + word(t) + " : (off == 1 ? " + word(t + 1) + " : (off == 2 ? " + word(t + 2) + " : " +
               word(t + 3) + ")))";
    }, "precise vec4 ", s));
}

Texture PackedWeightTexture(const PackedAxis& axis)
{
    const int width = axis.length + 1;
    std::vector<float> texels(static_cast<std::size_t>(width) * axis.fragments * 4, 0.0f);
    for (int x = 0; x < axis.fragments; ++x) {
        float* row = texels.data() + static_cast<std::size_t>(x) * width * 4;
        row[0] = static_cast<float>(axis.first[static_cast<std::size_t>(x)]);
        std::copy_n(axis.weights.data() + static_cast<std::size_t>(x) * axis.length * 4, axis.length * 4, row + 4);
    }
    return Texture(width, axis.fragments, GL_RGBA, GL_RGBA32F, GL_CLAMP_TO_EDGE, GL_NEAREST, texels.data(), GL_FLOAT);
}

std::string ResizeShader(int groups, bool linearLight)
{
    // A mirrored axis reads the input's sample from the other end.
    std::vector<Stage> stages{MirrorStage()};
    if (linearLight)
        stages.push_back(LineariseStage());
    return Compose(SeparableReading(groups), stages, WholePixelPacking(false));
}

const std::string& ResizeText(int groups, bool linearLight)
{
    const std::pair<int, bool> key{std::min(groups, kWrittenOutGroups + 1), linearLight};
    return KeptText(key, [key] { return ResizeShader(key.first, key.second); });
}

std::string ResizeShaderName(int groups, bool linearLight)
{
    return "Resize_" + (groups > kWrittenOutGroups ? std::string("wide") : std::to_string(groups)) +
           (linearLight ? "_linear" : "");
}

Texture WeightTexture(const AxisWeights& w, int out)
{
    const int groups = (w.taps + 3) / 4;
    const int width = groups + 1;
    std::vector<float> texels(static_cast<std::size_t>(width) * out * 4, 0.0f);
    for (int i = 0; i < out; ++i) {
        float* row = texels.data() + static_cast<std::size_t>(i) * width * 4;
        row[0] = static_cast<float>(w.first[static_cast<std::size_t>(i)]);
        for (int t = 0; t < w.taps; ++t)
            row[4 + t] = w.weights[static_cast<std::size_t>(i) * w.taps + t];
    }
    return Texture(width, out, GL_RGBA, GL_RGBA32F, GL_CLAMP_TO_EDGE, GL_NEAREST, texels.data(), GL_FLOAT);
}

} // namespace Talvek::Ogl::Private
