/*
 * Turns bad sizes and unknown formats into std::logic_error, and answers questions about a
 * format's family from the frame layout table.
 */
#include "Proc/OglManager/Private/FrameChecks.h"

#include <string>

#include "Proc/OglManager/PlaneLayout.h"
#include "host/Exception.h"

namespace Talvek::Ogl::Private {

void CheckInfo(const Conf::FrameInfo& info)
{
    // Zero passes: a 0x0 frame is accepted, -1x4 is not.
    if (info.width < 0 || info.height < 0)
        TALVEK_THROW(std::logic_error("A frame of " + std::to_string(info.width) + "x" + std::to_string(info.height) +
                                      " can not be allocated"));
}

const PixFmtDescription& Describe(PixFmt format)
{
    const PixFmtDescription* d = PixFmtDescription::Find(format);
    if (!d)
        TALVEK_THROW(std::logic_error("Unsupported frame type passed"));
    return *d;
}

bool IsSemiPlanar(PixFmt format)
{
    // The layout is fetched only once the table is known to have the format; one without a layout
    // answers false.
    return HasFrameLayout(format) && GetFrameLayout(format).family == LayoutFamily::SemiPlanar;
}

bool IsPlanarYuv(PixFmt format)
{
    return HasFrameLayout(format) && GetFrameLayout(format).family == LayoutFamily::PlanarYuv;
}

} // namespace Talvek::Ogl::Private
