// Frames of more than 8 bits a sample on the real context: what goes up comes
// back bit for bit, conversions between depths keep the levels the standards
// give (the limited range's levels are the 8-bit ones shifted left), colours
// match the matrices computed at each depth, and a drop in depth is dithered
// to the high-depth value's mean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <tuple>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/Texture.h"
#include "Proc/OglManager/TextureFormatProbe.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "host/AvDataVideo.h"
#include "host/ColourDescription.h"
#include "support/GlTest.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

class DeepFormatsTest : public Testkit::GlTest {};

// Sample i of a row as the layout stores it.
unsigned Get(const Proc::AvDataVideo& video, int p, int x, int y)
{
    const FrameLayout& l = GetFrameLayout(video.GetPixelFormat());
    const Proc::PlaneConst plane = video.GetPlaneConst(static_cast<uint8_t>(p));
    const uint8_t* row = plane.GetData() + y * plane.GetStride();
    if (!l.Deep())
        return row[x];
    return static_cast<unsigned>(row[2 * x] | row[2 * x + 1] << 8) >> l.shift;
}

void Set(Proc::AvDataVideo& video, int p, int x, int y, unsigned v)
{
    const FrameLayout& l = GetFrameLayout(video.GetPixelFormat());
    const Proc::Plane plane = video.GetPlane(static_cast<uint8_t>(p));
    uint8_t* row = plane.GetData() + y * plane.GetStride();
    if (!l.Deep()) {
        row[x] = static_cast<uint8_t>(v);
        return;
    }
    v <<= l.shift;
    row[2 * x] = static_cast<uint8_t>(v & 0xFF);
    row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
}

// Samples (channels of a texel counted one by one) of plane p.
int Samples(const FrameLayout& l, int p, int width)
{
    return static_cast<int>(l.planes[p].Width(static_cast<unsigned>(width))) * l.planes[p].bytesPerTexel / l.SampleBytes();
}

template <class F>
void ForEach(const Proc::AvDataVideo& video, F f)
{
    const FrameLayout& l = GetFrameLayout(video.GetPixelFormat());
    const auto info = video.GetFrameInfo();
    for (int p = 0; p < l.planeCount; ++p)
        for (int y = 0; y < static_cast<int>(l.planes[p].Height(static_cast<unsigned>(info.height))); ++y)
            for (int x = 0; x < Samples(l, p, info.width); ++x)
                f(p, x, y);
}

SP<Proc::AvDataVideo> Random(PixFmt format, int w, int h, unsigned seed)
{
    auto video = Proc::AvDataVideo::Create(format, w, h);
    std::mt19937 random(seed);
    const unsigned max = GetFrameLayout(format).CodeMax();
    ForEach(*video, [&](int p, int x, int y) { Set(*video, p, x, y, random() % (max + 1)); });
    return video;
}

SP<Frame> Up(const ShaderStorage& storage, const SP<Proc::AvDataVideo>& video)
{
    SP<Frame> frame = Frame::Create();
    frame->Upload(video, storage);
    return frame;
}

SP<Proc::AvDataVideo> Down(const ShaderStorage& storage, Frame& frame, PixFmt format,
                           const Proc::ColourDescription& colour = {})
{
    auto video = Proc::AvDataVideo::Create(format, frame.GetFrameInfo().width, frame.GetFrameInfo().height);
    frame.DownloadConverted(video, storage, colour);
    return video;
}

int Differences(const Proc::AvDataVideo& a, const Proc::AvDataVideo& b)
{
    int wrong = 0;
    ForEach(a, [&](int p, int x, int y) { wrong += Get(a, p, x, y) != Get(b, p, x, y); });
    return wrong;
}

} // namespace

TEST_F(DeepFormatsTest, EveryFormatComesBackBitForBit)
{
    OnGl([](const ShaderStorage& storage) {
        for (const PixFmt format : GetAddedPxlFmt()) {
            SCOPED_TRACE(static_cast<int>(format));
            // Odd sizes: rows that are no whole number of words.
            const auto in = Random(format, 37, 23, static_cast<unsigned>(format));
            const SP<Frame> frame = Up(storage, in);
            auto out = Proc::AvDataVideo::Create(format, 37, 23);
            frame->Download(out, storage);
            EXPECT_EQ(Differences(*in, *out), 0);
            // Converted to itself and read back: the same.
            EXPECT_EQ(Differences(*in, *Down(storage, *frame, format)), 0);
        }
    });
}

TEST_F(DeepFormatsTest, P010AndPlanarTenBitsAreTheSameSamples)
{
    OnGl([](const ShaderStorage& storage) {
        for (const auto& [from, to] : {std::pair{PixFmt::P010LE, PixFmt::YUV420P10LE},
                                       std::pair{PixFmt::YUV420P10LE, PixFmt::P010LE},
                                       std::pair{PixFmt::P016LE, PixFmt::YUV420P16LE}}) {
            SCOPED_TRACE(static_cast<int>(from));
            const auto in = Random(from, 30, 18, 7);
            const SP<Frame> frame = Up(storage, in);
            const auto read = Down(storage, *frame, to);
            const auto drawn = Proc::AvDataVideo::Create(to, 30, 18);
            frame->ConvertTo(storage, to, {})->Download(drawn, storage);
            int wrong = 0;
            for (const auto* out : {read.get(), drawn.get()})
                for (int y = 0; y < 18; ++y)
                    for (int x = 0; x < 30; ++x) {
                        wrong += Get(*in, 0, x, y) != Get(*out, 0, x, y);
                        if (x < 15 && y < 9) {
                            // Interleaved U, V on one side, planes on the other.
                            const bool semi = GetFrameLayout(from).family == LayoutFamily::SemiPlanar;
                            for (int c = 0; c < 2; ++c)
                                wrong += (semi ? Get(*in, 1, 2 * x + c, y) : Get(*in, 1 + c, x, y)) !=
                                         (semi ? Get(*out, 1 + c, x, y) : Get(*out, 1, 2 * x + c, y));
                        }
                    }
            EXPECT_EQ(wrong, 0);
        }
    });
}

TEST_F(DeepFormatsTest, DepthsMeetAtTheStandardsLevels)
{
    // Limited-range YUV: the 8-bit levels shifted left (16 -> 64, 235 -> 940,
    // 128 -> 512 at 10 bits), every sample exactly. Full-range RGB: the same
    // fraction of each depth's largest code (c * 257 at 16 bits).
    struct Case {
        PixFmt from, to;
        unsigned factor;
    };
    OnGl([](const ShaderStorage& storage) {
        for (const Case& c : {Case{PixFmt::YUV420P, PixFmt::YUV420P10LE, 4}, Case{PixFmt::YUV444P, PixFmt::YUV444P16LE, 256},
                              Case{PixFmt::YUV422P10LE, PixFmt::YUV422P12LE, 4}, Case{PixFmt::NV12, PixFmt::P010LE, 4},
                              Case{PixFmt::RGB24, PixFmt::RGB48LE, 257}, Case{PixFmt::RGBA, PixFmt::RGBA64LE, 257}}) {
            SCOPED_TRACE(static_cast<int>(c.to));
            auto in = Proc::AvDataVideo::Create(c.from, 34, 20);
            const bool yuv = GetFrameLayout(c.from).family != LayoutFamily::PackedRgb;
            std::mt19937 random(3);
            // Legal limited-range levels, the ends among them.
            ForEach(*in, [&](int p, int x, int y) {
                const unsigned lo = yuv ? 16 : 0, hi = yuv ? (p == 0 ? 235 : 240) : 255;
                const unsigned v = x == 0 ? lo : x == 1 ? hi : lo + random() % (hi - lo + 1);
                Set(*in, p, x, y, GetFrameLayout(c.from).Deep() ? v * 4 : v);
            });
            const SP<Frame> frame = Up(storage, in);
            const auto out = Down(storage, *frame, c.to);
            int wrong = 0;
            ForEach(*in, [&](int p, int x, int y) { wrong += Get(*out, p, x, y) != Get(*in, p, x, y) * c.factor; });
            EXPECT_EQ(wrong, 0);
            // And back down: the same levels again (the steps between them are exact, so nothing is dithered).
            const auto back = Down(storage, *Up(storage, out), c.from);
            EXPECT_EQ(Differences(*in, *back), 0);
        }
    });
}

TEST_F(DeepFormatsTest, ColoursMatchTheMatricesAtEachDepth)
{
    // A 10-bit BT.709 ramp of grey keeps every one of its 877 levels in
    // rgb48le; random colours on both sides match the formulas to a step.
    const Proc::ColourDescription bt709{Proc::ColourMatrix::BT709, Proc::ColourRange::Limited, Proc::ChromaSiting::Centre};
    OnGl([&](const ShaderStorage& storage) {
        auto ramp = Proc::AvDataVideo::Create(PixFmt::YUV444P10LE, 877, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 877; ++x) {
                Set(*ramp, 0, x, y, 64u + static_cast<unsigned>(x));
                Set(*ramp, 1, x, y, 512);
                Set(*ramp, 2, x, y, 512);
            }
        ramp->SetColourDescription(bt709);
        const auto grey = Down(storage, *Up(storage, ramp), PixFmt::RGB48LE);
        std::set<unsigned> levels;
        double worst = 0;
        for (int x = 0; x < 877; ++x) {
            const double want = x / 876.0 * 65535.0;
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(Get(*grey, 0, 3 * x + c, 1) - want));
            levels.insert(Get(*grey, 0, 3 * x, 1));
        }
        EXPECT_EQ(levels.size(), 877u);
        EXPECT_LE(worst, 1.0) << "16-bit steps";

        const auto in = Random(PixFmt::YUV444P12LE, 40, 8, 11);
        in->SetColourDescription(bt709);
        const auto rgb = Down(storage, *Up(storage, in), PixFmt::RGBA64LE);
        const Proc::ColourTransform toRgb = Proc::YuvToRgbTransform(bt709, 12);
        double rgbWorst = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 40; ++x) {
                const double yuv[4] = {Get(*in, 0, x, y) / 4095.0, Get(*in, 1, x, y) / 4095.0, Get(*in, 2, x, y) / 4095.0, 1.0};
                double want[4];
                toRgb.Apply(yuv, want);
                for (int c = 0; c < 3; ++c)
                    rgbWorst = std::max(rgbWorst, std::abs(Get(*rgb, 0, 4 * x + c, y) - std::clamp(want[c], 0.0, 1.0) * 65535.0));
                EXPECT_EQ(Get(*rgb, 0, 4 * x + 3, y), 65535u);
            }
        EXPECT_LE(rgbWorst, 2.0) << "16-bit steps";

        const auto colours = Random(PixFmt::RGB48LE, 40, 8, 5);
        const auto yuv = Down(storage, *Up(storage, colours), PixFmt::YUV444P10LE, bt709);
        const Proc::ColourTransform toYuv = Proc::RgbToYuvTransform(bt709, 10);
        double yuvWorst = 0;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 40; ++x) {
                const double c[4] = {Get(*colours, 0, 3 * x, y) / 65535.0, Get(*colours, 0, 3 * x + 1, y) / 65535.0,
                                     Get(*colours, 0, 3 * x + 2, y) / 65535.0, 1.0};
                double want[4];
                toYuv.Apply(c, want);
                for (int p = 0; p < 3; ++p)
                    yuvWorst = std::max(yuvWorst, std::abs(Get(*yuv, p, x, y) - want[p] * 1023.0));
            }
        EXPECT_LT(yuvWorst, 1.0) << "10-bit steps: 16 bits into 10 are dithered, never by a whole step";
    });
}

TEST_F(DeepFormatsTest, PlanarRgbIsRgbInPlanes)
{
    // gbrp's planes are G, B and R: into packed RGB each sample is its
    // value at the other depth (v * 65535 / 1023 rounded; either way only
    // where that lies within float precision of a half); from packed RGB
    // at the same depth, exactly the samples; from YUV, the matrix's colour.
    OnGl([](const ShaderStorage& storage) {
        const auto gbr = Random(PixFmt::GBRP10LE, 33, 9, 21);
        const auto rgb = Down(storage, *Up(storage, gbr), PixFmt::RGB48LE);
        const int plane[3] = {2, 0, 1}; // R, G, B
        int wrong = 0;
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 33; ++x)
                for (int c = 0; c < 3; ++c)
                    wrong += std::abs(Get(*rgb, 0, 3 * x + c, y) - Get(*gbr, plane[c], x, y) * 65535.0 / 1023.0) > 0.51;
        EXPECT_EQ(wrong, 0);

        const auto colours = Random(PixFmt::RGB48LE, 33, 9, 22);
        const auto planes = Down(storage, *Up(storage, colours), PixFmt::GBRP16LE);
        wrong = 0;
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 33; ++x)
                for (int c = 0; c < 3; ++c)
                    wrong += Get(*planes, plane[c], x, y) != Get(*colours, 0, 3 * x + c, y);
        EXPECT_EQ(wrong, 0);

        const Proc::ColourDescription bt709{Proc::ColourMatrix::BT709};
        const auto yuv = Random(PixFmt::YUV444P10LE, 33, 9, 23);
        yuv->SetColourDescription(bt709);
        // The same description on both sides, as a pipeline passes it: the numbers still change.
        const auto fromYuv = Down(storage, *Up(storage, yuv), PixFmt::GBRP10LE, bt709);
        const Proc::ColourTransform toRgb = Proc::YuvToRgbTransform(bt709, 10);
        double worst = 0;
        for (int y = 0; y < 9; ++y)
            for (int x = 0; x < 33; ++x) {
                const double v[4] = {Get(*yuv, 0, x, y) / 1023.0, Get(*yuv, 1, x, y) / 1023.0, Get(*yuv, 2, x, y) / 1023.0, 1.0};
                double want[4];
                toRgb.Apply(v, want);
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(Get(*fromYuv, plane[c], x, y) - std::clamp(want[c], 0.0, 1.0) * 1023.0));
            }
        EXPECT_LE(worst, 1.0) << "10-bit steps";
    });
}

TEST_F(DeepFormatsTest, AFallInDepthIsDitheredToTheMean)
{
    // 10-bit Y 601 is 8-bit level 150.25: over each 16 x 16 tile the mean is
    // that within 0.05 of a step, from 150s and 151s only; 600 is 150 exactly
    // everywhere, as is the chroma centre 512 -> 128.
    OnGl([](const ShaderStorage& storage) {
        for (const unsigned level : {601u, 600u, 602u, 603u}) {
            SCOPED_TRACE(level);
            auto in = Proc::AvDataVideo::Create(PixFmt::YUV444P10LE, 48, 32);
            ForEach(*in, [&](int p, int x, int y) { Set(*in, p, x, y, p == 0 ? level : 512); });
            const auto out = Down(storage, *Up(storage, in), PixFmt::YUV444P);
            const double want = level / 4.0;
            for (int ty = 0; ty < 2; ++ty)
                for (int tx = 0; tx < 3; ++tx) {
                    double sum = 0;
                    for (int y = 0; y < 16; ++y)
                        for (int x = 0; x < 16; ++x) {
                            const unsigned v = Get(*out, 0, 16 * tx + x, 16 * ty + y);
                            EXPECT_TRUE(v == level / 4 || v == level / 4 + 1) << v;
                            sum += v;
                            EXPECT_EQ(Get(*out, 1, 16 * tx + x, 16 * ty + y), 128u);
                        }
                    EXPECT_NEAR(sum / 256.0, want, 0.05);
                }
        }
    });
}

TEST_F(DeepFormatsTest, AResizeKeepsMoreThanEightBits)
{
    // A 16-bit ramp halved and scaled up: every output level sits where the
    // ramp's does, to a few 16-bit steps, far finer than 8 bits allow, and a
    // flat plane stays exactly flat.
    OnGl([](const ShaderStorage& storage) {
        auto in = Proc::AvDataVideo::Create(PixFmt::YUV444P16LE, 512, 16);
        ForEach(*in, [&](int p, int x, int y) { Set(*in, p, x, y, p == 0 ? 4096u + 100u * static_cast<unsigned>(x) : 33333u); });
        const SP<Frame> frame = Up(storage, in);
        for (const int width : {256, 700}) {
            SCOPED_TRACE(width);
            const SP<Frame> resized = frame->Resize(storage, width, 8, ScaleFilter::Bilinear);
            auto out = Proc::AvDataVideo::Create(PixFmt::YUV444P16LE, width, 8);
            resized->Download(out, storage);
            double worst = 0;
            int flat = 0;
            const double ratio = 512.0 / width;
            for (int x = 2; x < width - 2; ++x) {
                const double source = (x + 0.5) * ratio - 0.5;
                worst = std::max(worst, std::abs(Get(*out, 0, x, 4) - (4096.0 + 100.0 * source)));
                flat += Get(*out, 1, x, 4) != 33333u;
            }
            EXPECT_LE(worst, 4.0) << "16-bit steps (an 8-bit intermediate is off by up to 128)";
            EXPECT_EQ(flat, 0);
        }
    });
}

TEST_F(DeepFormatsTest, GreyUploadedWithItsPackedCopyResizesAsWithout)
{
    // The resize that reads a plane four bytes to a texel reads the copy the
    // upload kept: grey's must be filled like the planar formats' are.
    OnGl([](const ShaderStorage& storage) {
        const auto grey = Random(PixFmt::GRAY8, 480, 36, 9);
        SP<Proc::AvDataVideo> outs[2];
        for (const uint8_t packed : {uint8_t{0}, uint8_t{1}}) {
            SP<Frame> frame = Frame::Create();
            frame->Upload(grey, storage, packed);
            outs[packed] = Proc::AvDataVideo::Create(PixFmt::GRAY8, 720, 54);
            frame->BeginDownloadResized(outs[packed], storage, ScaleFilter::Bicubic, {})->Finish(storage);
        }
        EXPECT_EQ(Differences(*outs[0], *outs[1]), 0);
        int level = 0;
        ForEach(*outs[1], [&](int p, int x, int y) { level += Get(*outs[1], p, x, y) > 0; });
        EXPECT_GT(level, 720 * 54 / 2) << "a random picture resized is not black";
    });
}

TEST_F(DeepFormatsTest, OnFloatTexturesEveryBitStaysToo)
{
    // Where the probe finds no exact 16-bit textures, planes are floats.
    OnGl([](const ShaderStorage& storage) {
        SetSixteenBitTextures(false);
        struct Restore {
            ~Restore() { SetSixteenBitTextures(GetTextureFormatProbeResult().normalised16); }
        } restore;
        for (const PixFmt format : {PixFmt::YUV420P16LE, PixFmt::P010LE, PixFmt::RGBA64LE}) {
            SCOPED_TRACE(static_cast<int>(format));
            const auto in = Random(format, 21, 9, 5);
            const SP<Frame> frame = Up(storage, in);
            EXPECT_EQ(frame->GetTexture(0)->GetInternalFormat(), GetFormatInternal16(1 + 3 * (format == PixFmt::RGBA64LE)));
            auto out = Proc::AvDataVideo::Create(format, 21, 9);
            frame->Download(out, storage);
            EXPECT_EQ(Differences(*in, *out), 0);
            EXPECT_EQ(Differences(*in, *Down(storage, *frame, format)), 0);
        }
    });
}

TEST_F(DeepFormatsTest, GreyIsLumaWithItsChromaAtTheCentre)
{
    OnGl([](const ShaderStorage& storage) {
        // Into YUV: the luma as it is (times 4 from 8 to 10 bits), chroma at the centre.
        for (const auto& [from, to, factor] : {std::tuple{PixFmt::GRAY10LE, PixFmt::YUV420P10LE, 1u},
                                               std::tuple{PixFmt::GRAY8, PixFmt::YUV444P10LE, 4u},
                                               std::tuple{PixFmt::GRAY16LE, PixFmt::NV12, 0u},
                                               // 8 bits both sides: the routes of many pixels to a texel.
                                               std::tuple{PixFmt::GRAY8, PixFmt::YUV444P, 1u},
                                               std::tuple{PixFmt::GRAY8, PixFmt::YUV420P, 1u},
                                               std::tuple{PixFmt::GRAY8, PixFmt::NV12, 1u}}) {
            SCOPED_TRACE(static_cast<int>(from));
            auto in = Proc::AvDataVideo::Create(from, 32, 14);
            const unsigned max = GetFrameLayout(from).CodeMax();
            ForEach(*in, [&](int p, int x, int y) { Set(*in, p, x, y, max / 4 + (static_cast<unsigned>(x * 5 + y * 3) % (max / 2))); });
            const auto out = Down(storage, *Up(storage, in), to);
            int wrong = 0, chroma = 0;
            const unsigned centre = 1u << (GetFrameLayout(to).depth - 1);
            for (int y = 0; y < 14; ++y)
                for (int x = 0; x < 32; ++x) {
                    if (factor)
                        wrong += Get(*out, 0, x, y) != Get(*in, 0, x, y) * factor;
                    else // limited range, 16 bits into 8: a 256th, dithered to the level below or above
                        wrong += std::abs(static_cast<int>(Get(*out, 0, x, y)) - static_cast<int>(Get(*in, 0, x, y)) / 256) > 1;
                }
            ForEach(*out, [&](int p, int x, int y) { chroma += p > 0 && Get(*out, p, x, y) != centre; });
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(chroma, 0);
        }
        // Full-range grey into RGB: R = G = B = Y; and RGB greys back into grey.
        auto grey = Random(PixFmt::GRAY8, 19, 7, 3);
        const Proc::ColourDescription full{Proc::ColourMatrix::BT709, Proc::ColourRange::Full};
        grey->SetColourDescription(full);
        const auto rgb = Down(storage, *Up(storage, grey), PixFmt::RGB24);
        int wrong = 0;
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 19; ++x)
                for (int c = 0; c < 3; ++c)
                    wrong += Get(*rgb, 0, 3 * x + c, y) != Get(*grey, 0, x, y);
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(Differences(*grey, *Down(storage, *Up(storage, rgb), PixFmt::GRAY8, full)), 0);
    });
}

TEST_F(DeepFormatsTest, TenBitWordsHoldTheirThreeSamples)
{
    // x2rgb10le: blue in bits 0-9, green 10-19, red 20-29 of each word;
    // into rgb48le each sample is the same fraction of 65535, and back.
    OnGl([](const ShaderStorage& storage) {
        auto in = Proc::AvDataVideo::Create(PixFmt::X2RGB10LE, 23, 5);
        const auto sample = [](int x, int y, int c) { return static_cast<uint32_t>((x * 97 + y * 31 + c * 401) % 1024); };
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 23; ++x) {
                const uint32_t word = sample(x, y, 0) << 20 | sample(x, y, 1) << 10 | sample(x, y, 2);
                std::memcpy(in->GetPlane(0).GetData() + y * in->GetPlane(0).GetStride() + 4 * x, &word, 4);
            }
        const auto wide = Down(storage, *Up(storage, in), PixFmt::RGB48LE);
        int wrong = 0;
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 23; ++x)
                for (int c = 0; c < 3; ++c)
                    // Computed in float: a value within a hair of a half may land on the other side.
                    wrong += std::abs(static_cast<double>(Get(*wide, 0, 3 * x + c, y)) - sample(x, y, c) * 65535.0 / 1023.0) > 0.51;
        EXPECT_EQ(wrong, 0);
        // Back without dithering (16-bit values a hair off a 10-bit level would be dithered to the next one now and then).
        auto back = Proc::AvDataVideo::Create(PixFmt::X2RGB10LE, 23, 5);
        Up(storage, wide)->BeginDownloadConverted(back, storage, {}, Proc::ToneCurve::Bt2390, false)->Finish(storage);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 23; ++x) {
                uint32_t word = 0;
                std::memcpy(&word, back->GetPlaneConst(0).GetData() + y * back->GetPlaneConst(0).GetStride() + 4 * x, 4);
                wrong += (word & 0x3FFFFFFFu) != (sample(x, y, 0) << 20 | sample(x, y, 1) << 10 | sample(x, y, 2));
            }
        EXPECT_EQ(wrong, 0);
    });
}
