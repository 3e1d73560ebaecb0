// The decoding side of the convert command: opens anything libavformat reads
// (a path, a URL, "-" for standard input), or "lavfi:GRAPH" for FFmpeg's
// generated sources, and decodes its best video stream with libavcodec's own
// threads, from a start time for a duration when asked.
// Thread-safety: one thread at a time; the counters may be read from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "convert/AvPtr.h"
#include "convert/FilterSource.h"

namespace Talvek::Tool {

struct InputRange {
    int64_t start = 0;     // microseconds from the stream's start; 0: from the beginning
    int64_t duration = -1; // microseconds; negative: to the end
};

class VideoInput {
public:
    // Throws ToolError when the input cannot be opened, has no video stream or
    // no decoder, or decodes to a pixel format outside the library's table.
    explicit VideoInput(const std::string& source, InputRange range = {});
    ~VideoInput();
    VideoInput(const VideoInput&) = delete;
    VideoInput& operator=(const VideoInput&) = delete;

    // The next decoded frame of the range, or null at its end. Throws ToolError
    // on a decoding error the stream can not go on from, or when the format or
    // size changes mid-stream. A packet the decoder rejects, or a file that
    // ends early, is a warning (Warnings()) and decoding goes on.
    FramePtr Next();

    // Frames of another size than the first are let through (the output scales
    // them to its size). Raw video, whose packets can not say their size, still
    // stops; but a generated (lavfi:) source is then run by the command
    // itself, whose frames carry their size. Before the first Next.
    void AllowSizeChanges();

    // The picture size and format of the stream, as the output is opened with.
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    AVPixelFormat Format() const { return m_decoder->pix_fmt; }
    AVRational TimeBase() const;
    AVRational FrameRate() const;
    AVRational SampleAspectRatio() const;
    const AVCodecContext& Decoder() const { return *m_decoder; }
    // The timestamp (in TimeBase) that output time 0 stands for.
    int64_t StartPts() const { return m_startPts; }
    // The frames of the range when the container knows or implies them, else 0.
    int64_t TotalFrames() const;

    // The video stream's display matrix (its rotation), when it has one.
    const int32_t* DisplayMatrix() const;
    // The container, and the index of the video stream in it.
    const AVFormatContext& Container() const { return *m_format; }
    int VideoStream() const { return m_stream; }
    // Output time 0, in microseconds of the input's time: the video's start,
    // or the start asked for.
    int64_t StartMicroseconds() const { return m_startMicroseconds; }
    // The packets of these streams (not the video) are kept as they are read,
    // within the video's cut and moved by as much as its timestamps. Before
    // the first Next.
    void CopyStreams(const std::vector<int>& indices);
    // The kept packets read so far, in the order read; any thread.
    std::vector<PacketPtr> TakeCopiedPackets();

    // Notices printed once, before the first frame.
    const std::vector<std::string>& Notices() const { return m_notices; }
    // Warnings met while decoding, in order; taken (and cleared) by the caller.
    std::vector<std::string> TakeWarnings();
    // Packets the demuxer and frames the decoder flagged as damaged (the
    // decoder conceals what it can).
    int64_t Damaged() const { return m_damaged.load(); }

private:
    void CheckFormat(AVPixelFormat format) const;
    void SeekBefore(int64_t target);
    // Whether the stream has no packet after the one just read (which is
    // then lost: for a run that stops either way).
    bool NothingAfter();
    void Warn(std::string text);
    void KeepCopied(const AVPacket& packet);

    std::string m_source;
    InputRange m_range;
    InputPtr m_format;
    CodecContextPtr m_decoder;
    PacketPtr m_packet;
    int m_stream = -1;
    int m_width = 0;
    int m_height = 0;
    std::unique_ptr<FilterSource> m_generated; // a lavfi: source run here
    std::string m_graph;                       // and its graph
    int64_t m_startPts = 0;
    int64_t m_startMicroseconds = 0;
    int64_t m_endPts = INT64_MAX;
    // Seeking to the start (microseconds): where to, where the stream begins,
    // where the last seek went, how far back the next goes, and whether the
    // next decoded frame is to be checked against the start.
    int64_t m_seekTarget = 0;
    int64_t m_origin = 0;
    int64_t m_seekedTo = 0;
    int64_t m_seekBack = 0;
    bool m_checkSeek = false;
    bool m_raw = false;
    bool m_sizeMayChange = false;
    int m_rawPacketSize = -1;
    bool m_flushed = false;
    bool m_ended = false;
    std::vector<std::string> m_notices;
    std::mutex m_warningsMutex;
    std::vector<std::string> m_warnings;
    int m_errorsInARow = 0;
    std::atomic<int64_t> m_damaged{0};
    std::vector<bool> m_copied; // by stream index
    std::mutex m_copiedMutex;
    std::vector<PacketPtr> m_copiedPackets;
};

} // namespace Talvek::Tool
