/*
 * Turns the command's raw option strings into a ConvertJob whose values have been checked, before
 * any file is opened or the GPU is started. ParseJob takes the options in turn, hands those with a
 * syntax of their own to small parsers, and stops at the first bad value with a UsageError, which
 * RunConvert reports with exit code 2. What depends on the input or the encoder waits:
 * SizeRule::For works out a side given as -1 once the input's size is known, and encoder settings
 * are only collected as text. Failures at that later stage are ToolErrors.
 */
#include "convert/ConvertJob.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string_view>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include "convert/OutputNames.h"
#include "convert/PixelFormats.h"
#include "host/AvColour.h"

namespace Talvek::Tool {

namespace {

// Each side of --size in full, as a number no picture exceeds: nothing wraps.
constexpr long long kLargest = 1 << 20;

// FFmpeg's own limit on a frame, below the drivers' texture limits for large
// squares: (W + 128) x (H + 128) below 2^31 / 8.
template <class Error>
void CheckFrameSize(long long w, long long h)
{
    // With AV_PIX_FMT_NONE the check counts 8 bytes a pixel, whatever the real format. 16000x16000
    // gives 16128 x 16128 = 260112384, below 268435455; 16384x16384 gives 272646144 and is
    // refused. Both sides must be positive here, because a -1 cast to unsigned would become a huge
    // number.
    if (av_image_check_size2(static_cast<unsigned>(w), static_cast<unsigned>(h), INT64_MAX, AV_PIX_FMT_NONE, 0,
                             nullptr) < 0)
        throw Error("--size " + std::to_string(w) + "x" + std::to_string(h) +
                    " is larger than an FFmpeg frame may be ((width + 128) x (height + 128) must stay below " +
                    std::to_string(INT_MAX / 8) + "; 16000x16000 is about the largest square)");
}

SizeRule ParseSize(const std::string& text)
{
    // Returns 0 for anything that is not a side, which is unambiguous because 0 itself is refused
    // as a size; -1 passes through as "keep the aspect ratio".
    const auto side = [&](std::string_view s) {
        long long v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The number must use up the whole text, so "720p" fails, and so does "1920x1080x2", whose
        // second side reads as "1080x2". A number too long for long long fails through ec.
        if (ec != std::errc() || end != s.data() + s.size() || s.empty() || (v < 1 && v != -1) || v > kLargest)
            return 0LL;
        return v;
    };
    const std::size_t x = text.find_first_of("xX");
    const long long w = x == std::string::npos ? 0 : side(std::string_view(text).substr(0, x));
    const long long h = x == std::string::npos ? 0 : side(std::string_view(text).substr(x + 1));
    // Two -1 sides would leave nothing to derive the other side from.
    if (w == 0 || h == 0 || (w == -1 && h == -1))
        throw UsageError("--size takes WxH with sizes from 1 to " + std::to_string(kLargest) +
                         " (one of them -1 keeps the aspect ratio), got '" + text + "'");
    // With one side still -1 the frame's size is not known yet; SizeRule::For makes this check
    // then.
    if (w > 0 && h > 0)
        CheckFrameSize<UsageError>(w, h);
    return SizeRule{static_cast<int>(w), static_cast<int>(h)};
}

Proc::Color ParseBackground(const std::string& text)
{
    std::string hex = text.rfind('#', 0) == 0 ? text.substr(1) : text;
    // Checking length and digits first means std::stoul below cannot throw or stop early at a
    // stray character.
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw UsageError("--background takes a colour as RRGGBB, got '" + text + "'");
    // Each cast keeps the low 8 bits: "ff8000" gives 255, then 0xff80 cut to 128, then 0. Alpha is
    // fixed at 255.
    const unsigned long v = std::stoul(hex, nullptr, 16);
    return Proc::Color(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 255);
}

// Seconds ("12.5") or [HH:]MM:SS[.m], as ffmpeg's -ss and -t; microseconds.
int64_t ParseTime(const std::string& option, const std::string& text)
{
    int64_t us = 0;
    // The last argument 1 asks for a duration rather than a date, so "12.5" gives 12500000 and
    // "1:30" gives 90000000. FFmpeg's parser accepts a leading minus, hence the separate test for
    // negative results.
    if (text.empty() || av_parse_time(&us, text.c_str(), 1) < 0 || us < 0)
        throw UsageError(option + " takes a time as seconds or [HH:]MM:SS[.m], got '" + text + "'");
    return us;
}

Proc::ColourMatrix ParseMatrix(const std::string& option, const std::string& text)
{
    // Several names share one matrix; the error text below lists just one name for each.
    static const std::pair<const char*, Proc::ColourMatrix> names[] = {
        {"bt601", Proc::ColourMatrix::BT601},         {"smpte170m", Proc::ColourMatrix::BT601},
        {"bt470bg", Proc::ColourMatrix::BT601},       {"bt709", Proc::ColourMatrix::BT709},
        {"bt2020", Proc::ColourMatrix::BT2020},       {"bt2020nc", Proc::ColourMatrix::BT2020},
        {"smpte240m", Proc::ColourMatrix::SMPTE240M}, {"fcc", Proc::ColourMatrix::FCC}};
    for (const auto& [name, m] : names)
        if (text == name)
            return m;
    throw UsageError(option + " takes bt601, bt709, bt2020, smpte240m or fcc, got '" + text + "'");
}

Proc::ColourTransfer ParseTransfer(const std::string& text)
{
    using T = Proc::ColourTransfer;
    // libavutil calls these two curves smpte2084 and arib-std-b67, so the short names need a match
    // of their own before the loop.
    if (text == "pq")
        return T::PQ;
    if (text == "hlg")
        return T::HLG;
    if (text == "bt1886")
        return T::BT709;
    for (const T t : {T::BT709, T::SRGB, T::Linear, T::PQ, T::HLG, T::Gamma22, T::Gamma28})
        if (text == av_color_transfer_name(Proc::AvFromTransfer(t)))
            return t;
    throw UsageError("--transfer takes bt709, srgb, linear, smpte2084 (pq), arib-std-b67 (hlg), gamma22 or gamma28, got '" +
                     text + "'");
}

Proc::ColourPrimaries ParsePrimaries(const std::string& text)
{
    using P = Proc::ColourPrimaries;
    // libavutil's name for these primaries is smpte432, which the loop below matches.
    if (text == "p3" || text == "display-p3")
        return P::DCIP3D65;
    for (const P p : {P::BT709, P::BT2020, P::DCIP3D65, P::BT601_525, P::BT601_625})
        if (text == av_color_primaries_name(Proc::AvFromPrimaries(p)))
            return p;
    throw UsageError("--primaries takes bt709, bt2020, smpte432 (p3), smpte170m or bt470bg, got '" + text + "'");
}

Proc::ColourRange ParseRange(const std::string& option, const std::string& text)
{
    if (text == "limited" || text == "tv" || text == "mpeg")
        return Proc::ColourRange::Limited;
    if (text == "full" || text == "pc" || text == "jpeg")
        return Proc::ColourRange::Full;
    throw UsageError(option + " takes limited or full, got '" + text + "'");
}

// The encoder's settings as AVOptions; whether the encoder has them is known
// only once it is chosen (the output checks them).
EncoderSettings ParseEncoderSettings(const ConvertOptions& options)
{
    EncoderSettings settings;
    // The flag is stored beside the encoder's key because the two differ (--bitrate is "b", --gop
    // is "g"). Values stay text and are not interpreted here.
    const auto add = [&settings](const char* flag, const char* key, const std::string& value) {
        if (value.empty())
            throw UsageError(std::string(flag) + " takes a value");
        settings.options.push_back({flag, key, value});
    };
    if (options.crf)
        add("--crf", "crf", *options.crf);
    if (options.bitrate)
        add("--bitrate", "b", *options.bitrate);
    if (options.preset)
        add("--preset", "preset", *options.preset);
    if (options.gop) {
        if (*options.gop < 0)
            throw UsageError("--gop takes a number of frames (0: every frame a key frame), got " +
                             std::to_string(*options.gop));
        add("--gop", "g", std::to_string(*options.gop));
    }
    for (const std::string& option : options.codecOptions) {
        // The first '=' splits, so a value may contain more of them: "x264-params=keyint=30" gives
        // the key "x264-params" and the value "keyint=30". An empty key is refused, but an empty
        // value passes, since this path does not go through add.
        const std::size_t equals = option.find('=');
        if (equals == std::string::npos || equals == 0)
            throw UsageError("--codec-opt takes key=value (an option of the encoder), got '" + option + "'");
        settings.options.push_back({"--codec-opt", option.substr(0, equals), option.substr(equals + 1)});
    }
    settings.faststart = options.faststart;
    return settings;
}

} // namespace

// inW and inH are the upright picture's sides: MakeGpuSettings swaps them before the call when the
// display turn swaps the axes.
std::pair<int, int> SizeRule::For(int inW, int inH, PixFmt output) const
{
    if (!Scales())
        return {inW, inH};
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(ToAVPixelFormat(output));
    const auto round = [](double v, int multiple) {
        // Rounds to the nearest multiple and at least to one multiple, so a very flat picture does
        // not end up with a side of 0. The cap comes before llround to keep its argument in range.
        return std::max<long long>(multiple, std::llround(std::min(v, double(kLargest)) / multiple) * multiple);
    };
    long long w = width, h = height;
    // A derived side is made a multiple of the output's chroma subsampling: 1000x-1 from 1920x1080
    // gives 562.5, which becomes 562 for 4:2:0. Sides the user gave are kept as they are.
    // ParseSize lets at most one side be -1, so the other is a real size here.
    if (w == -1)
        w = round(static_cast<double>(h) * inW / inH, 1 << (d ? d->log2_chroma_w : 0));
    if (h == -1)
        h = round(static_cast<double>(w) * inH / inW, 1 << (d ? d->log2_chroma_h : 0));
    // Repeated for the derived side: 16000x-1 from a 1080x1920 picture asks for a height of about
    // 28444, which ParseSize could not know.
    CheckFrameSize<ToolError>(w, h);
    return {static_cast<int>(w), static_cast<int>(h)};
}

ConvertJob ParseJob(const ConvertOptions& options)
{
    ConvertJob job;
    job.input = options.input;
    job.output = options.output;
    job.container = options.container;
    job.codec = options.codec;
    job.encoder = ParseEncoderSettings(options);
    job.streams = StreamChoice{!options.noAudio, !options.noSubtitles, !options.noData};
    job.autorotate = !options.noAutorotate;
    if (options.deinterlace) {
        const std::string& mode = *options.deinterlace;
        // --deinterlace given without a mode means one picture per frame.
        if (mode.empty() || mode == "frame")
            job.deinterlace = ConvertJob::Deinterlace::PerFrame;
        else if (mode == "field")
            job.deinterlace = ConvertJob::Deinterlace::PerField;
        else
            throw UsageError("--deinterlace takes frame (a picture per picture) or field (a picture per field), got '" +
                             mode + "'");
    }
    if (!options.fieldOrder.empty()) {
        if (options.fieldOrder != "tff" && options.fieldOrder != "bff")
            throw UsageError("--field-order takes tff or bff, got '" + options.fieldOrder + "'");
        // Relies on the --deinterlace block above having run already.
        if (job.deinterlace == ConvertJob::Deinterlace::None)
            throw UsageError("--field-order is for --deinterlace");
        job.topFieldFirst = options.fieldOrder == "tff";
    }
    if (!options.to.empty()) {
        job.to = ParseTarget(options.to);
        // None also stands for "--to not given" in OutputFormat, so letting it through would
        // silently ignore the option.
        if (job.to == PixFmt::None)
            throw UsageError("unsupported --to '" + options.to + "'; choose among: " + TargetList());
    }
    if (!options.inMatrix.empty())
        job.inMatrix = ParseMatrix("--in-matrix", options.inMatrix);
    if (!options.matrix.empty())
        job.matrix = ParseMatrix("--matrix", options.matrix);
    if (!options.inRange.empty())
        job.inRange = ParseRange("--in-range", options.inRange);
    if (!options.range.empty())
        job.range = ParseRange("--range", options.range);
    if (!options.transfer.empty())
        job.transfer = ParseTransfer(options.transfer);
    if (!options.primaries.empty())
        job.primaries = ParsePrimaries(options.primaries);
    // "none" is not a tone curve: it sets keepLight, with which OutputLight does not turn HDR into
    // SDR for an 8-bit output. Otherwise ParseToneCurve writes the curve straight into job.tone.
    if (options.tonemap == "none")
        job.keepLight = true;
    else if (!options.tonemap.empty() && !Proc::ParseToneCurve(options.tonemap.c_str(), job.tone))
        throw UsageError("--tonemap takes bt2390, clip, reinhard, hable, mobius or none, got '" + options.tonemap + "'");
    if (options.dither == "none")
        job.dither = false;
    else if (!options.dither.empty() && options.dither != "ordered")
        throw UsageError("--dither takes ordered or none, got '" + options.dither + "'");
    if (!options.size.empty())
        job.size = ParseSize(options.size);
    // RunConvert catches only UsageError, so the filter parser's std::logic_error has to be turned
    // into one. Unlike its neighbours this option has no test for empty text; whatever
    // options.filter holds is parsed.
    try {
        job.filter = Ogl::ParseScaleFilter(options.filter);
    } catch (const std::logic_error&) {
        throw UsageError("--filter takes nearest, bilinear, bicubic, mitchell, catmull-rom, lanczos or area, got '" +
                         options.filter + "'");
    }
    const std::string& flip = options.flip;
    job.mirror.horizontal = flip == "h" || flip == "hv" || flip == "vh";
    job.mirror.vertical = flip == "v" || flip == "hv" || flip == "vh";
    // An unknown value leaves both mirrors false, which is how it is told from a valid one.
    if (!flip.empty() && !job.mirror.horizontal && !job.mirror.vertical)
        throw UsageError("--flip takes h, v or hv, got '" + flip + "'");
    // Either option turns composing on, and the missing one gets its default: full opacity, or a
    // black background.
    if (options.opacity || options.background) {
        job.compose = true;
        job.opacity = static_cast<float>(options.opacity.value_or(1.0));
        // Written as a negated range so that NaN is refused too. The default 1.0 passes, so on a
        // failure options.opacity holds a value to print.
        if (!(job.opacity >= 0.0f && job.opacity <= 1.0f))
            throw UsageError("--opacity takes a value from 0 to 1, got " + std::to_string(*options.opacity));
        job.background = ParseBackground(options.background.value_or("000000"));
    }
    if (options.start)
        job.time.start = ParseTime("--start", *options.start);
    if (options.duration)
        job.time.duration = ParseTime("--duration", *options.duration);
    if (options.frames && *options.frames < 0)
        throw UsageError("--frames takes a number of frames, got " + std::to_string(*options.frames));
    job.frames = options.frames;
    if (options.rate) {
        AVRational rate{0, 1};
        // The sign tests come before av_q2d, which divides by den. The rate is kept as a fraction,
        // so 30000/1001 stays exact.
        if (av_parse_video_rate(&rate, options.rate->c_str()) < 0 || rate.num <= 0 || rate.den <= 0 ||
            av_q2d(rate) > 1000)
            throw UsageError("--rate takes frames per second (30, 29.97, 30000/1001, ntsc, pal; at most 1000), got '" +
                             *options.rate + "'");
        job.rate = rate;
    }
    // Even --frame 0 is refused for an output that is not a single picture; without the option the
    // first frame, 0, is taken.
    if (options.frame && (*options.frame < 0 || !IsSinglePicture(options.output, options.container)))
        throw UsageError("--frame takes a frame number (from 0) for a single .png output");
    job.frame = options.frame.value_or(0);
    if (options.inFlight < 1 || options.inFlight > 64)
        throw UsageError("--in-flight takes 1 to 64 frames, got " + std::to_string(options.inFlight));
    job.inFlight = options.inFlight;
    if (options.overwrite && options.noOverwrite)
        throw UsageError("-y and -n say opposite things; give one of them");
    job.overwrite = options.overwrite;
    job.noOverwrite = options.noOverwrite;
    job.quiet = options.quiet;
    job.stats = options.stats;
    job.serial = options.serial;
    return job;
}

} // namespace Talvek::Tool
