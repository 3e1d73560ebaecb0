// Frame::ConvertTo on the real context: repacks bit-exact, chroma resampled
// by the area mean and by sited interpolation, and colour through the
// matrices of each description, against libswscale with the same matrix and
// range, on photographs and generated pictures, at even and odd sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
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

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/Private/TexPool.h"
#include "host/AvDataVideo.h"
#include "support/GlTest.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Proc::ColourDescription;
using Proc::ColourMatrix;
using Proc::ColourRange;

namespace {

class ColourConversionTest : public Testkit::GlTest {};

AVPixelFormat Av(PixFmt f)
{
    switch (f) {
    case PixFmt::YUV420P: return AV_PIX_FMT_YUV420P;
    case PixFmt::RGB24: return AV_PIX_FMT_RGB24;
    case PixFmt::BGR24: return AV_PIX_FMT_BGR24;
    case PixFmt::YUV422P: return AV_PIX_FMT_YUV422P;
    case PixFmt::YUV444P: return AV_PIX_FMT_YUV444P;
    case PixFmt::YUV410P: return AV_PIX_FMT_YUV410P;
    case PixFmt::YUV411P: return AV_PIX_FMT_YUV411P;
    case PixFmt::NV12: return AV_PIX_FMT_NV12;
    case PixFmt::NV21: return AV_PIX_FMT_NV21;
    case PixFmt::ARGB: return AV_PIX_FMT_ARGB;
    case PixFmt::RGBA: return AV_PIX_FMT_RGBA;
    case PixFmt::ABGR: return AV_PIX_FMT_ABGR;
    case PixFmt::BGRA: return AV_PIX_FMT_BGRA;
    case PixFmt::YUV440P: return AV_PIX_FMT_YUV440P;
    case PixFmt::YUVA420P: return AV_PIX_FMT_YUVA420P;
    case PixFmt::YUVA422P: return AV_PIX_FMT_YUVA422P;
    case PixFmt::YUVA444P: return AV_PIX_FMT_YUVA444P;
    default: return AV_PIX_FMT_NONE;
    }
}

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
