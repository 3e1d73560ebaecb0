// What an output's name, --format and --codec resolve to before anything is
// opened: the muxer, the video encoder, and the pixel formats the two can
// store together.
//   .y4m               YUV4MPEG (the muxer's own frame wrapper)
//   .nut, .mkv         rawvideo unless --codec says otherwise (the exact planes)
//   .png               one picture; name-%04d.png every frame, one file each
//   .yuv, .rgb         the planes as they are, no header (FFmpeg's rawvideo muxer)
//   anything else      the muxer FFmpeg picks for the extension (or --format,
//                      any muxer name) with its default video encoder, as
//                      ffmpeg does: .mp4/.mov H.264, .webm VP9, .ts MPEG-2, ...
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "host/PixFmt.h"

struct AVCodec;
struct AVOutputFormat;

namespace Talvek::Tool {

struct OutputKind {
    std::string muxer;   // libavformat's name of it
    std::string codec;   // libavcodec's name of the video encoder
    const AVOutputFormat* format = nullptr;
    const AVCodec* encoder = nullptr;
    bool single = false;       // one picture
    bool constantRate = false; // stores no time per frame (frames are put on the rate's grid)
    bool toStdout = false;

    // The --to formats the kind can store, in the encoder's order of preference
    // (empty: any of them).
    std::vector<PixFmt> Storable() const;
    bool Stores(PixFmt format) const;
    // `input` where the kind stores it, else the storable format that loses
    // least of it (as ffmpeg picks an encoder's format); None when none is.
    PixFmt Negotiated(PixFmt input) const;
    // "yuv420p, nv12, ...", for messages.
    std::string StorableList() const;
};

// Throws ToolError for an unknown extension, muxer or encoder, an encoder that
// is not a video encoder, or one the container cannot hold. `path` is not
// null (that output has no kind).
OutputKind ResolveOutputKind(const std::string& path, const std::string& container, const std::string& codec);

// What the rawvideo codec can store in .mkv, among the --to formats.
std::string MatroskaRawFormats();
// The raw formats NUT stores under a tag that reads back as another format.
std::string NutRawMisreadFormats();

} // namespace Talvek::Tool
