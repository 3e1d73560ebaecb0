// Ordered dithering when a depth drops (10, 12 or 16 bits, or float, to
// fewer): a 16x16 Bayer matrix. Chosen over blue noise because it is exact
// where exactness is asked: each of the 256 thresholds appears once in a
// tile, so the mean of a flat area is the high-depth value to 1/256 of a
// step, and a value the lower depth holds exactly gets no noise at all; it is
// also computed from the position alone (no texture to carry), in the
// shaders as here.
// Thread-safety: pure functions.
#pragma once

#include "host/Api.h"

namespace Talvek::Proc {

// The Bayer index of (x, y), 0..255, repeating every 16 samples each way.
TALVEK_API int BayerIndex(int x, int y);
// The level of the lower depth for `level`, a value in its steps (a 10-bit
// 601 into 8 bits is 150.25): the floor of the value plus the position's
// threshold, (index + 0.5) / 256.
TALVEK_API int OrderedDither(double level, int x, int y);

} // namespace Talvek::Proc
