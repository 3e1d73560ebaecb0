// HDR pictures into SDR and back on the real context, against the curves
// computed here from the ITU and SMPTE formulas (host/Transfer.h): greys of
// PQ and HLG ramps follow BT.2390, a colour below the knee is the primaries
// conversion alone, a bright saturated one keeps its hue order, and SDR
// white lands at 203 cd/m^2 in a PQ container.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "host/AvDataVideo.h"
#include "host/ColourDescription.h"
#include "host/Primaries.h"
#include "host/Transfer.h"
#include "support/GlTest.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Proc::ColourDescription;
using Proc::ColourMatrix;
using Proc::ColourPrimaries;
using Proc::ColourRange;
using Proc::ColourTransfer;
using Proc::ToneCurve;

namespace {

class HdrTest : public Testkit::GlTest {};

const ColourDescription kPq{ColourMatrix::BT2020, ColourRange::Limited, Proc::ChromaSiting::Centre, ColourTransfer::PQ,
                            ColourPrimaries::BT2020};
const ColourDescription kHlg{ColourMatrix::BT2020, ColourRange::Limited, Proc::ChromaSiting::Centre, ColourTransfer::HLG,
                             ColourPrimaries::BT2020};
const ColourDescription kSdr{ColourMatrix::BT709, ColourRange::Limited, Proc::ChromaSiting::Centre, ColourTransfer::BT709,
                             ColourPrimaries::BT709};

void Set16(Proc::AvDataVideo& v, int p, int i, int y, unsigned value)
{
    uint8_t* row = v.GetPlane(static_cast<uint8_t>(p)).GetData() + y * v.GetPlane(static_cast<uint8_t>(p)).GetStride();
    row[2 * i] = static_cast<uint8_t>(value & 0xFF);
    row[2 * i + 1] = static_cast<uint8_t>(value >> 8);
}

unsigned Get16(const Proc::AvDataVideo& v, int p, int i, int y)
{
    const uint8_t* row = v.GetPlaneConst(static_cast<uint8_t>(p)).GetData() + y * v.GetPlaneConst(static_cast<uint8_t>(p)).GetStride();
    return static_cast<unsigned>(row[2 * i] | row[2 * i + 1] << 8);
}

unsigned Get8(const Proc::AvDataVideo& v, int i, int y)
{
    return v.GetPlaneConst(0).GetData()[y * v.GetPlaneConst(0).GetStride() + i];
}

// SDR light (cd/m^2) as the 8-bit code BT.1886's inverse gives it.
double SdrCode(double light)
{
    return 255.0 * Proc::Bt1886InverseEotf(std::clamp(light / Proc::kSdrWhite, 0.0, 1.0));
}

SP<Proc::AvDataVideo> Converted(const ShaderStorage& storage, const SP<Proc::AvDataVideo>& in, PixFmt format,
                                const ColourDescription& colour, ToneCurve curve = ToneCurve::Bt2390)
{
    SP<Frame> frame = Frame::Create();
    frame->Upload(in, storage);
    auto out = Proc::AvDataVideo::Create(format, in->GetFrameInfo().width, in->GetFrameInfo().height);
    frame->BeginDownloadConverted(out, storage, colour, curve, true)->Finish(storage);
    return out;
}

// A 10-bit limited-range grey ramp, Y from 64 to `top`, two rows.
SP<Proc::AvDataVideo> GreyRamp(unsigned top, const ColourDescription& colour)
{
    const int n = static_cast<int>(top - 64 + 1);
    auto ramp = Proc::AvDataVideo::Create(PixFmt::YUV444P10LE, n, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < n; ++x) {
            Set16(*ramp, 0, x, y, 64u + static_cast<unsigned>(x));
            Set16(*ramp, 1, x, y, 512);
            Set16(*ramp, 2, x, y, 512);
        }
    ramp->SetColourDescription(colour);
    return ramp;
}

} // namespace

TEST_F(HdrTest, GreysOfPqAndHlgRampsFollowTheCurve)
{
    // 0 to 1000 cd/m^2 of PQ (MaxCLL 1000), and HLG's whole signal at its
    // nominal 1000 cd/m^2 peak, into 8-bit BT.709 RGB.
    struct Case {
        const char* name;
        ColourDescription colour;
        unsigned top;
        double (*light)(double signal);
    };
    const Case cases[] = {
        {"pq", kPq, 64 + static_cast<unsigned>(std::lround(876.0 * Proc::PqInverseEotf(1000.0))),
         [](double e) { return Proc::PqEotf(e); }},
        {"hlg", kHlg, 940, [](double e) {
             const double scene[3] = {Proc::HlgInverseOetf(e), Proc::HlgInverseOetf(e), Proc::HlgInverseOetf(e)};
             double display[3];
             Proc::HlgOotf(scene, Proc::kHlgPeak, display);
             return display[0];
         }},
    };
    OnGl([&](const ShaderStorage& storage) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const auto ramp = GreyRamp(c.top, c.colour);
            const auto out = Converted(storage, ramp, PixFmt::RGB24, kSdr);
            double worst = 0;
            unsigned previous = 0;
            bool rising = true;
            for (int x = 0; x <= static_cast<int>(c.top - 64); ++x) {
                const double light = c.light(x / 876.0);
                const double want = SdrCode(Proc::ToneMap(ToneCurve::Bt2390, light, 1000.0, Proc::kSdrWhite));
                for (int ch = 0; ch < 3; ++ch)
                    worst = std::max(worst, std::abs(Get8(*out, 3 * x + ch, 1) - want));
                rising = rising && Get8(*out, 3 * x, 0) + 1 >= previous; // dithered: a step back of one at most
                previous = Get8(*out, 3 * x, 0);
            }
            EXPECT_LE(worst, 2.0) << "8-bit codes from the BT.2390 curve";
            EXPECT_TRUE(rising);
            EXPECT_GE(Get8(*out, 3 * static_cast<int>(c.top - 64), 1), 253u) << "the peak is SDR's white";
        }
    });
}

TEST_F(HdrTest, ColoursKeepTheirPlaceAndTheirHue)
{
    // Linear BT.2020 light in cd/m^2, as PQ rgb48le (1000 cd/m^2 mastered).
    const auto picture = [](std::initializer_list<std::array<double, 3>> colours) {
        auto v = Proc::AvDataVideo::Create(PixFmt::RGB48LE, static_cast<int>(colours.size()), 1);
        int x = 0;
        for (const auto& c : colours) {
            for (int ch = 0; ch < 3; ++ch)
                Set16(*v, 0, 3 * x + ch, 0, static_cast<unsigned>(std::lround(65535.0 * Proc::PqInverseEotf(c[ch]))));
            ++x;
        }
        ColourDescription rgb = kPq;
        rgb.light.maxCll = 1000.0;
        v->SetColourDescription(rgb);
        return v;
    };
    OnGl([&](const ShaderStorage& storage) {
        // Below the knee and inside BT.709: the primaries conversion alone.
        const std::array<double, 3> dim{30.0, 20.0, 10.0};
        const auto low = Converted(storage, picture({dim}), PixFmt::RGB24, kSdr);
        const Proc::Matrix3 m = Proc::PrimariesConversion(ColourPrimaries::BT2020, ColourPrimaries::BT709);
        double in709[3];
        m.Apply(dim.data(), in709);
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(Get8(*low, ch, 0), SdrCode(in709[ch]), 1.5) << ch;

        // Bright and saturated: the order of R, G, B of the same colour in
        // BT.709 stays (out of its gamut, desaturated), nothing is blown to white.
        const std::array<double, 3> bright[2] = {{800.0, 100.0, 40.0}, {60.0, 900.0, 300.0}};
        for (const ToneCurve curve : {ToneCurve::Bt2390, ToneCurve::Clip, ToneCurve::Reinhard, ToneCurve::Hable, ToneCurve::Mobius}) {
            SCOPED_TRACE(Proc::ToneCurveName(curve));
            const auto out = Converted(storage, picture({bright[0], bright[1]}), PixFmt::RGB24, kSdr, curve);
            for (int x = 0; x < 2; ++x) {
                double want[3];
                m.Apply(bright[x].data(), want);
                int order[3] = {0, 1, 2};
                std::sort(order, order + 3, [&](int a, int b) { return want[a] > want[b]; });
                EXPECT_GT(Get8(*out, 3 * x + order[0], 0), Get8(*out, 3 * x + order[1], 0)) << x;
                EXPECT_GT(Get8(*out, 3 * x + order[1], 0), Get8(*out, 3 * x + order[2], 0)) << x;
                EXPECT_LT(Get8(*out, 3 * x + order[2], 0), 200u) << x;
            }
        }
    });
}

TEST_F(HdrTest, SdrWhiteMeetsHdrAtTwoHundredAndThree)
{
    // BT.709 white and mid grey into a 10-bit PQ BT.2020 container: their light in PQ.
    OnGl([](const ShaderStorage& storage) {
        auto sdr = Proc::AvDataVideo::Create(PixFmt::RGB24, 2, 1);
        uint8_t* p = sdr->GetPlane(0).GetData();
        for (int i = 0; i < 3; ++i) {
            p[i] = 255;
            p[3 + i] = 128;
        }
        sdr->SetColourDescription(kSdr);
        const auto pq = Converted(storage, sdr, PixFmt::YUV444P10LE, kPq);
        for (int x = 0; x < 2; ++x) {
            const double light = Proc::kSdrWhite * Proc::Bt1886Eotf(x == 0 ? 1.0 : 128.0 / 255.0);
            EXPECT_NEAR(Get16(*pq, 0, x, 0), 64.0 + 876.0 * Proc::PqInverseEotf(light), 1.0) << x;
            EXPECT_NEAR(Get16(*pq, 1, x, 0), 512.0, 1.0);
            EXPECT_NEAR(Get16(*pq, 2, x, 0), 512.0, 1.0);
        }
        // And HLG: the inverse OOTF at 1000 cd/m^2, then the OETF.
        const auto hlg = Converted(storage, sdr, PixFmt::YUV444P10LE, kHlg);
        const double scene = std::pow(Proc::kSdrWhite / Proc::kHlgPeak, 1.0 / 1.2);
        EXPECT_NEAR(Get16(*hlg, 0, 0, 0), 64.0 + 876.0 * Proc::HlgOetf(scene), 1.0);
    });
}

TEST_F(HdrTest, ToneMappedIntoFourTwoZeroEachPixelAndEachBlockFollowTheFormulas)
{
    // Every pixel of a PQ BT.2020 picture its own colour inside BT.709, some
    // above the knee; into 8-bit BT.709 4:2:0 (planar and semi-planar, rows
    // top-down and bottom-up): each luma sample is its pixel's, each chroma
    // sample the mean of its block's four, computed here from the formulas.
    constexpr int kW = 6, kH = 4;
    const Proc::Matrix3 to2020 = Proc::PrimariesConversion(ColourPrimaries::BT709, ColourPrimaries::BT2020);
    const Proc::Matrix3 to709 = Proc::PrimariesConversion(ColourPrimaries::BT2020, ColourPrimaries::BT709);
    auto in = Proc::AvDataVideo::Create(PixFmt::RGB48LE, kW, kH);
    const double levels[] = {8.0, 40.0, 110.0, 160.0, 220.0, 300.0};
    // Per pixel its BT.709 Y'CbCr, 0..1 (Cb and Cr centred on 0), as the formulas give it.
    std::array<std::array<double, 3>, kW * kH> want{};
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const double light = levels[(x + 2 * y) % 6];
            const int hue = (x / 2 + y / 2) % 3; // one hue a block: its chroma mean keeps it
            const double c709[3] = {light * (hue == 0 ? 1.0 : 0.88), light * (hue == 1 ? 1.0 : 0.9),
                                    light * (hue == 2 ? 1.0 : 0.92)};
            double c2020[3], back[3];
            to2020.Apply(c709, c2020);
            double l[3];
            for (int ch = 0; ch < 3; ++ch) {
                const unsigned code = static_cast<unsigned>(std::lround(65535.0 * Proc::PqInverseEotf(c2020[ch])));
                Set16(*in, 0, 3 * x + ch, y, code);
                l[ch] = Proc::PqEotf(code / 65535.0);
            }
            const double m = std::max({l[0], l[1], l[2]});
            const double ratio = Proc::ToneMap(ToneCurve::Bt2390, m, 1000.0, Proc::kSdrWhite) / m;
            for (double& v : l)
                v *= ratio;
            to709.Apply(l, back);
            double e[3];
            for (int ch = 0; ch < 3; ++ch) {
                ASSERT_GE(back[ch], 0.0);
                ASSERT_LE(back[ch], Proc::kSdrWhite) << "inside BT.709 after the curve: no desaturation";
                e[ch] = Proc::Bt1886InverseEotf(back[ch] / Proc::kSdrWhite);
            }
            const double luma = 0.2126 * e[0] + 0.7152 * e[1] + 0.0722 * e[2];
            want[static_cast<std::size_t>(y * kW + x)] = {luma, (e[2] - luma) / 1.8556, (e[0] - luma) / 1.5748};
        }
    ColourDescription pq = kPq;
    pq.light.maxCll = 1000.0;
    in->SetColourDescription(pq);
    OnGl([&](const ShaderStorage& storage) {
        SP<Frame> frame = Frame::Create();
        frame->Upload(in, storage);
        for (const PixFmt format : {PixFmt::YUV420P, PixFmt::NV12, PixFmt::NV21})
            for (const bool bottomUp : {false, true}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(format)) + (bottomUp ? " bottom-up" : ""));
                Proc::AvDataVideo::Options options;
                options.bottomUp = bottomUp;
                auto out = Proc::AvDataVideo::Create(format, kW, kH, options);
                frame->BeginDownloadConverted(out, storage, kSdr, ToneCurve::Bt2390, false)->Finish(storage);
                const auto sample = [&](int p, int i, int y) {
                    const Proc::PlaneConst plane = out->GetPlaneConst(static_cast<uint8_t>(p));
                    return static_cast<double>(plane.GetData()[y * plane.GetStride() + i]);
                };
                for (int y = 0; y < kH; ++y)
                    for (int x = 0; x < kW; ++x)
                        EXPECT_NEAR(sample(0, x, y), 16.0 + 219.0 * want[static_cast<std::size_t>(y * kW + x)][0], 1.0)
                            << x << "," << y;
                for (int y = 0; y < kH / 2; ++y)
                    for (int x = 0; x < kW / 2; ++x)
                        for (int ch = 1; ch <= 2; ++ch) {
                            double mean = 0;
                            for (int j = 0; j < 4; ++j)
                                mean += want[static_cast<std::size_t>((2 * y + j / 2) * kW + 2 * x + j % 2)][ch] / 4.0;
                            const double got = format == PixFmt::NV12   ? sample(1, 2 * x + ch - 1, y)
                                               : format == PixFmt::NV21 ? sample(1, 2 * x + 2 - ch, y)
                                                                        : sample(ch, x, y);
                            EXPECT_NEAR(got, 128.0 + 224.0 * mean, 1.0) << x << "," << y << " chroma " << ch;
                        }
            }
    });
}
