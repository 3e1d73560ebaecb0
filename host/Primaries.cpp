/*
 * Builds the 3x3 matrices that carry linear RGB from one set of primaries to another by way of
 * XYZ. PrimariesConversion looks up both sets of chromaticities, turns each into an RGB-to-XYZ
 * matrix, inverts the target's and multiplies the two. The work is done in doubles and keeps no
 * state; unusable chromaticities and singular matrices end in std::logic_error.
 */
#include "host/Primaries.h"

#include <cmath>
#include <stdexcept>

#include "host/Exception.h"

namespace Talvek::Proc {

Chromaticities ChromaticitiesOf(ColourPrimaries primaries)
{
    constexpr double wx = 0.3127, wy = 0.3290; // D65
    switch (primaries) {
    case ColourPrimaries::BT2020: return {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, wx, wy};           // ITU-R BT.2020
    case ColourPrimaries::DCIP3D65: return {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, wx, wy};         // SMPTE EG 432-1
    case ColourPrimaries::BT601_525: return {0.630, 0.340, 0.310, 0.595, 0.155, 0.070, wx, wy};        // SMPTE 170M
    case ColourPrimaries::BT601_625: return {0.640, 0.330, 0.290, 0.600, 0.150, 0.060, wx, wy};        // ITU-R BT.601 625
    case ColourPrimaries::BT709: break;
    }
    // BT709 leaves the switch by its break, so a value outside the enumerators gets these numbers
    // too.
    return {0.640, 0.330, 0.300, 0.600, 0.150, 0.060, wx, wy}; // ITU-R BT.709
}

// in and out must be different arrays: out[0] is written before in[0] is read again for row 1.
void Matrix3::Apply(const double in[3], double out[3]) const
{
    for (int r = 0; r < 3; ++r)
        out[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2];
}

Matrix3 operator*(const Matrix3& a, const Matrix3& b)
{
    Matrix3 p{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k)
                p.m[r][c] += a.m[r][k] * b.m[k][c];
    return p;
}

Matrix3 Inverse(const Matrix3& a)
{
    const auto& m = a.m;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    // The isfinite test is needed for a NaN determinant, which the comparison with 1e-12 would let
    // through.
    if (!std::isfinite(det) || std::fabs(det) < 1e-12)
        TALVEK_THROW(std::logic_error("Inverse: the matrix is singular"));
    Matrix3 i{};
    // Cofactors in transposed positions, divided by det; swapping row and column here would give
    // the transpose of the inverse.
    i.m[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
    i.m[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
    i.m[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
    i.m[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
    i.m[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
    i.m[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
    i.m[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
    i.m[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
    i.m[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
    return i;
}

Matrix3 RgbToXyz(const Chromaticities& c)
{
    // The primaries' XYZ at Y = 1, scaled so that R = G = B = 1 is the white
    // at Y = 1 (SMPTE RP 177).
    for (const double y : {c.ry, c.gy, c.by, c.wy})
        if (!(y > 0.0 && y <= 1.0))
            TALVEK_THROW(std::logic_error("RgbToXyz: chromaticity y must lie in (0, 1], got " + std::to_string(y)));
    const auto xyz = [](double x, double y, double out[3]) {
        // For D65, x = 0.3127 and y = 0.3290 give about (0.9505, 1, 1.0891).
        out[0] = x / y;
        out[1] = 1.0;
        out[2] = (1.0 - x - y) / y;
    };
    double r[3], g[3], b[3], w[3];
    xyz(c.rx, c.ry, r);
    xyz(c.gx, c.gy, g);
    xyz(c.bx, c.by, b);
    xyz(c.wx, c.wy, w);
    const Matrix3 primaries{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
    double s[3];
    // Solves primaries * s = w: s is how much of each primary adds up to the white, and it scales
    // that primary's column below.
    Inverse(primaries).Apply(w, s);
    Matrix3 m{};
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            m.m[row][col] = primaries.m[row][col] * s[col];
    return m;
}

Matrix3 PrimariesConversion(ColourPrimaries from, ColourPrimaries to)
{
    // Reads right to left: source RGB to XYZ, then XYZ to target RGB. With from equal to to, the
    // result is the identity up to rounding.
    return Inverse(RgbToXyz(ChromaticitiesOf(to))) * RgbToXyz(ChromaticitiesOf(from));
}

} // namespace Talvek::Proc
