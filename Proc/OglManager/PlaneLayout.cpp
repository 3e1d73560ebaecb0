/*
 * Builds the table of frame layouts and answers lookups in it. Small helper functions each fill in
 * a FrameLayout for one family of formats, some by adjusting the result of another helper. Table()
 * collects them in a map keyed by pixel format on first use, and the map is not changed
 * afterwards. GetFrameLayout can therefore return references into it that stay valid between
 * calls.
 */
#include "Proc/OglManager/PlaneLayout.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "host/Exception.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl {

namespace {

// The channel string determines both the alpha flag and the texel size. The layout keeps the
// pointer, so the string must outlive it, as a literal does.
FrameLayout Packed(PixFmt f, const char* channels, uint8_t depth = 8)
{
    FrameLayout l;
    l.format = f;
    l.family = LayoutFamily::PackedRgb;
    l.alpha = std::strchr(channels, 'A') != nullptr;
    l.planeCount = 1;
    l.depth = depth;
    // SampleBytes() reads depth, which must be set before this line: "RGBA" at 16 bits gives 4 * 2
    // = 8 bytes, at 8 bits 4.
    l.planes[0] = {0, 0, static_cast<uint8_t>(std::strlen(channels) * l.SampleBytes()), channels};
    return l;
}

// w and h are the log2 subsampling of the chroma planes only; luma and alpha stay full size. With
// 1 and 1, a 5 x 3 picture has 3 x 2 chroma planes.
FrameLayout Planar(PixFmt f, uint8_t w, uint8_t h, bool alpha, uint8_t depth = 8)
{
    FrameLayout l;
    l.format = f;
    l.family = LayoutFamily::PlanarYuv;
    l.alpha = alpha;
    l.planeCount = alpha ? 4 : 3;
    l.depth = depth;
    const uint8_t b = l.SampleBytes();
    l.planes[0] = {0, 0, b, "Y"};
    l.planes[1] = {w, h, b, "U"};
    l.planes[2] = {w, h, b, "V"};
    // Filled in without alpha too, but then planeCount is 3 and PlaneOf does not reach it.
    l.planes[3] = {0, 0, b, "A"};
    return l;
}

FrameLayout TenBitWords(PixFmt f)
{
    FrameLayout l = Packed(f, "RGB", 10);
    l.tenBitWords = true;
    // Packed() counted two bytes for each of three samples, 6 in all, but here the three share one
    // 32-bit word.
    l.planes[0].bytesPerTexel = 4;
    return l;
}

// The chroma entries from Planar() remain in the array; a planeCount of 1 is what excludes them.
FrameLayout Grey(PixFmt f, uint8_t depth)
{
    FrameLayout l = Planar(f, 0, 0, false, depth);
    l.planeCount = 1;
    return l;
}

// The planes keep the channel names "Y", "U" and "V", so PlaneOf finds green under 'Y', not under
// 'G'.
FrameLayout PlanarRgb(PixFmt f, uint8_t depth)
{
    FrameLayout l = Planar(f, 0, 0, false, depth);
    l.planarRgb = true;
    return l;
}

// Chroma is halved both ways, and one chroma texel holds two samples. At depth 10 with shift 6,
// that is 4 bytes, and the largest stored sample is 1023 << 6 = 65472.
FrameLayout SemiPlanar(PixFmt f, const char* chroma, uint8_t depth = 8, uint8_t shift = 0)
{
    FrameLayout l;
    l.format = f;
    l.family = LayoutFamily::SemiPlanar;
    l.planeCount = 2;
    l.depth = depth;
    l.shift = shift;
    const uint8_t b = l.SampleBytes();
    l.planes[0] = {0, 0, b, "Y"};
    l.planes[1] = {1, 1, static_cast<uint8_t>(2 * b), chroma};
    return l;
}

const std::map<PixFmt, FrameLayout>& Table()
{
    static const NoDestructor<std::map<PixFmt, FrameLayout>> table([] {
        // Each layout is keyed by its own format field. emplace keeps the first entry if a format
        // is listed twice.
        std::map<PixFmt, FrameLayout> t;
        for (const FrameLayout& l : {
                 Planar(PixFmt::YUV420P, 1, 1, false), Packed(PixFmt::RGB24, "RGB"), Packed(PixFmt::BGR24, "BGR"),
                 Planar(PixFmt::YUV422P, 1, 0, false), Planar(PixFmt::YUV444P, 0, 0, false),
                 Planar(PixFmt::YUV410P, 2, 2, false), Planar(PixFmt::YUV411P, 2, 0, false),
                 SemiPlanar(PixFmt::NV12, "UV"), SemiPlanar(PixFmt::NV21, "VU"), Packed(PixFmt::ARGB, "ARGB"),
                 Packed(PixFmt::RGBA, "RGBA"), Packed(PixFmt::ABGR, "ABGR"), Packed(PixFmt::BGRA, "BGRA"),
                 Planar(PixFmt::YUV440P, 0, 1, false), Planar(PixFmt::YUVA420P, 1, 1, true),
                 Planar(PixFmt::YUVA422P, 1, 0, true), Planar(PixFmt::YUVA444P, 0, 0, true),
                 Planar(PixFmt::YUV420P10LE, 1, 1, false, 10), Planar(PixFmt::YUV422P10LE, 1, 0, false, 10),
                 Planar(PixFmt::YUV444P10LE, 0, 0, false, 10), Planar(PixFmt::YUV420P12LE, 1, 1, false, 12),
                 Planar(PixFmt::YUV422P12LE, 1, 0, false, 12), Planar(PixFmt::YUV444P12LE, 0, 0, false, 12),
                 Planar(PixFmt::YUV420P16LE, 1, 1, false, 16), Planar(PixFmt::YUV444P16LE, 0, 0, false, 16),
                 Planar(PixFmt::YUVA444P16LE, 0, 0, true, 16), SemiPlanar(PixFmt::P010LE, "UV", 10, 6),
                 SemiPlanar(PixFmt::P016LE, "UV", 16), Packed(PixFmt::RGB48LE, "RGB", 16),
                 Packed(PixFmt::RGBA64LE, "RGBA", 16), Grey(PixFmt::GRAY8, 8), Grey(PixFmt::GRAY10LE, 10),
                 Grey(PixFmt::GRAY12LE, 12), Grey(PixFmt::GRAY16LE, 16), TenBitWords(PixFmt::X2RGB10LE),
                 PlanarRgb(PixFmt::GBRP10LE, 10), PlanarRgb(PixFmt::GBRP16LE, 16)})
            t.emplace(l.format, l);
        return t;
    }());
    return *table;
}

} // namespace

// Only the first planeCount planes are searched, so 'U' gives -1 for a grey format. For NV12 both
// 'U' and 'V' give plane 1.
int FrameLayout::PlaneOf(char channel) const
{
    for (int p = 0; p < planeCount; ++p)
        if (std::strchr(planes[p].channels, channel))
            return p;
    return -1;
}

// Throws for a format outside the table; HasFrameLayout tests for that without throwing.
const FrameLayout& GetFrameLayout(PixFmt format)
{
    const auto it = Table().find(format);
    if (it == Table().end())
        TALVEK_THROW(std::logic_error("Unsupported frame type passed"));
    return it->second;
}

bool HasFrameLayout(PixFmt format)
{
    return Table().count(format) != 0;
}

} // namespace Talvek::Ogl
