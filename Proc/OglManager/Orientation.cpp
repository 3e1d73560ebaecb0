#include "Proc/OglManager/Orientation.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "host/Exception.h"

namespace Talvek::Ogl {

namespace {

// Each orientation read backwards: the output's axes exchanged or not, then
// the source's across and down axes reversed or not.
struct Reading {
    Orientation orientation;
    bool swap, reverseS, reverseT;
    const char* name;
};

constexpr Reading kReadings[] = {
    {Orientation::Identity, false, false, false, "identity"},   {Orientation::Rotate90, true, false, true, "rotate90"},
    {Orientation::Rotate180, false, true, true, "rotate180"},   {Orientation::Rotate270, true, true, false, "rotate270"},
    {Orientation::FlipH, false, true, false, "flip-h"},         {Orientation::FlipV, false, false, true, "flip-v"},
    {Orientation::Transpose, true, false, false, "transpose"},  {Orientation::Transverse, true, true, true, "transverse"},
};

const Reading& ReadingOf(Orientation o)
{
    for (const Reading& r : kReadings)
        if (r.orientation == o)
            return r;
    TALVEK_THROW(std::logic_error("Orientation " + std::to_string(static_cast<int>(o)) + " is none of the eight"));
}

// The orientation that reads (u, v) = (0.1, 0.3) from (s, t).
Orientation ReadBy(float s, float t)
{
    for (const Reading& r : kReadings) {
        float rs = 0, rt = 0;
        SourceOf(r.orientation, 0.1f, 0.3f, rs, rt);
        if (std::fabs(rs - s) < 1e-4f && std::fabs(rt - t) < 1e-4f)
            return r.orientation;
    }
    return Orientation::Identity;
}

} // namespace

bool SwapsAxes(Orientation o)
{
    return ReadingOf(o).swap;
}

void SourceOf(Orientation o, float u, float v, float& s, float& t)
{
    const Reading& r = ReadingOf(o);
    s = r.swap ? v : u;
    t = r.swap ? u : v;
    if (r.reverseS)
        s = 1.0f - s;
    if (r.reverseT)
        t = 1.0f - t;
}

Orientation Then(Orientation first, Orientation second)
{
    // The output of both reads the first's output where the second says,
    // which reads the source where the first says.
    float s = 0, t = 0, s0 = 0, t0 = 0;
    SourceOf(second, 0.1f, 0.3f, s, t);
    SourceOf(first, s, t, s0, t0);
    return ReadBy(s0, t0);
}

Orientation Inverse(Orientation o)
{
    for (const Reading& r : kReadings)
        if (Then(o, r.orientation) == Orientation::Identity)
            return r.orientation;
    return Orientation::Identity;
}

const char* OrientationName(Orientation o)
{
    return ReadingOf(o).name;
}

PixFmt OrientedFormat(PixFmt format, Orientation o)
{
    if (!SwapsAxes(o))
        return format;
    switch (format) {
    case PixFmt::YUV422P: return PixFmt::YUV440P;
    case PixFmt::YUV440P: return PixFmt::YUV422P;
    case PixFmt::YUV411P: return PixFmt::YUV444P;
    case PixFmt::YUVA422P: return PixFmt::YUVA444P;
    default: return format;
    }
}

} // namespace Talvek::Ogl
