/*
 * Translates between the host's pixel format values and libavutil's, and answers questions about a
 * format's layout. One constant table of pairs drives both conversions by linear search. The same
 * table is expanded once, through libavutil's descriptors, into the descriptions that Find hands
 * out. Plane sizes are then computed from the chroma shifts stored in a description.
 */
#include "host/PixFmt.h"

#include <string>

#include "host/Exception.h"

#include <algorithm>
#include <array>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace Talvek {

namespace {

// Each format appears once on either side, so the two conversions are inverses. The count must
// match the rows: spare entries would be zero-filled and read as a second YUV420P pair.
constexpr std::array<std::pair<PixFmt, AVPixelFormat>, 37> g_pixFmtTable{{
    {PixFmt::YUV420P, AV_PIX_FMT_YUV420P},
    {PixFmt::RGB24, AV_PIX_FMT_RGB24},
    {PixFmt::BGR24, AV_PIX_FMT_BGR24},
    {PixFmt::YUV422P, AV_PIX_FMT_YUV422P},
    {PixFmt::YUV444P, AV_PIX_FMT_YUV444P},
    {PixFmt::YUV410P, AV_PIX_FMT_YUV410P},
    {PixFmt::YUV411P, AV_PIX_FMT_YUV411P},
    {PixFmt::NV12, AV_PIX_FMT_NV12},
    {PixFmt::NV21, AV_PIX_FMT_NV21},
    {PixFmt::ARGB, AV_PIX_FMT_ARGB},
    {PixFmt::RGBA, AV_PIX_FMT_RGBA},
    {PixFmt::ABGR, AV_PIX_FMT_ABGR},
    {PixFmt::BGRA, AV_PIX_FMT_BGRA},
    {PixFmt::YUV440P, AV_PIX_FMT_YUV440P},
    {PixFmt::YUVA420P, AV_PIX_FMT_YUVA420P},
    {PixFmt::YUVA422P, AV_PIX_FMT_YUVA422P},
    {PixFmt::YUVA444P, AV_PIX_FMT_YUVA444P},
    {PixFmt::YUV420P10LE, AV_PIX_FMT_YUV420P10LE},
    {PixFmt::YUV422P10LE, AV_PIX_FMT_YUV422P10LE},
    {PixFmt::YUV444P10LE, AV_PIX_FMT_YUV444P10LE},
    {PixFmt::YUV420P12LE, AV_PIX_FMT_YUV420P12LE},
    {PixFmt::YUV422P12LE, AV_PIX_FMT_YUV422P12LE},
    {PixFmt::YUV444P12LE, AV_PIX_FMT_YUV444P12LE},
    {PixFmt::YUV420P16LE, AV_PIX_FMT_YUV420P16LE},
    {PixFmt::YUV444P16LE, AV_PIX_FMT_YUV444P16LE},
    {PixFmt::YUVA444P16LE, AV_PIX_FMT_YUVA444P16LE},
    {PixFmt::P010LE, AV_PIX_FMT_P010LE},
    {PixFmt::P016LE, AV_PIX_FMT_P016LE},
    {PixFmt::GRAY8, AV_PIX_FMT_GRAY8},
    {PixFmt::GRAY10LE, AV_PIX_FMT_GRAY10LE},
    {PixFmt::GRAY12LE, AV_PIX_FMT_GRAY12LE},
    {PixFmt::GRAY16LE, AV_PIX_FMT_GRAY16LE},
    {PixFmt::GBRP10LE, AV_PIX_FMT_GBRP10LE},
    {PixFmt::GBRP16LE, AV_PIX_FMT_GBRP16LE},
    {PixFmt::RGB48LE, AV_PIX_FMT_RGB48LE},
    {PixFmt::RGBA64LE, AV_PIX_FMT_RGBA64LE},
    {PixFmt::X2RGB10LE, AV_PIX_FMT_X2RGB10LE},
}};

PixFmtDescription Describe(PixFmt format, AVPixelFormat av)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(av);
    PixFmtDescription r;
    r.format = format;
    int step = 0;
    // The step is the byte distance between neighbouring samples of a component, so plane 0 gives
    // 4 for RGBA, 1 for NV12 and 2 for YUV420P10LE. All components are scanned because in planar
    // RGB the first one, R, is not in plane 0.
    for (int c = 0; c < d->nb_components; ++c)
        if (d->comp[c].plane == 0)
            step = std::max(step, d->comp[c].step);
    r.bytesPerPixel = static_cast<uint8_t>(step);
    r.hasAlpha = (d->flags & AV_PIX_FMT_FLAG_ALPHA) != 0;
    r.isRgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    r.planeCount = static_cast<uint8_t>(av_pix_fmt_count_planes(av));
    r.log2ChromaW = d->log2_chroma_w;
    r.log2ChromaH = d->log2_chroma_h;
    // Counts significant bits, not storage: P010LE gives 10 although each sample takes 16 bits.
    r.bitDepth = static_cast<uint8_t>(d->comp[0].depth);
    return r;
}

const std::array<PixFmtDescription, g_pixFmtTable.size()>& Descriptions()
{
    // Built on the first call, with initialization guarded by the language, and unchanged
    // afterwards, so the pointers Find returns stay valid.
    static const std::array<PixFmtDescription, g_pixFmtTable.size()> table = [] {
        std::array<PixFmtDescription, g_pixFmtTable.size()> t;
        for (std::size_t i = 0; i < g_pixFmtTable.size(); ++i)
            t[i] = Describe(g_pixFmtTable[i].first, g_pixFmtTable[i].second);
        return t;
    }();
    return table;
}

// The right shift of a negative number rounds down, so negating twice rounds up: for v = 5, s = 1,
// -5 >> 1 is -3, giving 3 where 5 >> 1 gives 2.
int CeilShift(int v, int s) { return -((-v) >> s); }

} // namespace

AVPixelFormat ToAVPixelFormat(PixFmt format)
{
    for (const auto& [pf, av] : g_pixFmtTable)
        if (pf == format)
            return av;
    return AV_PIX_FMT_NONE;
}

PixFmt FromAVPixelFormat(AVPixelFormat format)
{
    for (const auto& [pf, av] : g_pixFmtTable)
        if (av == format)
            return pf;
    return PixFmt::None;
}

const PixFmtDescription* PixFmtDescription::Find(PixFmt format)
{
    for (const PixFmtDescription& d : Descriptions())
        if (d.format == format)
            return &d;
    return nullptr;
}

bool PixFmtDescription::IsChromaPlane(uint8_t plane) const
{
    // Plane 3 is alpha and keeps full size, as do the B and R planes of planar RGB.
    return !isRgb && (plane == 1 || plane == 2);
}

int PixFmtDescription::GetPlanWidth(int width, uint8_t plane) const
{
    if (width < 0)
        TALVEK_THROW(std::logic_error("GetPlanWidth of a negative width " + std::to_string(width)));
    // A 1919-wide YUV420P picture has chroma planes 960 wide. For NV12, plane 1 counts chroma
    // pairs, so its rows hold twice that many bytes.
    return IsChromaPlane(plane) ? CeilShift(width, log2ChromaW) : width;
}

int PixFmtDescription::GetPlanHeight(int height, uint8_t plane) const
{
    if (height < 0)
        TALVEK_THROW(std::logic_error("GetPlanHeight of a negative height " + std::to_string(height)));
    return IsChromaPlane(plane) ? CeilShift(height, log2ChromaH) : height;
}

} // namespace Talvek
