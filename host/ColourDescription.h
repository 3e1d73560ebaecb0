// What the numbers of a YUV picture mean: the matrix that made them from RGB,
// their range, and where the chroma samples of a subsampled picture sit;
// and of any picture, the transfer function and primaries of its RGB, with
// the light levels an HDR picture was mastered for. BT.601 limited range
// with centred chroma, BT.709's transfer and primaries, is what every
// picture is unless it says otherwise.
// Thread-safety: a value.
#pragma once

#include <compare>

#include <cstdint>
#include <string>

#include "host/Api.h"
#include "host/Primaries.h"
#include "host/Transfer.h"

namespace Talvek::Proc {

enum class ColourMatrix : int32_t {
    BT601 = 0,
    BT709 = 1,
    BT2020 = 2, // non-constant luminance
    SMPTE240M = 3,
    FCC = 4,
};

enum class ColourRange : int32_t {
    Limited = 0, // Y 16..235, U and V 16..240 (8 bits)
    Full = 1,    // 0..255
};

// Of a horizontally subsampled chroma sample against the luma columns it
// stands for: between them (JPEG, MPEG-1) or on the first (MPEG-2, H.264);
// vertically always between the rows, except TopLeft.
enum class ChromaSiting : int32_t {
    Centre = 0,
    Left = 1,
    TopLeft = 2,
};

// Levels of an HDR picture in cd/m^2, 0 where not known: its brightest
// pixel (MaxCLL, of the content light level) and its mastering display's
// peak and black.
struct TALVEK_API LightLevels {
    double maxCll = 0.0;
    double masteringPeak = 0.0;
    double masteringBlack = 0.0;

    auto operator<=>(const LightLevels&) const = default;
    // The peak a tone curve maps from: MaxCLL, else the mastering peak, else 1000.
    double SourcePeak() const;
};

struct TALVEK_API ColourDescription {
    ColourDescription() = default;
    // {matrix, range, siting} as before the transfer and primaries were kept: those stay BT.709's.
    ColourDescription(ColourMatrix m, ColourRange r = ColourRange::Limited, ChromaSiting s = ChromaSiting::Centre,
                      ColourTransfer t = ColourTransfer::BT709, ColourPrimaries p = ColourPrimaries::BT709)
        : matrix(m)
        , range(r)
        , siting(s)
        , transfer(t)
        , primaries(p)
    {
    }

    ColourMatrix matrix = ColourMatrix::BT601;
    ColourRange range = ColourRange::Limited;
    ChromaSiting siting = ChromaSiting::Centre;
    ColourTransfer transfer = ColourTransfer::BT709;
    ColourPrimaries primaries = ColourPrimaries::BT709;
    LightLevels light;

    auto operator<=>(const ColourDescription&) const = default;
    // "bt709 limited", say.
    std::string Name() const;
    // The light a signal of 1 stands for is above SDR's: PQ or HLG.
    bool Hdr() const { return transfer == ColourTransfer::PQ || transfer == ColourTransfer::HLG; }
};

// Kr and Kb of a matrix (ITU-R BT.601, BT.709, BT.2020, SMPTE 240M, FCC 73.682).
TALVEK_API void MatrixCoefficients(ColourMatrix matrix, double& kr, double& kb);

// A 4x4 colour transform as plain numbers, column-major (m[column][row]): a
// colour is transformed as M * (a, b, c, 1), components as textures hold
// them (0..1 for 0..255). The library's glm matrices are these.
struct TALVEK_API ColourTransform {
    double m[4][4];
    // M * (x, y, z, w).
    void Apply(const double in[4], double out[4]) const;
};

// YUV of the description to full-range RGB, from its matrix's coefficients
// and its range; element [3][3] is 1.
TALVEK_API ColourTransform YuvToRgbTransform(const ColourDescription& description);
// The inverse: full-range RGB to YUV of the description.
TALVEK_API ColourTransform RgbToYuvTransform(const ColourDescription& description);
// The same for samples of `bits` bits (8 to 16), each component as textures
// hold it at that depth (0..1 for 0 .. 2^bits - 1): the limited range's
// levels are the 8-bit ones shifted left (Y 64..940 at 10 bits), chroma
// centres on 2^(bits - 1) in both ranges (BT.2100).
TALVEK_API ColourTransform YuvToRgbTransform(const ColourDescription& description, int bits);
TALVEK_API ColourTransform RgbToYuvTransform(const ColourDescription& description, int bits);

} // namespace Talvek::Proc
