// A video's display matrix (the rotation a phone records) as the turn the
// command applies, the way ffmpeg applies it by default.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "Proc/OglManager/Orientation.h"

namespace Talvek::Tool {

// The orientation that shows the picture upright; none for a rotation that
// is not a quarter turn (the pixels are then kept and the matrix carried).
std::optional<Ogl::Orientation> OrientationOfDisplayMatrix(const int32_t (&matrix)[9]);
// The matrix's rotation, clockwise, in [0, 360).
double ClockwiseDegrees(const int32_t (&matrix)[9]);

} // namespace Talvek::Tool
