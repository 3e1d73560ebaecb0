#include "convert/VideoOutput.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <glog/logging.h>

#include "convert/PixelFormats.h"
#include "convert/ToolError.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace Talvek::Tool {

namespace {

struct Kind {
    const char* muxer;
    const char* codec;
};

std::string Extension(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot);
}

bool IsPattern(const std::string& path)
{
    // "%d", "%04d" and the like: image2's frame-number pattern.
    for (std::size_t i = path.find('%'); i != std::string::npos; i = path.find('%', i + 1)) {
        std::size_t j = i + 1;
        while (j < path.size() && path[j] >= '0' && path[j] <= '9')
            ++j;
        if (j < path.size() && path[j] == 'd')
            return true;
    }
    return false;
}

std::string EncoderFormats(const AVCodec* codec)
{
    std::string list;
    for (const AVPixelFormat* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
        if (IsLibraryFormat(*f))
            list += (list.empty() ? "" : ", ") + std::string(av_get_pix_fmt_name(*f));
    return list.empty() ? "none of the library's" : list;
}

} // namespace

bool VideoOutput::IsSinglePicture(const std::string& path)
{
    return Extension(path) == ".png" && !IsPattern(path);
}

VideoOutput::VideoOutput(const Settings& settings)
    : m_settings(settings)
    , m_packet(av_packet_alloc())
{
    if (!m_packet)
        throw ToolError("out of memory opening output " + Where());
    if (IsNull(settings.path)) {
        if (!settings.codec.empty())
            throw ToolError("--codec needs a .nut or .mkv output, not null");
        return;
    }
    const std::string ext = Extension(settings.path);
    Kind kind{};
    if (ext == ".y4m")
        kind = {"yuv4mpegpipe", "wrapped_avframe"};
    else if (ext == ".nut")
        kind = {"nut", "rawvideo"};
    else if (ext == ".mkv")
        kind = {"matroska", "rawvideo"};
    else if (ext == ".png")
        kind = {"image2", "png"};
    else
        throw ToolError("unknown output extension '" + ext + "' of " + Where() +
                        " (use .y4m, .nut, .mkv, .png, a pattern such as out-%04d.png, or null)");
    m_single = IsSinglePicture(settings.path);
    if (!settings.codec.empty()) {
        if (ext != ".nut" && ext != ".mkv")
            throw ToolError("--codec needs a .nut or .mkv output, not " + Where());
        if (settings.codec != "ffv1" && settings.codec != "rawvideo")
            throw ToolError("unknown codec '" + settings.codec + "' (use rawvideo or ffv1)");
        kind.codec = settings.codec.c_str();
    }

    if (ext == ".y4m") {
        // The muxer's own list, among the library's formats; it refuses others only once it writes.
        const PixFmt y4m[] = {PixFmt::YUV420P, PixFmt::YUV422P, PixFmt::YUV444P, PixFmt::YUV411P};
        if (std::find(std::begin(y4m), std::end(y4m), settings.format) == std::end(y4m))
            throw ToolError("yuv4mpeg cannot store " + FormatName(settings.format) + " for " + Where() +
                            "; choose --to among: yuv420p, yuv422p, yuv444p, yuv411p");
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(kind.codec);
    if (!codec)
        throw ToolError(std::string("this FFmpeg has no ") + kind.codec + " encoder for " + Where());
    const AVPixelFormat format = ToAVPixelFormat(settings.format);
    if (codec->pix_fmts) {
        bool found = false;
        for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            found = found || *f == format;
        if (!found)
            throw ToolError(std::string(kind.codec) + " cannot store " + FormatName(settings.format) + " for " +
                            Where() + "; choose --to among: " + EncoderFormats(codec));
    }

    AVFormatContext* muxer = nullptr;
    if (const int rc = avformat_alloc_output_context2(&muxer, nullptr, kind.muxer, settings.path.c_str()); rc < 0)
        throw ToolError("cannot create output " + Where() + ": " + AvErrorText(rc));
    m_muxer.reset(muxer);
    m_stream = avformat_new_stream(m_muxer.get(), nullptr);
    m_encoder.reset(avcodec_alloc_context3(codec));
    if (!m_stream || !m_encoder)
        throw ToolError("out of memory opening output " + Where());
    AVCodecContext& enc = *m_encoder;
    enc.width = settings.width;
    enc.height = settings.height;
    enc.pix_fmt = format;
    enc.time_base = settings.timeBase;
    enc.framerate = settings.frameRate;
    enc.sample_aspect_ratio = AVRational{1, 1};
    enc.color_range = AVCOL_RANGE_MPEG;
    enc.colorspace = AVCOL_SPC_BT470BG; // BT.601, as the library's matrices
    if (m_muxer->oformat->flags & AVFMT_GLOBALHEADER)
        enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int rc = avcodec_open2(&enc, codec, nullptr); rc < 0)
        throw ToolError(std::string("cannot open the ") + kind.codec + " encoder for " + Where() + ": " +
                        AvErrorText(rc));
    if (const int rc = avcodec_parameters_from_context(m_stream->codecpar, &enc); rc < 0)
        throw ToolError("cannot set up output " + Where() + ": " + AvErrorText(rc));
    m_stream->time_base = enc.time_base;
    m_stream->avg_frame_rate = settings.frameRate;
    if (m_single)
        av_opt_set(m_muxer->priv_data, "update", "1", 0);
    if (!(m_muxer->oformat->flags & AVFMT_NOFILE))
        if (const int rc = avio_open(&m_muxer->pb, settings.path.c_str(), AVIO_FLAG_WRITE); rc < 0)
            throw ToolError("cannot open output " + Where() + ": " + AvErrorText(rc));
    if (const int rc = avformat_write_header(m_muxer.get(), nullptr); rc < 0) {
        // Nothing readable was written: leave no file that looks like output.
        if (m_muxer->pb) {
            avio_closep(&m_muxer->pb);
            std::remove(settings.path.c_str());
        }
        throw ToolError("cannot write the header of " + Where() + " for " + kind.codec + " in " +
                        FormatName(settings.format) + ": " + AvErrorText(rc) +
                        (ext == ".mkv" ? " (.nut stores every format)" : ""));
    }
    m_headerWritten = true;
}

VideoOutput::~VideoOutput()
{
    if (!m_closed) {
        try {
            Close();
        } catch (const std::exception& e) {
            LOG(ERROR) << e.what();
        }
    }
}

bool VideoOutput::Wants(int64_t index) const
{
    if (!m_muxer)
        return true;
    return !m_single || index == m_settings.pictureIndex;
}

bool VideoOutput::Complete() const
{
    return m_single && m_written;
}

void VideoOutput::Write(const AVFrame& frame)
{
    if (!m_muxer)
        return;
    if (m_closed)
        throw ToolError("output " + Where() + " is closed");
    Drain(&frame);
    m_written = true;
}

void VideoOutput::Drain(const AVFrame* frame)
{
    if (const int rc = avcodec_send_frame(m_encoder.get(), frame); rc < 0)
        throw ToolError("cannot encode for " + Where() + ": " + AvErrorText(rc));
    for (;;) {
        const int rc = avcodec_receive_packet(m_encoder.get(), m_packet.get());
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return;
        if (rc < 0)
            throw ToolError("cannot encode for " + Where() + ": " + AvErrorText(rc));
        m_packet->stream_index = m_stream->index;
        av_packet_rescale_ts(m_packet.get(), m_encoder->time_base, m_stream->time_base);
        const int written = av_write_frame(m_muxer.get(), m_packet.get());
        av_packet_unref(m_packet.get());
        if (written < 0)
            throw ToolError("cannot write output " + Where() + ": " + AvErrorText(written));
        // Errors of the underlying file (a full disk) show on the byte stream.
        if (m_muxer->pb && m_muxer->pb->error < 0)
            throw ToolError("cannot write output " + Where() + ": " + AvErrorText(m_muxer->pb->error));
    }
}

void VideoOutput::Close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (!m_muxer || !m_headerWritten)
        return;
    std::string failure;
    try {
        Drain(nullptr);
    } catch (const ToolError& e) {
        failure = e.what();
    }
    // The trailer is written even after a failed frame, so what is there stays readable.
    if (const int rc = av_write_trailer(m_muxer.get()); rc < 0 && failure.empty())
        failure = "cannot finish output " + Where() + ": " + AvErrorText(rc);
    if (m_muxer->pb) {
        avio_flush(m_muxer->pb);
        const int pending = m_muxer->pb->error;
        const int rc = (m_muxer->oformat->flags & AVFMT_NOFILE) ? 0 : avio_closep(&m_muxer->pb);
        if (failure.empty() && (pending < 0 || rc < 0))
            failure = "cannot write output " + Where() + ": " + AvErrorText(pending < 0 ? pending : rc);
    }
    if (!failure.empty())
        throw ToolError(failure);
}

} // namespace Talvek::Tool
