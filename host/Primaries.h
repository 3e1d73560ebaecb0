// The colours an RGB signal's primaries are, by their CIE 1931 chromaticities,
// and the 3x3 matrices computed from them in one place: RGB to XYZ (SMPTE RP
// 177), and RGB of one set of primaries to another in linear light. All the
// primaries here share the D65 white, so no white adaptation is needed.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

#include "host/Api.h"

namespace Talvek::Proc {

enum class ColourPrimaries : int32_t {
    BT709 = 0,    // also sRGB
    BT2020 = 1,   // also BT.2100
    DCIP3D65 = 2, // Display P3
    BT601_525 = 3, // SMPTE 170M
    BT601_625 = 4, // BT.470 BG
};

struct Chromaticities {
    double rx, ry, gx, gy, bx, by; // the primaries
    double wx, wy;                 // the white
};

TALVEK_API Chromaticities ChromaticitiesOf(ColourPrimaries primaries);

// m[row][column]: XYZ = m * RGB, for linear RGB in 0..1 with white Y = 1.
struct Matrix3 {
    double m[3][3];
    void Apply(const double in[3], double out[3]) const;
};
// std::logic_error for a chromaticity y outside (0, 1], or primaries that
// lie on one line (no matrix).
TALVEK_API Matrix3 RgbToXyz(const Chromaticities& c);
// std::logic_error for a singular matrix.
TALVEK_API Matrix3 Inverse(const Matrix3& a);
TALVEK_API Matrix3 operator*(const Matrix3& a, const Matrix3& b);
// Linear RGB of `from`'s primaries to linear RGB of `to`'s, the same colour.
TALVEK_API Matrix3 PrimariesConversion(ColourPrimaries from, ColourPrimaries to);

} // namespace Talvek::Proc
