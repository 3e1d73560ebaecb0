/*
 * Converts between encoded signals and light for several transfer curves, and compresses light to
 * fit a dimmer display. The PQ functions work in absolute cd/m^2, while the other curves take and
 * return relative light. ToneMap ties the parts together: for Bt2390 it encodes to PQ, applies
 * Bt2390Eetf and decodes again, and for the other curves it works on light relative to the
 * target's peak. The functions share only constants and keep no state.
 */
#include "host/Transfer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "host/Exception.h"

namespace Talvek::Proc {

namespace {

// SMPTE ST 2084's constants.
constexpr double kM1 = 2610.0 / 16384.0;
constexpr double kM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kC1 = 3424.0 / 4096.0;
constexpr double kC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kC3 = 2392.0 / 4096.0 * 32.0;
// ARIB STD-B67's.
constexpr double kA = 0.17883277;
constexpr double kB = 0.28466892; // 1 - 4a
constexpr double kC = 0.55991073; // 0.5 - a ln(4a)

} // namespace

double Bt1886Eotf(double signal)
{
    // Without the clamp, pow of a negative number to a fractional exponent would be NaN.
    return std::pow(std::max(signal, 0.0), 2.4);
}

double Bt1886InverseEotf(double light)
{
    return std::pow(std::max(light, 0.0), 1.0 / 2.4);
}

// Negative signals fall into the linear branch and so never reach pow. The limits of the pair
// match: 0.04045 / 12.92 is about 0.0031308.
double SrgbEotf(double signal)
{
    return signal <= 0.04045 ? signal / 12.92 : std::pow((signal + 0.055) / 1.055, 2.4);
}

double SrgbInverseEotf(double light)
{
    return light <= 0.0031308 ? light * 12.92 : 1.055 * std::pow(light, 1.0 / 2.4) - 0.055;
}

// The segments meet at 4.5 * 0.018 = 0.081, the limit used by the inverse.
double Bt709Oetf(double light)
{
    return light < 0.018 ? 4.5 * light : 1.099 * std::pow(light, 0.45) - 0.099;
}

double Bt709InverseOetf(double signal)
{
    return signal < 0.081 ? signal / 4.5 : std::pow((signal + 0.099) / 1.099, 1.0 / 0.45);
}

double PqEotf(double signal)
{
    const double p = std::pow(std::clamp(signal, 0.0, 1.0), 1.0 / kM2);
    // The max keeps signals near 0 from giving pow a negative base. At signal 1, p is 1 and both
    // numerator and denominator are 0.1640625, so the result is 10000.
    return 10000.0 * std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1);
}

double PqInverseEotf(double luminance)
{
    const double y = std::pow(std::clamp(luminance / 10000.0, 0.0, 1.0), kM1);
    return std::pow((kC1 + kC2 * y) / (1.0 + kC3 * y), kM2);
}

double HlgOetf(double scene)
{
    scene = std::max(scene, 0.0);
    // Both branches give 0.5 at 1/12, which is where the inverse switches.
    return scene <= 1.0 / 12.0 ? std::sqrt(3.0 * scene) : kA * std::log(12.0 * scene - kB) + kC;
}

double HlgInverseOetf(double signal)
{
    signal = std::max(signal, 0.0);
    return signal <= 0.5 ? signal * signal / 3.0 : (std::exp((signal - kC) / kA) + kB) / 12.0;
}

double HlgSystemGamma(double peak)
{
    // Written as a negation so that NaN is refused too.
    if (!(peak > 0.0))
        TALVEK_THROW(std::logic_error("HLG: a display's peak is above 0 cd/m^2, got " + std::to_string(peak)));
    // A 1000 cd/m^2 peak gives 1.2; 2000 gives about 1.326.
    return 1.2 + 0.42 * std::log10(peak / 1000.0);
}

void HlgOotf(const double scene[3], double peak, double display[3])
{
    // BT.2100: Fd = alpha * Ys^(gamma - 1) * E, alpha the display's peak
    // (black 0), Ys from BT.2020's luminance coefficients.
    const double gamma = HlgSystemGamma(peak);
    const double ys = 0.2627 * scene[0] + 0.6780 * scene[1] + 0.0593 * scene[2];
    // Below a peak of about 334 the exponent is negative and pow(0) would be infinite, so black is
    // handled apart. One scale for all three channels keeps their ratios.
    const double scale = ys > 0.0 ? peak * std::pow(ys, gamma - 1.0) : 0.0;
    for (int i = 0; i < 3; ++i)
        display[i] = scale * scene[i];
}

double Bt2390Eetf(double signal, double sourcePeak, double targetPeak, double sourceBlack, double targetBlack)
{
    const double lb = PqInverseEotf(sourceBlack), lw = PqInverseEotf(sourcePeak);
    if (lw <= lb)
        return signal;
    // The source's range in PQ, normalised; the target's within it.
    const double e1 = std::clamp((signal - lb) / (lw - lb), 0.0, 1.0);
    const double minLum = (PqInverseEotf(targetBlack) - lb) / (lw - lb);
    const double maxLum = std::min((PqInverseEotf(targetPeak) - lb) / (lw - lb), 1.0);
    // The knee: signals below it pass unchanged. With maxLum = 0.8, ks is 0.7, and the spline
    // takes e1 = 1 to 0.8.
    const double ks = 1.5 * maxLum - 0.5;
    double e2 = e1;
    // When the target covers the source's peak, ks is 1; the second test then avoids dividing by
    // zero.
    if (e1 >= ks && ks < 1.0) {
        const double t = (e1 - ks) / (1.0 - ks), t2 = t * t, t3 = t2 * t;
        e2 = (2.0 * t3 - 3.0 * t2 + 1.0) * ks + (t3 - 2.0 * t2 + t) * (1.0 - ks) + (-2.0 * t3 + 3.0 * t2) * maxLum;
    }
    // The black lifted towards the target's.
    const double e3 = e2 + minLum * std::pow(1.0 - e2, 4.0);
    return e3 * (lw - lb) + lb;
}

const char* ToneCurveName(ToneCurve curve)
{
    switch (curve) {
    case ToneCurve::Clip: return "clip";
    case ToneCurve::Reinhard: return "reinhard";
    case ToneCurve::Hable: return "hable";
    case ToneCurve::Mobius: return "mobius";
    case ToneCurve::Bt2390: break;
    }
    return "bt2390";
}

// Matches the whole name, case included, and leaves curve untouched when it returns false.
bool ParseToneCurve(const char* name, ToneCurve& curve)
{
    for (const ToneCurve c : {ToneCurve::Bt2390, ToneCurve::Clip, ToneCurve::Reinhard, ToneCurve::Hable, ToneCurve::Mobius})
        if (std::string(ToneCurveName(c)) == name) {
            curve = c;
            return true;
        }
    return false;
}

namespace {

double Hable(double x)
{
    constexpr double a = 0.15, b = 0.50, c = 0.10, d = 0.20, e = 0.02, f = 0.30;
    // Subtracting e / f makes Hable(0) exactly the black point, as the fraction is d * e / (d * f)
    // there.
    return (x * (x * a + c * b) + d * e) / (x * (x * a + b) + d * f) - e / f;
}

} // namespace

double ToneMap(ToneCurve curve, double light, double sourcePeak, double targetPeak)
{
    light = std::max(light, 0.0);
    if (sourcePeak <= targetPeak)
        return std::min(light, targetPeak);
    const double x = light / targetPeak, peak = sourcePeak / targetPeak;
    double y = x;
    switch (curve) {
    // Returns at once because PqEotf already gives cd/m^2, not a share of targetPeak.
    case ToneCurve::Bt2390: return PqEotf(Bt2390Eetf(PqInverseEotf(light), sourcePeak, targetPeak));
    case ToneCurve::Clip: y = std::min(x, 1.0); break;
    // Scaled so that x = peak gives 1; with peak = 4, x = 1 gives 0.625.
    case ToneCurve::Reinhard: y = x / (x + 1.0) * (peak + 1.0) / peak; break;
    case ToneCurve::Hable: y = Hable(x) / Hable(peak); break;
    case ToneCurve::Mobius: {
        constexpr double j = 0.3;
        if (x > j) {
            // a and b make the curve leave the straight part at j with slope 1 and reach 1 at
            // peak.
            const double a = -j * j * (peak - 1.0) / (j * j - 2.0 * j + peak);
            const double b = (j * j - 2.0 * j * peak + peak) / std::max(peak - 1.0, 1e-6);
            y = (b * b + 2.0 * b * j + j * j) / (b - a) * (x + a) / (x + b);
        }
        break;
    }
    }
    // Light above sourcePeak can push y past 1, so it is capped.
    return std::min(y, 1.0) * targetPeak;
}

} // namespace Talvek::Proc
