// Colour descriptions and their matrices, without GL: every matrix from its
// standard coefficients, the library's BT.601 pair one case of them.
#include <gtest/gtest.h>

#include <glm/matrix.hpp>

#include "Proc/OglManager/ColorMatrices.h"
#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "host/AvColour.h"
#include "host/AvDataVideo.h"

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
