// The encoding side of the convert command: the output kind (see OutputKind)
// encoded with libavcodec and written with libavformat. The encoder is opened
// (and its options checked) when the output is made; the file is created
// only when the first frame is written: a run that fails earlier leaves no
// file behind.
// Thread-safety: one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "convert/AvPtr.h"
#include "convert/EncoderSettings.h"
#include "convert/OutputKind.h"
#include "convert/StreamCopy.h"
#include "convert/SubtitleConversion.h"
#include "host/PixFmt.h"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavutil/pixfmt.h>
}

namespace Talvek::Tool {

class OutputGuard;

// What the pixels of the output are, as the containers that can say it store it.
struct ColourTags {
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorPrimaries primaries = AVCOL_PRI_UNSPECIFIED;
    AVColorTransferCharacteristic transfer = AVCOL_TRC_UNSPECIFIED;
    AVChromaLocation chromaLocation = AVCHROMA_LOC_UNSPECIFIED;
};

class VideoOutput {
public:
    struct Settings {
        std::string path;
        std::string container;  // --format: a muxer name (y4m, mkv, png ...); empty: from the extension
        std::string codec;      // empty: the kind's default
        EncoderSettings encoder;
        std::optional<std::array<int32_t, 9>> displayMatrix; // the rotation the output carries
        PixFmt format = PixFmt::None;
        int width = 0;
        int height = 0;
        AVRational timeBase{1, 25};  // of the frames' pts
        AVRational frameRate{25, 1};
        // Frames put on the rate's grid whatever the kind stores (--rate, as
        // ffmpeg's -r as an output option).
        bool constantRate = false;
        AVRational inputFrameRate{25, 1}; // for a last picture whose duration is not known
        AVRational sampleAspectRatio{1, 1};
        ColourTags colour;
        // The stream's side data the output keeps as it is (an HDR input's
        // mastering display and content light level, where its light stays).
        std::vector<std::pair<AVPacketSideDataType, std::string>> streamSideData;
        int64_t pictureIndex = 0;    // the frame a single .png keeps
        // Asked before each file is opened for writing; none: any file may be.
        const OutputGuard* guard = nullptr;
    };

    // Checks that the kind can store the settings and opens the encoder; no
    // file is opened. Throws ToolError for an unknown extension, container or
    // codec, a codec the container or a pixel format the kind cannot store,
    // an option the encoder does not have or refuses, or a folder the output
    // can not be written into.
    explicit VideoOutput(const Settings& settings);
    // Closes properly when Close was not called; errors are then only logged.
    ~VideoOutput();
    VideoOutput(const VideoOutput&) = delete;
    VideoOutput& operator=(const VideoOutput&) = delete;

    // Whether the frame of this index goes into the output at all.
    bool Wants(int64_t index) const;
    // True when no later frame can be written (a single picture is done).
    bool Complete() const;
    // Encodes and writes one frame (its pts in the settings' time base); the
    // first one creates the output and writes its header. Into a kind that
    // stores no time per frame (YUV4MPEG, a PNG sequence), frames are put on
    // the grid of the frame rate as ffmpeg does: a frame is repeated over a
    // gap in time, and one that falls on a slot already written is dropped.
    void Write(AVFrame& frame);
    // The input's other streams that the output carries as they are, with
    // the input's global metadata, its video stream's metadata and its
    // chapters (cut to the output's span, from `startMicroseconds` for
    // `durationMicroseconds`, negative: to the end). Before the first Write.
    void CopyFrom(const AVFormatContext& input, int video, const std::vector<CopiedStream>& streams,
                  int64_t startMicroseconds, int64_t durationMicroseconds);
    // A packet of one of those streams, its timestamps already moved to the
    // output's time (in the input stream's time base); kept until the
    // output is opened.
    void WriteCopied(PacketPtr packet);
    const OutputKind& Kind() const { return m_kind; }
    // Frames repeated and dropped to hold such a kind's rate.
    int64_t Duplicated() const { return m_duplicated; }
    int64_t Dropped() const { return m_dropped; }
    // Drains the encoder, writes the trailer, closes the file. Throws ToolError
    // when any of it fails (a full disk shows here at the latest).
    void Close();

private:
    void OpenEncoder();
    void Open();
    void AddCopiedStreams();
    void Mux(AVPacket& packet);
    static int OpenGuarded(AVFormatContext* muxer, AVIOContext** pb, const char* url, int flags, AVDictionary** options);
    void Drain(const AVFrame* frame);
    // The held picture written into its slot and repeated into those up to
    // `until`, then let go.
    void WriteHeld(int64_t until);
    std::string Where() const { return "'" + m_settings.path + "'"; }
    // The file the output names (a "file:" URL's path), or its name.
    const std::string& LocalPath() const;

    Settings m_settings;
    OutputKind m_kind;
    std::string m_url;
    std::string m_refusal; // why the guard refused a file
    AVFieldOrder m_fieldOrder = AV_FIELD_UNKNOWN;
    int64_t m_nextSlot = 0;      // the next slot of the rate's grid
    FramePtr m_held;             // --rate: the last picture of its slot so far
    int64_t m_heldSlot = 0;
    int64_t m_heldEnd = 0;       // the slot its time ends in
    int64_t m_duplicated = 0;
    int64_t m_dropped = 0;
    bool m_written = false;
    bool m_closed = false;
    bool m_headerWritten = false;
    int64_t m_lastPts = INT64_MIN;
    OutputPtr m_muxer;
    AVStream* m_stream = nullptr;
    CodecContextPtr m_encoder;
    PacketPtr m_packet;
    // What is copied from the input: its streams, by their index there (-1:
    // not copied), and the packets that came before the output was opened.
    const AVFormatContext* m_source = nullptr;
    int m_sourceVideo = -1;
    std::vector<int> m_copiedTo;
    std::vector<CopiedStream> m_copied;
    std::map<int, std::unique_ptr<SubtitleConversion>> m_conversions; // by input stream
    int64_t m_copyStart = 0, m_copyDuration = -1;
    std::vector<PacketPtr> m_waiting;
};

} // namespace Talvek::Tool
