// The encoding side of the convert command: the output kind is chosen by the
// path's extension, encoded with libavcodec and written with libavformat.
//   .y4m               YUV4MPEG (the muxer's own frame wrapper)
//   .nut, .mkv         rawvideo, or ffv1 (lossless) with codec "ffv1"
//   .png               one picture: the frame at `pictureIndex`
//   name-%04d.png      every frame, one file each
//   null               nothing written (for timing)
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "convert/AvPtr.h"
#include "host/PixFmt.h"

namespace Talvek::Tool {

class VideoOutput {
public:
    struct Settings {
        std::string path;
        std::string codec;      // empty: the kind's default; "ffv1" for .nut/.mkv
        PixFmt format = PixFmt::None;
        int width = 0;
        int height = 0;
        AVRational timeBase{1, 25};  // of the frames' pts
        AVRational frameRate{25, 1};
        int64_t pictureIndex = 0;    // the frame a single .png keeps
    };

    // Opens the file and writes the header. Throws ToolError for an unknown
    // extension, a codec or pixel format the kind cannot store, or an output
    // that cannot be created.
    explicit VideoOutput(const Settings& settings);
    // Closes properly when Close was not called; errors are then only logged.
    ~VideoOutput();
    VideoOutput(const VideoOutput&) = delete;
    VideoOutput& operator=(const VideoOutput&) = delete;

    // Whether the frame of this index goes into the output at all.
    bool Wants(int64_t index) const;
    // True when no later frame can be written (a single picture is done).
    bool Complete() const;
    // Encodes and writes one frame (its pts in the settings' time base).
    void Write(const AVFrame& frame);
    // Drains the encoder, writes the trailer, closes the file. Throws ToolError
    // when any of it fails (a full disk shows here at the latest).
    void Close();

    static bool IsNull(const std::string& path) { return path == "null"; }
    // A .png path without a frame-number pattern.
    static bool IsSinglePicture(const std::string& path);

private:
    void Drain(const AVFrame* frame);
    std::string Where() const { return "'" + m_settings.path + "'"; }

    Settings m_settings;
    bool m_single = false;
    bool m_written = false;
    bool m_closed = false;
    bool m_headerWritten = false;
    OutputPtr m_muxer;
    AVStream* m_stream = nullptr;
    CodecContextPtr m_encoder;
    PacketPtr m_packet;
};

} // namespace Talvek::Tool
