#include "convert/StreamCopy.h"

#include <string>

#include "convert/OutputKind.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace Talvek::Tool {

namespace {

const char* KindName(AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_AUDIO: return "audio";
    case AVMEDIA_TYPE_SUBTITLE: return "subtitles";
    case AVMEDIA_TYPE_VIDEO: return "video";
    case AVMEDIA_TYPE_DATA: return "data";
    case AVMEDIA_TYPE_ATTACHMENT: return "attachment";
    default: return "stream";
    }
}

// Whether the container holds the stream: what the muxer says of the codec,
// and where it does not say, whether it has a default codec of that kind.
bool Holds(const AVOutputFormat& format, const AVCodecParameters& par)
{
    if (par.codec_id == AV_CODEC_ID_NONE)
        return false;
    // Attachments (fonts, covers) are files of their own, which Matroska
    // alone keeps; its codec list does not name them.
    if (par.codec_type == AVMEDIA_TYPE_ATTACHMENT)
        return std::string(format.name) == "matroska";
    const int said = avformat_query_codec(&format, par.codec_id, FF_COMPLIANCE_NORMAL);
    if (said >= 0)
        return said == 1;
    switch (par.codec_type) {
    case AVMEDIA_TYPE_AUDIO: return format.audio_codec != AV_CODEC_ID_NONE;
    case AVMEDIA_TYPE_SUBTITLE: return format.subtitle_codec != AV_CODEC_ID_NONE;
    default: return false;
    }
}

// Text subtitles the container holds only in another text codec (mov_text in
// MP4, WebVTT in WebM): its own default, else the first text codec it holds
// that this FFmpeg encodes; none when there is none.
AVCodecID TextCodecFor(const AVOutputFormat& format, const AVCodecParameters& par)
{
    const AVCodecDescriptor* from = avcodec_descriptor_get(par.codec_id);
    if (par.codec_type != AVMEDIA_TYPE_SUBTITLE || !from || !(from->props & AV_CODEC_PROP_TEXT_SUB) ||
        !avcodec_find_decoder(par.codec_id))
        return AV_CODEC_ID_NONE;
    for (const AVCodecID to : {format.subtitle_codec, AV_CODEC_ID_MOV_TEXT, AV_CODEC_ID_WEBVTT, AV_CODEC_ID_SUBRIP,
                               AV_CODEC_ID_ASS}) {
        const AVCodecDescriptor* d = avcodec_descriptor_get(to);
        if (to != AV_CODEC_ID_NONE && d && (d->props & AV_CODEC_PROP_TEXT_SUB) &&
            avformat_query_codec(&format, to, FF_COMPLIANCE_NORMAL) == 1 && avcodec_find_encoder(to))
            return to;
    }
    return AV_CODEC_ID_NONE;
}

// "stream 2 (subtitles, subrip, fra)".
std::string Describe(const AVStream& stream)
{
    std::string text = "stream " + std::to_string(stream.index) + " (" + KindName(stream.codecpar->codec_type);
    if (const char* codec = avcodec_get_name(stream.codecpar->codec_id))
        text += std::string(", ") + codec;
    if (const AVDictionaryEntry* language = av_dict_get(stream.metadata, "language", nullptr, 0))
        text += std::string(", ") + language->value;
    return text + ")";
}

} // namespace

CopyPlan PlanStreamCopy(const AVFormatContext& input, int video, const OutputKind& kind, const StreamChoice& choice)
{
    CopyPlan plan;
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const AVStream& stream = *input.streams[i];
        if (static_cast<int>(i) == video)
            continue;
        const AVMediaType type = stream.codecpar->codec_type;
        if ((type == AVMEDIA_TYPE_AUDIO && !choice.audio) || (type == AVMEDIA_TYPE_SUBTITLE && !choice.subtitles) ||
            ((type == AVMEDIA_TYPE_DATA || type == AVMEDIA_TYPE_ATTACHMENT) && !choice.data))
            continue; // asked for
        if (type == AVMEDIA_TYPE_VIDEO) {
            plan.notices.push_back(Describe(stream) + (stream.disposition & AV_DISPOSITION_ATTACHED_PIC
                                                           ? " dropped: an attached picture is not converted"
                                                           : " dropped: one video stream is converted"));
            continue;
        }
        if (!Holds(*kind.format, *stream.codecpar)) {
            if (const AVCodecID text = TextCodecFor(*kind.format, *stream.codecpar); text != AV_CODEC_ID_NONE) {
                plan.notices.push_back(Describe(stream) + " converted to " + avcodec_get_name(text) + ": " +
                                       kind.muxer + " holds no " + avcodec_get_name(stream.codecpar->codec_id));
                plan.streams.push_back({static_cast<int>(i), text});
                continue;
            }
            plan.notices.push_back(Describe(stream) + " dropped: " + kind.muxer + " cannot hold it");
            continue;
        }
        plan.streams.push_back({static_cast<int>(i), 0});
    }
    return plan;
}

std::vector<int> CopyPlan::Indices() const
{
    std::vector<int> indices;
    for (const CopiedStream& s : streams)
        indices.push_back(s.index);
    return indices;
}

} // namespace Talvek::Tool
