#include "convert/VideoOutput.h"

#include "convert/OutputNames.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <glog/logging.h>

#include "convert/OutputGuard.h"
#include "convert/PixelFormats.h"
#include "convert/ToolError.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace Talvek::Tool {

namespace {

// The codec's pixel formats that --to can ask for.
std::string EncoderFormats(const AVCodec* codec)
{
    std::string list;
    for (const AVPixelFormat* f = codec->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f)
        if (IsLibraryFormat(*f) && ParseTarget(av_get_pix_fmt_name(*f)) != PixFmt::None)
            list += (list.empty() ? "" : ", ") + std::string(av_get_pix_fmt_name(*f));
    return list.empty() ? "none that --to offers" : list;
}

// The folder a file of `path` goes into must be there and writable: image2
// reports a failed file only as an input/output error.
void CheckFolder(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(folder.c_str(), W_OK) != 0)
        throw ToolError("cannot open output '" + path + "': " + std::strerror(errno));
}

} // namespace

std::string VideoOutput::MatroskaRawFormats()
{
    // Matroska keeps raw video only under a FourCC it knows.
    return "yuv420p, yuv422p, yuv410p, yuv411p, nv12, rgba";
}

VideoOutput::VideoOutput(const Settings& settings)
    : m_settings(settings)
    , m_packet(av_packet_alloc())
{
    if (!m_packet)
        throw ToolError("out of memory opening output " + Where());
    if (IsNullOutput(settings.path)) {
        if (!settings.codec.empty())
            throw ToolError("--codec needs a .nut or .mkv output, not null");
        return;
    }
    const bool toStdout = IsStandardOutput(settings.path);
    std::string kind = Lower(settings.container);
    if (kind.empty()) {
        if (toStdout)
            throw ToolError("writing to standard output needs --format (-f) y4m, nut, mkv or png");
        kind = Extension(settings.path);
        if (!kind.empty())
            kind = kind.substr(1);
    }
    if (kind == "y4m")
        m_muxerName = "yuv4mpegpipe", m_codecName = "wrapped_avframe";
    else if (kind == "nut")
        m_muxerName = "nut", m_codecName = "rawvideo";
    else if (kind == "mkv")
        m_muxerName = "matroska", m_codecName = "rawvideo";
    else if (kind == "png")
        m_muxerName = toStdout ? "image2pipe" : "image2", m_codecName = "png";
    else if (!settings.container.empty())
        throw ToolError("unknown --format '" + settings.container + "' (use y4m, nut, mkv or png)");
    else
        throw ToolError("unknown output extension '" + Extension(settings.path) + "' of " + Where() +
                        " (use .y4m, .nut, .mkv, .png, a pattern such as out-%04d.png, - with --format, or null)");
    m_single = IsSinglePicture(settings.path, settings.container);
    m_constantRate = !m_single && (m_muxerName == "yuv4mpegpipe" || m_muxerName == "image2" ||
                                   m_muxerName == "image2pipe");
    m_url = toStdout ? "pipe:1" : settings.path;
    if (!settings.codec.empty()) {
        if (kind != "nut" && kind != "mkv")
            throw ToolError("--codec needs a .nut or .mkv output, not " + Where());
        if (settings.codec != "ffv1" && settings.codec != "rawvideo")
            throw ToolError("unknown codec '" + settings.codec + "' (use rawvideo or ffv1)");
        m_codecName = settings.codec;
    }

    if (kind == "y4m") {
        // The muxer's own list, among the library's formats; it refuses others only once it writes.
        const PixFmt y4m[] = {PixFmt::YUV420P, PixFmt::YUV422P, PixFmt::YUV444P, PixFmt::YUV411P};
        if (std::find(std::begin(y4m), std::end(y4m), settings.format) == std::end(y4m))
            throw ToolError("yuv4mpeg cannot store " + FormatName(settings.format) + " for " + Where() +
                            "; choose --to among: yuv420p, yuv422p, yuv444p, yuv411p");
    }
    if (kind == "mkv" && m_codecName == "rawvideo" &&
        MatroskaRawFormats().find(FormatName(settings.format)) == std::string::npos)
        throw ToolError("matroska cannot store rawvideo in " + FormatName(settings.format) + " for " + Where() +
                        "; choose --to among: " + MatroskaRawFormats() + ", or --codec ffv1, or a .nut output");
    const AVCodec* codec = avcodec_find_encoder_by_name(m_codecName.c_str());
    if (!codec)
        throw ToolError("this FFmpeg has no " + m_codecName + " encoder for " + Where());
    const AVPixelFormat format = ToAVPixelFormat(settings.format);
    if (codec->pix_fmts) {
        bool found = false;
        for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
            found = found || *f == format;
        if (!found)
            throw ToolError(m_codecName + " cannot store " + FormatName(settings.format) + " for " + Where() +
                            "; choose --to among: " + EncoderFormats(codec));
    }
    if (!toStdout)
        CheckFolder(LocalPath());
}

const std::string& VideoOutput::LocalPath() const
{
    return m_settings.guard && !m_settings.guard->LocalPath().empty() ? m_settings.guard->LocalPath() : m_settings.path;
}

int VideoOutput::OpenGuarded(AVFormatContext* muxer, AVIOContext** pb, const char* url, int flags,
                             AVDictionary** options)
{
    auto* self = static_cast<VideoOutput*>(muxer->opaque);
    if ((flags & AVIO_FLAG_WRITE) && self->m_settings.guard &&
        !self->m_settings.guard->MayOpen(url, self->m_refusal))
        return AVERROR(EEXIST);
    return avio_open2(pb, url, flags, &muxer->interrupt_callback, options);
}

void VideoOutput::Open()
{
    const Settings& settings = m_settings;
    const AVCodec* codec = avcodec_find_encoder_by_name(m_codecName.c_str());
    AVFormatContext* muxer = nullptr;
    if (const int rc = avformat_alloc_output_context2(&muxer, nullptr, m_muxerName.c_str(), m_url.c_str()); rc < 0)
        throw ToolError("cannot create output " + Where() + ": " + AvErrorText(rc));
    m_muxer.reset(muxer);
    m_stream = avformat_new_stream(m_muxer.get(), nullptr);
    m_encoder.reset(avcodec_alloc_context3(codec));
    if (!m_stream || !m_encoder)
        throw ToolError("out of memory opening output " + Where());
    AVCodecContext& enc = *m_encoder;
    enc.width = settings.width;
    enc.height = settings.height;
    enc.pix_fmt = ToAVPixelFormat(settings.format);
    // YUV4MPEG has no timestamps: it says the frame rate through its time base.
    enc.time_base = m_muxerName == "yuv4mpegpipe" ? av_inv_q(settings.frameRate) : settings.timeBase;
    enc.framerate = settings.frameRate;
    enc.sample_aspect_ratio = settings.sampleAspectRatio;
    enc.colorspace = settings.colour.matrix;
    enc.color_range = settings.colour.range;
    enc.color_primaries = settings.colour.primaries;
    enc.color_trc = settings.colour.transfer;
    enc.chroma_sample_location = settings.colour.chromaLocation;
    enc.field_order = m_fieldOrder;
    if (m_muxer->oformat->flags & AVFMT_GLOBALHEADER)
        enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int rc = avcodec_open2(&enc, codec, nullptr); rc < 0)
        throw ToolError("cannot open the " + m_codecName + " encoder for " + Where() + ": " + AvErrorText(rc));
    if (const int rc = avcodec_parameters_from_context(m_stream->codecpar, &enc); rc < 0)
        throw ToolError("cannot set up output " + Where() + ": " + AvErrorText(rc));
    m_stream->time_base = enc.time_base;
    m_stream->avg_frame_rate = settings.frameRate;
    m_stream->sample_aspect_ratio = settings.sampleAspectRatio;
    if (m_single && m_muxerName == "image2")
        av_opt_set(m_muxer->priv_data, "update", "1", 0);
    // Muxers that open files of their own (image2, one per frame) ask the
    // guard through this; the others' one file is asked for here.
    m_muxer->opaque = this;
    m_muxer->io_open = &VideoOutput::OpenGuarded;
    if (!(m_muxer->oformat->flags & AVFMT_NOFILE)) {
        if (settings.guard && !IsStandardOutput(settings.path) && !settings.guard->MayOpen(m_url, m_refusal))
            throw ToolError(m_refusal);
        if (const int rc = avio_open(&m_muxer->pb, m_url.c_str(), AVIO_FLAG_WRITE); rc < 0)
            throw ToolError("cannot open output " + Where() + ": " + AvErrorText(rc));
    }
    if (const int rc = avformat_write_header(m_muxer.get(), nullptr); rc < 0) {
        // Nothing readable was written: leave no file that looks like output.
        if (m_muxer->pb) {
            avio_closep(&m_muxer->pb);
            if (!IsStandardOutput(settings.path))
                std::remove(LocalPath().c_str());
        }
        throw ToolError("cannot write the header of " + Where() + " for " + m_codecName + " in " +
                        FormatName(settings.format) + ": " + AvErrorText(rc));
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
    return IsNullOutput(m_settings.path) || !m_single || index == m_settings.pictureIndex;
}

bool VideoOutput::Complete() const
{
    return m_single && m_written;
}

void VideoOutput::Write(AVFrame& frame)
{
    if (IsNullOutput(m_settings.path))
        return;
    if (m_closed)
        throw ToolError("output " + Where() + " is closed");
    if (!m_muxer) {
        // The field order the containers that store one say (YUV4MPEG,
        // Matroska) is the first picture's.
        m_fieldOrder = !frame.interlaced_frame ? AV_FIELD_PROGRESSIVE
                                               : frame.top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
        Open();
    }
    if (m_constantRate) {
        // The slot of the frame rate this frame's time falls nearest to.
        const AVRational slotBase = av_inv_q(m_settings.frameRate);
        const int64_t slot = av_rescale_q_rnd(frame.pts, m_settings.timeBase, slotBase,
                                              static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        if (m_written && slot < m_nextSlot) {
            ++m_dropped;
            return;
        }
        for (; m_written && m_nextSlot < slot; ++m_nextSlot, ++m_duplicated) {
            // The previous picture would be the exact repeat; this one is
            // what the stream shows next, as ffmpeg repeats it.
            frame.pts = av_rescale_q(m_nextSlot, slotBase, m_encoder->time_base);
            Drain(&frame);
        }
        frame.pts = av_rescale_q(slot, slotBase, m_encoder->time_base);
        m_nextSlot = slot + 1;
        m_lastPts = frame.pts;
        Drain(&frame);
        m_written = true;
        return;
    }
    frame.pts = av_rescale_q(frame.pts, m_settings.timeBase, m_encoder->time_base);
    // Muxers refuse timestamps that do not grow.
    if (m_lastPts != INT64_MIN && frame.pts <= m_lastPts)
        frame.pts = m_lastPts + 1;
    m_lastPts = frame.pts;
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
            throw ToolError(!m_refusal.empty() ? m_refusal
                                               : "cannot write output " + Where() + ": " + AvErrorText(written));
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
