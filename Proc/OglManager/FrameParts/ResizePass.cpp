#include "Proc/OglManager/FrameParts/ResizePass.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <epoxy/gl.h>

#include "Proc/OglManager/FrameParts/PassText.h"

namespace Talvek::Ogl::Private {

namespace {

// Output sample i of the axis reads `groups` x 4 taps of `tex` from the first
// index its row of `weights` names; the sum is clamped, as a filter's
// negative lobes overshoot.
Reading SeparableReading(int groups)
{
    Reading reading;
    reading.atCoordinate = false;
    reading.declarations.uniforms = "uniform sampler2D tex;\nuniform sampler2D weights;\nuniform vec2 in_size;\n"
                                    "uniform vec2 axis;\nuniform float rows;\nuniform float wcols;\n";
    reading.declarations.functions = "vec4 at(vec2 p)\n{\n\tp = clamp(p, vec2(0.0), in_size - 1.0);\n@position\n"
                                     "\tvec4 c = texture2D(tex, (p + 0.5) / in_size);\n\treturn @sample;\n}\n";
    std::string& s = reading.statements;
    s = "\tvec2 o = floor(gl_FragCoord.xy);\n\tfloat i = dot(o, axis);\n"
        "\tfloat row = (i + 0.5) / rows;\n\tfloat first = texture2D(weights, vec2(0.5 / wcols, row)).r;\n"
        "\tvec2 base = o + axis * (first - i);\n\tvec4 sum = vec4(0.0);\n";
    // Written out for the usual kernels; a loop for the very wide ones of a
    // large reduction, whose text (and compile) would otherwise grow with it.
    // The loop's bound comes from the weight table's width, not the text: one
    // program serves every wide kernel, so distinct reductions do not each
    // keep a program of their own.
    if (groups > kWrittenOutGroups) {
        s += "\tint groups = int(wcols + 0.5) - 1;\n"
             "\tfor (int g = 0; g < groups; ++g) {\n"
             "\t\tvec4 w = texture2D(weights, vec2((float(g) + 1.5) / wcols, row));\n"
             "\t\tvec2 p = base + axis * float(4 * g);\n"
             "\t\tsum += w.x * at(p) + w.y * at(p + axis) + w.z * at(p + 2.0 * axis) + w.w * at(p + 3.0 * axis);\n"
             "\t}\n";
    }
    for (int g = 0; g < groups && groups <= kWrittenOutGroups; ++g) {
        const std::string n = std::to_string(g);
        s += "\tvec4 w" + n + " = texture2D(weights, vec2(" + std::to_string(g + 1) + ".5 / wcols, row));\n";
        for (int k = 0; k < 4; ++k)
            s += "\tsum += w" + n + "." + "xyzw"[k] + " * at(base + axis * " + std::to_string(4 * g + k) + ".0);\n";
    }
    s += "\tsum = clamp(sum, 0.0, 1.0);\n";
    reading.value = "sum";
    return reading;
}

} // namespace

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
