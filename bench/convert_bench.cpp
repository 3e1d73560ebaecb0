// The convert command on 300 generated 1080p frames to NV12, discarded: against
// ffmpeg doing the same with libswscale on the CPU, and pipelined against its
// own serial run (decode, GPU work and encode of each frame one after another).
#include <chrono>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "Ratios.h"

namespace {

const std::string kSource = "testsrc2=size=1920x1080:rate=30:duration=10";

void RunCommand(benchmark::State& state, const std::string& command)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(command.c_str());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (rc != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
    }
    state.counters["fps"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Convert_Pipelined(benchmark::State& state)
{
    RunCommand(state, std::string("'") + TALVEK_TOOL + "' convert -q 'lavfi:" + kSource + "' null --to nv12 2>/dev/null");
}

void BM_Convert_Serial(benchmark::State& state)
{
    RunCommand(state, std::string("'") + TALVEK_TOOL + "' convert -q --serial 'lavfi:" + kSource + "' null --to nv12 2>/dev/null");
}

void BM_Convert_Ffmpeg(benchmark::State& state)
{
    RunCommand(state, "ffmpeg -v error -nostdin -f lavfi -i '" + kSource + "' -pix_fmt nv12 -f null -");
}

constexpr int kRepetitions = 3;
BENCHMARK(BM_Convert_Pipelined)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Convert_Serial)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Convert_Ffmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

const bool g_goals = [] {
    using Talvek::Bench::AddGoal;
    const auto median = [](const std::string& name) { return name + "/iterations:1/repeats:3/manual_time_median"; };
    AddGoal({"convert_1080p_nv12_vs_ffmpeg_swscale", median("BM_Convert_Pipelined"), median("BM_Convert_Ffmpeg"), "report", 0});
    AddGoal({"convert_pipelined_vs_serial_stages", median("BM_Convert_Pipelined"), median("BM_Convert_Serial"), "<=", 0.8});
    return true;
}();

} // namespace
