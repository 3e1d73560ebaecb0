// Transfer functions, as the ITU and SMPTE write them: a signal in 0..1 to
// light and back. SDR light is relative (1: the display's white), PQ's is
// absolute (cd/m^2), HLG's is scene light in 0..1 (its inverse OETF) with its
// BT.2100 OOTF to display light. And the BT.2390 EETF, the tone curve that
// maps a PQ signal of one peak onto a display of a lower one.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

#include "host/Api.h"

namespace Talvek::Proc {

enum class ColourTransfer : int32_t {
    BT709 = 0,  // BT.709 / BT.2020 camera curve; displayed by BT.1886 (gamma 2.4)
    SRGB = 1,   // IEC 61966-2-1
    Linear = 2,
    PQ = 3,     // SMPTE ST 2084
    HLG = 4,    // ARIB STD-B67
    Gamma22 = 5,
    Gamma28 = 6,
};

// Where SDR and HDR meet: SDR's white (a signal of 1) is 203 cd/m^2 (BT.2408).
inline constexpr double kSdrWhite = 203.0;
// HLG's nominal display peak, for its OOTF.
inline constexpr double kHlgPeak = 1000.0;

// The curve that brings HDR light into SDR's, applied to max(R, G, B) in
// linear light, the colour scaled by the same ratio: BT.2390's EETF (in PQ),
// a clip at the target's peak, or ffmpeg's tonemap filter's reinhard (0.5),
// hable and mobius (0.3) on light relative to the target's peak.
enum class ToneCurve : int32_t {
    Bt2390 = 0,
    Clip = 1,
    Reinhard = 2,
    Hable = 3,
    Mobius = 4,
};
// "bt2390", "clip", ...; and back (false for another name).
TALVEK_API const char* ToneCurveName(ToneCurve curve);
TALVEK_API bool ParseToneCurve(const char* name, ToneCurve& curve);
// The curve on light of cd/m^2, from a source of `sourcePeak` onto a target of `targetPeak`.
TALVEK_API double ToneMap(ToneCurve curve, double light, double sourcePeak, double targetPeak);

// BT.1886 with black 0: signal^2.4, and its inverse.
TALVEK_API double Bt1886Eotf(double signal);
TALVEK_API double Bt1886InverseEotf(double light);
// sRGB's display curve and its inverse.
TALVEK_API double SrgbEotf(double signal);
TALVEK_API double SrgbInverseEotf(double light);
// BT.709's camera curve (OETF) and its inverse.
TALVEK_API double Bt709Oetf(double light);
TALVEK_API double Bt709InverseOetf(double signal);
// SMPTE ST 2084: signal to cd/m^2 (0..10000), and back.
TALVEK_API double PqEotf(double signal);
TALVEK_API double PqInverseEotf(double luminance);
// ARIB STD-B67 (BT.2100 HLG): scene light 0..1 to signal, and back.
TALVEK_API double HlgOetf(double scene);
TALVEK_API double HlgInverseOetf(double signal);
// BT.2100's HLG OOTF on linear scene RGB (0..1) for a display of `peak`
// cd/m^2 (system gamma 1.2 at 1000, 1.2 + 0.42 log10(peak / 1000)): display
// RGB in cd/m^2, from the scene luminance of BT.2020's coefficients.
TALVEK_API void HlgOotf(const double scene[3], double peak, double display[3]);
// The system gamma the OOTF uses for a display of `peak` cd/m^2. Both take
// std::logic_error for a peak that is not above 0.
TALVEK_API double HlgSystemGamma(double peak);

// ITU-R BT.2390's EETF: a PQ signal of a source mastered between
// `sourceBlack` and `sourcePeak` cd/m^2, as a PQ signal for a display
// between `targetBlack` and `targetPeak`: unchanged up to the knee
// (KS = 1.5 maxLum - 0.5, in the source's normalised PQ), a Hermite spline
// above it reaching the target's peak at the source's, the black lifted.
TALVEK_API double Bt2390Eetf(double signal, double sourcePeak, double targetPeak, double sourceBlack = 0.0,
                             double targetBlack = 0.0);

} // namespace Talvek::Proc
