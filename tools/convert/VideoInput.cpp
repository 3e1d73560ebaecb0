#include "convert/VideoInput.h"

#include <cmath>

#include "convert/PixelFormats.h"
#include "convert/ToolError.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/pixdesc.h>
}

namespace Talvek::Tool {

namespace {

constexpr const char* kLavfiPrefix = "lavfi:";

} // namespace

VideoInput::VideoInput(const std::string& source)
    : m_source(source)
    , m_packet(av_packet_alloc())
{
    if (!m_packet)
        throw ToolError("out of memory opening input '" + source + "'");
    const AVInputFormat* forced = nullptr;
    std::string url = source;
    if (source.rfind(kLavfiPrefix, 0) == 0) {
        avdevice_register_all();
        forced = av_find_input_format("lavfi");
        url = source.substr(std::char_traits<char>::length(kLavfiPrefix));
        if (!forced)
            throw ToolError("cannot open input '" + source + "': this FFmpeg has no lavfi input device");
    }
    AVFormatContext* opened = nullptr;
    if (const int rc = avformat_open_input(&opened, url.c_str(), forced, nullptr); rc < 0)
        throw ToolError("cannot open input '" + source + "': " + AvErrorText(rc));
    m_format.reset(opened);
    if (const int rc = avformat_find_stream_info(m_format.get(), nullptr); rc < 0)
        throw ToolError("cannot read the streams of input '" + source + "': " + AvErrorText(rc));
    const AVCodec* codec = nullptr;
    m_stream = av_find_best_stream(m_format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (m_stream == AVERROR_STREAM_NOT_FOUND)
        throw ToolError("input '" + source + "' has no video stream");
    if (m_stream < 0 || !codec)
        throw ToolError("input '" + source + "' has no decoder for its video stream");
    m_decoder.reset(avcodec_alloc_context3(codec));
    if (!m_decoder)
        throw ToolError("out of memory opening input '" + source + "'");
    const AVStream* stream = m_format->streams[m_stream];
    if (const int rc = avcodec_parameters_to_context(m_decoder.get(), stream->codecpar); rc < 0)
        throw ToolError("cannot decode input '" + source + "': " + AvErrorText(rc));
    m_decoder->thread_count = 0; // as many as the machine has
    m_decoder->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    m_decoder->pkt_timebase = stream->time_base;
    if (const int rc = avcodec_open2(m_decoder.get(), codec, nullptr); rc < 0)
        throw ToolError("cannot open the " + std::string(codec->name) + " decoder for input '" + source + "': " +
                        AvErrorText(rc));
    if (m_decoder->width <= 0 || m_decoder->height <= 0)
        throw ToolError("input '" + source + "' has a video stream without a picture size");
    CheckFormat(m_decoder->pix_fmt);
}

VideoInput::~VideoInput() = default;

void VideoInput::CheckFormat(AVPixelFormat format) const
{
    if (!IsLibraryFormat(format)) {
        const char* name = av_get_pix_fmt_name(format);
        throw ToolError("input '" + m_source + "' decodes to pixel format " + (name ? name : "unknown") +
                        ", which the library does not hold; supported: " + LibraryFormatList());
    }
}

AVRational VideoInput::TimeBase() const
{
    return m_format->streams[m_stream]->time_base;
}

AVRational VideoInput::FrameRate() const
{
    const AVRational rate = av_guess_frame_rate(m_format.get(), m_format->streams[m_stream], nullptr);
    return rate.num > 0 && rate.den > 0 ? rate : AVRational{25, 1};
}

int64_t VideoInput::TotalFrames() const
{
    const AVStream* stream = m_format->streams[m_stream];
    if (stream->nb_frames > 0)
        return stream->nb_frames;
    const AVRational rate = av_guess_frame_rate(m_format.get(), const_cast<AVStream*>(stream), nullptr);
    if (rate.num <= 0 || rate.den <= 0)
        return 0;
    double seconds = 0;
    if (stream->duration > 0)
        seconds = stream->duration * av_q2d(stream->time_base);
    else if (m_format->duration > 0)
        seconds = static_cast<double>(m_format->duration) / AV_TIME_BASE;
    return seconds > 0 ? static_cast<int64_t>(std::llround(seconds * av_q2d(rate))) : 0;
}

FramePtr VideoInput::Next()
{
    FramePtr frame(av_frame_alloc());
    if (!frame)
        throw ToolError("out of memory decoding input '" + m_source + "'");
    while (!m_ended) {
        const int received = avcodec_receive_frame(m_decoder.get(), frame.get());
        if (received == 0) {
            const auto format = static_cast<AVPixelFormat>(frame->format);
            if (frame->width != Width() || frame->height != Height())
                throw ToolError("input '" + m_source + "' changes its picture size mid-stream (" +
                                std::to_string(Width()) + "x" + std::to_string(Height()) + " to " +
                                std::to_string(frame->width) + "x" + std::to_string(frame->height) + ")");
            if (format != Format()) {
                CheckFormat(format);
                throw ToolError("input '" + m_source + "' changes its pixel format mid-stream");
            }
            return frame;
        }
        if (received == AVERROR_EOF) {
            m_ended = true;
            break;
        }
        if (received != AVERROR(EAGAIN))
            throw ToolError("cannot decode input '" + m_source + "': " + AvErrorText(received));
        if (m_flushed)
            throw ToolError("cannot decode input '" + m_source + "': the decoder stalled at the end of the stream");
        // The decoder wants more: feed it the next packet of our stream.
        const int read = av_read_frame(m_format.get(), m_packet.get());
        if (read == AVERROR_EOF) {
            m_flushed = true;
            avcodec_send_packet(m_decoder.get(), nullptr);
            continue;
        }
        if (read < 0)
            throw ToolError("cannot read input '" + m_source + "': " + AvErrorText(read));
        const bool ours = m_packet->stream_index == m_stream;
        const int sent = ours ? avcodec_send_packet(m_decoder.get(), m_packet.get()) : 0;
        av_packet_unref(m_packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN))
            throw ToolError("cannot decode input '" + m_source + "': " + AvErrorText(sent));
    }
    return nullptr;
}

} // namespace Talvek::Tool
