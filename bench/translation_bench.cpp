// Dialect translation of a long text: the core dialect rewrites words, the
// legacy one only adds the version line; both must grow with the text alone.
#include <string>

#include "Proc/OglManager/Private/ShaderTranslation.h"
#include "Ratios.h"

using namespace Talvek::Ogl;

namespace {

// About 4 MB of pixel-shader text full of words the core dialect replaces.
const std::string& LongText()
{
    static const std::string text = [] {
        std::string t = "varying vec2 TexCoord0;\nuniform sampler2D y_tex;\n";
        while (t.size() < (4u << 20))
            t += "// gl_FragColor = texture2D(y_tex, TexCoord0); varying texture\n";
        return t + " void main()\n{\n\tgl_FragColor = texture2D(y_tex, TexCoord0);\n}\n";
    }();
    return text;
}

void BM_Translate_Core(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Private::ResolveShaderAPI(LongText(), ShaderType::Pixel, OglCapability::OpenGL33Core));
}

void BM_Translate_Legacy(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(Private::ResolveShaderAPI(LongText(), ShaderType::Pixel, OglCapability::OpenGL21Fbo));
}

BENCHMARK(BM_Translate_Core)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Translate_Legacy)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

const bool g_goals = [] {
    Talvek::Bench::AddGoal({"translate_4mb_core_vs_legacy", "BM_Translate_Core/repeats:5_median",
                            "BM_Translate_Legacy/repeats:5_median", "<=", 3.0});
    return true;
}();

} // namespace
