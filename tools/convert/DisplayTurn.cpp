#include "convert/DisplayTurn.h"

#include <cmath>

extern "C" {
#include <libavutil/display.h>
}

namespace Talvek::Tool {

using Ogl::Orientation;

double ClockwiseDegrees(const int32_t (&matrix)[9])
{
    double theta = -std::round(av_display_rotation_get(matrix));
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    return theta;
}

std::optional<Orientation> OrientationOfDisplayMatrix(const int32_t (&m)[9])
{
    // As ffmpeg's autorotation: a quarter turn, mirrored where the matrix's
    // determinant is negative (its second row's first entry says which way).
    const double theta = ClockwiseDegrees(m);
    if (std::fabs(theta - 90) < 1.0)
        return m[3] > 0 ? Orientation::Transpose : Orientation::Rotate90;
    if (std::fabs(theta - 180) < 1.0) {
        const bool h = m[0] < 0, v = m[4] < 0;
        return h && v ? Orientation::Rotate180 : h ? Orientation::FlipH : v ? Orientation::FlipV : Orientation::Identity;
    }
    if (std::fabs(theta - 270) < 1.0)
        return m[3] < 0 ? Orientation::Transverse : Orientation::Rotate270;
    if (std::fabs(theta) > 1.0)
        return std::nullopt;
    return m[4] < 0 ? Orientation::FlipV : Orientation::Identity;
}

} // namespace Talvek::Tool
