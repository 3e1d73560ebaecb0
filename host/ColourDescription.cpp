/*
 * Builds the matrices that convert between YUV codes and RGB for a colour description.
 * MatrixCoefficients supplies the luma weights and LevelsOf the offsets and spans of the range at
 * a given bit depth; the two transform builders combine them into one 4x4 matrix each. Scaling and
 * offsets are folded into that matrix, so ColourTransform::Apply needs no further step. Nothing is
 * clipped, so callers storing the result as integers have to round and clamp it.
 */
#include "host/ColourDescription.h"

#include <stdexcept>

#include "host/Exception.h"

namespace Talvek::Proc {

// A value outside the enumeration falls through to the BT.601 weights. The green weight is not
// returned; callers derive it as 1 - kr - kb.
void MatrixCoefficients(ColourMatrix matrix, double& kr, double& kb)
{
    switch (matrix) {
    case ColourMatrix::BT709: kr = 0.2126, kb = 0.0722; return;
    case ColourMatrix::BT2020: kr = 0.2627, kb = 0.0593; return;
    case ColourMatrix::SMPTE240M: kr = 0.212, kb = 0.087; return;
    case ColourMatrix::FCC: kr = 0.30, kb = 0.11; return;
    case ColourMatrix::BT601: break;
    }
    kr = 0.299, kb = 0.114;
}

// in and out must not overlap, since each output is written before the next one reads all four
// inputs.
void ColourTransform::Apply(const double in[4], double out[4]) const
{
    for (int r = 0; r < 4; ++r)
        out[r] = m[0][r] * in[0] + m[1][r] * in[1] + m[2][r] * in[2] + m[3][r] * in[3];
}

namespace {

// A depth's levels as fractions of its largest code: where Y' 0 and 1 and the
// chroma centre sit, and the spans of Y' and of Cb, Cr.
struct Levels {
    double yo, ySpan, co, cSpan;
};

Levels LevelsOf(ColourRange range, int bits)
{
    if (bits < 8 || bits > 16)
        TALVEK_THROW(std::logic_error("Colour levels are defined for 8 to 16 bits, not " + std::to_string(bits)));
    // At 10 bits max is 1023 and step is 4, so limited luma starts at 64/1023 and spans 876/1023.
    const double max = static_cast<double>((1 << bits) - 1), step = static_cast<double>(1 << (bits - 8));
    // Half the code range is not exactly 0.5: at 8 bits it is 128/255, in full range as well.
    const double co = static_cast<double>(1 << (bits - 1)) / max;
    if (range == ColourRange::Full)
        return {0.0, 1.0, co, 1.0};
    return {16.0 * step / max, 219.0 * step / max, co, 224.0 * step / max};
}

} // namespace

ColourTransform YuvToRgbTransform(const ColourDescription& description)
{
    return YuvToRgbTransform(description, 8);
}

ColourTransform RgbToYuvTransform(const ColourDescription& description)
{
    return RgbToYuvTransform(description, 8);
}

ColourTransform YuvToRgbTransform(const ColourDescription& description, int bits)
{
    double kr = 0, kb = 0;
    MatrixCoefficients(description.matrix, kr, kb);
    const double kg = 1.0 - kr - kb;
    // Code values 0..1 to Y' 0..1 and Cb, Cr -0.5..0.5.
    const Levels l = LevelsOf(description.range, bits);
    const double ys = 1.0 / l.ySpan, yo = l.yo;
    const double cs = 1.0 / l.cSpan, co = l.co;
    // Undoing the scaling of Cb and Cr gives 1.402 and 1.772 for BT.601. Green's shares follow
    // from the luma equation, about -0.714 Cr and -0.344 Cb.
    const double crR = 2.0 * (1.0 - kr), cbB = 2.0 * (1.0 - kb);
    const double cbG = -cbB * kb / kg, crG = -crR * kr / kg;
    // The last column subtracts the offsets after scaling, so limited black (16, 128, 128) comes
    // out as exactly 0 in all three channels, up to rounding.
    return ColourTransform{{{ys, ys, ys, 0.0},
                            {0.0, cbG * cs, cbB * cs, 0.0},
                            {crR * cs, crG * cs, 0.0, 0.0},
                            {-yo * ys - co * crR * cs, -yo * ys - co * (cbG + crG) * cs, -yo * ys - co * cbB * cs, 1.0}}};
}

ColourTransform RgbToYuvTransform(const ColourDescription& description, int bits)
{
    // Y' = Kr R + Kg G + Kb B, Cb = (B - Y') / (2 (1 - Kb)), Cr = (R - Y') / (2 (1 - Kr)),
    // then the range's scale and offset.
    double kr = 0, kb = 0;
    MatrixCoefficients(description.matrix, kr, kb);
    const double kg = 1.0 - kr - kb;
    const Levels l = LevelsOf(description.range, bits);
    const double ys = l.ySpan, yo = l.yo;
    const double cs = l.cSpan, co = l.co;
    const double cb = cs / (2.0 * (1.0 - kb)), cr = cs / (2.0 * (1.0 - kr));
    // Each column is one RGB channel's contribution. The chroma weights sum to zero over R, G and
    // B, so greys land on the centre. Limited BT.601 red gives Y 81.5 and Cr 240 at 8 bits.
    return ColourTransform{{{kr * ys, -kr * cb, (1.0 - kr) * cr, 0.0},
                            {kg * ys, -kg * cb, -kg * cr, 0.0},
                            {kb * ys, (1.0 - kb) * cb, -kb * cr, 0.0},
                            {yo, co, co, 1.0}}};
}

std::string ColourDescription::Name() const
{
    // Indexed by the enumeration's numeric value, so the order must match ColourMatrix, and a new
    // matrix needs both an entry here and a higher bound below.
    static const char* const matrices[] = {"bt601", "bt709", "bt2020", "smpte240m", "fcc"};
    const auto m = static_cast<std::size_t>(matrix);
    return std::string(m < 5 ? matrices[m] : "?") + (range == ColourRange::Full ? " full" : " limited");
}

} // namespace Talvek::Proc

namespace Talvek::Proc {

double LightLevels::SourcePeak() const
{
    return maxCll > 0.0 ? maxCll : masteringPeak > 0.0 ? masteringPeak : 1000.0;
}

} // namespace Talvek::Proc
