#include "host/Dither.h"

#include <cmath>

namespace Talvek::Proc {

int BayerIndex(int x, int y)
{
    // The recursive Bayer matrix: the bits of x ^ y and of y interleaved,
    // reversed (M(2n) = 4 M(n) + the 2x2 pattern, four levels deep).
    x &= 15;
    y &= 15;
    const int xy = x ^ y;
    int index = 0;
    for (int bit = 0; bit < 4; ++bit) {
        index = (index << 1) | ((xy >> bit) & 1);
        index = (index << 1) | ((y >> bit) & 1);
    }
    return index;
}

int OrderedDither(double level, int x, int y)
{
    return static_cast<int>(std::floor(level + (BayerIndex(x, y) + 0.5) / 256.0));
}

} // namespace Talvek::Proc
