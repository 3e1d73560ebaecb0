// The decoding side of the convert command: opens anything libavformat reads
// (a path or a URL), or "lavfi:GRAPH" for FFmpeg's generated sources, and
// decodes its best video stream with libavcodec's own threads.
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "convert/AvPtr.h"

namespace Talvek::Tool {

class VideoInput {
public:
    // Throws ToolError when the input cannot be opened, has no video stream or
    // no decoder, or decodes to a pixel format outside the library's table.
    explicit VideoInput(const std::string& source);
    ~VideoInput();
    VideoInput(const VideoInput&) = delete;
    VideoInput& operator=(const VideoInput&) = delete;

    // The next decoded frame, or null at the end of the stream. Throws ToolError
    // on a decoding error or when the format or size changes mid-stream.
    FramePtr Next();

    int Width() const { return m_decoder->width; }
    int Height() const { return m_decoder->height; }
    AVPixelFormat Format() const { return m_decoder->pix_fmt; }
    AVRational TimeBase() const;
    AVRational FrameRate() const;
    // The stream's frame count when the container knows or implies it, else 0.
    int64_t TotalFrames() const;

private:
    void CheckFormat(AVPixelFormat format) const;

    std::string m_source;
    InputPtr m_format;
    CodecContextPtr m_decoder;
    PacketPtr m_packet;
    int m_stream = -1;
    bool m_flushed = false;
    bool m_ended = false;
};

} // namespace Talvek::Tool
