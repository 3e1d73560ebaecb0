/*
 * Runs shell commands through std::system and measures them with a monotonic clock, either one at
 * a time or as pairs whose times are divided.
 */
#include "Commands.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace Talvek::Bench {

std::string AsAUser(const std::string& command)
{
    return "env -u MESA_SHADER_CACHE_DISABLE " + command;
}

double TimeCommand(const std::string& command, std::string* errors)
{
    const std::string errorFile = std::filesystem::temp_directory_path() /
                                  ("talvek-ogl-bench-stderr-" + std::to_string(getpid()) + ".txt");
    const auto start = std::chrono::steady_clock::now();
    // Without `errors` the tail reads >/dev/null 2>&1; in that order standard error follows
    // standard output into /dev/null.
    const int rc = std::system(AsAUser(command + " >/dev/null 2>" + (errors ? "'" + errorFile + "'" : "&1")).c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (errors) {
        std::ifstream in(errorFile);
        errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::filesystem::remove(errorFile);
    }
    return rc == 0 ? seconds : -1.0;
}

std::vector<double> InterleavedRatios(const std::string& a, const std::string& b, int rounds)
{
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
        // The declarators run left to right, so `a` finishes before `b` starts. One failed run
        // discards the ratios of earlier rounds too.
        const double x = TimeCommand(a), y = TimeCommand(b);
        if (x < 0 || y < 0)
            return {};
        ratios.push_back(x / y);
    }
    return ratios;
}

} // namespace Talvek::Bench
