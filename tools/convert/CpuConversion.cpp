/*
 * Picks a held format for one the library lacks and converts frames to it with libswscale.
 * NearestHeldFormat decides from the format's libavutil descriptor and hands samples deeper than 8
 * bits to NearestDeepFormat. A CpuConversion is then built for one pair of formats and one size,
 * and keeps its scaler context until it is destroyed. Convert allocates a new frame on each call
 * and adds its time to a counter; WritesFullRangeLuma sends two test frames through Convert, so
 * their time is counted as well.
 */
#include "convert/CpuConversion.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "convert/PixelFormats.h"
#include "convert/ToolError.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace Talvek::Tool {

AVPixelFormat JpegRangeBase(AVPixelFormat format)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    // Tells NearestHeldFormat that the format is not a yuvj one, so that it goes on to the
    // descriptor.
    default: return AV_PIX_FMT_NONE;
    }
}

namespace {

// A held format of as many bits or more, of the same family and the nearest
// chroma grid that loses nothing (16-bit 4:4:4 where none of its depth is).
AVPixelFormat NearestDeepFormat(const AVPixFmtDescriptor& d)
{
    const int depth = d.comp[0].depth;
    const bool alpha = (d.flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    if (d.flags & AV_PIX_FMT_FLAG_RGB)
        return alpha ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_RGB48LE;
    // Alpha is tested before the chroma grid, so even deep grey with alpha becomes 16-bit 4:4:4.
    if (alpha)
        return AV_PIX_FMT_YUVA444P16LE;
    // Grey has no chroma grid of its own and is treated as 4:2:0: 10-bit grey becomes yuv420p10le.
    const int w = d.nb_components <= 2 ? 1 : d.log2_chroma_w, h = d.nb_components <= 2 ? 1 : d.log2_chroma_h;
    // Packed formats also have both chroma components in one plane, but that is plane 0, which the
    // last test rules out.
    const bool semiPlanar = d.nb_components > 2 && d.comp[1].plane == d.comp[2].plane && d.comp[1].plane != 0;
    if (semiPlanar && w == 1 && h == 1)
        return depth <= 10 ? AV_PIX_FMT_P010LE : AV_PIX_FMT_P016LE;
    // An index into the 10, 12 and 16-bit choices: 9 bits gives 0, 12 gives 1, 14 gives 2.
    const int at = depth <= 10 ? 0 : depth <= 12 ? 1 : 2;
    if (w == 1 && h == 1)
        return std::array{AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P12LE, AV_PIX_FMT_YUV420P16LE}[at];
    // 4:2:2 deeper than 12 bits fails this test and ends at the last return, 16-bit 4:4:4.
    if (w == 1 && h == 0 && at < 2)
        return at == 0 ? AV_PIX_FMT_YUV422P10LE : AV_PIX_FMT_YUV422P12LE;
    if (w == 0 && h == 0)
        return std::array{AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_YUV444P16LE}[at];
    return AV_PIX_FMT_YUV444P16LE;
}

} // namespace

AVPixelFormat NearestHeldFormat(AVPixelFormat format)
{
    if (IsLibraryFormat(format))
        return format;
    if (const AVPixelFormat base = JpegRangeBase(format); base != AV_PIX_FMT_NONE)
        return base;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    // Bit-per-pixel formats (monow, monob) are read by libswscale too.
    if (!d || !sws_isSupportedInput(format) || (d->flags & AV_PIX_FMT_FLAG_HWACCEL))
        return AV_PIX_FMT_NONE;
    const bool alpha = (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    // Deep samples leave here, so the choices below deal with 8 bits or fewer.
    if (d->comp[0].depth > 8)
        return NearestDeepFormat(*d);
    // Palette entries carry their own alpha, so a palette format needs RGBA even without the alpha
    // flag.
    if ((d->flags & AV_PIX_FMT_FLAG_RGB) || (d->flags & AV_PIX_FMT_FLAG_PAL))
        return alpha || (d->flags & AV_PIX_FMT_FLAG_PAL) ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    if (d->nb_components <= 2) // grey (and grey with alpha): no chroma to keep
        return alpha ? AV_PIX_FMT_YUVA420P : AV_PIX_FMT_YUV420P;
    // Only 4:2:0 keeps its interleaved chroma, as NV12; nv16, for one, goes on to planar 4:2:2.
    const bool semiPlanar = d->comp[1].plane == d->comp[2].plane && d->comp[1].plane != 0;
    const int w = d->log2_chroma_w, h = d->log2_chroma_h;
    if (semiPlanar && w == 1 && h == 1)
        return AV_PIX_FMT_NV12;
    if (w == 0 && h == 0)
        return alpha ? AV_PIX_FMT_YUVA444P : AV_PIX_FMT_YUV444P;
    if (w == 1 && h == 0)
        return alpha ? AV_PIX_FMT_YUVA422P : AV_PIX_FMT_YUV422P;
    if (w == 0 && h == 1)
        return AV_PIX_FMT_YUV440P;
    if (w == 2 && h == 0)
        return AV_PIX_FMT_YUV411P;
    if (w == 2 && h == 2)
        return AV_PIX_FMT_YUV410P;
    return alpha ? AV_PIX_FMT_YUVA420P : AV_PIX_FMT_YUV420P;
}

CpuConversion::CpuConversion(AVPixelFormat from, AVPixelFormat to, int width, int height, bool fullRange)
    : m_from(from)
    , m_to(to)
    , m_width(width)
    , m_height(height)
{
    // The size is the same on both sides, so point sampling is enough; where the chroma grid
    // grows, samples are repeated, not blended.
    m_sws = sws_getContext(width, height, from, width, height, to, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP,
                           nullptr, nullptr, nullptr);
    if (!m_sws)
        throw ToolError(std::string("cannot convert ") + av_get_pix_fmt_name(from) + " to " + av_get_pix_fmt_name(to) +
                        " on the CPU");
    // The same matrix and range on both sides: only the layout and the depth change.
    const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
    // The last three values are brightness, contrast and saturation: 0 and twice 65536, which is
    // 1.0 in 16.16 fixed point, so none of them alters the picture.
    sws_setColorspaceDetails(m_sws, coefficients, fullRange, coefficients, fullRange, 0, 1 << 16, 1 << 16);
}

CpuConversion::~CpuConversion()
{
    sws_freeContext(m_sws);
}

FramePtr CpuConversion::Convert(const AVFrame& in)
{
    const auto start = std::chrono::steady_clock::now();
    FramePtr out(av_frame_alloc());
    if (!out)
        throw ToolError("out of memory converting a frame on the CPU");
    out->format = m_to;
    out->width = m_width;
    out->height = m_height;
    // The buffer is sized from the format, width and height, which must therefore be set first;
    // copying the properties leaves those three alone.
    if (av_frame_get_buffer(out.get(), 0) < 0 || av_frame_copy_props(out.get(), &in) < 0)
        throw ToolError("out of memory converting a frame on the CPU");
    // One slice covers the whole picture, so the input must have the format and size given to the
    // constructor.
    sws_scale(m_sws, in.data, in.linesize, 0, m_height, out->data, out->linesize);
    m_nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return out;
}

bool CpuConversion::WritesFullRangeLuma()
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(m_from);
    if (!d || (d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_FLOAT | AV_PIX_FMT_FLAG_PAL)))
        return true;
    // Converts one test frame and returns the first byte of its luma plane.
    const auto lumaOf = [&](bool largest) {
        FramePtr in(av_frame_alloc());
        in->format = m_from;
        in->width = m_width;
        in->height = m_height;
        if (av_frame_get_buffer(in.get(), 0) < 0)
            throw ToolError("out of memory converting a frame on the CPU");
        // Every component zero, then luma (and alpha) at their largest.
        for (int p = 0; p < 4 && in->buf[p]; ++p)
            std::memset(in->buf[p]->data, 0, in->buf[p]->size);
        // The largest sample at the input's depth: 255 for 8 bits, 65535 for 16.
        const uint16_t value = static_cast<uint16_t>((1u << d->comp[0].depth) - 1);
        std::vector<uint16_t> row(static_cast<std::size_t>(m_width), value);
        // Only the first row is filled, as only the first pixel is read back; chroma stays zero.
        if (largest)
            for (int c = 0; c < d->nb_components; ++c)
                if (c == 0 || (c == d->nb_components - 1 && (d->flags & AV_PIX_FMT_FLAG_ALPHA)))
                    av_write_image_line2(row.data(), in->data, in->linesize, d, 0, 0, c, m_width, 2);
        FramePtr out = Convert(*in);
        return static_cast<int>(out->data[0][0]);
    };
    // Full-range 8-bit luma runs from 0 to 255, a difference of 255; limited range runs from 16 to
    // 235, only 219. The threshold of 250 leaves room for rounding.
    return std::abs(lumaOf(true) - lumaOf(false)) >= 250;
}

std::string CpuConversion::Notice() const
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(m_from);
    const AVPixFmtDescriptor* to = av_pix_fmt_desc_get(m_to);
    // The depth is mentioned only when bits are lost: 10 to 8 adds it, 10 to 10 does not.
    const bool deeper = d && to && d->comp[0].depth > to->comp[0].depth;
    return std::string(av_get_pix_fmt_name(m_from)) + ": converted to " + av_get_pix_fmt_name(m_to) + " on the CPU" +
           (deeper ? ", " + std::to_string(to->comp[0].depth) + " bits per sample" : "");
}

} // namespace Talvek::Tool
