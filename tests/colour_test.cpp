// Colour descriptions and their matrices, without GL: every matrix from its
// standard coefficients, the library's BT.601 pair one case of them.
#include <gtest/gtest.h>

#include <glm/matrix.hpp>

#include "Proc/OglManager/ColorMatrices.h"
#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "host/AvColour.h"
#include "host/AvDataVideo.h"
#include "host/Dither.h"
#include "host/Primaries.h"
#include "host/Transfer.h"

extern "C" {
#include <libavutil/frame.h>
}

using namespace Talvek;
using namespace Talvek::Ogl;
using Proc::ColourDescription;
using Proc::ColourMatrix;
using Proc::ColourRange;

TEST(ColourTest, TheBt601LimitedCaseIsTheStoredPair)
{
    const glm::dmat4 yuv2rgb = YuvToRgb({});
    const glm::dmat4 rgb2yuv = RgbToYuv({});
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            if (c == 3 && r == 3)
                continue; // the stored pair has 0 there
            EXPECT_NEAR(yuv2rgb[c][r], Yuv2RgbMatrix()[c][r], 2e-7) << c << "," << r;
            EXPECT_NEAR(rgb2yuv[c][r], Rgb2YuvMatrix()[c][r], 2e-7) << c << "," << r;
        }
}

TEST(ColourTest, EveryMatrixAndRangeMapsTheReferenceColours)
{
    // White, black and the primaries, by the definitions: Y = Kr R + Kg G + Kb B,
    // Cb = (B - Y) / (2 (1 - Kb)), Cr = (R - Y) / (2 (1 - Kr)), then scaled to the range.
    for (const ColourMatrix m : {ColourMatrix::BT601, ColourMatrix::BT709, ColourMatrix::BT2020, ColourMatrix::SMPTE240M,
                                 ColourMatrix::FCC})
        for (const ColourRange range : {ColourRange::Limited, ColourRange::Full}) {
            const ColourDescription d{m, range};
            SCOPED_TRACE(d.Name());
            double kr = 0, kb = 0;
            Proc::MatrixCoefficients(m, kr, kb);
            const bool full = range == ColourRange::Full;
            for (const glm::dvec3 rgb : {glm::dvec3(1, 1, 1), glm::dvec3(0, 0, 0), glm::dvec3(1, 0, 0), glm::dvec3(0, 1, 0),
                                         glm::dvec3(0, 0, 1), glm::dvec3(0.25, 0.5, 0.75)}) {
                const double y = kr * rgb.r + (1 - kr - kb) * rgb.g + kb * rgb.b;
                const double cb = (rgb.b - y) / (2 * (1 - kb)), cr = (rgb.r - y) / (2 * (1 - kr));
                const glm::dvec4 want = full ? glm::dvec4(y, cb + 128.0 / 255, cr + 128.0 / 255, 1)
                                             : glm::dvec4((16 + 219 * y) / 255, (128 + 224 * cb) / 255,
                                                          (128 + 224 * cr) / 255, 1);
                const glm::dvec4 got = RgbToYuv(d) * glm::dvec4(rgb, 1);
                for (int i = 0; i < 3; ++i)
                    EXPECT_NEAR(got[i], want[i], 1e-12) << i;
                const glm::dvec4 back = YuvToRgb(d) * got;
                for (int i = 0; i < 3; ++i)
                    EXPECT_NEAR(back[i], rgb[i], 1e-12) << i;
            }
        }
}

TEST(ColourTest, HostFramesSayTheirColourFields)
{
    auto frame = Proc::AvDataVideo::Create(PixFmt::YUV420P, 4, 4);
    EXPECT_EQ(frame->GetColourDescription(), ColourDescription{}) << "untagged: BT.601, limited, centred";
    const ColourDescription hd{ColourMatrix::BT709, ColourRange::Full, Proc::ChromaSiting::Left};
    frame->SetColourDescription(hd);
    EXPECT_EQ(frame->GetFrame()->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(frame->GetFrame()->color_range, AVCOL_RANGE_JPEG);
    EXPECT_EQ(frame->GetFrame()->chroma_location, AVCHROMA_LOC_LEFT);
    EXPECT_EQ(frame->GetColourDescription(), hd);
    // Padding colours are made in the frame's own description: white is 255 in full range.
    const uint8_t white[4] = {255, 255, 255, 255};
    frame->PicturePad(2, 2, 2, 2, white); // whole chroma samples of padding
    EXPECT_EQ(frame->GetPlaneConst(0).GetData()[0], 255);
    EXPECT_EQ(frame->GetPlaneConst(1).GetData()[0], 128);
}

TEST(PlaneLayoutTest, TheTableAgreesWithTheHostDescriptions)
{
    for (const PixFmt f : GetSupportedPxlFmt()) {
        SCOPED_TRACE(static_cast<int>(f));
        const FrameLayout& l = GetFrameLayout(f);
        const PixFmtDescription& d = *PixFmtDescription::Find(f);
        EXPECT_EQ(l.alpha, d.hasAlpha);
        EXPECT_EQ(l.family == LayoutFamily::PackedRgb, d.isRgb);
        EXPECT_EQ(l.planes[0].bytesPerTexel, d.isRgb ? d.bytesPerPixel : 1);
        for (const auto& [w, h] : {std::pair{64, 48}, std::pair{37, 23}, std::pair{1, 1}})
            for (uint8_t p = 0; p < l.planeCount; ++p) {
                EXPECT_EQ(static_cast<int>(l.planes[p].Width(w)), d.GetPlanWidth(w, p)) << "plane " << int(p);
                EXPECT_EQ(static_cast<int>(l.planes[p].Height(h)), d.GetPlanHeight(h, p)) << "plane " << int(p);
            }
    }
    EXPECT_EQ(GetFrameLayout(PixFmt::NV21).PlaneOf('V'), 1);
    EXPECT_STREQ(GetFrameLayout(PixFmt::NV21).planes[1].channels, "VU");
    EXPECT_EQ(GetFrameLayout(PixFmt::YUVA420P).PlaneOf('A'), 3);
    EXPECT_FALSE(HasFrameLayout(PixFmt::None));
    EXPECT_THROW(GetFrameLayout(PixFmt::None), std::logic_error);
}

TEST(ColourTest, TheHostsPlainTransformsAreTheLibrarysMatricesAndEachOthersInverse)
{
    for (const ColourMatrix m : {ColourMatrix::BT601, ColourMatrix::BT709, ColourMatrix::BT2020, ColourMatrix::SMPTE240M,
                                 ColourMatrix::FCC})
        for (const ColourRange r : {ColourRange::Limited, ColourRange::Full}) {
            const ColourDescription d{m, r};
            SCOPED_TRACE(d.Name());
            const Proc::ColourTransform toRgb = Proc::YuvToRgbTransform(d), toYuv = Proc::RgbToYuvTransform(d);
            const glm::dmat4 glmToRgb = YuvToRgb(d), glmToYuv = RgbToYuv(d);
            for (int c = 0; c < 4; ++c)
                for (int row = 0; row < 4; ++row) {
                    EXPECT_EQ(toRgb.m[c][row], glmToRgb[c][row]) << c << "," << row;
                    EXPECT_NEAR(toYuv.m[c][row], glmToYuv[c][row], 1e-12) << c << "," << row;
                }
            // Round trips through both: every colour comes back.
            for (const double v : {0.0, 0.25, 1.0}) {
                const double rgb[4] = {v, 1.0 - v, 0.5, 1.0};
                double yuv[4] = {}, back[4] = {};
                toYuv.Apply(rgb, yuv);
                toRgb.Apply(yuv, back);
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(back[k], rgb[k], 1e-12);
            }
        }
}

TEST(ColourTest, FfmpegsColourFieldsMapBothWays)
{
    for (const ColourMatrix m : {ColourMatrix::BT601, ColourMatrix::BT709, ColourMatrix::BT2020, ColourMatrix::SMPTE240M,
                                 ColourMatrix::FCC})
        EXPECT_EQ(Proc::MatrixFromAv(Proc::AvFromMatrix(m)), m);
    EXPECT_EQ(Proc::AvFromMatrix(ColourMatrix::BT601), AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(Proc::MatrixFromAv(AVCOL_SPC_BT470BG), ColourMatrix::BT601);
    EXPECT_EQ(Proc::MatrixFromAv(AVCOL_SPC_UNSPECIFIED, ColourMatrix::BT709), ColourMatrix::BT709) << "the fallback";
    for (const ColourRange r : {ColourRange::Limited, ColourRange::Full})
        EXPECT_EQ(Proc::RangeFromAv(Proc::AvFromRange(r)), r);
    EXPECT_EQ(Proc::RangeFromAv(AVCOL_RANGE_UNSPECIFIED, ColourRange::Full), ColourRange::Full);
    for (const Proc::ChromaSiting s : {Proc::ChromaSiting::Centre, Proc::ChromaSiting::Left, Proc::ChromaSiting::TopLeft})
        EXPECT_EQ(Proc::SitingFromAv(Proc::AvFromSiting(s)), s);
    // A host frame reads and writes its tags through the same mapping.
    auto frame = Proc::AvDataVideo::Create(PixFmt::YUV420P, 16, 16);
    frame->SetColourDescription({ColourMatrix::BT601, ColourRange::Full, Proc::ChromaSiting::Left});
    EXPECT_EQ(frame->GetFrame()->colorspace, AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(frame->GetColourDescription(),
              (ColourDescription{ColourMatrix::BT601, ColourRange::Full, Proc::ChromaSiting::Left}));
}

// The primaries' matrices, from the chromaticities, against the values the
// Recommendations print.
TEST(Primaries, MatricesFromTheChromaticitiesAreTheRecommendationsOwn)
{
    using Proc::ColourPrimaries;
    // The luminance row of RGB to XYZ is the matrix coefficients of YUV.
    for (const auto& [primaries, matrix] : {std::pair{ColourPrimaries::BT709, Proc::ColourMatrix::BT709},
                                            {ColourPrimaries::BT2020, Proc::ColourMatrix::BT2020}}) {
        const Proc::Matrix3 m = Proc::RgbToXyz(Proc::ChromaticitiesOf(primaries));
        double kr = 0, kb = 0;
        Proc::MatrixCoefficients(matrix, kr, kb);
        EXPECT_NEAR(m.m[1][0], kr, 1e-4);
        EXPECT_NEAR(m.m[1][2], kb, 1e-4);
        EXPECT_NEAR(m.m[1][0] + m.m[1][1] + m.m[1][2], 1.0, 1e-12) << "white at Y = 1";
    }
    // ITU-R BT.2087: BT.709 into BT.2020, in linear light.
    const double bt2087[3][3] = {{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};
    const Proc::Matrix3 into = Proc::PrimariesConversion(ColourPrimaries::BT709, ColourPrimaries::BT2020);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(into.m[r][c], bt2087[r][c], 1e-4) << r << "," << c;
    // No matrix from impossible chromaticities, nor an inverse of a singular one.
    Proc::Chromaticities flat = Proc::ChromaticitiesOf(ColourPrimaries::BT709);
    flat.gy = 0.0;
    EXPECT_THROW(Proc::RgbToXyz(flat), std::logic_error);
    flat = Proc::ChromaticitiesOf(ColourPrimaries::BT709);
    flat.gx = 0.395, flat.gy = 0.195; // on the line from red to blue
    EXPECT_THROW(Proc::RgbToXyz(flat), std::logic_error);
    EXPECT_THROW(Proc::Inverse(Proc::Matrix3{}), std::logic_error);
    // There and back; white stays white.
    const Proc::Matrix3 back = Proc::PrimariesConversion(ColourPrimaries::BT2020, ColourPrimaries::BT709) * into;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(back.m[r][c], r == c ? 1.0 : 0.0, 1e-12);
        EXPECT_NEAR(into.m[r][0] + into.m[r][1] + into.m[r][2], 1.0, 1e-12);
    }
}

TEST(Transfer, TheCurvesMeetTheirStandardsFigures)
{
    // SMPTE ST 2084 at the levels BT.2100 and BT.2408 name.
    EXPECT_NEAR(Proc::PqInverseEotf(100.0), 0.508078, 1e-6);
    EXPECT_NEAR(Proc::PqInverseEotf(203.0), 0.580690, 1e-5);
    EXPECT_NEAR(Proc::PqInverseEotf(1000.0), 0.751827, 1e-6);
    EXPECT_NEAR(Proc::PqInverseEotf(10000.0), 1.0, 1e-12);
    EXPECT_EQ(Proc::PqEotf(0.0), 0.0);
    // ARIB STD-B67: 0.5 at a twelfth of the scene's peak, 1 at the peak.
    EXPECT_NEAR(Proc::HlgOetf(1.0 / 12.0), 0.5, 1e-12);
    EXPECT_NEAR(Proc::HlgOetf(1.0), 1.0, 1e-6);
    // BT.2408: HLG's reference white (75 %) is 203 cd/m^2 on a 1000 cd/m^2 display.
    EXPECT_DOUBLE_EQ(Proc::HlgSystemGamma(1000.0), 1.2);
    const double grey = Proc::HlgInverseOetf(0.75);
    const double scene[3] = {grey, grey, grey};
    double display[3];
    Proc::HlgOotf(scene, 1000.0, display);
    EXPECT_NEAR(display[1], 203.0, 1.0);
    EXPECT_THROW(Proc::HlgOotf(scene, 0.0, display), std::logic_error);
    EXPECT_THROW(Proc::HlgSystemGamma(-5.0), std::logic_error);
    // Each curve and its inverse, over the range and at their joins.
    for (double v = 0.0; v <= 1.0; v += 1.0 / 64.0) {
        // (ST 2084's inverse at no light is c1^m2, 7.3e-7, not 0.)
        EXPECT_NEAR(Proc::PqInverseEotf(Proc::PqEotf(v)), v, v == 0.0 ? 1e-6 : 1e-9) << v;
        EXPECT_NEAR(Proc::HlgOetf(Proc::HlgInverseOetf(v)), v, 1e-9) << v;
        EXPECT_NEAR(Proc::Bt709Oetf(Proc::Bt709InverseOetf(v)), v, 1e-9) << v;
        EXPECT_NEAR(Proc::SrgbInverseEotf(Proc::SrgbEotf(v)), v, 1e-9) << v;
        EXPECT_NEAR(Proc::Bt1886InverseEotf(Proc::Bt1886Eotf(v)), v, 1e-9) << v;
    }
    EXPECT_NEAR(Proc::Bt709Oetf(0.018 - 1e-12), Proc::Bt709Oetf(0.018), 1e-3);
    EXPECT_NEAR(Proc::SrgbEotf(0.04045 - 1e-12), Proc::SrgbEotf(0.04045), 1e-6);
}

TEST(Transfer, TheBt2390CurveKeepsTheDarkAndBendsTheBrightOntoTheTargetsPeak)
{
    // 1000 cd/m^2 content on a 100 cd/m^2 display, blacks 0.
    const double peak = Proc::PqInverseEotf(1000.0), target = Proc::PqInverseEotf(100.0);
    const double maxLum = target / peak, knee = (1.5 * maxLum - 0.5) * peak;
    for (double e = knee / 16.0; e < knee; e += knee / 16.0)
        EXPECT_NEAR(Proc::Bt2390Eetf(e, 1000.0, 100.0), e, 1e-12) << "below the knee, as it is";
    EXPECT_NEAR(Proc::Bt2390Eetf(peak, 1000.0, 100.0), target, 1e-12) << "the source's peak onto the target's";
    double last = -1.0;
    for (double e = 0.0; e <= peak; e += peak / 256.0) {
        const double out = Proc::Bt2390Eetf(e, 1000.0, 100.0);
        EXPECT_GT(out, last) << e;
        EXPECT_LE(out, target + 1e-12) << e;
        last = out;
    }
    // The spline meets the line at the knee with its slope.
    const double h = 1e-6;
    EXPECT_NEAR(Proc::Bt2390Eetf(knee + h, 1000.0, 100.0), knee + h, 1e-9);
    // A target black lifts the source's black onto it.
    EXPECT_NEAR(Proc::Bt2390Eetf(0.0, 1000.0, 100.0, 0.0, 0.1), Proc::PqInverseEotf(0.1), 1e-9);
    // Nothing to map where the target holds the source.
    EXPECT_DOUBLE_EQ(Proc::Bt2390Eetf(0.7, 1000.0, 1000.0), 0.7);
}

TEST(Dither, ABayerTileHoldsEachThresholdOnceAndKeepsExactValuesExact)
{
    std::vector<int> seen(256, 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            ++seen[static_cast<std::size_t>(Proc::BayerIndex(x, y))];
            EXPECT_EQ(Proc::BayerIndex(x + 16, y + 32), Proc::BayerIndex(x, y)) << "repeats every 16";
        }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 256) << "each threshold once";
    // The 2x2 pattern at the top of the recursion: 0 2 / 3 1, in quarters.
    EXPECT_EQ(Proc::BayerIndex(0, 0), 0);
    EXPECT_EQ(Proc::BayerIndex(1, 0), 128);
    EXPECT_EQ(Proc::BayerIndex(0, 1), 192);
    EXPECT_EQ(Proc::BayerIndex(1, 1), 64);
    // A 10-bit value into 8 bits: exact ones stay exact; the others average
    // to their value over a tile, well within 0.05 of a step.
    for (int v = 0; v < 1024; ++v) {
        const double level = v / 4.0;
        double sum = 0;
        bool noise = false;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const int out = Proc::OrderedDither(level, x, y);
                sum += out;
                noise = noise || out != v / 4;
            }
        if (v % 4 == 0) {
            EXPECT_FALSE(noise) << v << " is exact in 8 bits";
        }
        EXPECT_NEAR(sum / 256.0, level, 0.05) << v;
    }
}
