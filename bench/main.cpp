// Runs every benchmark, then prints the goal ratios against the limits measured
// in the same run.
#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/resource.h>
#include <cstdlib>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "Proc/OglManager/OglManager.h"
#include "Ratios.h"

namespace {

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_WARNING;
    google::InitGoogleLogging(argv[0]);
    // Repetitions of the measured code and of its baseline are interleaved, so
    // that a change in the machine's load hits both alike.
    std::vector<char*> args(argv, argv + argc);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    // Mesa would answer repeated compiles of the same programs from its shader
    // cache; the storage figure is meant to show the compile itself.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);

    Talvek::Ogl::OglManager& manager = Talvek::Ogl::OglManager::GetInstance();
    manager.Initialize();
    if (!manager.IsInitialized()) {
        std::fprintf(stderr, "talvek-ogl-bench: no OpenGL context\n");
        return 1;
    }
    Talvek::Bench::RecordingReporter reporter;
    const std::string filter = benchmark::GetBenchmarkFilter();
    if (filter.empty() || filter == "." || filter == "all") {
        // The task runtime first, on a machine that no GL benchmark has just
        // loaded (llvmpipe's threads, its large buffers given back to the
        // system); each group interleaves its own repetitions.
        const std::string runtime = "^BM_(RoundTrip_(Ogl|Bare)|Throughput_)";
        benchmark::RunSpecifiedBenchmarks(&reporter, runtime);
        benchmark::RunSpecifiedBenchmarks(&reporter, "-" + runtime);
    } else {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    // The started worker, idle, with nobody waiting: its CPU time over a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = ProcessCpuSeconds() - before;
    manager.Deinitialize();
    std::fflush(stdout);
    reporter.PrintRatios();
    std::printf("ratio idle_cpu_seconds_over_1s = %.4f (goal <= 0.01)%s\n", idle, idle <= 0.01 ? "" : "  MISSED");
    return 0;
}
