/*
 * Turns frames into one encoded video stream and muxes it, with packets taken over from the input,
 * into a file, standard output or nothing. The constructor settles the output kind and opens the
 * encoder; the first Write calls Open, which builds the muxer and writes its header. Write places
 * a frame on the output's time line, Drain passes it through the encoder, and encoded and copied
 * packets meet in Mux. CopyFrom has to precede the first Write, since Open creates the copied
 * streams. Close empties the encoder before it writes the trailer.
 */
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
#include "host/ScopeExit.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

namespace Talvek::Tool {

namespace {

// The folder a file of `path` goes into must be there and writable: image2
// reports a failed file only as an input/output error.
void CheckFolder(const std::string& path)
{
    // A bare name such as "a.png" is checked against ".", "/a.png" against "/", and "out/a.png"
    // against "out". The file itself is not tested, so one that exists but is read-only passes
    // here and fails when it is opened.
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (access(folder.c_str(), W_OK) != 0)
        throw ToolError("cannot open output '" + path + "': " + std::strerror(errno));
}

// Compares muxer names exactly, and these are the ones --faststart is accepted for.
bool IsMovFamily(const std::string& muxer)
{
    static const char* const names[] = {"mp4", "mov", "ipod", "ismv", "3gp", "3g2", "psp", "f4v"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return muxer == n; });
}

} // namespace

// Works from a copy of the settings, but the guard in them is a borrowed pointer that must outlive
// this object. When the constructor throws, the destructor does not run, so Close is not attempted
// on a half-made output.
VideoOutput::VideoOutput(const Settings& settings)
    : m_settings(settings)
    , m_packet(av_packet_alloc())
{
    if (!m_packet)
        throw ToolError("out of memory opening output " + Where());
    // The null output returns before the kind is resolved and the encoder opened, leaving
    // m_encoder and m_muxer empty. Write and WriteCopied therefore test for it before they touch
    // either.
    if (IsNullOutput(settings.path)) {
        // When the codec is empty, this condition holds only because options is not, which is what
        // makes front() valid in the message.
        if (!settings.codec.empty() || !settings.encoder.options.empty())
            throw ToolError(std::string(!settings.codec.empty() ? "--codec" : settings.encoder.options.front().flag.c_str()) +
                            " needs an output to encode into, not null");
        if (settings.encoder.faststart)
            throw ToolError("--faststart needs an MP4 or MOV output, not null");
        return;
    }
    m_kind = ResolveOutputKind(settings.path, settings.container, settings.codec);
    // From here the kind's flag says that frames go on a grid, while m_settings.constantRate still
    // tells whether --rate asked for it. Write needs both, as the two cases settle a shared slot
    // differently. The setting does not put a single picture on the grid.
    m_kind.constantRate = m_kind.constantRate || (settings.constantRate && !m_kind.single);
    m_url = m_kind.toStdout ? "pipe:1" : settings.path;
    // Checked before the encoder is opened, so that the message can list the formats to choose
    // from instead of passing on a bare encoder error.
    if (!m_kind.Stores(settings.format)) {
        const std::string list = m_kind.StorableList();
        if (m_kind.muxer == "yuv4mpegpipe")
            throw ToolError("yuv4mpeg cannot store " + FormatName(settings.format) + " for " + Where() +
                            "; choose --to among: " + list);
        if (m_kind.muxer == "matroska" && m_kind.codec == "rawvideo")
            throw ToolError("matroska cannot store rawvideo in " + FormatName(settings.format) + " for " + Where() +
                            "; choose --to among: " + list + ", or --codec ffv1, or a .nut output");
        throw ToolError(m_kind.codec + " cannot store " + FormatName(settings.format) + " for " + Where() +
                        "; choose --to among: " + list);
    }
    if (settings.encoder.faststart && !IsMovFamily(m_kind.muxer))
        throw ToolError("--faststart is for MP4 and MOV outputs, not " + m_kind.muxer + " (" + Where() + ")");
    // The folder is tested through LocalPath, because the path in the settings may be a URL whose
    // text is no folder name.
    if (!m_kind.toStdout)
        CheckFolder(LocalPath());
    OpenEncoder();
}

// Tries the frames' own time base first, which keeps their exact times, and falls back to one tick
// per frame. With a time base of 1/90000 and a rate of 30000/1001, an encoder that refuses the
// first is opened again with 1001/30000. Write rescales to whichever was taken.
void VideoOutput::OpenEncoder()
{
    const Settings& settings = m_settings;
    const std::string given = settings.encoder.Text();
    const auto opening = [&](const std::string& why) {
        return "cannot open the " + m_kind.codec + " encoder for " + Where() +
               (given.empty() ? std::string() : " with " + given) + ": " + why;
    };
    // An encoder whose time base must be the frame's (MPEG-4 Part 2 takes no
    // denominator above 65535, MPEG-2 only its own rates) is opened again so.
    const AVRational timeBases[] = {m_kind.constantRate ? av_inv_q(settings.frameRate) : settings.timeBase,
                                    av_inv_q(settings.frameRate)};
    int rc = 0;
    for (const AVRational timeBase : timeBases) {
        // Each attempt starts from a new context, so nothing a failed open left behind reaches the
        // second one; all fields and options are set again for the same reason.
        m_encoder.reset(avcodec_alloc_context3(m_kind.encoder));
        if (!m_encoder)
            throw ToolError("out of memory opening output " + Where());
        AVCodecContext& enc = *m_encoder;
        enc.width = settings.width;
        enc.height = settings.height;
        enc.pix_fmt = ToAVPixelFormat(settings.format);
        enc.time_base = timeBase;
        enc.framerate = settings.frameRate;
        enc.sample_aspect_ratio = settings.sampleAspectRatio;
        enc.colorspace = settings.colour.matrix;
        enc.color_range = settings.colour.range;
        enc.color_primaries = settings.colour.primaries;
        enc.color_trc = settings.colour.transfer;
        enc.chroma_sample_location = settings.colour.chromaLocation;
        // Such containers keep the codec's headers once, in their own header, instead of in the
        // packets. The flag has to be set before avcodec_open2, which produces that data.
        if (m_kind.format->flags & AVFMT_GLOBALHEADER)
            enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The encoder's own threads, as many as it finds useful (as ffmpeg's default).
        av_opt_set(&enc, "threads", "auto", 0);
        // Applied after the fields and the thread count above, so a given option overrides them.
        // The child search also reaches the options private to this encoder.
        for (const EncoderSetting& o : settings.encoder.options) {
            const int set = av_opt_set(&enc, o.key.c_str(), o.value.c_str(), AV_OPT_SEARCH_CHILDREN);
            if (set == AVERROR_OPTION_NOT_FOUND)
                throw ToolError("the " + m_kind.codec + " encoder has no option '" + o.key + "' (" + o.flag +
                                (o.flag == "--codec-opt" ? " " + o.key + "=" + o.value : " " + o.value) + ")");
            if (set < 0)
                throw ToolError("the " + m_kind.codec + " encoder's option '" + o.key + "' cannot be '" + o.value +
                                "' (" + o.flag + "): " + AvErrorText(set));
        }
        rc = avcodec_open2(&enc, m_kind.encoder, nullptr);
        // A second attempt is made only where it would differ: on a constant rate both entries are
        // equal, and a time base of 1/25 at 25 frames a second already is the inverse of the rate.
        // The error reported afterwards is that of the last attempt.
        if (rc >= 0 || m_kind.constantRate || av_cmp_q(timeBase, av_inv_q(settings.frameRate)) == 0)
            break;
    }
    if (rc < 0)
        throw ToolError(opening(AvErrorText(rc)));
}

// Prefers the guard's path when there is a guard and it has one. The result is a reference into
// the guard or the settings and lives no longer than they do.
const std::string& VideoOutput::LocalPath() const
{
    return m_settings.guard && !m_settings.guard->LocalPath().empty() ? m_settings.guard->LocalPath() : m_settings.path;
}

// Called by libavformat, which hands over nothing of ours but the muxer, so the object is found
// through the opaque pointer that Open sets. A refusal goes back as an error code, since an
// exception must not pass through C code; its reason stays in m_refusal, where Mux picks it up.
int VideoOutput::OpenGuarded(AVFormatContext* muxer, AVIOContext** pb, const char* url, int flags,
                             AVDictionary** options)
{
    auto* self = static_cast<VideoOutput*>(muxer->opaque);
    if ((flags & AVIO_FLAG_WRITE) && self->m_settings.guard &&
        !self->m_settings.guard->MayOpen(url, self->m_refusal))
        return AVERROR(EEXIST);
    return avio_open2(pb, url, flags, &muxer->interrupt_callback, options);
}

// Runs once the encoder is open and Write has set the field order. The order matters: streams and
// their side data, then the guard hook, then the file, then the header, after which streams can no
// longer be added.
void VideoOutput::Open()
{
    const Settings& settings = m_settings;
    AVFormatContext* muxer = nullptr;
    if (const int rc = avformat_alloc_output_context2(&muxer, m_kind.format, nullptr, m_url.c_str()); rc < 0)
        throw ToolError("cannot create output " + Where() + ": " + AvErrorText(rc));
    // Owned from here on, so each throw below frees the context and the streams in it.
    m_muxer.reset(muxer);
    m_stream = avformat_new_stream(m_muxer.get(), nullptr);
    if (!m_stream)
        throw ToolError("out of memory opening output " + Where());
    const AVCodecContext& enc = *m_encoder;
    if (const int rc = avcodec_parameters_from_context(m_stream->codecpar, &enc); rc < 0)
        throw ToolError("cannot set up output " + Where() + ": " + AvErrorText(rc));
    // Set after the encoder's parameters are copied, because that copy would overwrite it.
    m_stream->codecpar->field_order = m_fieldOrder;
    // A wish rather than a fact: avformat_write_header may choose another time base for the
    // stream. That is why Drain rescales packets instead of assuming that the two are equal.
    m_stream->time_base = enc.time_base;
    m_stream->avg_frame_rate = settings.frameRate;
    m_stream->sample_aspect_ratio = settings.sampleAspectRatio;
    if (settings.displayMatrix) {
        uint8_t* side = av_stream_new_side_data(m_stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof(*settings.displayMatrix));
        if (!side)
            throw ToolError("out of memory opening output " + Where());
        std::memcpy(side, settings.displayMatrix->data(), sizeof(*settings.displayMatrix));
    }
    for (const auto& [type, bytes] : settings.streamSideData) {
        uint8_t* side = av_stream_new_side_data(m_stream, type, bytes.size());
        if (!side)
            throw ToolError("out of memory opening output " + Where());
        std::memcpy(side, bytes.data(), bytes.size());
    }
    AddCopiedStreams();
    // Makes image2 write to the one name as given instead of looking for a number pattern such as
    // %03d in it.
    if (m_kind.single && m_kind.muxer == "image2")
        av_opt_set(m_muxer->priv_data, "update", "1", 0);
    AVDictionary* muxOptions = nullptr;
    // avformat_write_header replaces the dictionary with the entries it did not use, so it needs
    // freeing on success as well as on a throw.
    const ScopeExitFunctionWrapper freeOptions([&muxOptions] { av_dict_free(&muxOptions); });
    if (settings.encoder.faststart)
        av_dict_set(&muxOptions, "movflags", "+faststart", 0);
    // Muxers that open files of their own (image2, one per frame) ask the
    // guard through this; the others' one file is asked for here.
    m_muxer->opaque = this;
    m_muxer->io_open = &VideoOutput::OpenGuarded;
    // Muxers with this flag get no byte stream here; m_muxer->pb stays untouched, which is why
    // later uses of it test for null.
    if (!(m_muxer->oformat->flags & AVFMT_NOFILE)) {
        if (settings.guard && !IsStandardOutput(settings.path) && !settings.guard->MayOpen(m_url, m_refusal))
            throw ToolError(m_refusal);
        if (const int rc = avio_open(&m_muxer->pb, m_url.c_str(), AVIO_FLAG_WRITE); rc < 0)
            throw ToolError("cannot open output " + Where() + ": " + AvErrorText(rc));
    }
    if (const int rc = avformat_write_header(m_muxer.get(), &muxOptions); rc < 0) {
        // Nothing readable was written: leave no file that looks like output.
        if (m_muxer->pb) {
            // Closed before the file is removed; avio_closep also sets pb to null, so no later
            // step sees a closed stream.
            avio_closep(&m_muxer->pb);
            if (!IsStandardOutput(settings.path))
                std::remove(LocalPath().c_str());
        }
        throw ToolError("cannot write the header of " + Where() + " for " + m_kind.codec + " in " +
                        FormatName(settings.format) + ": " + AvErrorText(rc));
    }
    // Must be set before the loop below, or WriteCopied would put the packets back in the queue.
    // The queue is emptied into a temporary first, so its packets are passed on once, in their
    // order of arrival.
    m_headerWritten = true;
    for (PacketPtr& waiting : std::exchange(m_waiting, {}))
        WriteCopied(std::move(waiting));
}

// Keeps a pointer to the input, which has to stay open as long as WriteCopied is called, since
// that reads the time bases of its streams. Every entry of m_copiedTo is -1 until AddCopiedStreams
// has made a stream for it.
void VideoOutput::CopyFrom(const AVFormatContext& input, int video, const std::vector<CopiedStream>& streams,
                           int64_t startMicroseconds, int64_t durationMicroseconds)
{
    m_source = &input;
    m_sourceVideo = video;
    m_copied = streams;
    m_copiedTo.assign(input.nb_streams, -1);
    m_copyStart = startMicroseconds;
    m_copyDuration = durationMicroseconds;
}

// Called by Open after the video stream is made and before the header is written. Does nothing
// when CopyFrom was not called.
void VideoOutput::AddCopiedStreams()
{
    if (!m_source)
        return;
    AVFormatContext& out = *m_muxer;
    av_dict_copy(&out.metadata, m_source->metadata, 0);
    if (m_sourceVideo >= 0) {
        const AVStream& video = *m_source->streams[m_sourceVideo];
        av_dict_copy(&m_stream->metadata, video.metadata, 0);
        // The encoder named there is not the one that made this stream.
        av_dict_set(&m_stream->metadata, "encoder", nullptr, 0);
        m_stream->disposition = video.disposition;
    }
    for (const CopiedStream& copied : m_copied) {
        // Indices outside the input are skipped, and so is the video, which is encoded instead.
        // Their entries in m_copiedTo stay -1, so WriteCopied drops their packets.
        if (copied.index < 0 || copied.index >= static_cast<int>(m_source->nb_streams) || copied.index == m_sourceVideo)
            continue;
        const AVStream& in = *m_source->streams[copied.index];
        AVStream* copy = avformat_new_stream(&out, nullptr);
        if (!copy)
            throw ToolError("out of memory opening output " + Where());
        int rc = 0;
        // Zero means the packets go through unchanged. Otherwise the stream is described by the
        // conversion's encoder, and the conversion is kept under the input index for WriteCopied
        // to find.
        if (copied.convertTo != 0) {
            auto conversion =
                std::make_unique<SubtitleConversion>(in, static_cast<AVCodecID>(copied.convertTo), Where());
            rc = avcodec_parameters_from_context(copy->codecpar, &conversion->Encoder());
            m_conversions[copied.index] = std::move(conversion);
        } else {
            rc = avcodec_parameters_copy(copy->codecpar, in.codecpar);
        }
        if (rc < 0)
            throw ToolError("cannot set up output " + Where() + ": " + AvErrorText(rc));
        copy->codecpar->codec_tag = 0; // the container's own tag for the codec
        copy->time_base = in.time_base;
        copy->disposition = in.disposition;
        copy->avg_frame_rate = in.avg_frame_rate;
        copy->r_frame_rate = in.r_frame_rate;
        copy->sample_aspect_ratio = in.sample_aspect_ratio;
        av_dict_copy(&copy->metadata, in.metadata, 0);
        m_copiedTo[static_cast<std::size_t>(copied.index)] = copy->index;
    }
    // The chapters within the output's span, in its time.
    const AVRational us = AV_TIME_BASE_Q;
    // With a start of 60 s and a duration of 30 s, a chapter from 50 s to 70 s becomes -10 s to 10
    // s and is stored as 0 to 10 s. One ending at 60 s or starting at 90 s lies outside and is
    // left out.
    for (unsigned c = 0; c < m_source->nb_chapters; ++c) {
        const AVChapter& in = *m_source->chapters[c];
        const int64_t start = av_rescale_q(in.start, in.time_base, us) - m_copyStart;
        const int64_t end = av_rescale_q(in.end, in.time_base, us) - m_copyStart;
        if (end <= 0 || (m_copyDuration >= 0 && start >= m_copyDuration))
            continue;
        // As ffmpeg's own tool adds them: the muxer's context frees them.
        auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        auto** grown = chapter ? static_cast<AVChapter**>(av_realloc_array(out.chapters, out.nb_chapters + 1,
                                                                            sizeof(AVChapter*)))
                               : nullptr;
        // A failed realloc leaves the old array valid and still owned by the muxer, so the new
        // chapter is all there is to free.
        if (!grown) {
            av_free(chapter);
            throw ToolError("out of memory opening output " + Where());
        }
        out.chapters = grown;
        out.chapters[out.nb_chapters++] = chapter;
        chapter->id = in.id;
        chapter->time_base = in.time_base;
        chapter->start = av_rescale_q(std::max<int64_t>(0, start), us, in.time_base);
        chapter->end = av_rescale_q(m_copyDuration >= 0 ? std::min(end, m_copyDuration) : end, us, in.time_base);
        av_dict_copy(&chapter->metadata, in.metadata, 0);
    }
}

// Takes over the packet and drops it without an error when there is nowhere for it to go: a null
// or closed output, or a stream that is not carried.
void VideoOutput::WriteCopied(PacketPtr packet)
{
    if (!packet || m_closed || IsNullOutput(m_settings.path))
        return;
    // A negative index turns into a huge number and fails the range check. Without CopyFrom the
    // table is empty, so nothing gets past this point and m_source is set wherever it is used
    // below.
    const auto from = static_cast<std::size_t>(packet->stream_index);
    if (from >= m_copiedTo.size())
        return;
    // Before the header is written neither the stream numbers nor the output's time bases are
    // final, so the packet waits for Open to send it through here again.
    if (!m_headerWritten) {
        m_waiting.push_back(std::move(packet));
        return;
    }
    const int to = m_copiedTo[from];
    if (to < 0)
        return;
    // A conversion may yield no packet, and then nothing is written. What it does yield is
    // rescaled below from the input stream's time base, so its timestamps have to be in that.
    if (const auto conversion = m_conversions.find(packet->stream_index); conversion != m_conversions.end()) {
        packet = conversion->second->Convert(*packet);
        if (!packet)
            return;
    }
    av_packet_rescale_ts(packet.get(), m_source->streams[from]->time_base, m_muxer->streams[to]->time_base);
    packet->stream_index = to;
    Mux(*packet);
}

void VideoOutput::Mux(AVPacket& packet)
{
    // The muxer takes over the packet's reference and leaves it blank, even on failure, so Drain
    // can use m_packet again. It may hold packets back to interleave the streams, so an error can
    // belong to an earlier one.
    const int written = av_interleaved_write_frame(m_muxer.get(), &packet);
    if (written < 0)
        throw ToolError(!m_refusal.empty() ? m_refusal : "cannot write output " + Where() + ": " + AvErrorText(written));
    // Errors of the underlying file (a full disk) show on the byte stream.
    if (m_muxer->pb && m_muxer->pb->error < 0)
        throw ToolError("cannot write output " + Where() + ": " + AvErrorText(m_muxer->pb->error));
}

// An exception leaving a destructor would end the program, so a failure of Close is caught here.
// Callers that must know of it have to call Close themselves.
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
    return IsNullOutput(m_settings.path) || !m_kind.single || index == m_settings.pictureIndex;
}

// The null output never sets m_written, so it is not complete however many frames it is given.
bool VideoOutput::Complete() const
{
    return m_kind.single && m_written;
}

// Changes the frame's pts on most paths, so the caller must not rely on it afterwards. The first
// call also creates the output, and a failure to do so is thrown from here.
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
    if (m_kind.constantRate) {
        // The slot of the frame rate this frame's time falls nearest to.
        const AVRational slotBase = av_inv_q(m_settings.frameRate);
        // In a time base of 1/1000 at 25 frames a second a slot is 40 ticks: pts 50 is 1.25 and
        // goes to slot 1, while 60 is exactly 1.5 and is rounded away from zero to slot 2.
        const int64_t slot = av_rescale_q_rnd(frame.pts, m_settings.timeBase, slotBase,
                                              static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        if (m_settings.constantRate) {
            // --rate, as ffmpeg's fps filter: the last picture of each slot
            // is the one shown, and one held over a gap fills it.
            if (m_held && slot < m_heldSlot) {
                ++m_dropped;
                return;
            }
            // The newer picture takes the slot and the held one counts as dropped. A later slot
            // instead releases the held picture into the slots before it: held in 3 with a new one
            // at 6, it is written to 3, 4 and 5 and two duplicates are counted.
            if (m_held && slot == m_heldSlot)
                ++m_dropped;
            else if (m_held)
                WriteHeld(slot);
            // A new reference to the same pixels, with a pts of its own, so WriteHeld can restamp
            // it without touching the caller's frame.
            m_held.reset(av_frame_alloc());
            if (!m_held || av_frame_ref(m_held.get(), &frame) < 0)
                throw ToolError("out of memory encoding for " + Where());
            m_heldSlot = slot;
            // Where the stream ends after it: its own duration, else a frame of the input's rate.
            const int64_t duration = frame.pkt_duration > 0 ? frame.pkt_duration
                                                            : av_rescale_q(1, av_inv_q(m_settings.inputFrameRate),
                                                                           m_settings.timeBase);
            // At 40 ticks to a slot, pts 80 with a duration of 120 ends at 200, which is slot 5;
            // Close then writes the picture to slots 2, 3 and 4. The minimum of one tick covers a
            // duration that rescales to zero.
            m_heldEnd = av_rescale_q_rnd(frame.pts + std::max<int64_t>(duration, 1), m_settings.timeBase, slotBase,
                                         static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
            return;
        }
        // Here the first picture to reach a slot keeps it, the reverse of --rate. For frames in
        // slots 0, 1, 1 and 4, the second 1 is dropped, and the last picture fills 2 and 3 before
        // its own slot. Nothing is filled ahead of the first frame.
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
    // Two frames can meet on one tick when the encoder's time base is coarser. From 1/90000 to
    // 1/25, pts 3600 and 5000 both become 1, and the second is moved on to 2.
    frame.pts = av_rescale_q(frame.pts, m_settings.timeBase, m_encoder->time_base);
    // Muxers refuse timestamps that do not grow.
    if (m_lastPts != INT64_MIN && frame.pts <= m_lastPts)
        frame.pts = m_lastPts + 1;
    m_lastPts = frame.pts;
    Drain(&frame);
    m_written = true;
}

void VideoOutput::WriteHeld(int64_t until)
{
    const AVRational slotBase = av_inv_q(m_settings.frameRate);
    // Writes the picture at least once, even when `until` is not beyond its slot, so a held frame
    // is not lost to rounding. Needs m_held to be set.
    for (int64_t slot = m_heldSlot; slot < std::max(until, m_heldSlot + 1); ++slot) {
        m_held->pts = av_rescale_q(slot, slotBase, m_encoder->time_base);
        Drain(m_held.get());
        if (slot > m_heldSlot)
            ++m_duplicated;
    }
    m_lastPts = m_held->pts;
    m_held.reset();
    m_written = true;
}

// Sends one frame and takes every packet that is ready, so the encoder has room for the next
// frame. A null frame starts the flush, after which the loop runs until the encoder reports its
// end.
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
        Mux(*m_packet);
    }
}

void VideoOutput::Close()
{
    if (m_closed)
        return;
    // Set before the work, so a second call, or the destructor after a throw, does not write the
    // trailer twice.
    m_closed = true;
    // Without a header there is nothing to finish, and copied packets still waiting are discarded
    // with the object.
    if (!m_muxer || !m_headerWritten)
        return;
    // Keeps the first failure and lets the later steps run, so the file is finished and closed
    // before the error is thrown.
    std::string failure;
    try {
        // The last picture lasts to the stream's end, as ffmpeg's fps filter rounds it.
        if (m_held)
            WriteHeld(m_heldEnd);
        Drain(nullptr);
    } catch (const ToolError& e) {
        failure = e.what();
    }
    // The trailer is written even after a failed frame, so what is there stays readable.
    if (const int rc = av_write_trailer(m_muxer.get()); rc < 0 && failure.empty())
        failure = "cannot finish output " + Where() + ": " + AvErrorText(rc);
    if (m_muxer->pb) {
        avio_flush(m_muxer->pb);
        // Read before the close, which frees the byte stream and the error stored in it. It takes
        // precedence over the result of closing.
        const int pending = m_muxer->pb->error;
        const int rc = (m_muxer->oformat->flags & AVFMT_NOFILE) ? 0 : avio_closep(&m_muxer->pb);
        if (failure.empty() && (pending < 0 || rc < 0))
            failure = "cannot write output " + Where() + ": " + AvErrorText(pending < 0 ? pending : rc);
    }
    if (!failure.empty())
        throw ToolError(failure);
}

} // namespace Talvek::Tool
