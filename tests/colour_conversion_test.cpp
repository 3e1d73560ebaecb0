// Frame::ConvertTo on the real context: repacks bit-exact, chroma resampled
// by the area mean and by sited interpolation, and colour through the
// matrices of each description, against libswscale with the same matrix and
// range, on photographs and generated pictures, at even and odd sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <epoxy/gl.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/Shader.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/FrameParts/BlockPass.h"
#include "Proc/OglManager/FrameParts/BlockRoute.h"
#include "Proc/OglManager/FrameParts/WordRoute.h"
#include "Proc/OglManager/Testing/DrawPlaneHook.h"
#include "Proc/OglManager/Texture.h"
#include "host/AvDataVideo.h"
#include "host/ScopeExit.h"
#include "support/GlTest.h"
#include "support/Photos.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Proc::ChromaSiting;
using Proc::ColourDescription;
using Proc::ColourMatrix;
using Proc::ColourRange;
using Testkit::AvFrame;
using Testkit::LoadPhoto;
using Testkit::NewFrame;

namespace {

class ColourConversionTest : public Testkit::GlTest {};

// A host frame of random bytes.
SP<Proc::AvDataVideo> Noise(PixFmt format, int w, int h, unsigned seed)
{
    auto video = Proc::AvDataVideo::Create(format, w, h);
    std::mt19937 random(seed);
    for (int p = 0; p < Proc::GetPlanesCount(*video); ++p) {
        const Proc::Plane plane = video->GetPlane(static_cast<uint8_t>(p));
        for (int64_t r = 0; r < plane.GetRows(); ++r)
            for (int b = 0; b < video->GetPlaneRowBytes(static_cast<uint8_t>(p)); ++b)
                plane.GetData()[r * plane.GetStride() + b] = static_cast<uint8_t>(random());
    }
    return video;
}

uint8_t& At(Proc::AvDataVideo& v, int plane, int x, int y, int byte, int bpp)
{
    const Proc::Plane p = v.GetPlane(static_cast<uint8_t>(plane));
    return p.GetData()[y * p.GetStride() + x * bpp + byte];
}

SP<Proc::AvDataVideo> Download(const SP<Frame>& frame, const ShaderStorage& storage)
{
    auto host = Proc::AvDataVideo::Create(frame->GetPixelFormat(), frame->GetFrameInfo().width, frame->GetFrameInfo().height);
    frame->Download(host, storage);
    return host;
}

SP<Frame> Upload(const SP<Proc::AvDataVideo>& host, const ShaderStorage& storage)
{
    SP<Frame> frame = Frame::Create();
    frame->Upload(host, storage);
    return frame;
}

// The value of channel `c` ('R','G','B','A','Y','U','V') at pixel (x, y) of a
// host frame, through its layout (chroma of its sample).
int Channel(Proc::AvDataVideo& v, char c, int x, int y)
{
    const FrameLayout& l = GetFrameLayout(v.GetPixelFormat());
    for (int p = 0; p < l.planeCount; ++p) {
        const char* at = std::strchr(l.planes[p].channels, c);
        if (!at)
            continue;
        return At(v, p, x >> l.planes[p].log2Width, y >> l.planes[p].log2Height, static_cast<int>(at - l.planes[p].channels),
                  l.planes[p].bytesPerTexel);
    }
    return c == 'A' ? 255 : -1;
}

} // namespace

TEST_F(ColourConversionTest, RepacksAreBitExact)
{
    const std::vector<std::pair<PixFmt, PixFmt>> pairs = {
        {PixFmt::YUV420P, PixFmt::NV12},     {PixFmt::NV12, PixFmt::YUV420P},    {PixFmt::NV12, PixFmt::NV21},
        {PixFmt::NV21, PixFmt::YUV420P},     {PixFmt::YUVA420P, PixFmt::YUV420P}, {PixFmt::YUV420P, PixFmt::YUVA420P},
        {PixFmt::YUVA444P, PixFmt::YUV444P}, {PixFmt::YUV422P, PixFmt::YUVA422P}, {PixFmt::YUVA420P, PixFmt::NV12},
        {PixFmt::RGBA, PixFmt::BGRA},        {PixFmt::RGBA, PixFmt::ARGB},        {PixFmt::ABGR, PixFmt::RGB24},
        {PixFmt::BGR24, PixFmt::ABGR},       {PixFmt::ARGB, PixFmt::BGR24},       {PixFmt::RGB24, PixFmt::BGRA},
    };
    OnGl([&](const ShaderStorage& storage) {
        for (const auto& [from, to] : pairs)
            for (const auto& [w, h] : {std::pair{64, 48}, std::pair{37, 23}}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(from)) + " to " + std::to_string(static_cast<int>(to)) + " " +
                             std::to_string(w));
                auto in = Noise(from, w, h, static_cast<unsigned>(w));
                SP<Frame> converted = Upload(in, storage)->ConvertTo(storage, to);
                ASSERT_EQ(converted->GetPixelFormat(), to);
                auto out = Download(converted, storage);
                const bool yuv = GetFrameLayout(to).family != LayoutFamily::PackedRgb;
                // Alpha is carried, made opaque where the input has none, dropped where the output has none.
                const std::string channels = std::string(yuv ? "YUV" : "RGB") + (GetFrameLayout(to).alpha ? "A" : "");
                int wrong = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        for (const char c : channels) {
                            const int got = Channel(*out, c, x, y), want = Channel(*in, c, x, y);
                            if (got != -1 && got != want)
                                ++wrong;
                        }
                EXPECT_EQ(wrong, 0);
            }
        Private::g_pool.Clear();
    });
}

namespace {

// RGB24 pictures of w x h: crops of the photographs and generated ones.
std::vector<std::pair<std::string, AvFrame>> Pictures(int w, int h)
{
    std::vector<std::pair<std::string, AvFrame>> pictures;
    for (const char* name : {"astronaut.png", "coffee.png"}) {
        AvFrame photo = LoadPhoto(std::string(TALVEK_FIXTURES) + "/" + name);
        if (!photo) {
            ADD_FAILURE() << "no photograph " << TALVEK_FIXTURES << "/" << name << " (scripts/test fetches them)";
            continue;
        }
        AvFrame crop = NewFrame(AV_PIX_FMT_RGB24, w, h);
        for (int y = 0; y < h; ++y) // from the picture's middle, where there is detail
            std::memcpy(crop->data[0] + y * crop->linesize[0],
                        photo->data[0] + (y + photo->height / 4) * photo->linesize[0] + 3 * (photo->width / 4), 3 * w);
        pictures.emplace_back(name, std::move(crop));
    }
    const auto generated = [&](const char* name, const std::function<void(int, int, uint8_t*)>& pixel) {
        AvFrame f = NewFrame(AV_PIX_FMT_RGB24, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pixel(x, y, f->data[0] + y * f->linesize[0] + 3 * x);
        pictures.emplace_back(name, std::move(f));
    };
    generated("colour bars", [&](int x, int, uint8_t* p) {
        const int bar = x * 8 / w; // white, yellow, cyan, green, magenta, red, blue, black
        p[0] = (bar == 0 || bar == 1 || bar == 4 || bar == 5) ? 191 : 0;
        p[1] = bar < 4 ? 191 : 0;
        p[2] = (bar % 2 == 0 && bar != 6) || bar == 6 ? (bar == 0 || bar == 2 || bar == 4 || bar == 6 ? 191 : 0) : 0;
    });
    generated("zone plate", [&](int x, int y, uint8_t* p) {
        const double r2 = (x - w / 2.0) * (x - w / 2.0) + (y - h / 2.0) * (y - h / 2.0);
        const auto v = static_cast<uint8_t>(std::lround(127.5 + 127.5 * std::cos(r2 * 3.14159 / (2.0 * w))));
        p[0] = v, p[1] = static_cast<uint8_t>(255 - v), p[2] = static_cast<uint8_t>(v / 2 + 64);
    });
    std::mt19937 random(7);
    generated("noise", [&](int, int, uint8_t* p) {
        p[0] = static_cast<uint8_t>(random()), p[1] = static_cast<uint8_t>(random()), p[2] = static_cast<uint8_t>(random());
    });
    return pictures;
}

int SwsColourspace(ColourMatrix m)
{
    switch (m) {
    case ColourMatrix::BT709: return SWS_CS_ITU709;
    case ColourMatrix::BT2020: return SWS_CS_BT2020;
    case ColourMatrix::SMPTE240M: return SWS_CS_SMPTE240M;
    case ColourMatrix::FCC: return SWS_CS_FCC;
    case ColourMatrix::BT601: break;
    }
    return SWS_CS_ITU601;
}

// libswscale's conversion with the description's matrix and range on the YUV
// side, and its chroma siting on the input side.
AvFrame Swscale(const AVFrame& in, AVPixelFormat to, int flags, const ColourDescription& d)
{
    AvFrame out = NewFrame(to, in.width, in.height);
    SwsContext* sws = sws_alloc_context();
    av_opt_set_int(sws, "srcw", in.width, 0);
    av_opt_set_int(sws, "srch", in.height, 0);
    av_opt_set_int(sws, "src_format", in.format, 0);
    av_opt_set_int(sws, "dstw", in.width, 0);
    av_opt_set_int(sws, "dsth", in.height, 0);
    av_opt_set_int(sws, "dst_format", to, 0);
    av_opt_set_int(sws, "sws_flags", flags, 0);
    if (d.siting == Proc::ChromaSiting::Left) {
        av_opt_set_int(sws, "src_h_chr_pos", 0, 0);
        av_opt_set_int(sws, "src_v_chr_pos", 128, 0);
    }
    EXPECT_GE(sws_init_context(sws, nullptr, nullptr), 0);
    const int* coefficients = sws_getCoefficients(SwsColourspace(d.matrix));
    const bool inRgb = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(in.format))->flags & AV_PIX_FMT_FLAG_RGB;
    const bool outRgb = av_pix_fmt_desc_get(to)->flags & AV_PIX_FMT_FLAG_RGB;
    const int full = d.range == ColourRange::Full;
    sws_setColorspaceDetails(sws, coefficients, inRgb ? 1 : full, coefficients, outRgb ? 1 : full, 0, 1 << 16, 1 << 16);
    sws_scale(sws, in.data, in.linesize, 0, in.height, out->data, out->linesize);
    sws_freeContext(sws);
    return out;
}

// The picture padded to an even size by repeating its last column and row.
AvFrame PadToEven(const AVFrame& in)
{
    const int w = in.width + in.width % 2, h = in.height + in.height % 2;
    AvFrame out = NewFrame(static_cast<AVPixelFormat>(in.format), w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::memcpy(out->data[0] + y * out->linesize[0] + 3 * x,
                        in.data[0] + std::min(y, in.height - 1) * in.linesize[0] + 3 * std::min(x, in.width - 1), 3);
    return out;
}

// A 4:2:0 picture padded to even size: its luma repeats the last column and
// row, its chroma planes already cover the padding.
AvFrame PadYuv420ToEven(const AVFrame& in)
{
    const int w = in.width + in.width % 2, h = in.height + in.height % 2;
    AvFrame out = NewFrame(AV_PIX_FMT_YUV420P, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out->data[0][y * out->linesize[0] + x] = in.data[0][std::min(y, in.height - 1) * in.linesize[0] + std::min(x, in.width - 1)];
    for (int p = 1; p < 3; ++p)
        av_image_copy_plane(out->data[p], out->linesize[p], in.data[p], in.linesize[p], (in.width + 1) / 2, (in.height + 1) / 2);
    return out;
}

SP<Proc::AvDataVideo> ToHost(const AVFrame& f, PixFmt format)
{
    auto host = Proc::AvDataVideo::Create(format, f.width, f.height);
    av_frame_copy(host->GetFrame(), &f);
    return host;
}

// The largest difference of plane p over the first w x h samples.
int MaxDiff(const AVFrame& a, Proc::AvDataVideo& b, int p, int w, int h)
{
    int worst = 0;
    const Proc::PlaneConst plane = b.GetPlaneConst(static_cast<uint8_t>(p));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            worst = std::max(worst, std::abs(a.data[p][y * a.linesize[p] + x] - plane.GetData()[y * plane.GetStride() + x]));
    return worst;
}

std::vector<ColourDescription> Descriptions(bool withSiting = false)
{
    std::vector<ColourDescription> all;
    for (const ColourMatrix m : {ColourMatrix::BT601, ColourMatrix::BT709, ColourMatrix::BT2020, ColourMatrix::SMPTE240M,
                                 ColourMatrix::FCC})
        for (const ColourRange r : {ColourRange::Limited, ColourRange::Full})
            all.push_back({m, r});
    if (withSiting) // MPEG-2 and H.264's 4:2:0: chroma on the first of its two columns
        all.push_back({ColourMatrix::BT709, ColourRange::Limited, Proc::ChromaSiting::Left});
    return all;
}

} // namespace

TEST_F(ColourConversionTest, RgbToYuvMatchesLibswscaleForEveryMatrixAndRange)
{
    OnGl([&](const ShaderStorage& storage) {
        for (const auto& [w, h] : {std::pair{160, 120}, std::pair{161, 121}})
            for (auto& [name, picture] : Pictures(w, h)) {
                const AvFrame padded = PadToEven(*picture);
                SP<Frame> rgb = Upload(ToHost(*picture, PixFmt::RGB24), storage);
                for (const ColourDescription& d : Descriptions()) {
                    SCOPED_TRACE(name + " " + std::to_string(w) + "x" + std::to_string(h) + " " + d.Name());
                    // 4:4:4: every sample within 2 of libswscale's.
                    auto full = Download(rgb->ConvertTo(storage, PixFmt::YUV444P, d), storage);
                    const AvFrame full444 = Swscale(*picture, AV_PIX_FMT_YUV444P, SWS_POINT | SWS_ACCURATE_RND, d);
                    for (int p = 0; p < 3; ++p)
                        EXPECT_LE(MaxDiff(*full444, *full, p, w, h), 2) << "4:4:4 plane " << p;
                    // 4:2:0: chroma by the area mean, as libswscale's of the picture padded to even size.
                    auto sub = Download(rgb->ConvertTo(storage, PixFmt::YUV420P, d), storage);
                    const AvFrame sub420 = Swscale(*padded, AV_PIX_FMT_YUV420P, SWS_AREA | SWS_ACCURATE_RND, d);
                    EXPECT_LE(MaxDiff(*sub420, *sub, 0, w, h), 2) << "luma";
                    for (int p = 1; p < 3; ++p)
                        EXPECT_LE(MaxDiff(*sub420, *sub, p, (w + 1) / 2, (h + 1) / 2), 2) << "chroma plane " << p;
                    EXPECT_EQ(sub->GetColourDescription().matrix, d.matrix);
                }
            }
        Private::g_pool.Clear();
    });
}

TEST_F(ColourConversionTest, YuvToRgbMatchesLibswscaleForEveryMatrixAndRange)
{
    OnGl([&](const ShaderStorage& storage) {
        for (const auto& [w, h] : {std::pair{160, 120}, std::pair{161, 121}})
            for (auto& [name, picture] : Pictures(w, h))
                for (const ColourDescription& d : Descriptions(true)) {
                    SCOPED_TRACE(name + " " + std::to_string(w) + "x" + std::to_string(h) + " " + d.Name() +
                                 (d.siting == Proc::ChromaSiting::Left ? " left" : ""));
                    const AvFrame yuv = Swscale(*picture, AV_PIX_FMT_YUV420P, SWS_AREA | SWS_ACCURATE_RND, d);
                    auto host = ToHost(*yuv, PixFmt::YUV420P);
                    host->SetColourDescription(d);
                    auto rgb = Download(Upload(host, storage)->ConvertTo(storage, PixFmt::RGB24), storage);
                    // libswscale: chroma up by bilinear interpolation at 16 bits, then the
                    // matrix; at an odd size, of the picture padded to even size (its own
                    // chroma grid drifts there), cropped.
                    const AvFrame padded = PadYuv420ToEven(*yuv);
                    const AvFrame up = Swscale(*padded, AV_PIX_FMT_YUV444P16, SWS_BILINEAR | SWS_ACCURATE_RND, d);
                    ColourDescription centred = d;
                    centred.siting = Proc::ChromaSiting::Centre;
                    const AvFrame want =
                        Swscale(*up, AV_PIX_FMT_RGB24, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, centred);
                    EXPECT_LE(MaxDiff(*want, *rgb, 0, 3 * w, h), 3);
                    // From 4:4:4 no chroma is interpolated: within 2.
                    const AvFrame yuv444 = Swscale(*picture, AV_PIX_FMT_YUV444P, SWS_POINT | SWS_ACCURATE_RND, d);
                    auto host444 = ToHost(*yuv444, PixFmt::YUV444P);
                    host444->SetColourDescription(d);
                    auto rgb444 = Download(Upload(host444, storage)->ConvertTo(storage, PixFmt::RGB24), storage);
                    const AvFrame want444 = Swscale(*yuv444, AV_PIX_FMT_RGB24, SWS_POINT | SWS_ACCURATE_RND, centred);
                    EXPECT_LE(MaxDiff(*want444, *rgb444, 0, 3 * w, h), 2) << "from 4:4:4";
                }
        Private::g_pool.Clear();
    });
}

TEST_F(ColourConversionTest, ChromaAtAnOddWidthIsTheEvenWidthsPlusOneSample)
{
    OnGl([&](const ShaderStorage& storage) {
        auto pictures = Pictures(321, 41);
        const AVFrame& odd = *pictures[0].second;
        AvFrame even = NewFrame(AV_PIX_FMT_RGB24, 320, 41);
        av_image_copy_plane(even->data[0], even->linesize[0], odd.data[0], odd.linesize[0], 3 * 320, 41);
        auto a = Download(Upload(ToHost(odd, PixFmt::RGB24), storage)->ConvertTo(storage, PixFmt::YUV420P), storage);
        auto b = Download(Upload(ToHost(*even, PixFmt::RGB24), storage)->ConvertTo(storage, PixFmt::YUV420P), storage);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < 21; ++y)
                ASSERT_EQ(std::memcmp(a->GetPlaneConst(static_cast<uint8_t>(p)).GetData() + y * a->GetPlaneConst(static_cast<uint8_t>(p)).GetStride(),
                                      b->GetPlaneConst(static_cast<uint8_t>(p)).GetData() + y * b->GetPlaneConst(static_cast<uint8_t>(p)).GetStride(), 160),
                          0)
                    << "plane " << p << " row " << y;
        Private::g_pool.Clear();
    });
}

TEST_F(ColourConversionTest, AlphaIsCarriedExactly)
{
    OnGl([&](const ShaderStorage& storage) {
        // An alpha ramp over a photograph.
        auto pictures = Pictures(161, 121);
        const AVFrame& photo = *pictures[0].second;
        auto rgba = Proc::AvDataVideo::Create(PixFmt::RGBA, 161, 121);
        for (int y = 0; y < 121; ++y)
            for (int x = 0; x < 161; ++x) {
                std::memcpy(&At(*rgba, 0, x, y, 0, 4), photo.data[0] + y * photo.linesize[0] + 3 * x, 3);
                At(*rgba, 0, x, y, 3, 4) = static_cast<uint8_t>(x * 255 / 160);
            }
        SP<Frame> frame = Upload(rgba, storage);
        for (const PixFmt to : {PixFmt::YUVA420P, PixFmt::YUVA444P}) {
            auto yuva = Download(frame->ConvertTo(storage, to, {ColourMatrix::BT709, ColourRange::Limited}), storage);
            auto back = Download(Upload(yuva, storage)->ConvertTo(storage, PixFmt::RGBA), storage);
            int wrongAlpha = 0, worstRgb = 0;
            for (int y = 0; y < 121; ++y)
                for (int x = 0; x < 161; ++x) {
                    wrongAlpha += Channel(*yuva, 'A', x, y) != Channel(*rgba, 'A', x, y);
                    wrongAlpha += Channel(*back, 'A', x, y) != Channel(*rgba, 'A', x, y);
                    if (to == PixFmt::YUVA444P)
                        for (const char c : {'R', 'G', 'B'})
                            worstRgb = std::max(worstRgb, std::abs(Channel(*back, c, x, y) - Channel(*rgba, c, x, y)));
                }
            EXPECT_EQ(wrongAlpha, 0) << static_cast<int>(to);
            EXPECT_LE(worstRgb, 2) << "RGB through 4:4:4 and back";
        }
        Private::g_pool.Clear();
    });
}

TEST_F(ColourConversionTest, EveryPairOfLayoutsConvertsAlikeInBothDialects)
{
    // The passes compile for a core-level storage too, and give the same bytes.
    OnGl([&](const ShaderStorage& legacy) {
        ShaderStorage core;
        core.Create(OglCapability::OpenGL33Core);
        const ColourDescription hd{ColourMatrix::BT709, ColourRange::Limited};
        // Every layout in and out, each against a few of every family (all 289
        // pairs would spend seconds compiling).
        std::vector<std::pair<PixFmt, PixFmt>> pairs;
        for (const PixFmt f : GetSupportedPxlFmt())
            for (const PixFmt g : {PixFmt::YUV420P, PixFmt::NV21, PixFmt::ABGR, PixFmt::YUVA444P}) {
                pairs.emplace_back(f, g);
                pairs.emplace_back(g, f);
            }
        for (const auto& [from, to] : pairs) {
            auto in = Noise(from, 19, 11, 3);
            {
                SCOPED_TRACE(std::to_string(static_cast<int>(from)) + " to " + std::to_string(static_cast<int>(to)));
                SP<Frame> source = Upload(in, legacy);
                auto a = Download(source->ConvertTo(legacy, to, hd), legacy);
                // Passes read centres through nearest filtering; the frame's textures filter linearly again after.
                for (unsigned int t = 0; t < source->GetPlaneCount(); ++t) {
                    GLint minFilter = 0;
                    glBindTexture(GL_TEXTURE_2D, source->GetTexture(t)->GetName());
                    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
                    ASSERT_EQ(minFilter, GL_LINEAR) << "plane " << t;
                }
                auto b = Download(Upload(in, core)->ConvertTo(core, to, hd), core);
                for (int p = 0; p < Proc::GetPlanesCount(*a); ++p) {
                    const Proc::PlaneConst pa = a->GetPlaneConst(static_cast<uint8_t>(p)), pb = b->GetPlaneConst(static_cast<uint8_t>(p));
                    for (int64_t r = 0; r < pa.GetRows(); ++r)
                        ASSERT_EQ(std::memcmp(pa.GetData() + r * pa.GetStride(), pb.GetData() + r * pb.GetStride(),
                                              static_cast<std::size_t>(a->GetPlaneRowBytes(static_cast<uint8_t>(p)))),
                                  0)
                            << "plane " << p << " row " << r;
                }
            }
        }
        Private::g_pool.Clear();
    });
}

namespace {

// The pixel bytes of two host frames of one layout, plane by plane; "" when equal.
std::string Difference(Proc::AvDataVideo& a, Proc::AvDataVideo& b)
{
    for (int p = 0; p < Proc::GetPlanesCount(a); ++p) {
        const Proc::PlaneConst pa = a.GetPlaneConst(static_cast<uint8_t>(p)), pb = b.GetPlaneConst(static_cast<uint8_t>(p));
        for (int64_t r = 0; r < pa.GetRows(); ++r)
            for (int x = 0; x < a.GetPlaneRowBytes(static_cast<uint8_t>(p)); ++x)
                if (pa.GetData()[r * pa.GetStride() + x] != pb.GetData()[r * pb.GetStride() + x])
                    return "plane " + std::to_string(p) + " row " + std::to_string(r) + " byte " + std::to_string(x) +
                           ": " + std::to_string(pa.GetData()[r * pa.GetStride() + x]) + " against " +
                           std::to_string(pb.GetData()[r * pb.GetStride() + x]);
    }
    return "";
}

} // namespace

TEST_F(ColourConversionTest, APassThatFailsGivesTheFramesTexturesTheirLinearFilteringBack)
{
    // The passes read texel centres through nearest filtering; the frame's
    // textures must filter linearly again however a conversion ends. The
    // hook makes a pass fail once it has set its inputs' filtering.
    OnGl([&](const ShaderStorage& storage) {
        const auto linear = [](const Frame& f) {
            for (unsigned int t = 0; t < f.GetPlaneCount(); ++t) {
                GLint minFilter = 0, magFilter = 0;
                glBindTexture(GL_TEXTURE_2D, f.GetTexture(t)->GetName());
                glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &minFilter);
                glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &magFilter);
                if (minFilter != GL_LINEAR || magFilter != GL_LINEAR)
                    return false;
            }
            return true;
        };
        const ScopeExitFunctionWrapper unhook([]() noexcept { Testing::SetDrawPlaneHook({}); });
        for (const auto& [from, to] : {std::pair{PixFmt::RGBA, PixFmt::YUV444P}, std::pair{PixFmt::YUV420P, PixFmt::RGBA},
                                       std::pair{PixFmt::YUV420P, PixFmt::YUV444P}}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(from)) + " to " + std::to_string(static_cast<int>(to)));
            SP<Frame> source = Upload(Noise(from, 32, 16, 7), storage);
            Testing::SetDrawPlaneHook([](uint8_t) { throw std::runtime_error("the pass broke"); });
            EXPECT_THROW(source->ConvertTo(storage, to, {Proc::ColourMatrix::BT709, Proc::ColourRange::Full}),
                         std::runtime_error);
            EXPECT_TRUE(linear(*source)) << "after ConvertTo";
            auto host = Proc::AvDataVideo::Create(to, 32, 16);
            EXPECT_THROW(source->DownloadConverted(host, storage, {Proc::ColourMatrix::BT709, Proc::ColourRange::Full}),
                         std::runtime_error);
            EXPECT_TRUE(linear(*source)) << "after DownloadConverted";
            Testing::SetDrawPlaneHook({});
            EXPECT_NO_THROW(source->DownloadConverted(host, storage, {Proc::ColourMatrix::BT709, Proc::ColourRange::Full}));
            EXPECT_TRUE(linear(*source));
        }
        Private::g_pool.Clear();
    });
}

TEST_F(ColourConversionTest, DownloadConvertedGivesTheBytesOfConvertToThenDownload)
{
    const ColourDescription hd{ColourMatrix::BT709, ColourRange::Limited};
    struct Case {
        PixFmt from, to;
        int w, h;
        ColourDescription colour;
        int hostWidth; // wider than w: the host rows are a crop of a frame this wide, one byte aligned
        bool bottomUp = false; // host planes with negative strides
    };
    std::vector<Case> cases;
    // At a width every plane packs at: every layout in and out, each against a
    // few of every family, and planar 4:2:0 (the decoders' usual) into every
    // layout; YUV to YUV in another colour too.
    std::vector<std::pair<PixFmt, PixFmt>> pairs;
    for (const PixFmt f : GetSupportedPxlFmt()) {
        for (const PixFmt g : {PixFmt::NV21, PixFmt::ABGR, PixFmt::YUVA444P}) {
            pairs.emplace_back(f, g);
            pairs.emplace_back(g, f);
        }
        pairs.emplace_back(PixFmt::YUV420P, f);
    }
    for (const auto& [f, g] : pairs) {
        cases.push_back({f, g, 64, 48, hd, 0});
        if (GetFrameLayout(f).family != LayoutFamily::PackedRgb && GetFrameLayout(g).family != LayoutFamily::PackedRgb)
            cases.push_back({f, g, 64, 48, ColourDescription{}, 0});
    }
    // Widths that do not pack, rows that are not whole texels, a wide picture.
    for (const PixFmt g : {PixFmt::YUV444P, PixFmt::NV12, PixFmt::YUV420P, PixFmt::YUVA422P, PixFmt::RGBA}) {
        cases.push_back({PixFmt::YUV420P, g, 37, 23, hd, 0});
        cases.push_back({PixFmt::YUV420P, g, 66, 10, hd, 0});
        cases.push_back({PixFmt::YUV420P, g, 64, 10, hd, 67});
        cases.push_back({PixFmt::NV21, g, 1920, 6, hd, 0});
        cases.push_back({PixFmt::YUV420P, g, 64, 48, hd, 0, true});
    }
    cases.push_back({PixFmt::NV21, PixFmt::YUV420P, 64, 48, hd, 0, true});
    OnGl([&](const ShaderStorage& storage) {
        // The bytes written as words where the driver allows it (llvmpipe
        // does, rounding halfway to even), and four to a texel without them.
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        const Private::WordRoute route = Private::GetWordRoute(storage);
        if (renderer && std::strstr(renderer, "llvmpipe")) {
            EXPECT_TRUE(route.usable);
            EXPECT_EQ(route.rounding, Private::WordRounding::HalfToEven);
            EXPECT_TRUE(route.pairs);
        }
        for (const bool words : {true, false}) {
            Private::AllowWordRoute(words);
            const ScopeExitFunctionWrapper allow([]() noexcept { Private::AllowWordRoute(true); });
            for (const Case& c : cases) {
                SCOPED_TRACE(std::to_string(static_cast<int>(c.from)) + " to " + std::to_string(static_cast<int>(c.to)) +
                             " " + std::to_string(c.w) + "x" + std::to_string(c.h) + (c.hostWidth ? " in a crop" : "") +
                             (c.bottomUp ? " bottom-up" : "") + (words ? " in words" : ""));
                SP<Frame> source = Upload(Noise(c.from, c.w, c.h, static_cast<unsigned>(c.w + c.h)), storage);
                auto want = Download(source->ConvertTo(storage, c.to, c.colour), storage);
                SP<Proc::AvDataVideo> got;
                if (c.hostWidth) {
                    auto wide = Proc::AvDataVideo::Create(c.to, c.hostWidth, c.h, Proc::AvDataVideo::Options{1});
                    SP<Proc::IDataVideo> view = wide->Clone(CloneMode::Reference);
                    view->Subframe(0, 0, static_cast<VSize>(c.w), static_cast<VSize>(c.h));
                    got = SP<Proc::AvDataVideo>(static_cast<Proc::AvDataVideo*>(view.get()));
                } else {
                    got = Proc::AvDataVideo::Create(c.to, c.w, c.h, Proc::AvDataVideo::Options{32, c.bottomUp});
                }
                source->DownloadConverted(got, storage, c.colour);
                ASSERT_EQ(Difference(*want, *got), "");
                EXPECT_TRUE(got->GetColourDescription() == want->GetColourDescription());
            }
            // The packed route is the one taken where the blocks are not: its
            // targets (a sixteenth as wide in words, a quarter in bytes; one for
            // U and one for V, both held until the read-back) are back in the pool.
            Private::AllowBlocks(false);
            const ScopeExitFunctionWrapper blocks([]() noexcept { Private::AllowBlocks(true); });
            Private::g_pool.Clear();
            SP<Frame> source = Upload(Noise(PixFmt::YUV420P, 64, 48, 5), storage);
            source->DownloadConverted(Proc::AvDataVideo::Create(PixFmt::YUV444P, 64, 48), storage, ColourDescription{});
            const bool inWords = words && route.usable;
            std::size_t packed = 0;
            for (std::size_t i = 0; i < Private::g_pool.GetCount(); ++i) {
                const Texture* t = Private::g_pool.Peek(i);
                packed += t->GetWidth() == (inWords ? 4 : 16) && t->GetHeight() == 48 &&
                          t->GetInternalFormat() == (inWords ? GL_RGBA32UI : GL_RGBA8);
            }
            EXPECT_EQ(packed, 2u) << (inWords ? "in words" : "in bytes");
        }
        // Refused: an empty frame, no host frame, another size.
        {
            SP<Frame> source = Upload(Noise(PixFmt::YUV420P, 64, 48, 5), storage);
            using Testkit::StartsWith;
            using Testkit::ThrownMessage;
            EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] {
                                       Frame::Create()->DownloadConverted(Proc::AvDataVideo::Create(PixFmt::NV12, 64, 48),
                                                                          storage, hd);
                                   }),
                                   "Trying to download empty frame\n"));
            EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { source->DownloadConverted(nullptr, storage, hd); }),
                                   "Frame::DownloadConverted needs a host frame, got null\n"));
            EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] {
                                       source->DownloadConverted(Proc::AvDataVideo::Create(PixFmt::NV12, 64, 50), storage, hd);
                                   }),
                                   "mismatch size of Frame and destination IDataVideo\n"));
        }
        // The packed passes compile in the core dialect too.
        ShaderStorage core;
        core.Create(OglCapability::OpenGL33Core);
        for (const PixFmt to : {PixFmt::YUV444P, PixFmt::NV12, PixFmt::YUVA420P}) {
            SP<Frame> source = Upload(Noise(PixFmt::YUV420P, 64, 48, 9), core);
            auto want = Download(source->ConvertTo(core, to, hd), core);
            auto got = Proc::AvDataVideo::Create(to, 64, 48);
            source->DownloadConverted(got, core, hd);
            EXPECT_EQ(Difference(*want, *got), "") << "format " << static_cast<int>(to) << " in the core dialect";
        }
        Private::g_pool.Clear();
    });
}

// The blocks' probe, first asked after a read-back into rows far apart (the
// driver's pack row length left at their stride), reads its own values as
// they lie and finds what it finds without it.
TEST_F(ColourConversionTest, TheBlocksProbeIsNotMisledByAnEarlierReadBack)
{
    OglManager& manager = OglManager::GetInstance();
    manager.Deinitialize();
    manager.Initialize();
    ASSERT_TRUE(manager.IsInitialized());
    OnGl([&](const ShaderStorage& storage) {
        Private::GetWordRoute(storage); // probed first, as a conversion does
        SP<Frame> source = Upload(Noise(PixFmt::RGBA, 64, 4, 3), storage);
        auto wide = Proc::AvDataVideo::Create(PixFmt::RGBA, 1920, 4, Proc::AvDataVideo::Options{1});
        SP<Proc::IDataVideo> view = wide->Clone(CloneMode::Reference);
        view->Subframe(0, 0, 64, 4);
        source->Download(view, storage);
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (renderer && std::strstr(renderer, "llvmpipe")) {
            EXPECT_TRUE(Private::BlocksUsable(storage)) << "llvmpipe filters by the blocks' rule";
        }
    });
}

// 4:2:0 to four-byte RGB drawn in blocks of 4 x 2 pixels, and to chroma of
// full height in blocks of 16 x 2 samples, the chroma interpolated in the
// shader by the driver's rule: the bytes of the passes that draw a pixel a
// fragment with the sampler's filter, for every siting, the layouts the blocks
// take and sizes down to one block.
TEST_F(ColourConversionTest, ConversionsDrawnInBlocksHaveTheBytesOfThePixelPasses)
{
    OnGl([&](const ShaderStorage& storage) {
        const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (renderer && std::strstr(renderer, "llvmpipe")) {
            EXPECT_TRUE(Private::BlocksUsable(storage)) << "llvmpipe filters by the blocks' rule";
        }
        if (!Private::BlocksUsable(storage))
            GTEST_SKIP() << "the driver does not filter by the blocks' rule";
        const ColourDescription hd{ColourMatrix::BT709, ColourRange::Limited};
        for (const auto siting : {ChromaSiting::Left, ChromaSiting::Centre, ChromaSiting::TopLeft})
            for (const auto& [from, to, w, h] :
                 {std::tuple{PixFmt::YUV420P, PixFmt::RGBA, 1920, 1080}, {PixFmt::NV12, PixFmt::BGRA, 64, 48},
                  {PixFmt::NV21, PixFmt::ARGB, 100, 50}, {PixFmt::YUV420P, PixFmt::ABGR, 4, 2},
                  {PixFmt::NV12, PixFmt::RGBA, 8, 4}, {PixFmt::YUV420P, PixFmt::YUV444P, 1920, 1080},
                  {PixFmt::NV21, PixFmt::YUV444P, 16, 2}, {PixFmt::NV12, PixFmt::YUV422P, 96, 50},
                  {PixFmt::YUVA420P, PixFmt::YUVA444P, 48, 6}}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(from)) + " to " + std::to_string(static_cast<int>(to)) + " " +
                             std::to_string(w) + "x" + std::to_string(h) + " sited " +
                             std::to_string(static_cast<int>(siting)));
                auto host = Noise(from, w, h, static_cast<unsigned>(w * 7 + static_cast<int>(siting)));
                ColourDescription colour = hd;
                colour.siting = siting;
                host->SetColourDescription(colour);
                SP<Frame> source = Upload(host, storage);
                auto want = Proc::AvDataVideo::Create(to, w, h), got = Proc::AvDataVideo::Create(to, w, h);
                Private::AllowBlocks(false);
                const ScopeExitFunctionWrapper allow([]() noexcept { Private::AllowBlocks(true); });
                source->DownloadConverted(want, storage, hd);
                Private::AllowBlocks(true);
                // The blocks' route is the one taken: its targets are back in the
                // pool, half the height; for RGB two, a quarter of the width, for
                // chroma four, a sixteenth of the chroma's width.
                Private::g_pool.Clear();
                source->DownloadConverted(got, storage, hd);
                const bool rgb = GetFrameLayout(to).family == LayoutFamily::PackedRgb;
                const int across = rgb ? w / 4 : static_cast<int>(GetFrameLayout(to).planes[1].Width(w)) / 16;
                std::size_t targets = 0;
                for (std::size_t i = 0; i < Private::g_pool.GetCount(); ++i) {
                    const Texture* t = Private::g_pool.Peek(i);
                    targets += t->GetWidth() == across && t->GetHeight() == h / 2 && t->GetInternalFormat() == GL_RGBA32UI;
                }
                EXPECT_EQ(targets, rgb ? 2u : 4u);
                ASSERT_EQ(Difference(*want, *got), "");
            }
        Private::g_pool.Clear();
    });
}

// An upload that keeps the luma four samples to a texel spares the conversion
// to packed RGB its own packing, and one that keeps a semi-planar chroma two
// pairs to a texel halves the chroma blocks' reads, with the same bytes; once
// the plane is handed out (someone may draw into it), or for a frame that can
// not keep them, the conversions read the planes.
TEST_F(ColourConversionTest, AnUploadKeepsPackedPlanesForTheBlocksWhileThePlanesAreTheirOwn)
{
    OnGl([&](const ShaderStorage& storage) {
        if (!Private::BlocksUsable(storage))
            GTEST_SKIP() << "the driver does not filter by the blocks' rule";
        const ColourDescription hd{ColourMatrix::BT709, ColourRange::Limited};
        // What a conversion leaves in the pool: its targets, and the luma it packed itself.
        const auto converted = [&](const SP<Frame>& frame, int w, int h) {
            auto out = Proc::AvDataVideo::Create(PixFmt::RGBA, w, h);
            Private::g_pool.Clear();
            frame->DownloadConverted(out, storage, hd);
            std::size_t packedLuma = 0;
            for (std::size_t i = 0; i < Private::g_pool.GetCount(); ++i) {
                const Texture* t = Private::g_pool.Peek(i);
                packedLuma += t->GetWidth() == w / 4 && t->GetHeight() == h && t->GetInternalFormat() == GL_RGBA8;
            }
            return std::pair{out, packedLuma};
        };
        for (const PixFmt from : {PixFmt::NV12, PixFmt::YUV420P}) {
            SCOPED_TRACE(static_cast<int>(from));
            const auto host = Noise(from, 64, 48, 11);
            SP<Frame> plain = Upload(host, storage);
            const auto [want, packedByPlain] = converted(plain, 64, 48);
            EXPECT_EQ(packedByPlain, 1u);
            SP<Frame> kept = Frame::Create();
            kept->Upload(host, storage, 1);
            const auto [got, packedByKept] = converted(kept, 64, 48);
            EXPECT_EQ(packedByKept, 0u) << "the upload's copy is read";
            EXPECT_EQ(Difference(*want, *got), "");
            // The plane handed out and drawn into: the kept copy is not its bytes any more.
            const auto other = Noise(from, 64, 48, 12);
            SP<Frame> twin = Upload(other, storage);
            std::vector<uint8_t> luma(64 * 48);
            twin->GetTexture(0)->Download(0, luma.data(), luma.size(), storage.FBO());
            kept->GetTexture(0)->Update(0, luma.data(), luma.size());
            const auto [now, packedNow] = converted(kept, 64, 48);
            EXPECT_EQ(packedNow, 1u);
            SP<Frame> mixed = Upload(host, storage);
            mixed->GetTexture(0)->Update(0, luma.data(), luma.size());
            EXPECT_EQ(Difference(*converted(mixed, 64, 48).first, *now), "");
            EXPECT_NE(Difference(*want, *now), "");
        }
        // A semi-planar frame's chroma kept two pairs to a texel, read by the chroma's
        // blocks (their program drew), at every siting; handed out, read as the plane.
        for (const auto siting : {ChromaSiting::Left, ChromaSiting::Centre, ChromaSiting::TopLeft})
            for (const auto& [from, to, w, h] : {std::tuple{PixFmt::NV12, PixFmt::YUV444P, 64, 48},
                                                 {PixFmt::NV21, PixFmt::YUV422P, 128, 6}, {PixFmt::NV12, PixFmt::YUV444P, 32, 2}}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(to)) + " sited " + std::to_string(static_cast<int>(siting)));
                auto host = Noise(from, w, h, static_cast<unsigned>(w + static_cast<int>(siting)));
                ColourDescription colour = hd;
                colour.siting = siting;
                host->SetColourDescription(colour);
                SP<Frame> plain = Upload(host, storage);
                auto want = Proc::AvDataVideo::Create(to, w, h), got = Proc::AvDataVideo::Create(to, w, h);
                plain->DownloadConverted(want, storage, hd);
                SP<Frame> kept = Frame::Create();
                kept->Upload(host, storage, 2);
                const Private::ChromaBlockPass packed{from, to, siting, false, true};
                const unsigned program = storage.ProgramOf(VShader::Id::Quad, packed.Text(), packed.Name()).GetHandle();
                bool drawn = false;
                Testing::SetDrawPlaneHook([&](uint8_t) {
                    GLint current = 0;
                    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
                    drawn = drawn || static_cast<unsigned>(current) == program;
                });
                const ScopeExitFunctionWrapper unhook([]() noexcept { Testing::SetDrawPlaneHook(nullptr); });
                kept->DownloadConverted(got, storage, hd);
                EXPECT_TRUE(drawn);
                EXPECT_EQ(Difference(*want, *got), "");
                drawn = false;
                kept->GetTexture(1);
                kept->DownloadConverted(got, storage, hd);
                EXPECT_FALSE(drawn);
                EXPECT_EQ(Difference(*want, *got), "");
            }
        // A planar frame's kept chroma is one plane four samples to a texel (for a
        // resize), not pairs: the chroma's blocks read the planes.
        {
            const auto host = Noise(PixFmt::YUV420P, 64, 48, 14);
            SP<Frame> plain = Upload(host, storage), kept = Frame::Create();
            kept->Upload(host, storage, 7);
            auto want = Proc::AvDataVideo::Create(PixFmt::YUV444P, 64, 48), got = Proc::AvDataVideo::Create(PixFmt::YUV444P, 64, 48);
            plain->DownloadConverted(want, storage, hd);
            kept->DownloadConverted(got, storage, hd);
            EXPECT_EQ(Difference(*want, *got), "");
        }
        // Frames whose kept planes no conversion to RGB reads (another layout), or
        // that can not keep them (a width that is not whole texels).
        for (const auto& [from, w] : {std::pair{PixFmt::YUV444P, 64}, std::pair{PixFmt::NV12, 62}}) {
            SP<Frame> frame = Frame::Create();
            frame->Upload(Noise(from, w, 48, 13), storage, 3);
            auto want = Download(frame->ConvertTo(storage, PixFmt::RGBA, hd), storage);
            auto got = Proc::AvDataVideo::Create(PixFmt::RGBA, w, 48);
            frame->DownloadConverted(got, storage, hd);
            EXPECT_EQ(Difference(*want, *got), "") << static_cast<int>(from) << " " << w;
        }
        Private::g_pool.Clear();
    });
}

// A planar 4:2:0 frame and its NV12 twin (the same luma, U and V interleaved)
// convert into every layout alike: a caller may interleave the chroma itself
// to save the conversion that work.
TEST_F(ColourConversionTest, APlanar420FrameConvertsAsItsNv12Twin)
{
    const ColourDescription hd{ColourMatrix::BT709, ColourRange::Limited};
    OnGl([&](const ShaderStorage& storage) {
        for (const bool words : {true, false}) {
            Private::AllowWordRoute(words);
            const ScopeExitFunctionWrapper allow([]() noexcept { Private::AllowWordRoute(true); });
            for (const auto& [w, h] : {std::pair{64, 48}, std::pair{37, 23}, std::pair{1920, 6}}) {
                const SP<Proc::AvDataVideo> planar = Noise(PixFmt::YUV420P, w, h, static_cast<unsigned>(w * h));
                auto twin = Proc::AvDataVideo::Create(PixFmt::NV12, w, h);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        At(*twin, 0, x, y, 0, 1) = At(*planar, 0, x, y, 0, 1);
                for (int y = 0; y < (h + 1) / 2; ++y)
                    for (int x = 0; x < (w + 1) / 2; ++x) {
                        At(*twin, 1, x, y, 0, 2) = At(*planar, 1, x, y, 0, 1);
                        At(*twin, 1, x, y, 1, 2) = At(*planar, 2, x, y, 0, 1);
                    }
                SP<Frame> a = Upload(planar, storage), b = Upload(twin, storage);
                for (const PixFmt to : GetSupportedPxlFmt())
                    for (const ColourDescription& colour : {ColourDescription{}, hd}) {
                        SCOPED_TRACE("to " + std::to_string(static_cast<int>(to)) + " " + std::to_string(w) + "x" +
                                     std::to_string(h) + (colour == hd ? " in BT.709" : "") + (words ? " in words" : ""));
                        auto want = Proc::AvDataVideo::Create(to, w, h), got = Proc::AvDataVideo::Create(to, w, h);
                        a->DownloadConverted(want, storage, colour);
                        b->DownloadConverted(got, storage, colour);
                        ASSERT_EQ(Difference(*want, *got), "");
                        EXPECT_TRUE(got->GetColourDescription() == want->GetColourDescription());
                    }
            }
        }
        Private::g_pool.Clear();
    });
}

// Drawn now, read back later: what is read is what the frame held at the
// draw, whatever it holds by then; the textures go back to the pool however
// the pending download ends, on the worker even when it is dropped elsewhere.
TEST_F(ColourConversionTest, APendingDownloadReadsWhatTheFrameHeldAtTheDraw)
{
    const ColourDescription hd{ColourMatrix::BT709, ColourRange::Limited};
    std::unique_ptr<Frame::PendingDownload> dropped;
    std::size_t pooled = 0;
    OnGl([&](const ShaderStorage& storage) {
        // Drawn in words, in packed bytes and one pixel to a texel; a plane
        // read at once (luma kept), chroma moved on the CPU, the same format.
        for (const auto& [to, w] : {std::pair{PixFmt::RGBA, 64}, std::pair{PixFmt::YUV444P, 64}, std::pair{PixFmt::RGB24, 37},
                                    std::pair{PixFmt::NV12, 64}, std::pair{PixFmt::YUV420P, 64}})
            for (const ColourDescription& colour : {ColourDescription{}, hd}) {
                SCOPED_TRACE("to " + std::to_string(static_cast<int>(to)) + (colour == hd ? " in BT.709" : ""));
                SP<Frame> source = Upload(Noise(PixFmt::YUV420P, w, 48, 1), storage);
                auto want = Proc::AvDataVideo::Create(to, w, 48), got = Proc::AvDataVideo::Create(to, w, 48);
                source->DownloadConverted(want, storage, colour);
                std::unique_ptr<Frame::PendingDownload> pending = source->BeginDownloadConverted(got, storage, colour);
                // Meanwhile the frame takes another picture and another conversion runs.
                source->Upload(Noise(PixFmt::YUV420P, w, 48, 2), storage);
                source->DownloadConverted(Proc::AvDataVideo::Create(to, w, 48), storage, hd);
                source.reset();
                pending->Finish(storage);
                EXPECT_EQ(Difference(*want, *got), "");
                EXPECT_TRUE(got->GetColourDescription() == want->GetColourDescription());
                EXPECT_TRUE(Testkit::StartsWith(Testkit::ThrownMessage<std::logic_error>([&] { pending->Finish(storage); }),
                                                "Frame::PendingDownload::Finish was called before\n"));
            }
        Private::g_pool.Clear();
        SP<Frame> source = Upload(Noise(PixFmt::YUV420P, 64, 48, 3), storage);
        const std::size_t before = Private::g_pool.GetCount();
        source->BeginDownloadConverted(Proc::AvDataVideo::Create(PixFmt::RGBA, 64, 48), storage, hd).reset();
        // In blocks: the luma four to a texel and two targets.
        const std::size_t held = Private::BlocksUsable(storage) ? 4 : 2;
        EXPECT_EQ(Private::g_pool.GetCount(), before + held) << "the targets and the interleaved chroma, unread";
        dropped = source->BeginDownloadConverted(Proc::AvDataVideo::Create(PixFmt::RGBA, 64, 48), storage, hd);
        source.reset();
        pooled = Private::g_pool.GetCount();
    });
    dropped.reset(); // not on the worker
    OnGl([&](const ShaderStorage& storage) {
        EXPECT_EQ(Private::g_pool.GetCount(), pooled + (Private::BlocksUsable(storage) ? 4 : 2));
        Private::g_pool.Clear();
    });
}

// Drawn in a context that stopped before the read-back: refused, not read from
// names that died with it.
TEST_F(ColourConversionTest, APendingDownloadOfAStoppedContextIsRefused)
{
    std::unique_ptr<Frame::PendingDownload> pending;
    OnGl([&](const ShaderStorage& storage) {
        SP<Frame> source = Upload(Noise(PixFmt::YUV420P, 64, 48, 4), storage);
        pending = source->BeginDownloadConverted(Proc::AvDataVideo::Create(PixFmt::RGBA, 64, 48), storage,
                                                 ColourDescription{});
    });
    OglManager& manager = OglManager::GetInstance();
    manager.Deinitialize();
    manager.Initialize();
    ASSERT_TRUE(manager.IsInitialized());
    OnGl([&](const ShaderStorage& storage) {
        EXPECT_TRUE(Testkit::StartsWith(
            Testkit::ThrownMessage<std::logic_error>([&] { pending->Finish(storage); }),
            "Frame::PendingDownload::Finish: its textures belong to an OpenGL context that has stopped\n"));
        pending.reset();
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    });
}
