// The library's throw path against a plain throw, each on a fresh thread: the
// first throw on a thread is where a per-thread symbol table would show.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "Ratios.h"
#include "host/Exception.h"

namespace {

template <class Throw>
void OnFreshThreads(benchmark::State& state, Throw doThrow)
{
    for (auto _ : state) {
        double seconds = 0;
        std::thread([&] {
            const auto start = std::chrono::steady_clock::now();
            try {
                doThrow();
            } catch (const std::logic_error& e) {
                benchmark::DoNotOptimize(&e);
            }
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }).join();
        state.SetIterationTime(seconds);
    }
}

void BM_Throw_Library(benchmark::State& state)
{
    OnFreshThreads(state, [] { TALVEK_THROW(std::logic_error("refused")); });
}

void BM_Throw_Plain(benchmark::State& state)
{
    OnFreshThreads(state, [] { throw std::logic_error("refused"); });
}

// What a host pays once it logs the message: the stack turned into text.
void BM_Throw_LibraryWhat(benchmark::State& state)
{
    OnFreshThreads(state, [] {
        try {
            TALVEK_THROW(std::logic_error("refused"));
        } catch (const std::logic_error& e) {
            benchmark::DoNotOptimize(e.what());
            throw;
        }
    });
}

BENCHMARK(BM_Throw_Library)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Throw_Plain)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Throw_LibraryWhat)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

const bool g_goals = [] {
    Talvek::Bench::AddGoal({"exception_throw_vs_plain_throw", "BM_Throw_Library/repeats:5/manual_time_median",
                            "BM_Throw_Plain/repeats:5/manual_time_median", "report", 0});
    // Microseconds: the benchmark's unit is set, the recorded time is in it.
    Talvek::Bench::AddFigure({"exception_throw_us", "BM_Throw_Library/repeats:5/manual_time_median", 1.0, 20.0});
    Talvek::Bench::AddFigure({"exception_throw_and_text_us", "BM_Throw_LibraryWhat/repeats:5/manual_time_median", 1.0});
    return true;
}();

} // namespace
