#include "Proc/OglManager/PlaneLayout.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "host/Exception.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl {

namespace {

FrameLayout Packed(PixFmt f, const char* channels)
{
    FrameLayout l;
    l.format = f;
    l.family = LayoutFamily::PackedRgb;
    l.alpha = std::strchr(channels, 'A') != nullptr;
    l.planeCount = 1;
    l.planes[0] = {0, 0, static_cast<uint8_t>(std::strlen(channels)), channels};
    return l;
}

FrameLayout Planar(PixFmt f, uint8_t w, uint8_t h, bool alpha)
{
    FrameLayout l;
    l.format = f;
    l.family = LayoutFamily::PlanarYuv;
    l.alpha = alpha;
    l.planeCount = alpha ? 4 : 3;
    l.planes[0] = {0, 0, 1, "Y"};
    l.planes[1] = {w, h, 1, "U"};
    l.planes[2] = {w, h, 1, "V"};
    l.planes[3] = {0, 0, 1, "A"};
    return l;
}

FrameLayout SemiPlanar(PixFmt f, const char* chroma)
{
    FrameLayout l;
    l.format = f;
    l.family = LayoutFamily::SemiPlanar;
    l.planeCount = 2;
    l.planes[0] = {0, 0, 1, "Y"};
    l.planes[1] = {1, 1, 2, chroma};
    return l;
}

const std::map<PixFmt, FrameLayout>& Table()
{
    static const NoDestructor<std::map<PixFmt, FrameLayout>> table([] {
        std::map<PixFmt, FrameLayout> t;
        for (const FrameLayout& l : {
                 Planar(PixFmt::YUV420P, 1, 1, false), Packed(PixFmt::RGB24, "RGB"), Packed(PixFmt::BGR24, "BGR"),
                 Planar(PixFmt::YUV422P, 1, 0, false), Planar(PixFmt::YUV444P, 0, 0, false),
                 Planar(PixFmt::YUV410P, 2, 2, false), Planar(PixFmt::YUV411P, 2, 0, false),
                 SemiPlanar(PixFmt::NV12, "UV"), SemiPlanar(PixFmt::NV21, "VU"), Packed(PixFmt::ARGB, "ARGB"),
                 Packed(PixFmt::RGBA, "RGBA"), Packed(PixFmt::ABGR, "ABGR"), Packed(PixFmt::BGRA, "BGRA"),
                 Planar(PixFmt::YUV440P, 0, 1, false), Planar(PixFmt::YUVA420P, 1, 1, true),
                 Planar(PixFmt::YUVA422P, 1, 0, true), Planar(PixFmt::YUVA444P, 0, 0, true)})
            t.emplace(l.format, l);
        return t;
    }());
    return *table;
}

} // namespace

int FrameLayout::PlaneOf(char channel) const
{
    for (int p = 0; p < planeCount; ++p)
        if (std::strchr(planes[p].channels, channel))
            return p;
    return -1;
}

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
