#include "GstVideoTable.h"

#include <cstddef>

#include "host/PixelFormatDescription.h"

namespace Talvek::Gst {

namespace {

// A GStreamer value and the library's: the tables below, each read both ways.
template <class G, class H>
struct Pair {
    G gst;
    H held;
};

// The library's value of a GStreamer one, or null; and the first GStreamer
// value of a library one (the table's order says which name is written).
template <class G, class H, std::size_t N>
const H* HeldOf(const Pair<G, H> (&table)[N], G gst)
{
    for (const Pair<G, H>& p : table)
        if (p.gst == gst)
            return &p.held;
    return nullptr;
}

template <class G, class H, std::size_t N>
G GstOf(const Pair<G, H> (&table)[N], H held, G none)
{
    for (const Pair<G, H>& p : table)
        if (p.held == held)
            return p.gst;
    return none;
}

using FormatPair = Pair<GstVideoFormat, PixFmt>;

// GStreamer's names for the library's layouts: the same planes in the same
// order, samples of the same width and alignment (I420_10LE is low-aligned in
// 16 bits as yuv420p10le is; P010_10LE high-aligned as p010le). YV12 is
// I420 with its chroma planes exchanged: the host frame's wrapper swaps them.
constexpr FormatPair kFormats[] = {
    {GST_VIDEO_FORMAT_I420, PixFmt::YUV420P},
    {GST_VIDEO_FORMAT_YV12, PixFmt::YUV420P},
    {GST_VIDEO_FORMAT_NV12, PixFmt::NV12},
    {GST_VIDEO_FORMAT_NV21, PixFmt::NV21},
    {GST_VIDEO_FORMAT_Y42B, PixFmt::YUV422P},
    {GST_VIDEO_FORMAT_Y444, PixFmt::YUV444P},
    {GST_VIDEO_FORMAT_Y41B, PixFmt::YUV411P},
    {GST_VIDEO_FORMAT_YUV9, PixFmt::YUV410P},
    {GST_VIDEO_FORMAT_A420, PixFmt::YUVA420P},
    {GST_VIDEO_FORMAT_RGBA, PixFmt::RGBA},
    {GST_VIDEO_FORMAT_BGRA, PixFmt::BGRA},
    {GST_VIDEO_FORMAT_ARGB, PixFmt::ARGB},
    {GST_VIDEO_FORMAT_ABGR, PixFmt::ABGR},
    // Four bytes a pixel, one of them unused: the library's layouts with
    // alpha, whose alpha a picture of these never gives (see FillsAlpha).
    {GST_VIDEO_FORMAT_RGBx, PixFmt::RGBA},
    {GST_VIDEO_FORMAT_BGRx, PixFmt::BGRA},
    {GST_VIDEO_FORMAT_xRGB, PixFmt::ARGB},
    {GST_VIDEO_FORMAT_xBGR, PixFmt::ABGR},
    {GST_VIDEO_FORMAT_RGB, PixFmt::RGB24},
    {GST_VIDEO_FORMAT_BGR, PixFmt::BGR24},
    {GST_VIDEO_FORMAT_GRAY8, PixFmt::GRAY8},
    {GST_VIDEO_FORMAT_GRAY16_LE, PixFmt::GRAY16LE},
    {GST_VIDEO_FORMAT_I420_10LE, PixFmt::YUV420P10LE},
    {GST_VIDEO_FORMAT_I422_10LE, PixFmt::YUV422P10LE},
    {GST_VIDEO_FORMAT_Y444_10LE, PixFmt::YUV444P10LE},
    {GST_VIDEO_FORMAT_I420_12LE, PixFmt::YUV420P12LE},
    {GST_VIDEO_FORMAT_I422_12LE, PixFmt::YUV422P12LE},
    {GST_VIDEO_FORMAT_Y444_12LE, PixFmt::YUV444P12LE},
    {GST_VIDEO_FORMAT_Y444_16LE, PixFmt::YUV444P16LE},
    {GST_VIDEO_FORMAT_P010_10LE, PixFmt::P010LE},
    {GST_VIDEO_FORMAT_P016_LE, PixFmt::P016LE},
    {GST_VIDEO_FORMAT_RGBA64_LE, PixFmt::RGBA64LE},
    {GST_VIDEO_FORMAT_GBR_10LE, PixFmt::GBRP10LE},
};

// BT.601's and BT.2020's curves are BT.709's (the 10- and 12-bit ones differ
// only in precision).
constexpr Pair<GstVideoTransferFunction, Proc::ColourTransfer> kTransfers[] = {
    {GST_VIDEO_TRANSFER_BT709, Proc::ColourTransfer::BT709},
    {GST_VIDEO_TRANSFER_BT601, Proc::ColourTransfer::BT709},
    {GST_VIDEO_TRANSFER_BT2020_10, Proc::ColourTransfer::BT709},
    {GST_VIDEO_TRANSFER_BT2020_12, Proc::ColourTransfer::BT709},
    {GST_VIDEO_TRANSFER_SRGB, Proc::ColourTransfer::SRGB},
    {GST_VIDEO_TRANSFER_GAMMA10, Proc::ColourTransfer::Linear},
    {GST_VIDEO_TRANSFER_SMPTE2084, Proc::ColourTransfer::PQ},
    {GST_VIDEO_TRANSFER_ARIB_STD_B67, Proc::ColourTransfer::HLG},
    {GST_VIDEO_TRANSFER_GAMMA22, Proc::ColourTransfer::Gamma22},
    {GST_VIDEO_TRANSFER_GAMMA28, Proc::ColourTransfer::Gamma28},
};

constexpr Pair<GstVideoColorPrimaries, Proc::ColourPrimaries> kPrimaries[] = {
    {GST_VIDEO_COLOR_PRIMARIES_BT709, Proc::ColourPrimaries::BT709},
    {GST_VIDEO_COLOR_PRIMARIES_BT2020, Proc::ColourPrimaries::BT2020},
    {GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432, Proc::ColourPrimaries::DCIP3D65},
    {GST_VIDEO_COLOR_PRIMARIES_SMPTE170M, Proc::ColourPrimaries::BT601_525},
    {GST_VIDEO_COLOR_PRIMARIES_BT470BG, Proc::ColourPrimaries::BT601_625},
};

constexpr Pair<GstVideoColorMatrix, Proc::ColourMatrix> kMatrices[] = {
    {GST_VIDEO_COLOR_MATRIX_BT601, Proc::ColourMatrix::BT601},
    {GST_VIDEO_COLOR_MATRIX_BT709, Proc::ColourMatrix::BT709},
    {GST_VIDEO_COLOR_MATRIX_BT2020, Proc::ColourMatrix::BT2020},
    {GST_VIDEO_COLOR_MATRIX_SMPTE240M, Proc::ColourMatrix::SMPTE240M},
    {GST_VIDEO_COLOR_MATRIX_FCC, Proc::ColourMatrix::FCC},
};

// An enum value's GStreamer name ("smpte2084", "bt470bg", ...).
std::string NickOf(GType type, int value)
{
    GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
    const GEnumValue* v = g_enum_get_value(klass, value);
    std::string nick = v ? v->value_nick : std::to_string(value);
    g_type_class_unref(klass);
    return nick;
}

bool IsRgbOrGrey(GstVideoFormat format)
{
    const GstVideoFormatInfo* info = gst_video_format_get_info(format);
    return info && (GST_VIDEO_FORMAT_INFO_IS_RGB(info) || GST_VIDEO_FORMAT_INFO_IS_GRAY(info));
}

} // namespace

PixFmt FormatOf(GstVideoFormat format)
{
    const PixFmt* held = HeldOf(kFormats, format);
    return held ? *held : PixFmt::None;
}

GstVideoFormat GstFormatOf(PixFmt format)
{
    return GstOf(kFormats, format, GST_VIDEO_FORMAT_UNKNOWN);
}

bool HasUnusedByte(GstVideoFormat format)
{
    return format == GST_VIDEO_FORMAT_RGBx || format == GST_VIDEO_FORMAT_BGRx || format == GST_VIDEO_FORMAT_xRGB ||
           format == GST_VIDEO_FORMAT_xBGR;
}

bool HasAlpha(GstVideoFormat format)
{
    const GstVideoFormatInfo* info = gst_video_format_get_info(format);
    return info && GST_VIDEO_FORMAT_INFO_HAS_ALPHA(info);
}

const std::vector<GstVideoFormat>& HeldFormats()
{
    static const std::vector<GstVideoFormat> formats = [] {
        std::vector<GstVideoFormat> v;
        for (const FormatPair& f : kFormats)
            v.push_back(f.gst);
        return v;
    }();
    return formats;
}

std::string HeldFormatList()
{
    std::string list = "{ ";
    for (const FormatPair& f : kFormats) {
        if (list.size() > 2)
            list += ", ";
        list += std::string("(string)") + gst_video_format_to_string(f.gst);
    }
    return list + " }";
}

bool ColourOf(const GstVideoInfo& info, Proc::ColourDescription& colour, std::string& reason)
{
    const GstVideoColorimetry& c = info.colorimetry;
    colour = Proc::ColourDescription{};
    const bool rgbOrGrey = IsRgbOrGrey(GST_VIDEO_INFO_FORMAT(&info));
    // What an RGB or grey picture's numbers mean needs no matrix; its range is its own.
    if (!rgbOrGrey && c.matrix != GST_VIDEO_COLOR_MATRIX_UNKNOWN) {
        const Proc::ColourMatrix* m = HeldOf(kMatrices, c.matrix);
        if (!m) {
            reason = "the matrix " + NickOf(GST_TYPE_VIDEO_COLOR_MATRIX, c.matrix);
            return false;
        }
        colour.matrix = *m;
    }
    colour.range = c.range == GST_VIDEO_COLOR_RANGE_0_255 || (c.range == GST_VIDEO_COLOR_RANGE_UNKNOWN && rgbOrGrey)
                       ? Proc::ColourRange::Full
                       : Proc::ColourRange::Limited;
    if (c.transfer != GST_VIDEO_TRANSFER_UNKNOWN) {
        const Proc::ColourTransfer* t = HeldOf(kTransfers, c.transfer);
        if (!t) {
            reason = "the transfer function " + NickOf(GST_TYPE_VIDEO_TRANSFER_FUNCTION, c.transfer);
            return false;
        }
        colour.transfer = *t;
    }
    if (c.primaries != GST_VIDEO_COLOR_PRIMARIES_UNKNOWN) {
        const Proc::ColourPrimaries* p = HeldOf(kPrimaries, c.primaries);
        if (!p) {
            reason = "the primaries " + NickOf(GST_TYPE_VIDEO_COLOR_PRIMARIES, c.primaries);
            return false;
        }
        colour.primaries = *p;
    }
    // Sited between the luma samples unless the caps say the chroma shares a
    // luma column (MPEG-2 and later), and its row too. DV's alternating
    // lines are taken as co-sited on both axes.
    const unsigned site = info.chroma_site;
    const bool across = site != GST_VIDEO_CHROMA_SITE_UNKNOWN && (site & GST_VIDEO_CHROMA_SITE_H_COSITED);
    const bool down = site != GST_VIDEO_CHROMA_SITE_UNKNOWN && (site & GST_VIDEO_CHROMA_SITE_V_COSITED);
    colour.siting = across && down ? Proc::ChromaSiting::TopLeft : across ? Proc::ChromaSiting::Left : Proc::ChromaSiting::Centre;
    return true;
}

void DescribeColour(const Proc::ColourDescription& colour, GstVideoFormat format, GstVideoColorimetry& colorimetry,
                    GstVideoChromaSite& site)
{
    const bool rgb = gst_video_format_get_info(format) && GST_VIDEO_FORMAT_INFO_IS_RGB(gst_video_format_get_info(format));
    colorimetry.range = colour.range == Proc::ColourRange::Full ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
    colorimetry.matrix = rgb ? GST_VIDEO_COLOR_MATRIX_RGB
                             : GstOf(kMatrices, colour.matrix, GST_VIDEO_COLOR_MATRIX_RGB);
    // The first of each: BT.709's name for its curve.
    colorimetry.transfer = GstOf(kTransfers, colour.transfer, GST_VIDEO_TRANSFER_UNKNOWN);
    colorimetry.primaries = GstOf(kPrimaries, colour.primaries, GST_VIDEO_COLOR_PRIMARIES_UNKNOWN);
    site = colour.siting == Proc::ChromaSiting::TopLeft ? GST_VIDEO_CHROMA_SITE_COSITED
           : colour.siting == Proc::ChromaSiting::Left  ? GST_VIDEO_CHROMA_SITE_MPEG2
                                                        : GST_VIDEO_CHROMA_SITE_JPEG;
}

} // namespace Talvek::Gst
