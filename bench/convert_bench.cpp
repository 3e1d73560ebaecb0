// The convert command on 300 generated 1080p frames to NV12, discarded: against
// ffmpeg doing the same with libswscale on the CPU, and pipelined against its
// own serial run (decode, GPU work and encode of each frame one after another).
#include <chrono>
#include <cstdio>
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

// A 10-bit input, converted to 8 bits on the CPU before the GPU: the run's
// time, or the CPU pre-conversion's part of it, as the summary line says them.
void BM_Convert_TenBit(benchmark::State& state, bool cpuPart)
{
    const std::string command = std::string("'") + TALVEK_TOOL + "' convert -q --stats 'lavfi:" + kSource +
                                ",format=yuv420p10le' null --to nv12 2>&1";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[512];
        while (pipe && fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        const std::size_t seconds = output.find(" frames in "), share = output.find("CPU pre-conversion ");
        if (!pipe || pclose(pipe) != 0 || seconds == std::string::npos || share == std::string::npos) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
        const double total = std::atof(output.c_str() + seconds + 11);
        state.SetIterationTime(cpuPart ? total * std::atof(output.c_str() + share + 19) / 100.0 : total);
    }
}

void BM_Convert_Ffmpeg(benchmark::State& state)
{
    RunCommand(state, "ffmpeg -v error -nostdin -f lavfi -i '" + kSource + "' -pix_fmt nv12 -f null -");
}

constexpr int kRepetitions = 3;
BENCHMARK(BM_Convert_Pipelined)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Convert_Serial)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Convert_TenBit, total, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Convert_TenBit, cpu, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Convert_Ffmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

const bool g_goals = [] {
    using Talvek::Bench::AddGoal;
    const auto median = [](const std::string& name) { return name + "/iterations:1/repeats:3/manual_time_median"; };
    AddGoal({"convert_1080p_nv12_vs_ffmpeg_swscale", median("BM_Convert_Pipelined"), median("BM_Convert_Ffmpeg"), "report", 0});
    AddGoal({"convert_10bit_cpu_preconversion_share", median("BM_Convert_TenBit/cpu"), median("BM_Convert_TenBit/total"),
             "report", 0});
    AddGoal({"convert_pipelined_vs_serial_stages", median("BM_Convert_Pipelined"), median("BM_Convert_Serial"), "<=", 0.8});
    return true;
}();

} // namespace
