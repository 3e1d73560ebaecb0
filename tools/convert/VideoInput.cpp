#include "convert/VideoInput.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "convert/CpuConversion.h"
#include "convert/PixelFormats.h"
#include "convert/ToolError.h"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavutil/pixdesc.h>
}

namespace Talvek::Tool {

namespace {

constexpr const char* kLavfiPrefix = "lavfi:";

bool IsPipe(const std::string& source)
{
    return source == "-" || source.rfind("pipe:", 0) == 0;
}

// The first filter a lavfi graph names ("testsrc2" of "testsrc2=size=...,format=...").
std::string FirstFilter(const std::string& graph)
{
    std::size_t i = 0;
    while (i < graph.size() && (std::isspace(static_cast<unsigned char>(graph[i])) || graph[i] == '['))
        if (graph[i++] == '[')
            while (i < graph.size() && graph[i++] != ']') {
            }
    std::size_t j = i;
    while (j < graph.size() && (std::isalnum(static_cast<unsigned char>(graph[j])) || graph[j] == '_'))
        ++j;
    return graph.substr(i, j - i);
}

// What the user can do about an input that can not be opened, where we can tell.
std::string Advice(const std::string& source, const std::string& url, bool lavfi, const AVFormatContext* opened)
{
    if (lavfi) {
        const std::string name = FirstFilter(url);
        if (!name.empty() && !avfilter_get_by_name(name.c_str()))
            return "; there is no filter named '" + name + "'";
    }
    if (IsPipe(source) && opened && opened->iformat && std::string(opened->iformat->name).find("mp4") != std::string::npos)
        return "; an MP4 read from a pipe needs its index (moov) at the start: give the file's path, or remux it "
               "with 'ffmpeg -i in.mp4 -c copy -movflags +faststart out.mp4'";
    return "";
}

} // namespace

VideoInput::VideoInput(const std::string& source, InputRange range)
    : m_source(source)
    , m_range(range)
    , m_packet(av_packet_alloc())
{
    if (!m_packet)
        throw ToolError("out of memory opening input '" + source + "'");
    const AVInputFormat* forced = nullptr;
    std::string url = source == "-" ? "pipe:0" : source;
    const bool lavfi = source.rfind(kLavfiPrefix, 0) == 0;
    if (lavfi) {
        avdevice_register_all();
        forced = av_find_input_format("lavfi");
        url = source.substr(std::char_traits<char>::length(kLavfiPrefix));
        m_graph = url;
        if (!forced)
            throw ToolError("cannot open input '" + source + "': this FFmpeg has no lavfi input device");
    }
    AVFormatContext* opened = nullptr;
    if (const int rc = avformat_open_input(&opened, url.c_str(), forced, nullptr); rc < 0)
        throw ToolError("cannot open input '" + source + "': " + AvErrorText(rc) + Advice(source, url, lavfi, nullptr));
    m_format.reset(opened);
    if (const int rc = avformat_find_stream_info(m_format.get(), nullptr); rc < 0)
        throw ToolError("cannot read the streams of input '" + source + "': " + AvErrorText(rc) +
                        Advice(source, url, lavfi, m_format.get()));
    const AVCodec* codec = nullptr;
    m_stream = av_find_best_stream(m_format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (m_stream == AVERROR_STREAM_NOT_FOUND)
        throw ToolError("input '" + source + "' has no video stream" + Advice(source, url, lavfi, m_format.get()));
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
    m_width = m_decoder->width;
    m_height = m_decoder->height;
    if (m_decoder->pix_fmt == AV_PIX_FMT_NONE)
        throw ToolError("input '" + source + "': no frame of its video stream could be decoded" +
                        Advice(source, url, lavfi, m_format.get()));
    CheckFormat(m_decoder->pix_fmt);
    m_raw = codec->id == AV_CODEC_ID_RAWVIDEO;

    // Output time 0 is the stream's start, or the start asked for.
    const int64_t origin = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    m_startPts = origin + av_rescale_q(range.start, AV_TIME_BASE_Q, stream->time_base);
    m_startMicroseconds = av_rescale_q(m_startPts, stream->time_base, AV_TIME_BASE_Q);
    if (range.duration >= 0)
        m_endPts = m_startPts + av_rescale_q(range.duration, AV_TIME_BASE_Q, stream->time_base);
    if (range.start > 0) {
        m_seekTarget = av_rescale_q(m_startPts, stream->time_base, AV_TIME_BASE_Q);
        m_origin = av_rescale_q(origin, stream->time_base, AV_TIME_BASE_Q);
        // MPEG program and transport streams have no index: a seek lands by
        // timestamps read off the bytes, and the first frames after it carry
        // the parser's guesses (half a frame off, seen on MPEG-2 program
        // streams). A second of margin lets them settle before the start.
        const bool unindexed = (m_format->iformat->flags & AVFMT_TS_DISCONT) != 0;
        if (unindexed)
            m_seekBack = AV_TIME_BASE;
        SeekBefore(unindexed ? std::max(m_origin, m_seekTarget - m_seekBack) : m_seekTarget);
    }
}

void VideoInput::SeekBefore(int64_t target)
{
    // To the key frame at or before the target; the frames before the start
    // are decoded and dropped. Demuxers without an index (MPEG program and
    // transport streams) may land after it: the first frame decoded tells,
    // and the seek goes back further (see Next).
    avcodec_flush_buffers(m_decoder.get());
    m_flushed = false;
    m_checkSeek = true;
    m_seekedTo = target;
    if (target <= m_origin) {
        // Back at the stream's start: its first byte, where a timestamp seek
        // may still land on a frame that is no key frame (and decoding would
        // begin at the next one). Nothing is earlier: no more checks.
        m_checkSeek = false;
        const bool bytes = !(m_format->iformat->flags & AVFMT_NO_BYTE_SEEK);
        if ((bytes ? avformat_seek_file(m_format.get(), -1, INT64_MIN, 0, 0, AVSEEK_FLAG_BYTE)
                   : avformat_seek_file(m_format.get(), -1, INT64_MIN, target, target, 0)) < 0)
            Warn("cannot seek back to the start of input '" + m_source + "'; frames before the first key frame "
                 "after it are lost");
        return;
    }
    if (avformat_seek_file(m_format.get(), -1, INT64_MIN, target, target, 0) < 0) {
        // No key frame found before it: further back, down to the start.
        m_seekBack = std::max<int64_t>(m_seekBack * 2, AV_TIME_BASE);
        SeekBefore(std::max(m_origin, target - m_seekBack));
    }
}

VideoInput::~VideoInput() = default;

void VideoInput::CopyStreams(const std::vector<int>& indices)
{
    m_copied.assign(m_format->nb_streams, false);
    for (const int i : indices)
        if (i >= 0 && i < static_cast<int>(m_format->nb_streams) && i != m_stream)
            m_copied[static_cast<std::size_t>(i)] = true;
}

void VideoInput::KeepCopied(const AVPacket& packet)
{
    const auto index = static_cast<std::size_t>(packet.stream_index);
    if (index >= m_copied.size() || !m_copied[index])
        return;
    // The video's cut, in the stream's own time: what starts before the start
    // or at the end is not copied (as ffmpeg's -ss and -t cut copied streams),
    // and the rest is moved by as much as the video.
    const AVRational base = m_format->streams[index]->time_base;
    const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    const int64_t start = av_rescale_q(m_startMicroseconds, AV_TIME_BASE_Q, base);
    if (time != AV_NOPTS_VALUE) {
        if (m_range.start > 0 && time < start)
            return;
        if (m_range.duration >= 0 && time >= start + av_rescale_q(m_range.duration, AV_TIME_BASE_Q, base))
            return;
    }
    PacketPtr copy(av_packet_clone(&packet));
    if (!copy)
        throw ToolError("out of memory reading input '" + m_source + "'");
    if (copy->pts != AV_NOPTS_VALUE)
        copy->pts -= start;
    if (copy->dts != AV_NOPTS_VALUE)
        copy->dts -= start;
    copy->pos = -1;
    std::lock_guard lock(m_copiedMutex);
    m_copiedPackets.push_back(std::move(copy));
}

std::vector<PacketPtr> VideoInput::TakeCopiedPackets()
{
    std::lock_guard lock(m_copiedMutex);
    return std::exchange(m_copiedPackets, {});
}

void VideoInput::AllowSizeChanges()
{
    m_sizeMayChange = true;
    if (!m_graph.empty() && !m_generated)
        m_generated = FilterSource::Open(m_graph, m_source);
}

bool VideoInput::NothingAfter()
{
    // One packet of the stream read ahead: at the end, the next read says so
    // again; otherwise the run stops anyway, so the packet is not needed.
    for (;;) {
        const int read = av_read_frame(m_format.get(), m_packet.get());
        if (read < 0)
            return true;
        const bool ours = m_packet->stream_index == m_stream;
        av_packet_unref(m_packet.get());
        if (ours)
            return false;
    }
}

void VideoInput::CheckFormat(AVPixelFormat format) const
{
    if (NearestHeldFormat(format) == AV_PIX_FMT_NONE) {
        const char* name = av_get_pix_fmt_name(format);
        throw ToolError("input '" + m_source + "' decodes to pixel format " + (name ? name : "unknown") +
                        ", which neither the library holds nor libswscale reads; the library holds: " +
                        LibraryFormatList());
    }
}

void VideoInput::Warn(std::string text)
{
    std::lock_guard lock(m_warningsMutex);
    m_warnings.push_back(std::move(text));
}

std::vector<std::string> VideoInput::TakeWarnings()
{
    std::lock_guard lock(m_warningsMutex);
    return std::exchange(m_warnings, {});
}

const int32_t* VideoInput::DisplayMatrix() const
{
    size_t size = 0;
    const uint8_t* data = av_stream_get_side_data(m_format->streams[m_stream], AV_PKT_DATA_DISPLAYMATRIX, &size);
    return data && size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(data) : nullptr;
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

AVRational VideoInput::SampleAspectRatio() const
{
    const AVRational sar = av_guess_sample_aspect_ratio(m_format.get(), m_format->streams[m_stream], nullptr);
    return sar.num > 0 && sar.den > 0 ? sar : AVRational{1, 1};
}

int64_t VideoInput::TotalFrames() const
{
    const AVStream* stream = m_format->streams[m_stream];
    const AVRational rate = av_guess_frame_rate(m_format.get(), const_cast<AVStream*>(stream), nullptr);
    int64_t total = stream->nb_frames;
    if (total <= 0 && rate.num > 0 && rate.den > 0) {
        double seconds = 0;
        if (stream->duration > 0)
            seconds = stream->duration * av_q2d(stream->time_base);
        else if (m_format->duration > 0)
            seconds = static_cast<double>(m_format->duration) / AV_TIME_BASE;
        total = seconds > 0 ? static_cast<int64_t>(std::llround(seconds * av_q2d(rate))) : 0;
    }
    if (total <= 0 || rate.num <= 0 || rate.den <= 0)
        return total > 0 && m_range.start == 0 && m_range.duration < 0 ? total : 0;
    const int64_t skipped = static_cast<int64_t>(std::llround(m_range.start * 1e-6 * av_q2d(rate)));
    int64_t left = std::max<int64_t>(0, total - skipped);
    if (m_range.duration >= 0)
        left = std::min(left, static_cast<int64_t>(std::llround(m_range.duration * 1e-6 * av_q2d(rate))));
    return left;
}

FramePtr VideoInput::Next()
{
    FramePtr frame(av_frame_alloc());
    if (!frame)
        throw ToolError("out of memory decoding input '" + m_source + "'");
    while (!m_ended) {
        int received = 0;
        if (m_generated) {
            // A generated picture, with its own size, in place of a decoded one.
            if (FramePtr generated = m_generated->Next()) {
                frame = std::move(generated);
                frame->best_effort_timestamp = frame->pts;
            } else {
                received = AVERROR_EOF;
            }
        } else {
            received = avcodec_receive_frame(m_decoder.get(), frame.get());
        }
        if (received == 0) {
            m_errorsInARow = 0;
            const auto format = static_cast<AVPixelFormat>(frame->format);
            if (!m_sizeMayChange && (frame->width != m_width || frame->height != m_height))
                throw ToolError("input '" + m_source + "' changes its picture size mid-stream, from " +
                                std::to_string(m_width) + "x" + std::to_string(m_height) + " to " +
                                std::to_string(frame->width) + "x" + std::to_string(frame->height) +
                                "; the output keeps one size");
            if (format != Format()) {
                CheckFormat(format);
                throw ToolError("input '" + m_source + "' changes its pixel format mid-stream");
            }
            const int64_t pts = frame->best_effort_timestamp;
            if (m_checkSeek) {
                // Right after a seek, frames decoded from packets without a
                // timestamp of their own (MPEG program streams have many)
                // carry guesses: the first frame with a real one decides,
                // and those before it, shown before it, are dropped.
                if (frame->pts == AV_NOPTS_VALUE) {
                    av_frame_unref(frame.get());
                    continue;
                }
                m_checkSeek = false;
                if (frame->pts > m_startPts && m_seekedTo > m_origin) {
                    // Landed after the start: back by one second, then two, four...
                    m_seekBack = std::max<int64_t>(m_seekBack * 2, AV_TIME_BASE);
                    av_frame_unref(frame.get());
                    SeekBefore(std::max(m_origin, m_seekTarget - m_seekBack));
                    continue;
                }
            }
            if (pts != AV_NOPTS_VALUE && m_range.start > 0 && pts < m_startPts) {
                av_frame_unref(frame.get());
                continue; // decoded from the key frame before the start
            }
            if (pts != AV_NOPTS_VALUE && pts >= m_endPts) {
                m_ended = true;
                break;
            }
            if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT))
                ++m_damaged;
            return frame;
        }
        if (received == AVERROR_EOF) {
            m_ended = true;
            break;
        }
        if (received != AVERROR(EAGAIN)) {
            // As ffmpeg: a frame the decoder could not make is a warning.
            if (++m_errorsInARow > 100)
                throw ToolError("cannot decode input '" + m_source + "': " + AvErrorText(received));
            Warn("the decoder could not make a frame of input '" + m_source + "' (" + AvErrorText(received) +
                 "); going on");
            continue;
        }
        if (m_flushed)
            throw ToolError("cannot decode input '" + m_source + "': the decoder stalled at the end of the stream");
        // The decoder wants more: feed it the next packet of our stream.
        const int read = av_read_frame(m_format.get(), m_packet.get());
        if (read < 0) {
            if (read != AVERROR_EOF)
                Warn("input '" + m_source + "' ends early (" + AvErrorText(read) + "); converting what it holds");
            m_flushed = true;
            avcodec_send_packet(m_decoder.get(), nullptr);
            continue;
        }
        const bool ours = m_packet->stream_index == m_stream;
        if (!ours)
            KeepCopied(*m_packet);
        if (ours && (m_packet->flags & AV_PKT_FLAG_CORRUPT))
            ++m_damaged;
        // Raw pictures of one size come in packets of one size: a packet of
        // another size is a picture of another size, which the decoder would
        // cut to the first one's without a word.
        if (ours && m_raw) {
            if (m_rawPacketSize < 0)
                m_rawPacketSize = m_packet->size;
            else if (const int size = m_packet->size; size != m_rawPacketSize) {
                const bool counted = (m_packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
                av_packet_unref(m_packet.get());
                if (size < m_rawPacketSize && NothingAfter()) {
                    // A file cut short in its last picture: a damaged
                    // frame, not a picture of another size.
                    if (!counted)
                        ++m_damaged;
                    Warn("the last picture of input '" + m_source + "' is cut short (" + std::to_string(size) +
                         " of " + std::to_string(m_rawPacketSize) + " bytes); dropped");
                    continue;
                }
                throw ToolError("input '" + m_source + "' changes its picture size mid-stream (raw pictures of " +
                                std::to_string(m_rawPacketSize) + " bytes become " + std::to_string(size) +
                                "); the output keeps one size, " + std::to_string(m_width) + "x" +
                                std::to_string(m_height));
            }
        }
        const int sent = ours ? avcodec_send_packet(m_decoder.get(), m_packet.get()) : 0;
        av_packet_unref(m_packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            if (++m_errorsInARow > 100)
                throw ToolError("cannot decode input '" + m_source + "': " + AvErrorText(sent));
            Warn("the decoder rejected a packet of input '" + m_source + "' (" + AvErrorText(sent) + "); going on");
        }
    }
    return nullptr;
}

} // namespace Talvek::Tool
