// The convert command: real video through the GPU frame path, pipelined, with
// a progress line and a final summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Talvek::Tool {

struct ConvertOptions {
    std::string input;       // a path, a URL, lavfi:GRAPH, or - for standard input
    std::string output;      // a path, a pattern, null, or - / pipe: for standard output
    std::string container;   // --format: y4m, nut, mkv or png; empty: from the extension
    std::string to;          // empty: the input's format
    std::string codec;       // empty: the output kind's default
    std::string flip;        // "", "h", "v", "hv"
    std::optional<double> opacity;
    std::optional<std::string> background; // RRGGBB
    std::optional<int64_t> frame;          // the picture a single .png keeps
    std::optional<std::string> start;      // --start, as ffmpeg's -ss
    std::optional<std::string> duration;   // --duration, as ffmpeg's -t
    std::optional<int64_t> frames;         // --frames, as ffmpeg's -frames:v
    std::string inMatrix, inRange;         // override the input's tags (bt601, bt709, bt2020, smpte240m, fcc; limited, full)
    std::string matrix, range;             // the output's; default: the input's
    std::string size;                      // --size WxH; -1 for one side keeps the aspect ratio
    std::string filter = "bicubic";        // --filter
    int inFlight = 4;
    bool overwrite = false;   // -y
    bool noOverwrite = false; // -n
    bool quiet = false;       // -q: errors only
    bool stats = false;       // the summary line even with -q
    bool serial = false;
};

// Runs the command; returns the process's exit code (0; 1 on a failure; 130
// or 143 when stopped by SIGINT or SIGTERM). Messages go to stderr.
int RunConvert(const ConvertOptions& options);

} // namespace Talvek::Tool
