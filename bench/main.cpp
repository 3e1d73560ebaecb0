// Runs every benchmark, then prints the goal ratios against the limits measured
// in the same run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "Proc/OglManager/OglManager.h"
#include "Ratios.h"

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
    benchmark::RunSpecifiedBenchmarks(&reporter);
    manager.Deinitialize();
    std::fflush(stdout);
    reporter.PrintRatios();
    return 0;
}
