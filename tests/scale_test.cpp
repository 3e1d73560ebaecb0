// Frame::Resize on the real context against libswscale with the same filter,
// and the weights of one axis without GL.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Proc/OglManager/ConversionPlan.h"
#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/FrameParts/ResizePass.h"
#include "Proc/OglManager/FrameParts/WordRoute.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/ScaleFilter.h"
#include "host/AvDataVideo.h"
#include "host/ScopeExit.h"
#include "support/GlTest.h"
#include "support/Photos.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::AvFrame;
using Testkit::LoadPhoto;
using Testkit::NewFrame;
using Testkit::Sws;

namespace {

// A zone plate: rings whose frequency grows from the centre to the Nyquist limit at the edge.
AvFrame ZonePlate(int w, int h)
{
    AvFrame f = NewFrame(AV_PIX_FMT_RGB24, w, h);
    // This comes to pi / max(w, h). The phase k * r * r changes by 2 * k * r per pixel, which at r
    // = max / 2 is pi: half a period per pixel, the Nyquist limit. For 512 pixels that is 2 * pi /
    // 512 * 256 = pi.
    const double k = 3.14159265358979 / (2.0 * std::max(w, h) / 2.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x - w / 2.0, dy = y - h / 2.0;
            // Before rounding the values run from 0.5 to 254.5, so they fit a byte without
            // clipping. Their middle, 127.5, is the flat grey that the alias measurement further
            // down compares with.
            const auto v = static_cast<uint8_t>(std::lround(127.5 + 127.0 * std::cos(k * (dx * dx + dy * dy))));
            uint8_t* p = f->data[0] + y * f->linesize[0] + 3 * x;
            // Equal channels make a grey picture, so looking at one channel is enough.
            p[0] = p[1] = p[2] = v;
        }
    return f;
}

// The format has to name the layout f is already in: av_frame_copy copies plane by plane and
// converts nothing. It allows for different strides on the two sides.
SP<Proc::AvDataVideo> ToHost(const AVFrame& f, PixFmt format)
{
    auto host = Proc::AvDataVideo::Create(format, f.width, f.height);
    av_frame_copy(host->GetFrame(), &f);
    return host;
}

// PSNR of plane p over its samples.
double Psnr(const AVFrame& a, Proc::AvDataVideo& b, int p, int bytes, int rows)
{
    // Takes the width in bytes, not pixels, so an RGB24 row is passed as 3 * W. The strides of the
    // two frames may differ, and padding past the given bytes is not compared.
    const Proc::PlaneConst plane = b.GetPlaneConst(static_cast<uint8_t>(p));
    double sum = 0;
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < bytes; ++x) {
            const double d = a.data[p][y * a.linesize[p] + x] - plane.GetData()[y * plane.GetStride() + x];
            sum += d * d;
        }
    const double mse = sum / (static_cast<double>(bytes) * rows);
    // Equal planes would divide by zero, so they get 99 dB, a value above the limits the tests ask
    // for.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class ScaleTest : public Testkit::GlTest {};

} // namespace

// Covers seven filters at six ratios, among them 64 to 1 and 1 to 64, where the kernel reaches far
// past the ends of the input. A sum other than 1 would brighten or darken a flat picture.
TEST(ScaleWeightsTest, WeightsSumToOneAndNamesParse)
{
    for (const ScaleFilter f : {ScaleFilter::Nearest, ScaleFilter::Bilinear, ScaleFilter::Bicubic, ScaleFilter::MitchellNetravali,
                                ScaleFilter::CatmullRom, ScaleFilter::Lanczos, ScaleFilter::Area})
        for (const auto& [in, out] : {std::pair{1920, 1280}, std::pair{64, 1}, std::pair{1, 64}, std::pair{1080, 359},
                                      std::pair{100, 1600}, std::pair{1600, 100}}) {
            SCOPED_TRACE(ScaleFilterName(f) + " " + std::to_string(in) + " to " + std::to_string(out));
            const auto w = ComputeAxisWeights(f, in, out);
            // ASSERT rather than EXPECT, since the loop below indexes by output sample.
            ASSERT_EQ(w->first.size(), static_cast<std::size_t>(out));
            for (int i = 0; i < out; ++i) {
                // The weights lie in one flat array, taps of them for each output sample, so those
                // of sample i start at i * taps. The tolerance below leaves room for the rounding
                // of float weights.
                double sum = 0;
                for (int t = 0; t < w->taps; ++t)
                    sum += w->weights[static_cast<std::size_t>(i) * w->taps + t];
                ASSERT_NEAR(sum, 1.0, 1e-5) << i;
            }
            // Each filter's name has to parse back to the same filter.
            EXPECT_EQ(ParseScaleFilter(ScaleFilterName(f)), f);
        }
    // Area at an integer ratio: each output sample the plain mean of its block.
    const auto area = ComputeAxisWeights(ScaleFilter::Area, 12, 3);
    // 12 samples into 3 makes blocks of 4, starting at 0, 4 and 8, with 1/4 for each sample. The
    // loop looks at the weights of the first output sample.
    EXPECT_EQ(area->first, (std::vector<int>{0, 4, 8}));
    for (int t = 0; t < 4; ++t)
        EXPECT_FLOAT_EQ(area->weights[static_cast<std::size_t>(t)], 0.25f);
    // Unknown names, empty sizes and values outside the enumeration are refused with an exception
    // instead of falling back to some filter.
    EXPECT_THROW(ParseScaleFilter("sinc"), std::logic_error);
    EXPECT_THROW(ComputeAxisWeights(ScaleFilter::Bicubic, 0, 4), std::logic_error);
    EXPECT_THROW(ComputeAxisWeights(static_cast<ScaleFilter>(42), 4, 4), std::logic_error);
}

// Four samples to a fragment: the window each fragment reads, and how many
// fragments its weights take to repeat.
TEST(ScaleWeightsTest, PackedWindowsAndTheirPhases)
{
    // phases is the number of fragments after which the weights repeat, and step the input samples
    // the window moves on in that many fragments. Zero phases means that no usable repeat was
    // found.
    struct Case {
        int in, out, phases, step;
    };
    // 1920 to 1280 takes 1.5 input samples per output, so four outputs advance by 6 and each
    // fragment has the same weights. 1280 to 1920 advances 8/3 per fragment, whole only after 3
    // fragments, by 8. 768 to 320 advances 9.6, whole after 5, by 48. 1920 to 1000 advances 7.68
    // and would need 25 fragments, which is reported as 0.
    for (const Case c : {Case{1920, 1280, 1, 6}, Case{1280, 1920, 3, 8}, Case{768, 320, 5, 48}, Case{3840, 1920, 1, 8},
                         Case{1920, 1000, 0, 0}, Case{641, 1000, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
        const auto w = ComputeAxisWeights(ScaleFilter::Bicubic, c.in, c.out);
        const Private::PackedAxis axis = Private::PackAxis(*w, c.out);
        EXPECT_EQ(axis.fragments, (c.out + 3) / 4);
        EXPECT_EQ(axis.phases, c.phases);
        // Without phases there is no step to compare, but the windows and weights checked below
        // must hold all the same.
        if (c.phases) {
            EXPECT_EQ(axis.step, c.step);
        }
        // Each sample's own weights, at its own taps within its fragment's window.
        for (int i = 0; i < c.out; ++i) {
            // Output sample i is channel i % 4 of fragment i / 4. The four samples share one
            // window, and offset is where the sample's own taps begin in it. For i = 6 that is
            // fragment 1, channel 2.
            const int x = i / 4, offset = w->first[static_cast<std::size_t>(i)] - axis.first[static_cast<std::size_t>(x)];
            ASSERT_GE(offset, 0);
            // The shared window has to reach the last tap of each of its samples, or weight would
            // be lost.
            ASSERT_LE(offset + w->taps, axis.length);
            for (int k = 0; k < axis.length; ++k) {
                const int t = k - offset;
                // Window positions outside the sample's own taps must weigh exactly zero, as the
                // fragment reads them for its neighbours. The comparison is exact because packing
                // only moves weights and computes none.
                const float want = t >= 0 && t < w->taps ? w->weights[static_cast<std::size_t>(i) * w->taps + t] : 0.0f;
                ASSERT_EQ(axis.weights[(static_cast<std::size_t>(x) * axis.length + k) * 4 + i % 4], want) << i << " " << k;
            }
        }
    }
}

// Rows grouped two or four to a fragment: each row's own weights at its own
// taps within the group's window, groups that repeat, and none for a count of
// rows the groups do not divide.
TEST(ScaleWeightsTest, GroupedRowsAndTheirPhases)
{
    // As in the case above, but count gives the rows to a fragment, and step is in input rows.
    struct Case {
        int in, out, count, phases, step;
    };
    // 1080 to 720 in twos advances 2 * 1.5 = 3 rows a group; 720 to 1080 in twos advances 4/3, so
    // 4 rows after 3 groups. 1080 to 1000 advances 2.16 and would take 25 groups to repeat, which
    // gives 0. 1081 rows do not divide by two, nor 1082 by four.
    for (const Case c : {Case{1080, 720, 2, 1, 3}, Case{720, 1080, 2, 3, 4}, Case{576, 240, 2, 5, 24},
                         Case{540, 1080, 2, 1, 1}, Case{1080, 720, 4, 1, 6}, Case{720, 1080, 4, 3, 8},
                         Case{360, 540, 4, 3, 8}, Case{1080, 1000, 2, 0, 0}, Case{720, 1081, 2, 0, 0},
                         Case{720, 1082, 4, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out) + ", " + std::to_string(c.count));
        const auto w = ComputeAxisWeights(ScaleFilter::Bicubic, c.in, c.out);
        const Private::GroupedRows rows = Private::GroupRows(*w, c.count);
        EXPECT_EQ(rows.phases, c.phases);
        if (!c.phases) {
            // Rows that do not repeat have no shader text, and asking for it throws. The tables
            // are not looked at then, so the case ends here.
            EXPECT_THROW(Private::GroupedDownText(rows), std::logic_error);
            continue;
        }
        EXPECT_EQ(rows.step, c.step);
        for (int i = 0; i < c.out; ++i) {
            // Only the first phases groups have tables of their own. A later group uses those of
            // group q, moved on by step for each full round. With 720 to 1080 in twos, row 7 is in
            // group 3: q is 0 and its window starts at first[0] + 4.
            const int k = i / c.count, q = k % rows.phases;
            const int offset = w->first[static_cast<std::size_t>(i)] -
                               (rows.first[static_cast<std::size_t>(q)] + rows.step * (k / rows.phases));
            // As with the packed samples, each row's taps have to lie within the window its group
            // reads.
            ASSERT_GE(offset, 0);
            ASSERT_LE(offset + w->taps, rows.length);
            for (int t = 0; t < rows.length; ++t) {
                const int tap = t - offset;
                const float want = tap >= 0 && tap < w->taps ? w->weights[static_cast<std::size_t>(i) * w->taps + tap] : 0.0f;
                // The rows of a group lie next to each other for each tap, so the stride is count
                // and the row's place is i % count.
                ASSERT_EQ(rows.weights[(static_cast<std::size_t>(q) * rows.length + t) * c.count + i % c.count], want)
                    << i << " " << t;
            }
        }
    }
}

// Both sides start from the same input bytes: the frame is uploaded, resized and downloaded, and
// libswscale scales that input directly. The comparison is by PSNR, not byte by byte, since the
// two round differently.
TEST_F(ScaleTest, MatchesLibswscaleWithTheSameFilter)
{
    AvFrame photo = LoadPhoto(std::string(TALVEK_FIXTURES) + "/astronaut.png");
    ASSERT_TRUE(photo) << "scripts/test fetches the photographs";
    struct Size {
        int w, h, W, H;
    };
    // Plain reductions and an enlargement, a reduction to odd sizes with no short repeat in its
    // weights, and the two extremes of one pixel as output and as input.
    const Size sizes[] = {{1920, 1080, 1280, 720}, {3840, 2160, 1920, 1080}, {1280, 720, 1920, 1080},
                          {1920, 1080, 641, 359},  {64, 64, 1, 1},           {1, 1, 64, 64}};
    struct Matched {
        ScaleFilter filter;
        int sws;
    };
    const Matched filters[] = {{ScaleFilter::Bicubic, SWS_BICUBIC}, {ScaleFilter::Lanczos, SWS_LANCZOS},
                               {ScaleFilter::Area, SWS_AREA}, {ScaleFilter::Bilinear, SWS_BILINEAR}};
    // Accurate rounding, and chroma at full width on input and output. Without the chroma flags
    // libswscale may halve the chroma of RGB across, and the comparison would measure that instead
    // of the filter.
    const int exact = SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
    OnGl([&](const ShaderStorage& storage) {
        for (const Size& s : sizes) {
            // The inputs at their size: the photograph enlarged or reduced first, and a zone plate.
            std::vector<std::pair<std::string, AvFrame>> inputs;
            // Brings the photograph to the input size before the resize under test, so its own
            // scaling error is in both results alike.
            inputs.emplace_back("astronaut", Sws(*photo, AV_PIX_FMT_RGB24, s.w, s.h, SWS_BICUBIC | exact));
            inputs.emplace_back("zone plate", ZonePlate(s.w, s.h));
            for (auto& [name, input] : inputs)
                for (const Matched& m : filters) {
                    SCOPED_TRACE(name + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " to " +
                                 std::to_string(s.W) + "x" + std::to_string(s.H) + " " + ScaleFilterName(m.filter));
                    SP<Frame> frame = Frame::Create();
                    frame->Upload(ToHost(*input, PixFmt::RGB24), storage);
                    SP<Frame> scaled = frame->Resize(storage, s.W, s.H, m.filter);
                    auto out = Proc::AvDataVideo::Create(PixFmt::RGB24, s.W, s.H);
                    scaled->Download(out, storage);
                    // Made from input, not from the downloaded frame, so that it is independent of
                    // the GPU's result.
                    const AvFrame want = Sws(*input, AV_PIX_FMT_RGB24, s.W, s.H, m.sws | exact);
                    const double psnr = Psnr(*want, *out, 0, 3 * s.W, s.H);
                    std::printf("PSNR %-10s %4dx%-4d -> %4dx%-4d %-8s %.1f dB\n", name.c_str(), s.w, s.h, s.W, s.H,
                                ScaleFilterName(m.filter).c_str(), psnr);
                    // 45 dB is a mean squared error of 255 * 255 / 10^4.5, about 2.06, or an error
                    // of roughly 1.4 levels per byte.
                    EXPECT_GE(psnr, 45.0);
                }
            // Lets go of the pooled textures of this size, up to 3840 x 2160, before the next size
            // needs its own.
            Private::g_pool.Clear();
        }
    });
}

TEST_F(ScaleTest, EveryPlaneAtItsOwnSizeInItsOwnLayout)
{
    AvFrame photo = LoadPhoto(std::string(TALVEK_FIXTURES) + "/coffee.png");
    ASSERT_TRUE(photo);
    const int exact = SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
    OnGl([&](const ShaderStorage& storage) {
        // One layout each for planar 4:2:0, interleaved chroma, full-size chroma with alpha, and
        // packed RGB. The target of 641 x 359 makes the halved planes round up.
        for (const auto& [format, av] : {std::pair{PixFmt::YUV420P, AV_PIX_FMT_YUV420P}, std::pair{PixFmt::NV12, AV_PIX_FMT_NV12},
                                         std::pair{PixFmt::YUVA444P, AV_PIX_FMT_YUVA444P}, std::pair{PixFmt::BGRA, AV_PIX_FMT_BGRA}})
            for (const auto& [W, H] : {std::pair{1280, 720}, std::pair{641, 359}}) {
                SCOPED_TRACE(std::string(av_get_pix_fmt_name(av)) + " to " + std::to_string(W));
                const AvFrame input = Sws(*photo, av, 1920, 1080, SWS_BICUBIC | exact);
                SP<Frame> frame = Frame::Create();
                frame->Upload(ToHost(*input, format), storage);
                SP<Frame> scaled = frame->Resize(storage, W, H, ScaleFilter::Lanczos);
                // ASSERT, because the download and the plane loop below rely on the layout. It
                // leaves the lambda only, not the test function.
                ASSERT_EQ(scaled->GetPixelFormat(), format) << "the layout stays";
                auto out = Proc::AvDataVideo::Create(format, W, H);
                scaled->Download(out, storage);
                const AvFrame want = Sws(*input, av, W, H, SWS_LANCZOS | exact);
                for (int p = 0; p < av_pix_fmt_count_planes(av); ++p) {
                    // Planes 0 and 3, luma or packed pixels and alpha, have full height. The
                    // chroma planes of the two 4:2:0 layouts have half of it rounded up: 359 rows
                    // give 180.
                    const int rows = p == 0 || p == 3 ? H : (av == AV_PIX_FMT_YUVA444P ? H : (H + 1) / 2);
                    // The line size here is the row without padding. For the interleaved plane of
                    // NV12 at 641 wide it is 321 pairs, 642 bytes.
                    EXPECT_GE(Psnr(*want, *out, p, av_image_get_linesize(av, W, p), rows), 45.0) << "plane " << p;
                }
            }
        Private::g_pool.Clear();
    });
}

// A resize that mirrors on the way gives the bytes of mirroring first and
// resizing after, in every layout, whichever axes change size (a chroma plane
// may keep its size while luma grows by one).
TEST_F(ScaleTest, AMirroredResizeIsTheResizeOfTheMirroredFrame)
{
    // Odd both ways, so the 4:2:0 chroma is 19 x 12 and has a middle column that a horizontal
    // mirror leaves in place.
    constexpr int w = 37, h = 23;
    // Makes the same noise for each call, mirrored or not: the seed is fixed, and a plane's bytes
    // are all drawn before the flags are looked at. Two calls thus give one picture and its mirror
    // image.
    const auto noise = [](PixFmt format, bool horizontal, bool vertical) {
        auto host = Proc::AvDataVideo::Create(format, w, h);
        const FrameLayout& layout = GetFrameLayout(format);
        std::mt19937 random(7);
        for (uint8_t p = 0; p < layout.planeCount; ++p) {
            const PlaneLayout& plane = layout.planes[p];
            // Sizes are in texels, and whole texels are moved below. Mirroring single bytes would
            // swap U with V in NV12 and reverse the channels of BGRA.
            const int pw = static_cast<int>(plane.Width(w)), ph = static_cast<int>(plane.Height(h)), bpp = plane.bytesPerTexel;
            std::vector<uint8_t> bytes(static_cast<std::size_t>(pw * ph * bpp));
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(random());
            const Proc::Plane out = host->GetPlane(p);
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < pw; ++x) {
                    // Reads from the opposite end: in a plane 37 wide, column 0 takes texel 36,
                    // and column 18 takes itself.
                    const int sx = horizontal ? pw - 1 - x : x, sy = vertical ? ph - 1 - y : y;
                    std::memcpy(out.GetData() + y * out.GetStride() + x * bpp,
                                bytes.data() + (static_cast<std::size_t>(sy) * pw + sx) * bpp, static_cast<std::size_t>(bpp));
                }
        }
        return host;
    };
    OnGl([&](const ShaderStorage& storage) {
        // The sizes change both axes, the height alone, the width alone, and last luma by one
        // column. At 38 wide the chroma is still 19, so there it must be mirrored without being
        // resized.
        for (const PixFmt format : {PixFmt::YUV420P, PixFmt::NV12, PixFmt::YUVA444P, PixFmt::BGRA})
            for (const auto& [W, H] : {std::pair{64, 48}, std::pair{37, 40}, std::pair{24, 23}, std::pair{38, 23}})
                for (const ScaleFilter filter : {ScaleFilter::Bicubic, ScaleFilter::Lanczos, ScaleFilter::Area})
                    for (const auto& [mh, mv] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
                        SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " to " + std::to_string(W) + "x" +
                                     std::to_string(H) + " " + ScaleFilterName(filter) + (mh ? " h" : "") + (mv ? " v" : ""));
                        // One picture goes up twice, as it is and mirrored on the CPU. The
                        // mirrored one is resized plainly for the expected bytes, the other with
                        // the mirror as part of the resize.
                        SP<Frame> source = Frame::Create(), mirrored = Frame::Create();
                        source->Upload(noise(format, false, false), storage);
                        mirrored->Upload(noise(format, mh, mv), storage);
                        SP<Frame> want = Frame::Create(), got = Frame::Create();
                        // ResizeInto is given no size, so the target has to be allocated first:
                        // the size comes from it.
                        want->Allocate(format, Conf::FrameInfo{W, H, 1, 1});
                        got->Allocate(format, Conf::FrameInfo{W, H, 1, 1});
                        mirrored->ResizeInto(storage, *want, filter);
                        source->ResizeInto(storage, *got, filter, Frame::Mirror{mh, mv});
                        auto a = Proc::AvDataVideo::Create(format, W, H), b = Proc::AvDataVideo::Create(format, W, H);
                        want->Download(a, storage);
                        got->Download(b, storage);
                        const FrameLayout& layout = GetFrameLayout(format);
                        for (uint8_t p = 0; p < layout.planeCount; ++p) {
                            const Proc::PlaneConst pa = a->GetPlaneConst(p), pb = b->GetPlaneConst(p);
                            const int bytes = a->GetPlaneRowBytes(p);
                            // Counts rows that differ. Only the row's own bytes are compared,
                            // since the padding after them carries no picture.
                            int wrong = 0;
                            for (int y = 0; y < pa.GetRows(); ++y)
                                wrong += std::memcmp(pa.GetData() + y * pa.GetStride(), pb.GetData() + y * pb.GetStride(),
                                                     static_cast<std::size_t>(bytes)) != 0;
                            EXPECT_EQ(wrong, 0) << "plane " << static_cast<int>(p);
                        }
                    }
        Private::g_pool.Clear();
    });
}

// A one-byte plane resized four samples to a fragment gives the bytes of the
// one-sample pass: its values in every channel of a BGRA frame, resized the
// same way, and one channel read back. Weights from a table and written in,
// both axes or one.
TEST_F(ScaleTest, APackedPlaneHasTheBytesOfTheOneSamplePass)
{
    struct Case {
        int w, h, W, H;
        ScaleFilter filter;
    };
    // 1280 and 320 columns have weights that repeat after one and five fragments, while 641 to
    // 1000 does not repeat shortly and needs the table. 37 x 23 is resized along one axis at a
    // time. 13 columns are no multiple of four, so the last fragment is only partly used.
    const Case cases[] = {{1920, 1080, 1280, 720, ScaleFilter::Bicubic}, {641, 359, 1000, 500, ScaleFilter::Lanczos},
                          {768, 576, 320, 240, ScaleFilter::Bicubic},   {37, 23, 64, 23, ScaleFilter::Bilinear},
                          {37, 23, 37, 40, ScaleFilter::Bicubic},       {50, 9, 13, 9, ScaleFilter::MitchellNetravali}};
    OnGl([&](const ShaderStorage& storage) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " to " + std::to_string(c.W) + "x" +
                         std::to_string(c.H) + " " + ScaleFilterName(c.filter));
            // The planes of YUV444P have one byte to a texel, which is what lets them be resized
            // four samples to a fragment. A BGRA texel is a whole pixel, so that frame takes the
            // one-sample pass.
            auto gray = Proc::AvDataVideo::Create(PixFmt::YUV444P, c.w, c.h);
            auto bgra = Proc::AvDataVideo::Create(PixFmt::BGRA, c.w, c.h);
            // The input stays between 128 - 100 - 10 = 18 and 128 + 100 + 10 = 238, so clipping at
            // the ends of the byte does not hide differences in it.
            std::mt19937 random(3);
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    // Smooth with some noise: sums land everywhere between two bytes.
                    const auto v = static_cast<uint8_t>(std::clamp<int>(128 + 100 * std::sin(x * 0.05 + y * 0.11) +
                                                                            static_cast<int>(random() % 21) - 10,
                                                                        0, 255));
                    for (int p = 0; p < 3; ++p)
                        gray->GetPlane(p).GetData()[y * gray->GetPlane(p).GetStride() + x] = v;
                    // The sample goes into all four channels, alpha too, so whichever channel is
                    // read back holds the same plane.
                    std::memset(bgra->GetPlane(0).GetData() + y * bgra->GetPlane(0).GetStride() + 4 * x, v, 4);
                }
            SP<Frame> a = Frame::Create(), b = Frame::Create();
            a->Upload(gray, storage);
            b->Upload(bgra, storage);
            auto ga = Proc::AvDataVideo::Create(PixFmt::YUV444P, c.W, c.H);
            auto gb = Proc::AvDataVideo::Create(PixFmt::BGRA, c.W, c.H);
            a->Resize(storage, c.W, c.H, c.filter)->Download(ga, storage);
            b->Resize(storage, c.W, c.H, c.filter)->Download(gb, storage);
            // Compares luma sample x with byte 4 * x of the BGRA row, its first channel. No
            // tolerance: both passes have to round alike.
            int wrong = 0;
            for (int y = 0; y < c.H; ++y)
                for (int x = 0; x < c.W; ++x)
                    wrong += ga->GetPlaneConst(0).GetData()[y * ga->GetPlaneConst(0).GetStride() + x] !=
                             gb->GetPlaneConst(0).GetData()[y * gb->GetPlaneConst(0).GetStride() + 4 * x];
            EXPECT_EQ(wrong, 0);
        }
        Private::g_pool.Clear();
    });
}

// A frame resized and read in one gives the bytes of resizing it into a
// frame and reading that back: the planes read from where the passes drew
// them, and the layouts and sizes that go through a resized frame instead.
TEST_F(ScaleTest, PlanesKeptFourSamplesToATexelResizeToTheSameBytes)
{
    // Source format and size, then the target size. The format is the same on both sides, as the
    // resized read-back does not convert.
    struct Case {
        PixFmt format;
        int w, h, W, H;
    };
    // Reductions and enlargements with windows of several lengths, every
    // alignment of a window's first sample in its texel, and edges.
    const Case cases[] = {{PixFmt::YUV420P, 1920, 1080, 1280, 720}, {PixFmt::YUV420P, 1280, 720, 1920, 1080},
                          {PixFmt::YUV420P, 768, 576, 320, 240},    {PixFmt::YUV444P, 64, 48, 40, 20},
                          {PixFmt::YUVA420P, 64, 32, 100, 50},      {PixFmt::NV12, 96, 48, 64, 24},
                          {PixFmt::YUV422P, 40, 24, 36, 30}};
    // Kept planes are resized four rows a fragment as words where the word
    // route allows, and by texels without it: the same bytes both ways.
    OnGl([&](const ShaderStorage& storage) {
        for (const bool words : {true, false})
        for (const Case& c : cases) {
            // The switch is global, so the guard on the next line turns the route back on at the
            // end of each round, also when an exception ends it. Otherwise the tests after this
            // one would run without it.
            Private::AllowWordRoute(words);
            const ScopeExitFunctionWrapper allow([]() noexcept { Private::AllowWordRoute(true); });
            SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                         " to " + std::to_string(c.W) + "x" + std::to_string(c.H) + (words ? " in words" : ""));
            auto host = Proc::AvDataVideo::Create(c.format, c.w, c.h);
            std::mt19937 random(5);
            for (int p = 0; p < av_pix_fmt_count_planes(static_cast<AVPixelFormat>(host->GetFrame()->format)); ++p) {
                // The fill runs over the whole stride, padding included. Both uploads read this
                // one host frame, so the padding can not make the two results differ.
                const Proc::Plane plane = host->GetPlane(static_cast<uint8_t>(p));
                for (int y = 0; y < plane.GetRows(); ++y)
                    for (int x = 0; x < plane.GetStride(); ++x)
                        plane.GetData()[y * plane.GetStride() + x] = static_cast<uint8_t>(x * 7 + y * 3 + random() % 64);
            }
            // The same format and default colours on both sides leave the resize as the only work,
            // so the mask below is the one for a resize.
            ConversionRequest request = ConversionRequest::Between(c.format, {}, c.w, c.h, c.format, {});
            request.outWidth = c.W;
            request.outHeight = c.H;
            const uint8_t packed = ConversionPlan::For(request)->PackedPlanes();
            // If luma were not in the mask, both rounds would upload it the same way and the
            // comparison would prove nothing.
            EXPECT_NE(packed & 1, 0) << "the luma is read packed";
            // Kept first: the first packed read of the context finds the route
            // by draws of its own, which must not land in the pass's target.
            std::array<SP<Proc::AvDataVideo>, 2> out;
            // The index is the flag itself: out[1] comes from the planes kept packed, out[0] from
            // the ordinary upload with mask 0.
            for (int kept = 1; kept >= 0; --kept) {
                SP<Frame> frame = Frame::Create();
                frame->Upload(host, storage, kept ? packed : 0);
                out[static_cast<std::size_t>(kept)] = Proc::AvDataVideo::Create(c.format, c.W, c.H);
                // Begin only starts the read-back; the host frame holds the picture after Finish.
                // The pending object is a temporary that lives to the end of this statement, long
                // enough for the chained call.
                frame->BeginDownloadResized(out[static_cast<std::size_t>(kept)], storage, ScaleFilter::Bicubic, {})
                    ->Finish(storage);
            }
            const FrameLayout& layout = GetFrameLayout(c.format);
            for (uint8_t p = 0; p < layout.planeCount; ++p) {
                const Proc::PlaneConst a = out[0]->GetPlaneConst(p), b = out[1]->GetPlaneConst(p);
                // most is there for the failure message: a largest difference of 1 points to
                // rounding, a large one to samples read from the wrong place.
                int wrong = 0, most = 0;
                for (int y = 0; y < a.GetRows(); ++y)
                    for (int x = 0; x < out[0]->GetPlaneRowBytes(p); ++x) {
                        const int d = std::abs(a.GetData()[y * a.GetStride() + x] - b.GetData()[y * b.GetStride() + x]);
                        wrong += d != 0;
                        most = std::max(most, d);
                    }
                EXPECT_EQ(wrong, 0) << "plane " << static_cast<int>(p) << ": bytes that differ, by up to " << most;
            }
        }
        Private::g_pool.Clear();
    });
}

TEST_F(ScaleTest, AResizedReadBackHasTheBytesOfTheResizedFrame)
{
    struct Case {
        PixFmt format;
        int w, h, W, H;
        Frame::Mirror mirror;
    };
    // The cases mix reductions and an enlargement, with each kind of mirror and none. NV12 has a
    // plane of two bytes a texel and BGRA one of four, so they are not one-byte planes throughout.
    const Case cases[] = {{PixFmt::YUV420P, 1920, 1080, 1280, 720, {false, false}},
                          {PixFmt::YUV420P, 768, 576, 320, 240, {true, true}},
                          {PixFmt::YUVA444P, 64, 48, 40, 20, {true, false}},
                          {PixFmt::YUV420P, 100, 60, 62, 30, {false, false}}, // chroma 31 wide: not whole texels
                          {PixFmt::NV12, 64, 48, 32, 24, {false, true}},
                          {PixFmt::BGRA, 37, 23, 64, 48, {false, false}}};
    OnGl([&](const ShaderStorage& storage) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(c.format)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                         " to " + std::to_string(c.W) + "x" + std::to_string(c.H));
            auto host = Proc::AvDataVideo::Create(c.format, c.w, c.h);
            std::mt19937 random(11);
            // The plane count comes from the host frame's own FFmpeg format, so the loop fits each
            // layout of the table.
            for (int p = 0; p < av_pix_fmt_count_planes(static_cast<AVPixelFormat>(host->GetFrame()->format)); ++p) {
                const Proc::Plane plane = host->GetPlane(static_cast<uint8_t>(p));
                for (int y = 0; y < plane.GetRows(); ++y)
                    for (int x = 0; x < plane.GetStride(); ++x)
                        plane.GetData()[y * plane.GetStride() + x] = static_cast<uint8_t>(x * 3 + y * 5 + random() % 16);
            }
            SP<Frame> frame = Frame::Create();
            frame->Upload(host, storage);
            SP<Frame> resized = Frame::Create();
            resized->Allocate(c.format, Conf::FrameInfo{c.W, c.H, 1, 1});
            // The expected bytes take two steps, through a frame allocated at the target size. The
            // one-step read-back below uses the same source frame, which the first resize must
            // therefore leave unchanged.
            frame->ResizeInto(storage, *resized, ScaleFilter::Bicubic, c.mirror);
            auto want = Proc::AvDataVideo::Create(c.format, c.W, c.H), got = Proc::AvDataVideo::Create(c.format, c.W, c.H);
            resized->Download(want, storage);
            auto pending = frame->BeginDownloadResized(got, storage, ScaleFilter::Bicubic, c.mirror);
            // Needed before got is read below; until then the read-back is only pending.
            pending->Finish(storage);
            const FrameLayout& layout = GetFrameLayout(c.format);
            for (uint8_t p = 0; p < layout.planeCount; ++p) {
                const Proc::PlaneConst a = want->GetPlaneConst(p), b = got->GetPlaneConst(p);
                int wrong = 0;
                for (int y = 0; y < a.GetRows(); ++y)
                    wrong += std::memcmp(a.GetData() + y * a.GetStride(), b.GetData() + y * b.GetStride(),
                                         static_cast<std::size_t>(want->GetPlaneRowBytes(p))) != 0;
                EXPECT_EQ(wrong, 0) << "plane " << static_cast<int>(p);
            }
        }
        // Another format, or none, is refused.
        SP<Frame> frame = Frame::Create();
        // The source is YUV420P and the target NV12. Their sizes would allow a reduction by half,
        // so the format alone is what gets refused.
        frame->Upload(Proc::AvDataVideo::Create(PixFmt::YUV420P, 64, 48), storage);
        EXPECT_THROW(frame->BeginDownloadResized(Proc::AvDataVideo::Create(PixFmt::NV12, 32, 24), storage,
                                                 ScaleFilter::Bicubic, {}),
                     std::logic_error);
        EXPECT_THROW(frame->BeginDownloadResized(nullptr, storage, ScaleFilter::Bicubic, {}), std::logic_error);
        Private::g_pool.Clear();
    });
}

TEST_F(ScaleTest, NearestLinearLightAliasingAndRefusals)
{
    OnGl([&](const ShaderStorage& storage) {
        // Nearest is exact where the samples fall on the input's: 2x down, integer ratios up.
        std::vector<std::pair<std::string, AvFrame>> inputs;
        // 96 pixels of three bytes make the 288 bytes a row that the loop fills.
        AvFrame noise = NewFrame(AV_PIX_FMT_RGB24, 96, 64);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 288; ++x)
                noise->data[0][y * noise->linesize[0] + x] = static_cast<uint8_t>((x * 131 + y * 71) ^ (x * y));
        SP<Frame> frame = Frame::Create();
        frame->Upload(ToHost(*noise, PixFmt::RGB24), storage);
        for (const auto& [W, H] : {std::pair{48, 32}, std::pair{192, 128}, std::pair{288, 192}}) {
            auto out = Proc::AvDataVideo::Create(PixFmt::RGB24, W, H);
            frame->Resize(storage, W, H, ScaleFilter::Nearest)->Download(out, storage);
            int wrong = 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) {
                    // The centre of the output pixel, carried back to the input. At half size x =
                    // 0 gives 0.5 * 2 = 1, so the second pixel of each pair is taken. At triple
                    // size x = 0, 1 and 2 give 1/6, 1/2 and 5/6, all input pixel 0.
                    const int sx = static_cast<int>((x + 0.5) * 96 / W), sy = static_cast<int>((y + 0.5) * 64 / H);
                    wrong += std::memcmp(out->GetPlaneConst(0).GetData() + y * out->GetPlaneConst(0).GetStride() + 3 * x,
                                         noise->data[0] + sy * noise->linesize[0] + 3 * sx, 3) != 0;
                }
            EXPECT_EQ(wrong, 0) << W << "x" << H;
        }

        // Linear light: a checkerboard of black and white shrunk 2x is 50 % of the light: sRGB 188.
        AvFrame checker = NewFrame(AV_PIX_FMT_RGB24, 64, 64);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 192; ++x)
                checker->data[0][y * checker->linesize[0] + x] = ((x / 3 + y) % 2) ? 255 : 0;
        SP<Frame> board = Frame::Create();
        board->Upload(ToHost(*checker, PixFmt::RGB24), storage);
        for (const bool linear : {true, false}) {
            auto out = Proc::AvDataVideo::Create(PixFmt::RGB24, 32, 32);
            board->Resize(storage, 32, 32, ScaleFilter::Area, linear)->Download(out, storage);
            // Byte 30 of row 10 is the first channel of pixel 10. Each output pixel averages the
            // same mix, so one is enough to look at.
            const int v = out->GetPlaneConst(0).GetData()[out->GetPlaneConst(0).GetStride() * 10 + 30];
            // Half the light encodes as 1.055 * 0.5^(1 / 2.4) - 0.055 = 0.735, times 255 about
            // 188. The mean of the encoded values is 127.5, so 128 after rounding.
            EXPECT_NEAR(v, linear ? 188 : 128, 1) << (linear ? "linear light" : "in the sRGB values");
        }

        // Shrunk 4x, the zone plate's rings above the new Nyquist limit must not come
        // back as patterns: their energy no higher than libswscale's area filter's.
        const AvFrame zone = ZonePlate(512, 512);
        SP<Frame> plate = Frame::Create();
        plate->Upload(ToHost(*zone, PixFmt::RGB24), storage);
        const AvFrame area = Sws(*zone, AV_PIX_FMT_RGB24, 128, 128, SWS_AREA | SWS_ACCURATE_RND);
        const auto aliasEnergy = [](const uint8_t* data, int stride) {
            // Where the input's rings are finer than the output's Nyquist limit
            // (the outer ring of the picture), a flawless output is flat grey.
            double energy = 0;
            for (int y = 0; y < 128; ++y)
                for (int x = 0; x < 128; ++x) {
                    const double r = std::hypot(x - 64.0, y - 64.0);
                    // Radii are in output pixels, four input pixels each. The plate passes the
                    // output's Nyquist limit at input radius 64, which is 16 here. From 40 on its
                    // frequency is 2.5 times the limit or more, well clear of where a filter is
                    // still fading out. Below 64 the ring stays inside the picture.
                    if (r > 40 && r < 64) {
                        const double d = data[y * stride + 3 * x] - 127.5;
                        energy += d * d;
                    }
                }
            return energy;
        };
        const double theirs = aliasEnergy(area->data[0], area->linesize[0]);
        for (const ScaleFilter f : {ScaleFilter::Area, ScaleFilter::Lanczos, ScaleFilter::Bicubic}) {
            auto out = Proc::AvDataVideo::Create(PixFmt::RGB24, 128, 128);
            plate->Resize(storage, 128, 128, f)->Download(out, storage);
            const double ours = aliasEnergy(out->GetPlaneConst(0).GetData(), static_cast<int>(out->GetPlaneConst(0).GetStride()));
            std::printf("alias energy %s %.0f (libswscale area %.0f)\n", ScaleFilterName(f).c_str(), ours, theirs);
            // One percent of slack for rounding. The comparison is with libswscale's area filter
            // for all three filters, not with the matching one.
            EXPECT_LE(ours, theirs * 1.01) << ScaleFilterName(f);
        }

        // A reduction by thousands: the kernel's thousands of taps are read in a
        // loop, not written out; area gives the row's mean.
        AvFrame row = NewFrame(AV_PIX_FMT_RGB24, 8192, 2);
        double sum = 0;
        for (int x = 0; x < 3 * 8192; ++x) {
            // Writes the same bytes to both rows, so averaging the two changes nothing. sum takes
            // the first channel only, which is the one compared below.
            row->data[0][x] = row->data[0][row->linesize[0] + x] = static_cast<uint8_t>((x * 37) % 251);
            sum += x % 3 == 0 ? row->data[0][x] : 0;
        }
        SP<Frame> wide = Frame::Create();
        wide->Upload(ToHost(*row, PixFmt::RGB24), storage);
        auto one = Proc::AvDataVideo::Create(PixFmt::RGB24, 1, 1);
        wide->Resize(storage, 1, 1, ScaleFilter::Area)->Download(one, storage);
        // All 8192 columns count equally, so the result is their mean to within one level.
        EXPECT_NEAR(one->GetPlaneConst(0).GetData()[0], sum / 8192, 1.0);
        auto two = Proc::AvDataVideo::Create(PixFmt::RGB24, 2, 1);
        // Checks only that a kernel this long can be built and run; the values are not compared.
        EXPECT_NO_THROW(wide->Resize(storage, 2, 1, ScaleFilter::Lanczos)->Download(two, storage));

        // Refusals, with the frame left as it was.
        EXPECT_THROW(frame->Resize(storage, 0, 10, ScaleFilter::Bicubic), std::logic_error);
        EXPECT_THROW(frame->Resize(storage, 10, 1 << 20, ScaleFilter::Bicubic), std::logic_error);
        EXPECT_THROW(frame->Resize(storage, 10, 10, static_cast<ScaleFilter>(9)), std::logic_error);
        // Linear light is refused for YUV. The frame needs no picture for this, as the call must
        // throw whatever it holds.
        SP<Frame> yuv = Frame::CreateIntermediate(PixFmt::YUV420P, Conf::FrameInfo{16, 16, 1, 1});
        EXPECT_THROW(yuv->Resize(storage, 8, 8, ScaleFilter::Area, true), std::logic_error);
        // A resize to the size the frame already has returns the frame itself and no copy, so the
        // result and the source are then one object.
        EXPECT_EQ(frame->Resize(storage, 96, 64, ScaleFilter::Lanczos).get(), frame.get()) << "its own size: itself";
        Private::g_pool.Clear();
    });
}

namespace {

long ResidentMegabytes()
{
    long pages = 0, resident = 0;
    // The first two numbers of statm are the total and the resident size, both in pages. If the
    // file can not be opened or read, the result is 0.
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    // Pages times page size, in whole megabytes rounded down: 51200 pages of 4096 bytes are 200.
    return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

} // namespace

TEST_F(ScaleTest, DistinctLargeReductionsShareOneProgram)
{
    // Each width below, reduced to one pixel, has a kernel of its own width
    // (hundreds of taps): a program kept per kernel would grow the process by
    // about a megabyte each. The memory stays flat, and every mean is right.
    OnGl([&](const ShaderStorage& storage) {
        // Measured after 20 reductions, at width 220, so that what is set up once in the first
        // rounds does not count as growth. The widths 220 to 499 are the 280 that do.
        long before = 0;
        for (int width = 200; width < 500; ++width) {
            if (width == 220)
                before = ResidentMegabytes();
            AvFrame row = NewFrame(AV_PIX_FMT_RGB24, width, 1);
            double sum = 0;
            for (int x = 0; x < width; ++x) {
                // The width is part of the pattern, so each row has other values, and a result
                // left over from the width before is more likely to show.
                const auto v = static_cast<uint8_t>((x * 37 + width) % 251);
                row->data[0][3 * x] = row->data[0][3 * x + 1] = row->data[0][3 * x + 2] = v;
                sum += v;
            }
            SP<Frame> frame = Frame::Create();
            frame->Upload(ToHost(*row, PixFmt::RGB24), storage);
            auto one = Proc::AvDataVideo::Create(PixFmt::RGB24, 1, 1);
            frame->Resize(storage, 1, 1, ScaleFilter::Area)->Download(one, storage);
            // Ends the lambda at the first wrong mean, since the memory figure would say little
            // after that.
            ASSERT_NEAR(one->GetPlaneConst(0).GetData()[0], sum / width, 1.0) << "width " << width;
        }
        // The pool is emptied before the second measurement, so textures kept for reuse do not
        // count as growth.
        Private::g_pool.Clear();
        // A program per width, at about a megabyte each, would come to some 280 MB here, far above
        // the limit of 40, which leaves room for ordinary variation.
        const long growth = ResidentMegabytes() - before;
        std::printf("resident memory grew by %ld MB over 280 distinct reductions\n", growth);
#ifndef __SANITIZE_ADDRESS__
        // (AddressSanitizer's quarantine of freed memory grows with the churn, not with programs.)
        EXPECT_LT(growth, 40) << "MB more after 280 distinct reductions";
#endif
    });
}
