// Text subtitles carried into a container that holds another text codec
// (SubRip into MP4 as mov_text, into WebM as WebVTT): each packet decoded to
// its events and encoded again, its times kept.
// Thread-safety: one thread at a time.
#pragma once

#include <string>

#include "convert/AvPtr.h"

namespace Talvek::Tool {

class SubtitleConversion {
public:
    // Throws ToolError when this FFmpeg cannot decode the stream or encode `to`.
    SubtitleConversion(const AVStream& in, AVCodecID to, const std::string& where);
    SubtitleConversion(const SubtitleConversion&) = delete;
    SubtitleConversion& operator=(const SubtitleConversion&) = delete;

    // What the output stream is.
    const AVCodecContext& Encoder() const { return *m_encoder; }
    // The packet in the new codec, its times in the input stream's time base;
    // null for a packet without an event. Throws ToolError when encoding fails.
    PacketPtr Convert(const AVPacket& in);

private:
    CodecContextPtr m_decoder;
    CodecContextPtr m_encoder;
    AVRational m_timeBase;
    std::string m_where;
};

} // namespace Talvek::Tool
