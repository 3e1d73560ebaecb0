/*
 * Re-encodes text subtitles packet by packet through a decoder and encoder pair. The constructor
 * opens the decoder first, because the encoder needs the header it produces, and throws if either
 * cannot be set up. Convert then passes each packet through both and puts the input's timing on
 * the result.
 */
#include "convert/SubtitleConversion.h"

#include <cstring>
#include <vector>

#include "convert/ToolError.h"

namespace Talvek::Tool {

namespace {

struct SubtitleFree {
    void operator()(AVSubtitle* s) const
    {
        // Frees what the decoder allocated inside the struct, not the struct itself, hence the
        // delete.
        avsubtitle_free(s);
        delete s;
    }
};

} // namespace

SubtitleConversion::SubtitleConversion(const AVStream& in, AVCodecID to, const std::string& where)
    : m_timeBase(in.time_base)
    , m_where(where)
{
    const AVCodec* decoder = avcodec_find_decoder(in.codecpar->codec_id);
    const AVCodec* encoder = avcodec_find_encoder(to);
    if (!decoder || !encoder)
        throw ToolError("cannot convert the subtitles of stream " + std::to_string(in.index) + " for " + where +
                        ": this FFmpeg has no " + (decoder ? avcodec_get_name(to) : avcodec_get_name(in.codecpar->codec_id)) +
                        (decoder ? " encoder" : " decoder"));
    m_decoder.reset(avcodec_alloc_context3(decoder));
    m_encoder.reset(avcodec_alloc_context3(encoder));
    if (!m_decoder || !m_encoder)
        throw ToolError("out of memory converting subtitles for " + where);
    avcodec_parameters_to_context(m_decoder.get(), in.codecpar);
    m_decoder->pkt_timebase = in.time_base;
    if (const int rc = avcodec_open2(m_decoder.get(), decoder, nullptr); rc < 0)
        throw ToolError("cannot decode the subtitles of stream " + std::to_string(in.index) + ": " + AvErrorText(rc));
    // The events' styles, as the decoder wrote them, are the encoder's header.
    m_encoder->time_base = in.time_base;
    if (m_decoder->subtitle_header && m_decoder->subtitle_header_size > 0) {
        // Must be in place before the encoder is opened, since encoders may parse it then. It is a
        // separate copy from FFmpeg's allocator because each context frees its own, and the extra
        // zeroed byte terminates the text.
        m_encoder->subtitle_header = static_cast<uint8_t*>(av_mallocz(m_decoder->subtitle_header_size + 1));
        if (!m_encoder->subtitle_header)
            throw ToolError("out of memory converting subtitles for " + where);
        std::memcpy(m_encoder->subtitle_header, m_decoder->subtitle_header, m_decoder->subtitle_header_size);
        m_encoder->subtitle_header_size = m_decoder->subtitle_header_size;
    }
    if (const int rc = avcodec_open2(m_encoder.get(), encoder, nullptr); rc < 0)
        throw ToolError("cannot encode subtitles as " + std::string(encoder->name) + " for " + where + ": " +
                        AvErrorText(rc));
}

PacketPtr SubtitleConversion::Convert(const AVPacket& in)
{
    // Zeroed, so the deleter has nothing to free if the decoder fills in nothing.
    std::unique_ptr<AVSubtitle, SubtitleFree> subtitle(new AVSubtitle{});
    int got = 0;
    AVPacket* packet = const_cast<AVPacket*>(&in); // the decoder does not change it
    // A decoding error ends like a packet without an event: null, not an exception.
    if (avcodec_decode_subtitle2(m_decoder.get(), subtitle.get(), &got, packet) < 0 || !got)
        return nullptr;
    // One event's encoded text must fit in this 1 MiB; the packet made below has just the size
    // used.
    std::vector<uint8_t> buffer(1 << 20);
    const int size = avcodec_encode_subtitle(m_encoder.get(), buffer.data(), static_cast<int>(buffer.size()),
                                             subtitle.get());
    if (size < 0)
        throw ToolError("cannot encode subtitles for " + m_where + ": " + AvErrorText(size));
    PacketPtr out(av_packet_alloc());
    if (!out || av_new_packet(out.get(), size) < 0)
        throw ToolError("out of memory converting subtitles for " + m_where);
    std::memcpy(out->data, buffer.data(), static_cast<std::size_t>(size));
    out->pts = out->dts = in.pts != AV_NOPTS_VALUE ? in.pts : in.dts;
    // Without a packet duration, the event's display span in milliseconds is used: 0 to 2500 in a
    // 1/90000 time base gives 225000.
    out->duration = in.duration > 0 ? in.duration
                                    : av_rescale_q(subtitle->end_display_time - subtitle->start_display_time,
                                                   AVRational{1, 1000}, m_timeBase);
    // Still the input's stream number, not the output's.
    out->stream_index = in.stream_index;
    out->flags = AV_PKT_FLAG_KEY;
    return out;
}

} // namespace Talvek::Tool
