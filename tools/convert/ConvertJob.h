// A convert run as it was asked for: the command line's strings parsed once,
// before the input is opened or the context starts. Every bad value is
// refused here, as a UsageError: exit code 2, as for an unknown option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/ScaleFilter.h"
#include "convert/EncoderSettings.h"
#include "convert/StreamCopy.h"
#include "convert/ToolError.h"
#include "convert/VideoInput.h"
#include "host/Color.h"
#include "host/ColourDescription.h"
#include "host/PixFmt.h"

namespace Talvek::Tool {

// The command line as CLI11 fills it: strings, as the user wrote them.
struct ConvertOptions {
    std::string input;       // a path, a URL, lavfi:GRAPH, or - for standard input
    std::string output;      // a path, a pattern, null, or - / pipe: for standard output
    std::string container;   // --format: a muxer name (y4m, mkv, mp4, ...); empty: from the extension
    std::string to;          // empty: the input's format, or the encoder's nearest
    std::string codec;       // empty: the output kind's default
    // The encoder's rate and quality, as ffmpeg's -crf, -b:v, -preset, -g;
    // --codec-opt key=value, any number of them.
    std::optional<std::string> crf, bitrate, preset;
    std::optional<int> gop;
    std::vector<std::string> codecOptions;
    bool faststart = false;
    bool noAudio = false, noSubtitles = false, noData = false; // -an, -sn, --no-data
    bool noAutorotate = false;
    std::optional<std::string> deinterlace; // --deinterlace [frame|field]; "" as frame
    std::string fieldOrder;                 // --field-order tff|bff; empty: the input's tags
    std::string flip;        // "", "h", "v", "hv"
    std::optional<double> opacity;
    std::optional<std::string> background; // RRGGBB
    std::optional<int64_t> frame;          // the picture a single .png keeps
    std::optional<std::string> start;      // --start, as ffmpeg's -ss
    std::optional<std::string> duration;   // --duration, as ffmpeg's -t
    std::optional<int64_t> frames;         // --frames, as ffmpeg's -frames:v
    std::optional<std::string> rate;       // --rate, as ffmpeg's -r on the output: 30, 30000/1001, ntsc
    std::string inMatrix, inRange;         // override the input's tags (bt601, bt709, bt2020, smpte240m, fcc; limited, full)
    std::string matrix, range;             // the output's; default: the input's
    std::string transfer, primaries;       // the output's; default: the input's (SDR BT.709 for HDR into 8 bits)
    std::string tonemap;                   // bt2390, clip, reinhard, hable, mobius, none
    std::string dither;                    // ordered, none
    std::string size;                      // --size WxH; -1 for one side keeps the aspect ratio
    std::string filter = "bicubic";        // --filter
    int inFlight = 4;
    bool overwrite = false;   // -y
    bool noOverwrite = false; // -n
    bool quiet = false;       // -q: errors only
    bool stats = false;       // the summary line even with -q
    bool serial = false;
};

// A value the command line gave that the command can not take.
class UsageError : public ToolError {
public:
    using ToolError::ToolError;
};

// --size WxH: each side in pixels, or -1 (not both) for the input's aspect ratio.
struct SizeRule {
    int width = 0; // 0: the input's size
    int height = 0;

    bool Scales() const { return width != 0; }
    // The output's size for an input of inWidth x inHeight: a -1 side from
    // the aspect ratio, rounded to the output's chroma subsampling. ToolError
    // for a size larger than an FFmpeg frame may be.
    std::pair<int, int> For(int inWidth, int inHeight, PixFmt output) const;
};

struct ConvertJob {
    std::string input;     // a path, a URL, lavfi:GRAPH, or - for standard input
    std::string output;    // a path, a pattern, null, or - / pipe: for standard output
    std::string container; // a muxer name; empty: from the extension
    std::string codec;     // empty: the output kind's default
    EncoderSettings encoder;
    StreamChoice streams; // the other streams copied
    bool autorotate = true; // the display matrix applied, as ffmpeg does
    enum class Deinterlace { None, PerFrame, PerField } deinterlace = Deinterlace::None;
    std::optional<bool> topFieldFirst; // --field-order
    PixFmt to = PixFmt::None; // None: the input's (nearest held) format
    // Overrides of the input's tags, and the output's (default: the input's).
    std::optional<Proc::ColourMatrix> inMatrix, matrix;
    std::optional<Proc::ColourRange> inRange, range;
    std::optional<Proc::ColourTransfer> transfer;
    std::optional<Proc::ColourPrimaries> primaries;
    Proc::ToneCurve tone = Proc::ToneCurve::Bt2390;
    bool keepLight = false; // --tonemap none: HDR stays as it is, whatever the depth
    bool dither = true;
    SizeRule size;
    Ogl::ScaleFilter filter = Ogl::ScaleFilter::Bicubic;
    Ogl::Frame::Mirror mirror;
    // --opacity or --background: over the background, at the opacity.
    bool compose = false;
    float opacity = 1.0f;
    Proc::Color background{0, 0, 0, 255};
    InputRange time;          // --start, --duration
    std::optional<int64_t> frames; // --frames
    std::optional<AVRational> rate; // --rate: a constant rate, frames dropped and repeated to hold it
    int64_t frame = 0;        // the picture a single .png keeps
    int inFlight = 4;
    bool overwrite = false, noOverwrite = false;
    bool quiet = false, stats = false, serial = false;

    // --start, --duration or --frames was given.
    bool LimitsTheRange() const { return time.start != 0 || time.duration >= 0 || frames.has_value(); }
};

// Throws UsageError for the first value it can not take.
ConvertJob ParseJob(const ConvertOptions& options);

} // namespace Talvek::Tool
