// An 8-bit RGBA colour; each channel reads as byte / 255. A plain value.
#pragma once

#include <compare>

#include <cstdint>

namespace Talvek::Proc {

struct Color {
    constexpr Color() = default;
    constexpr Color(uint8_t r_, uint8_t g_, uint8_t b_, uint8_t a_)
        : r(r_)
        , g(g_)
        , b(b_)
        , a(a_)
    {
    }
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    uint8_t a = 0;

    friend constexpr auto operator<=>(const Color&, const Color&) = default;
};

} // namespace Talvek::Proc
