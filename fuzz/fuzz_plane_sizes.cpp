// Plane sizes of every format for any width, height and plane.
#include <stdexcept>

#include "FuzzInput.h"
#include "host/PixFmt.h"

using namespace Talvek;

// Takes a format, two sizes and a plane index from the input and traps when a plane size leaves
// its allowed range or a non-negative size is refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Talvek::Fuzz::Input in(data, size);
    const auto format = static_cast<PixFmt>(in.Take<int32_t>());
    const int width = in.Take<int32_t>();
    const int height = in.Take<int32_t>();
    const uint8_t plane = in.Take<uint8_t>();
    // Most 32-bit values name no format, so these end here.
    const PixFmtDescription* d = PixFmtDescription::Find(format);
    if (!d)
        return 0;
    try {
        const int w = d->GetPlanWidth(width, plane);
        // A plane may be narrower than the picture, never wider.
        if (w < 0 || w > width)
            __builtin_trap();
    } catch (const std::logic_error&) {
        if (width >= 0)
            __builtin_trap();
    }
    try {
        const int h = d->GetPlanHeight(height, plane);
        if (h < 0 || h > height)
            __builtin_trap();
    } catch (const std::logic_error&) {
        if (height >= 0)
            __builtin_trap();
    }
    return 0;
}
