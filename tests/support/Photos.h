// AVFrames for the tests that compare with libswscale: owned frames, a
// photograph decoded to RGB24, and the photographs scripts/test fetches.
// Header only: the tests that use it link FFmpeg themselves.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace Talvek::Testkit {

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using AvFrame = std::unique_ptr<AVFrame, FrameFree>;

inline AvFrame NewFrame(AVPixelFormat format, int w, int h)
{
    AvFrame f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f.get(), 64);
    return f;
}

// libswscale's conversion to another format and size, with its defaults otherwise.
inline AvFrame Sws(const AVFrame& in, AVPixelFormat to, int w, int h, int flags)
{
    AvFrame out = NewFrame(to, w, h);
    SwsContext* sws = sws_getContext(in.width, in.height, static_cast<AVPixelFormat>(in.format), w, h, to, flags, nullptr,
                                     nullptr, nullptr);
    sws_scale(sws, in.data, in.linesize, 0, in.height, out->data, out->linesize);
    sws_freeContext(sws);
    return out;
}

// A picture file (PNG) decoded with libavcodec, as RGB24; null when it can not be read.
inline AvFrame LoadPhoto(const std::string& path)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = avcodec_find_decoder(format->streams[0]->codecpar->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, format->streams[0]->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AvFrame decoded(av_frame_alloc());
    while (av_read_frame(format, packet) >= 0) {
        avcodec_send_packet(decoder, packet);
        av_packet_unref(packet);
        if (avcodec_receive_frame(decoder, decoded.get()) == 0)
            break;
    }
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return Sws(*decoded, AV_PIX_FMT_RGB24, decoded->width, decoded->height, SWS_POINT);
}

} // namespace Talvek::Testkit
