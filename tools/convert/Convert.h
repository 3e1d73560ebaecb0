// The convert command: real video through the GPU frame path, pipelined, with
// a progress line and a final summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Talvek::Tool {

struct ConvertOptions {
    std::string input;
    std::string output;
    std::string to;          // empty: the input's format
    std::string codec;       // empty: the output kind's default
    std::string flip;        // "", "h", "v", "hv"
    std::optional<double> opacity;
    std::optional<std::string> background; // RRGGBB
    std::optional<int64_t> frame;          // the picture a single .png keeps
    int inFlight = 4;
    bool quiet = false;
    bool serial = false;
};

// Runs the command; returns the process's exit code (0, 1 on a failure, 130
// when interrupted). Messages go to stderr.
int RunConvert(const ConvertOptions& options);

} // namespace Talvek::Tool
