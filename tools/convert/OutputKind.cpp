/*
 * Turns an output path, an optional container name and an optional codec name into one libavformat
 * muxer and one libavcodec video encoder, then tells which pixel formats that pair can store.
 * ResolveOutputKind settles the muxer first, because the default encoder depends on it, and last
 * asks whether the container holds the encoder's codec. The format queries all rest on Storable,
 * which filters the encoder's own list by the target formats and by the muxer's limits. They read
 * the muxer, codec and encoder fields, so these must be filled in first.
 */
#include "convert/OutputKind.h"

#include <algorithm>

#include "convert/OutputNames.h"
#include "convert/PixelFormats.h"
#include "convert/ToolError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

namespace Talvek::Tool {

namespace {

// The kinds that keep the exact planes by default, where ffmpeg would encode:
// the command's own conventions, older than its encoders.
const char* OwnDefaultCodec(const std::string& muxer)
{
    if (muxer == "yuv4mpegpipe")
        return "wrapped_avframe";
    if (muxer == "nut" || muxer == "matroska" || muxer == "rawvideo")
        return "rawvideo";
    if (muxer == "image2" || muxer == "image2pipe")
        return "png";
    // Null sends the caller to av_guess_codec, the container's own default encoder.
    return nullptr;
}

const AVOutputFormat* MuxerNamed(const std::string& name, bool toStdout)
{
    // The command's short names first; then any muxer of this FFmpeg.
    if (name == "y4m")
        return av_guess_format("yuv4mpegpipe", nullptr, nullptr);
    if (name == "mkv")
        return av_guess_format("matroska", nullptr, nullptr);
    // Standard output is one stream with no file name to number, so pictures go there through the
    // pipe variant of the muxer.
    if (name == "png")
        return av_guess_format(toStdout ? "image2pipe" : "image2", nullptr, nullptr);
    return av_guess_format(name.c_str(), nullptr, nullptr);
}

constexpr const char* kKinds = ".mp4, .mov, .mkv, .webm, .ts, .avi, .nut, .y4m, .yuv, .png, a pattern such as "
                               "out-%04d.png, - with --format, or null";

} // namespace

// The names must be spelled as FormatName gives them and parted by commas, since Storable searches
// this text as well as messages showing it.
std::string MatroskaRawFormats()
{
    // Matroska keeps raw video only under a FourCC it knows.
    return "yuv420p, yuv422p, yuv410p, yuv411p, nv12, rgba";
}

std::string NutRawMisreadFormats()
{
    // NUT writes raw video under the tag libavcodec gives it: these come back as rgb555le.
    return "p010le, p016le";
}

OutputKind ResolveOutputKind(const std::string& path, const std::string& container, const std::string& codec)
{
    OutputKind kind;
    kind.toStdout = IsStandardOutput(path);
    const std::string where = "'" + path + "'";
    const std::string name = Lower(container);
    if (!name.empty()) {
        // An explicit container name wins over the path's extension, which is then not used to
        // pick the muxer.
        kind.format = MuxerNamed(name, kind.toStdout);
        if (!kind.format)
            throw ToolError("unknown --format '" + container +
                            "' (use y4m, nut, mkv, png, mp4, webm, mpegts, or another muxer of `ffmpeg -muxers`)");
    } else {
        if (kind.toStdout)
            throw ToolError("writing to standard output needs --format (-f): y4m, nut, mkv, png, mpegts, or another "
                            "muxer of `ffmpeg -muxers`");
        const std::string extension = Extension(path);
        // A path such as "clip" or "clip." skips the guess, leaving the format null for the error
        // below.
        if (!extension.empty() && extension != ".")
            kind.format = av_guess_format(nullptr, path.c_str(), nullptr);
        if (!kind.format)
            throw ToolError("unknown output extension '" + extension + "' of " + where + " (use " + kKinds + ")");
    }
    kind.muxer = kind.format->name;
    // Pictures are PNG files: one, or a numbered sequence.
    if ((kind.muxer == "image2" || kind.muxer == "image2pipe") && name != "png" && Extension(path) != ".png")
        throw ToolError("picture outputs are PNG: " + where + " (use a .png name, or a pattern such as out-%04d.png)");
    // A lone picture has no rate to keep: "out.png" gives single and not constantRate,
    // "out-%04d.png" gives the reverse.
    kind.single = IsSinglePicture(path, container);
    kind.constantRate = !kind.single && (kind.muxer == "yuv4mpegpipe" || kind.muxer == "image2" ||
                                         kind.muxer == "image2pipe");

    if (!codec.empty()) {
        kind.encoder = avcodec_find_encoder_by_name(codec.c_str());
        if (!kind.encoder)
            throw ToolError("unknown codec '" + codec + "': this FFmpeg has no encoder of that name (`ffmpeg -encoders` "
                            "lists them)");
        if (kind.encoder->type != AVMEDIA_TYPE_VIDEO)
            throw ToolError("'" + codec + "' is not a video encoder");
    } else if (const char* own = OwnDefaultCodec(kind.muxer)) {
        // A null result is not reported here but by the check after this chain.
        kind.encoder = avcodec_find_encoder_by_name(own);
    } else {
        const AVCodecID id = av_guess_codec(kind.format, nullptr, path.c_str(), nullptr, AVMEDIA_TYPE_VIDEO);
        kind.encoder = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_encoder(id);
        if (!kind.encoder)
            throw ToolError("this FFmpeg has no encoder for the video of " + where + " (" + kind.muxer +
                            "): give one with --codec");
    }
    // Only the own-default branch can arrive here with a null encoder, as the other two have
    // thrown by then. OwnDefaultCodec is therefore not null when the message builds a string from
    // it.
    if (!kind.encoder)
        throw ToolError("this FFmpeg has no " + std::string(OwnDefaultCodec(kind.muxer)) + " encoder for " + where);
    // This is the encoder's name, not the codec's, and Storable compares it with "rawvideo" to
    // apply the raw video limits.
    kind.codec = kind.encoder->name;
    // 0: the container cannot hold it; negative: it does not say (the header then does).
    if (avformat_query_codec(kind.format, kind.encoder->id, FF_COMPLIANCE_NORMAL) == 0)
        throw ToolError(kind.muxer + " cannot hold " + kind.codec + " video (" + where +
                        "): choose another --codec, or a container that holds it (.mkv and .nut hold most)");
    return kind;
}

// Builds the list afresh on each call. The result can be empty, when no format passes both the
// encoder and the muxer.
std::vector<PixFmt> OutputKind::Storable() const
{
    std::vector<PixFmt> list;
    const auto restricted = [this](PixFmt f) {
        // True means refused: the y4m muxer is left with these four planar formats only.
        if (muxer == "yuv4mpegpipe")
            return f != PixFmt::YUV420P && f != PixFmt::YUV422P && f != PixFmt::YUV444P && f != PixFmt::YUV411P;
        if (muxer == "matroska" && codec == "rawvideo") {
            // The added comma closes the last name like the others, so "rgba," is found at the
            // end, while a name that is merely the beginning of a listed one is not.
            const std::string held = MatroskaRawFormats() + ",";
            return held.find(FormatName(f) + ",") == std::string::npos;
        }
        if (muxer == "nut" && codec == "rawvideo")
            return (NutRawMisreadFormats() + ",").find(FormatName(f) + ",") != std::string::npos;
        return false;
    };
    const auto add = [&](PixFmt f) {
        const auto& targets = TargetFormats();
        // Formats outside the targets are dropped, and a repeated one keeps its first place, so
        // the order of preference survives.
        if (f != PixFmt::None && std::find(targets.begin(), targets.end(), f) != targets.end() && !restricted(f) &&
            std::find(list.begin(), list.end(), f) == list.end())
            list.push_back(f);
    };
    // An encoder without a format list states no limit, so every target format is tried, in
    // TargetFormats order.
    if (encoder && encoder->pix_fmts) {
        for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            add(FromAVPixelFormat(*f));
    } else {
        for (const PixFmt f : TargetFormats())
            add(f);
    }
    return list;
}

bool OutputKind::Stores(PixFmt format) const
{
    const std::vector<PixFmt> list = Storable();
    return std::find(list.begin(), list.end(), format) != list.end();
}

PixFmt OutputKind::Negotiated(PixFmt input) const
{
    const std::vector<PixFmt> list = Storable();
    // An input that can be stored is returned unchanged, so no conversion is chosen without need;
    // an empty list gives None.
    if (list.empty() || std::find(list.begin(), list.end(), input) != list.end())
        return list.empty() ? PixFmt::None : input;
    std::vector<AVPixelFormat> candidates;
    for (const PixFmt f : list)
        candidates.push_back(ToAVPixelFormat(f));
    // The FFmpeg search takes no length and stops at this end mark; without it, it would read past
    // the vector.
    candidates.push_back(AV_PIX_FMT_NONE);
    const AVPixelFormat from = ToAVPixelFormat(input);
    // The 1 says the input's alpha is in use, so losing it counts against a candidate.
    const AVPixelFormat best = avcodec_find_best_pix_fmt_of_list(candidates.data(), from, 1, nullptr);
    // When the search settles on nothing, the first storable format stands in, which is the
    // encoder's most preferred where it has a list.
    return best == AV_PIX_FMT_NONE ? list.front() : FromAVPixelFormat(best);
}

std::string OutputKind::StorableList() const
{
    const std::vector<PixFmt> list = Storable();
    if (!list.empty())
        return JoinFormats(list);
    std::string takes;
    // Reached when nothing is storable: the encoder's own formats are named instead, including
    // those that are not targets. A missing encoder or list makes f null and the loop does not
    // run.
    for (const AVPixelFormat* f = encoder && encoder->pix_fmts ? encoder->pix_fmts : nullptr; f && *f != AV_PIX_FMT_NONE; ++f)
        if (const char* name = av_get_pix_fmt_name(*f))
            takes += (takes.empty() ? "" : ", ") + std::string(name);
    return "none that --to offers" + (takes.empty() ? std::string() : " (" + codec + " takes " + takes + ")");
}

} // namespace Talvek::Tool
