// Frame conversions and drawing on the real context, read back and compared
// with the same formulas computed on the CPU from the colour matrices: one
// 8-bit step of tolerance, two where chroma is filtered from a subsampled plane.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <epoxy/gl.h>
#include <glm/glm.hpp>

#include "Proc/OglManager/ColorMatrices.h"
#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "host/AvDataVideo.h"
#include "host/Exception.h"
#include "support/GlTest.h"
#include "support/Render.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using glm::vec4;
using Testkit::StartsWith;
using Testkit::ThrownMessage;

namespace {

class FrameConversionTest : public Testkit::GlTest {};

Conf::FrameInfo Info(int w, int h) { return Conf::FrameInfo{w, h, 1, 1}; }

// The result of Find is dereferenced straight away, so f must be a format the description table
// knows.
const PixFmtDescription& D(PixFmt f) { return *PixFmtDescription::Find(f); }

// A host frame with bytes that vary smoothly enough to be interesting under
// filtering, and differ per plane; alpha bytes stay in the upper half.
SP<Proc::AvDataVideo> Picture(PixFmt format, int w, int h, int seed)
{
    auto video = Proc::AvDataVideo::Create(format, w, h);
    for (int p = 0; p < Proc::GetPlanesCount(*video); ++p) {
        const Proc::Plane plane = video->GetPlane(static_cast<uint8_t>(p));
        const int bytes = video->GetPlaneRowBytes(static_cast<uint8_t>(p));
        // Rows are walked by stride but filled only up to the row's own bytes, so padding stays
        // untouched. Each byte lands in 40..219: with seed 1, plane 1, row 2, byte 3 the sum is 46
        // + 111 + 51 + 17 = 225, which leaves 45 after the modulo and gives 85.
        for (int64_t r = 0; r < plane.GetRows(); ++r)
            for (int b = 0; b < bytes; ++b)
                plane.GetData()[r * plane.GetStride() + b] =
                    static_cast<uint8_t>(40 + (r * 23 + b * 37 + p * 51 + seed * 17) % 180);
    }
    return video;
}

// Where each packed layout keeps R, G, B and A (-1: none, alpha is 1).
std::array<int, 4> ChannelOf(PixFmt f)
{
    // Entry i is the byte offset of channel i inside a pixel, so ARGB's {1, 2, 3, 0} reads red
    // from byte 1 and alpha from byte 0. Formats that are not packed RGB get -1 throughout, which
    // Drawn would turn into plain white, so it asks for packed ones alone.
    switch (f) {
    case PixFmt::RGBA: return {0, 1, 2, 3};
    case PixFmt::BGRA: return {2, 1, 0, 3};
    case PixFmt::ARGB: return {1, 2, 3, 0};
    case PixFmt::ABGR: return {3, 2, 1, 0};
    case PixFmt::RGB24: return {0, 1, 2, -1};
    case PixFmt::BGR24: return {2, 1, 0, -1};
    default: return {-1, -1, -1, -1};
    }
}

// Channel c of plane p at texture coordinates (s, t), filtered as GL_LINEAR
// with clamping to the edge, 0..1.
float Sample(const Proc::AvDataVideo& video, int p, int c, float s, float t)
{
    const PixFmtDescription& d = D(video.GetPixelFormat());
    const int w = d.GetPlanWidth(video.GetFrameInfo().width, static_cast<uint8_t>(p));
    const int h = d.GetPlanHeight(video.GetFrameInfo().height, static_cast<uint8_t>(p));
    // Distance in bytes between neighbouring samples of this plane: a whole pixel for packed RGB,
    // a pair for the interleaved chroma plane of NV12 and NV21, one byte for the other planes.
    const int bpp = d.isRgb ? d.bytesPerPixel : (p == 1 && (d.format == PixFmt::NV12 || d.format == PixFmt::NV21)) ? 2 : 1;
    const Proc::PlaneConst plane = video.GetPlaneConst(static_cast<uint8_t>(p));
    // Clamping the coordinates here lets the four taps below run past the picture by a texel and
    // still read the edge, as the GL edge mode does.
    const auto at = [&](int x, int y) {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return plane.GetData()[y * plane.GetStride() + x * bpp + c] / 255.0f;
    };
    // Texel centres sit at half integers, hence the 0.5. Pixel 1 of a 16 wide picture has s = 1.5
    // / 16; in a chroma plane 8 wide that is x = 0.25, so the result is three quarters of column 0
    // and one quarter of column 1. At a centre of the plane's own grid both fractions are 0 and
    // the texel comes back unfiltered.
    const float x = s * w - 0.5f, y = t * h - 0.5f;
    // floor, not a plain cast: x = -0.25 must give x0 = -1 and fx = 0.75. A cast would give x0 = 0
    // and a negative weight.
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const float fx = x - x0, fy = y - y0;
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) + (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

vec4 Clamp(vec4 v) { return glm::clamp(v, vec4(0.0f), vec4(1.0f)); }

// The colour a layout's own program draws at (s, t).
vec4 Drawn(const Proc::AvDataVideo& video, float s, float t)
{
    const PixFmt f = video.GetPixelFormat();
    // Packed layouts are sampled as they are and return before the colour matrix; a channel the
    // layout lacks reads as 1.
    if (D(f).isRgb) {
        const auto ch = ChannelOf(f);
        vec4 c;
        for (int i = 0; i < 4; ++i)
            c[i] = ch[i] < 0 ? 1.0f : Sample(video, 0, ch[i], s, t);
        return c;
    }
    float y = Sample(video, 0, 0, s, t), u, v;
    // NV12 stores U first and V second in each chroma pair, NV21 the other way round, so only the
    // channel index differs between the two.
    if (f == PixFmt::NV12 || f == PixFmt::NV21) {
        u = Sample(video, 1, f == PixFmt::NV12 ? 0 : 1, s, t);
        v = Sample(video, 1, f == PixFmt::NV12 ? 1 : 0, s, t);
    } else {
        u = Sample(video, 1, 0, s, t);
        v = Sample(video, 2, 0, s, t);
    }
    const float a = D(f).hasAlpha ? Sample(video, 3, 0, s, t) : 1.0f;
    // The columns of the matrix are the contributions of Y, U and V, and the last column is the
    // constant offset. Alpha bypasses the matrix and is put back afterwards; the clamp stands for
    // what an 8-bit target does to colours outside the RGB cube.
    const glm::mat4& m = Yuv2RgbMatrix();
    const vec4 rgb = y * m[0] + u * m[1] + v * m[2] + m[3];
    return Clamp(vec4(glm::vec3(rgb), a));
}

// Y, U, V of the colour composed over black, as the conversion programs compute them.
glm::vec3 Yuv(vec4 rgba)
{
    const glm::mat4& m = Rgb2YuvMatrix();
    // Each colour channel is scaled by alpha first, which is what composing over black amounts to,
    // while the offset column is added unscaled. A fully transparent colour therefore becomes the
    // YUV of black whatever its RGB was.
    const vec4 yuv = rgba.r * rgba.a * m[0] + rgba.g * rgba.a * m[1] + rgba.b * rgba.a * m[2] + m[3];
    return glm::clamp(glm::vec3(yuv), glm::vec3(0.0f), glm::vec3(1.0f));
}

// Rounds to the nearest step with halves going up for positive input, so 0.5 becomes 127.5 and
// then 128. Callers pass values already within 0..1.
int Byte(float v) { return static_cast<int>(std::lround(v * 255.0f)); }

// Decides the tolerance: a layout with smaller chroma planes has its chroma interpolated by the
// texture unit, whose weights may differ slightly from the float ones in Sample.
bool Subsampled(PixFmt f) { return D(f).log2ChromaW > 0 || D(f).log2ChromaH > 0; }

// Compares every byte of plane p of `got` with want(x, y, channel); "" when all are within tolerance.
std::string ComparePlane(const Proc::AvDataVideo& got, int p, int channels, int tolerance,
                         const std::function<int(int, int, int)>& want)
{
    const PixFmtDescription& d = D(got.GetPixelFormat());
    const int w = d.GetPlanWidth(got.GetFrameInfo().width, static_cast<uint8_t>(p));
    const int h = d.GetPlanHeight(got.GetFrameInfo().height, static_cast<uint8_t>(p));
    const Proc::PlaneConst plane = got.GetPlaneConst(static_cast<uint8_t>(p));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c) {
                // channels is also the step from one pixel to the next, so it has to be the full
                // size of a texel in this plane; passing 3 for an RGBA plane would read the wrong
                // bytes from the second pixel on. The first mismatch ends the search, which keeps
                // the failure text to one line.
                const int g = plane.GetData()[y * plane.GetStride() + x * channels + c], e = want(x, y, c);
                if (std::abs(g - e) > tolerance)
                    return "plane " + std::to_string(p) + " (" + std::to_string(x) + ", " + std::to_string(y) +
                           ") channel " + std::to_string(c) + ": " + std::to_string(g) + " instead of " + std::to_string(e);
            }
    return "";
}

SP<Frame> Uploaded(const SP<Proc::AvDataVideo>& video, const ShaderStorage& storage)
{
    SP<Frame> frame = Frame::Create();
    frame->Upload(video, storage);
    return frame;
}

SP<Proc::AvDataVideo> Downloaded(Frame& frame, const ShaderStorage& storage)
{
    // The host frame copies format and size from the GPU frame, so the bytes come back in the
    // layout under test and ComparePlane can use that format's own plane sizes.
    auto out = Proc::AvDataVideo::Create(frame.GetPixelFormat(), frame.GetFrameInfo().width, frame.GetFrameInfo().height);
    frame.Download(out, storage);
    return out;
}

const PixFmt kPacked[] = {PixFmt::RGBA, PixFmt::ARGB, PixFmt::ABGR, PixFmt::BGRA, PixFmt::RGB24, PixFmt::BGR24};

} // namespace

TEST_F(FrameConversionTest, EveryLayoutConvertsToRgbaAndRgb24)
{
    OnGl([](const ShaderStorage& storage) {
        // The second size is odd both ways, so subsampled planes do not divide it evenly and the
        // chroma positions differ from those of the even size.
        for (PixFmt format : GetSupportedPxlFmt())
            for (const auto& [w, h] : {std::pair{16, 12}, std::pair{15, 9}}) {
                SCOPED_TRACE("format " + std::to_string(static_cast<int>(format)) + " " + std::to_string(w) + "x" +
                             std::to_string(h));
                auto picture = Picture(format, w, h, 1);
                SP<Frame> frame = Uploaded(picture, storage);
                const int tolerance = Subsampled(format) ? 2 : 1;
                // Takes the source at the centre of the output pixel. Planes of full size then
                // give their exact texel, and smaller chroma planes give a filtered value.
                const auto drawn = [&](int x, int y) { return Drawn(*picture, (x + 0.5f) / w, (y + 0.5f) / h); };

                SP<Frame> rgba = frame->ConvertToRGBA(storage);
                // A failed ASSERT returns from the lambda, not just from this turn of the loop, so
                // the remaining formats are not tried after one.
                ASSERT_EQ(rgba->GetPixelFormat(), PixFmt::RGBA);
                EXPECT_EQ(ComparePlane(*Downloaded(*rgba, storage), 0, 4, tolerance,
                                       [&](int x, int y, int c) { return Byte(drawn(x, y)[c]); }),
                          "");
                SP<Frame> rgb = frame->ConvertToRGB24(storage);
                ASSERT_EQ(rgb->GetPixelFormat(), PixFmt::RGB24);
                EXPECT_EQ(ComparePlane(*Downloaded(*rgb, storage), 0, 3, tolerance,
                                       [&](int x, int y, int c) {
                                           // RGB24 has nowhere to keep alpha, so the expected
                                           // colour is multiplied by it. For layouts without alpha
                                           // v.a is 1 and the product changes nothing.
                                           const vec4 v = drawn(x, y);
                                           return Byte(v[c] * v.a);
                                       }),
                          "")
                    << "the picture composed over black";
            }
    });
}

TEST_F(FrameConversionTest, PackedLayoutsConvertToEveryPlanarYuvFormat)
{
    // YUV410P and YUV411P are the two with chroma a quarter as wide as the picture, which take the
    // separate averaging branch below; the others halve the width or keep it.
    const PixFmt targets[] = {PixFmt::YUV420P, PixFmt::YUV422P, PixFmt::YUV444P, PixFmt::YUV410P, PixFmt::YUV411P,
                              PixFmt::YUV440P, PixFmt::YUVA420P, PixFmt::YUVA422P, PixFmt::YUVA444P};
    OnGl([&](const ShaderStorage& storage) {
        for (PixFmt source : kPacked)
            for (PixFmt target : targets) {
                SCOPED_TRACE("from " + std::to_string(static_cast<int>(source)) + " to " +
                             std::to_string(static_cast<int>(target)));
                constexpr int w = 16, h = 12;
                auto picture = Picture(source, w, h, 2);
                SP<Frame> yuv = Uploaded(picture, storage)->ConvertToYUV(storage, target);
                ASSERT_EQ(yuv->GetPixelFormat(), target);
                auto out = Downloaded(*yuv, storage);
                const PixFmtDescription& d = D(target);
                for (int p = 0; p < 3; ++p) {
                    const int pw = d.GetPlanWidth(w, static_cast<uint8_t>(p)), ph = d.GetPlanHeight(h, static_cast<uint8_t>(p));
                    // Each sample is the source read at the centre of its cell; a 4:1:x
                    // chroma sample the mean of the 4 (or 4 x 4) pixels it covers.
                    const bool quarter = p > 0 && d.log2ChromaW == 2;
                    EXPECT_EQ(ComparePlane(*out, p, 1, p == 0 ? 1 : 2,
                                           [&](int x, int y, int) {
                                               // With pw = 8 and w = 16, sample 0 is read at s =
                                               // 0.5 / 8, which is source x = 0.5: midway between
                                               // pixels 0 and 1, so the filter itself yields their
                                               // mean. Where the plane is as large as the picture
                                               // the position falls on a texel centre and nothing
                                               // is mixed. The mean is taken in RGBA and converted
                                               // afterwards.
                                               if (!quarter)
                                                   return Byte(Yuv(Drawn(*picture, (x + 0.5f) / pw, (y + 0.5f) / ph))[p]);
                                               // Height of the cell in picture rows: 1 for 4:1:1
                                               // and 4 for 4:1:0. A single filtered read can mix
                                               // two columns at most, so a cell four wide has to be
                                               // summed pixel by pixel.
                                               const int bh = 1 << d.log2ChromaH;
                                               // Here each pixel is converted first and the YUV
                                               // values are averaged, the reverse of the branch
                                               // above. Sample x = 3 covers columns 12 to 15; the
                                               // min calls would repeat the last column or row if a
                                               // cell stuck out, which 16 x 12 does not cause.
                                               float sum = 0;
                                               for (int j = 0; j < bh; ++j)
                                                   for (int i = 0; i < 4; ++i)
                                                       sum += Yuv(Drawn(*picture, (std::min(4 * x + i, w - 1) + 0.5f) / w,
                                                                        (std::min(bh * y + j, h - 1) + 0.5f) / h))[p];
                                               return Byte(sum / static_cast<float>(4 * bh));
                                           }),
                              "");
                }
                if (d.hasAlpha) {
                    // The sources with alpha have varying values there, yet 255 is expected
                    // exactly: alpha has already been spent on composing over black, so the result
                    // is opaque.
                    EXPECT_EQ(ComparePlane(*out, 3, 1, 0, [](int, int, int) { return 255; }), "") << "the alpha plane is opaque";
                }
            }

        // One picture in five layouts gives one set of planes.
        constexpr int w = 8, h = 6;
        auto rgba = Proc::AvDataVideo::Create(PixFmt::RGBA, w, h);
        const Proc::Plane src = rgba->GetPlane(0);
        // Alpha is 255 so that RGB24, which drops it, still describes the same colours. The
        // largest sums exceed 255 and wrap in the cast (x = 7, y = 5, blue: 295 becomes 39), which
        // does no harm because the other layouts copy these bytes.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 4; ++c)
                    src.GetData()[y * src.GetStride() + x * 4 + c] = static_cast<uint8_t>(c == 3 ? 255 : 30 + x * 20 + y * 9 + c * 40);
        std::vector<std::string> planes;
        for (PixFmt layout : {PixFmt::RGBA, PixFmt::ARGB, PixFmt::ABGR, PixFmt::BGRA, PixFmt::RGB24}) {
            auto video = Proc::AvDataVideo::Create(layout, w, h);
            const Proc::Plane dst = video->GetPlane(0);
            const auto ch = ChannelOf(layout);
            // Moves channel c of the RGBA source to the byte where this layout keeps it, for ARGB
            // red from byte 0 to byte 1. The -1 entry of RGB24 skips alpha.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 4; ++c)
                        if (ch[c] >= 0)
                            dst.GetData()[y * dst.GetStride() + x * D(layout).bytesPerPixel + ch[c]] =
                                src.GetData()[y * src.GetStride() + x * 4 + c];
            auto out = Downloaded(*Uploaded(video, storage)->ConvertToYUV(storage, PixFmt::YUV420P), storage);
            // The three planes are joined row by row without the stride padding, whose content is
            // not part of the picture and could make equal pictures compare unequal.
            std::string bytes;
            for (int p = 0; p < 3; ++p) {
                const Proc::PlaneConst plane = out->GetPlaneConst(static_cast<uint8_t>(p));
                for (int64_t r = 0; r < plane.GetRows(); ++r)
                    bytes.append(reinterpret_cast<const char*>(plane.GetData() + r * plane.GetStride()),
                                 static_cast<std::size_t>(out->GetPlaneRowBytes(static_cast<uint8_t>(p))));
            }
            planes.push_back(bytes);
        }
        // RGBA is the first layout in the list and serves as the reference. The bytes must match
        // exactly, with no tolerance, since the sampled colours are identical and only the channel
        // order in memory differs.
        for (std::size_t i = 1; i < planes.size(); ++i)
            EXPECT_EQ(planes[i], planes[0]) << "layout " << i << " against RGBA";
    });
}

TEST_F(FrameConversionTest, Nv12FromYuv422pAndFromRgba)
{
    OnGl([](const ShaderStorage& storage) {
        for (PixFmt source : {PixFmt::YUV422P, PixFmt::RGBA}) {
            SCOPED_TRACE(static_cast<int>(source));
            constexpr int w = 16, h = 12;
            auto picture = Picture(source, w, h, 3);
            SP<Frame> nv12 = Uploaded(picture, storage)->ConvertToNV12(storage);
            ASSERT_EQ(nv12->GetPixelFormat(), PixFmt::NV12);
            auto out = Downloaded(*nv12, storage);
            // Every layout goes through an 8-bit RGBA frame first; each chroma
            // sample is that frame read at the centre of its 2x2 cell: their mean.
            std::vector<vec4> rgba(w * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const vec4 v = Drawn(*picture, (x + 0.5f) / w, (y + 0.5f) / h);
                    // Each channel is rounded to a byte before anything is averaged, to carry the
                    // same rounding as the intermediate 8-bit frame.
                    rgba[y * w + x] = vec4(Byte(v.r), Byte(v.g), Byte(v.b), Byte(v.a)) / 255.0f;
                }
            const int tolerance = Subsampled(source) ? 2 : 1;
            EXPECT_EQ(ComparePlane(*out, 0, 1, tolerance, [&](int x, int y, int) { return Byte(Yuv(rgba[y * w + x])[0]); }), "");
            EXPECT_EQ(ComparePlane(*out, 1, 2, tolerance,
                                   [&](int x, int y, int c) {
                                       // For chroma sample (1, 1) with w = 16 the four indices are
                                       // 34, 35, 50 and 51: columns 2 and 3 of rows 2 and 3. Alpha
                                       // is averaged along with the colour, and Yuv then
                                       // multiplies the two means, which is not the same as
                                       // averaging premultiplied pixels.
                                       const vec4 mean = (rgba[2 * y * w + 2 * x] + rgba[2 * y * w + 2 * x + 1] +
                                                          rgba[(2 * y + 1) * w + 2 * x] + rgba[(2 * y + 1) * w + 2 * x + 1]) /
                                                         4.0f;
                                       // Element 0 of Yuv is luma, so 1 + c picks U for the first
                                       // byte of the pair and V for the second.
                                       return Byte(Yuv(mean)[1 + c]);
                                   }),
                      "")
                << "U in the first channel, V in the second";
        }

        // A 2x2 block of the picture gives one chroma sample: their mean.
        auto block = Proc::AvDataVideo::Create(PixFmt::RGBA, 2, 2);
        const uint8_t texels[4][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
        // Index i walks the block row by row: i / 2 is the row and i % 2 the column, so blue (i =
        // 2) lands at the start of the second row.
        for (int i = 0; i < 4; ++i)
            std::memcpy(block->GetPlane(0).GetData() + (i / 2) * block->GetPlane(0).GetStride() + (i % 2) * 4, texels[i], 4);
        auto out = Downloaded(*Uploaded(block, storage)->ConvertToNV12(storage), storage);
        // The YUV values are averaged here instead of the colours. With alpha 255 the conversion
        // is a linear map plus an offset, so apart from clamping and rounding both orders give the
        // same mean.
        glm::vec3 mean(0.0f);
        for (const auto& t : texels)
            mean += Yuv(vec4(t[0], t[1], t[2], t[3]) / 255.0f) / 4.0f;
        const uint8_t* uv = out->GetPlaneConst(1).GetData();
        EXPECT_NEAR(uv[0], Byte(mean[1]), 1);
        EXPECT_NEAR(uv[1], Byte(mean[2]), 1);
    });
}

TEST_F(FrameConversionTest, ConversionsToTheirOwnLayoutReturnTheFrameItself)
{
    OnGl([](const ShaderStorage& storage) {
        // The last entry is the odd one out: a YUV420P frame asked for YUV444P also comes back as
        // it is, so ConvertToYUV leaves a source that is planar YUV already in its own
        // subsampling. Callers have to look at the format of the result.
        for (const auto& [format, convert] : std::vector<std::pair<PixFmt, std::function<SP<Frame>(Frame&)>>>{
                 {PixFmt::RGBA, [&](Frame& f) { return f.ConvertToRGBA(storage); }},
                 {PixFmt::RGB24, [&](Frame& f) { return f.ConvertToRGB24(storage); }},
                 {PixFmt::NV12, [&](Frame& f) { return f.ConvertToNV12(storage); }},
                 {PixFmt::YUV444P, [&](Frame& f) { return f.ConvertToYUV(storage, PixFmt::YUV444P); }},
                 {PixFmt::YUV420P, [&](Frame& f) { return f.ConvertToYUV(storage, PixFmt::YUV444P); }},
             }) {
            SP<Frame> frame = Frame::CreateIntermediate(format, Info(8, 8));
            // One reference is held by the local pointer. After the conversion the count must be
            // 2, which shows that the returned pointer shares ownership of the same object and
            // keeps it alive by itself.
            EXPECT_EQ(frame->GetRefCount(), 1u);
            SP<Frame> same = convert(*frame);
            EXPECT_EQ(same.get(), frame.get()) << static_cast<int>(format);
            EXPECT_EQ(frame->GetRefCount(), 2u);
        }

        // (255, 0, 0, 128) composed over black.
        auto texel = Proc::AvDataVideo::Create(PixFmt::RGBA, 1, 1);
        // Red at alpha 128 gives 255 * 128 / 255 = 128. The zero channels stay zero under any
        // alpha, so they are compared exactly.
        const uint8_t red[4] = {255, 0, 0, 128};
        std::memcpy(texel->GetPlane(0).GetData(), red, 4);
        auto out = Downloaded(*Uploaded(texel, storage)->ConvertToRGB24(storage), storage);
        const uint8_t* rgb = out->GetPlaneConst(0).GetData();
        EXPECT_NEAR(rgb[0], 128, 1);
        EXPECT_EQ(rgb[1], 0);
        EXPECT_EQ(rgb[2], 0);
    });
}

TEST_F(FrameConversionTest, RefusalsBeforeAnythingIsAllocated)
{
    OnGl([](const ShaderStorage& storage) {
        SP<Frame> rgba = Frame::CreateIntermediate(PixFmt::RGBA, Info(8, 8));
        // Emptied after rgba has been made, so that a count above 0 at the end can come from the
        // refused conversions alone.
        Private::g_pool.Clear();
        for (PixFmt target : {PixFmt::NV12, PixFmt::NV21, PixFmt::BGRA, PixFmt::RGB24, static_cast<PixFmt>(1)}) {
            const std::string what = ThrownMessage<std::logic_error>([&] { rgba->ConvertToYUV(storage, target); });
            // Only the start of the message is compared, as more text follows the line break.
            // Including the break pins the end of the number: without it, an expected 2 would also
            // match 28.
            EXPECT_TRUE(StartsWith(what, "ConvertToYUV converts to planar YUV formats only, not to format " +
                                             std::to_string(static_cast<int>(target)) + "\n"))
                << what;
        }
        EXPECT_EQ(Private::g_pool.GetCount(), 0u) << "nothing was allocated and given back";

        SP<Frame> empty = Frame::Create();
        // Both factors 1 means no mirroring.
        const int mirror[2] = {1, 1};
        // The frame was created but nothing was uploaded, so it has no usable format. Each entry
        // point has to refuse it by itself with the same first line, the two drawing calls
        // included.
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { empty->ConvertToRGBA(storage); }, [&] { empty->ConvertToRGB24(storage); },
                 [&] { empty->ConvertToYUV(storage, PixFmt::YUV420P); }, [&] { empty->ConvertToNV12(storage); },
                 [&] { empty->Draw(storage.Quad(), storage); }, [&] { empty->DrawPremultiplied(storage, mirror); }})
            EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>(call), "Unsupported frame type passed\n"));

        SP<Frame> bgra = Frame::CreateIntermediate(PixFmt::BGRA, Info(4, 4));
        // Unlike the empty frame, this one is valid, and the refusal is of type Exception, not
        // std::logic_error. The whole text is compared, with BGRA's number at its end.
        EXPECT_EQ(ThrownMessage<Exception>([&] { bgra->Draw(storage.Quad(), storage, 1.0f); }),
                  "Frame::Draw supports RGBA only. Current format is 28");
    });
}

TEST_F(FrameConversionTest, DrawWithOpacityAndPremultiplied)
{
    OnGl([](const ShaderStorage& storage) {
        constexpr int w = 4, h = 2;
        // Opaque white at 0.5 over black whose alpha is 0.25: mid grey, alpha kept.
        Texture target = Testkit::MakeRgbaTexture(w, h, std::vector<vec4>(w * h, vec4(0, 0, 0, 0.25f)));
        // White at opacity 0.5 over black gives 1 * 0.5 + 0 * 0.5 = 0.5 in the colour channels.
        // The target starts with alpha 0.25, a value neither the picture nor the opacity has, so a
        // draw that wrote alpha would show.
        SP<Frame> white = Frame::Create();
        auto whiteHost = Proc::AvDataVideo::Create(PixFmt::RGBA, w, h);
        std::memset(whiteHost->GetPlane(0).GetData(), 255, static_cast<std::size_t>(whiteHost->GetPlane(0).GetStride()) * h);
        white->Upload(whiteHost, storage);
        // Draw renders into whatever is attached to the storage's framebuffer, so the target has
        // to be attached first.
        storage.FBO().Attach(target);
        white->Draw(storage.Quad(), storage, 0.5f);
        for (const vec4& v : Testkit::ReadRgba(target)) {
            EXPECT_NEAR(v.r, 0.5f, 1.5f / 255);
            EXPECT_NEAR(v.a, 0.25f, 1.0f / 255) << "the target alpha stays";
        }
        // Blending is state of the context, not of the frame: left on, it would mix the draws that
        // follow with their targets.
        EXPECT_FALSE(glIsEnabled(GL_BLEND));

        // Texel (0, 0) red, the rest dark grey with half alpha; where it lands tells the mirror.
        auto picture = Proc::AvDataVideo::Create(PixFmt::RGBA, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t* px = picture->GetPlane(0).GetData() + y * picture->GetPlane(0).GetStride() + x * 4;
                const uint8_t v[4] = {static_cast<uint8_t>(x == 0 && y == 0 ? 255 : 100), 0, 0,
                                      static_cast<uint8_t>(x == 0 && y == 0 ? 255 : 128)};
                std::memcpy(px, v, 4);
            }
        SP<Frame> frame = Frame::Create();
        frame->Upload(picture, storage);
        // A factor of -1 flips that axis: the first is horizontal, the second vertical. With w = 4
        // and h = 2, {-1, 1} sends texel (0, 0) to (3, 0).
        struct Case {
            int mirror[2];
            int x, y; // where texel (0, 0) lands in the read-back (row 0 first)
        } cases[] = {{{1, 1}, 0, 0}, {{-1, 1}, w - 1, 0}, {{1, -1}, 0, h - 1}, {{-1, -1}, w - 1, h - 1}};
        for (const Case& c : cases) {
            // Each case gets a target of its own, so a texel left by the previous mirror can not
            // pass for this one's.
            Texture out = Testkit::MakeTarget(w, h);
            storage.FBO().Attach(out);
            frame->DrawPremultiplied(storage, c.mirror);
            const auto texels = Testkit::ReadRgba(out);
            const vec4 landed = texels[c.y * w + c.x];
            EXPECT_NEAR(landed.r, 1.0f, 1.0f / 255) << c.mirror[0] << "," << c.mirror[1];
            // The corner diagonally opposite the landing place, which holds one of the dark texels
            // in all four cases because both sides are longer than 1.
            const vec4 other = texels[(h - 1 - c.y) * w + (w - 1 - c.x)];
            // Red 100 at alpha 128 is stored as 100 * 128 / 255, about 50 of 255, while alpha
            // itself stays 128.
            EXPECT_NEAR(other.r, 100.0f / 255 * 128.0f / 255, 1.5f / 255) << "premultiplied";
            EXPECT_NEAR(other.a, 128.0f / 255, 1.5f / 255);
        }

        // Without alpha: no clear and no blend. Drawn into the left half only,
        // the right half keeps what it had.
        SP<Frame> rgb = Frame::CreateIntermediate(PixFmt::RGB24, Info(w, h));
        Texture out = Testkit::MakeRgbaTexture(w, h, std::vector<vec4>(w * h, vec4(0, 0, 1, 1)));
        storage.FBO().Attach(out);
        // The viewport confines the draw to the two left columns, but glClear ignores it. A clear
        // would therefore wipe the right half too, and that is how it would be noticed.
        glViewport(0, 0, w / 2, h);
        rgb->DrawPremultiplied(storage, cases[0].mirror);
        const auto texels = Testkit::ReadRgba(out);
        // Looks at the last texel of row 0, outside the viewport. The left half is not examined,
        // since the RGB24 frame was never filled and its content is not defined.
        EXPECT_EQ(texels[w - 1], vec4(0, 0, 1, 1)) << "nothing cleared";
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
    });
}

namespace {

// The bytes of every plane of a frame, read back through a host frame.
std::vector<std::vector<uint8_t>> Planes(const Frame& frame, const ShaderStorage& storage)
{
    auto host = Proc::AvDataVideo::Create(frame.GetPixelFormat(), frame.GetFrameInfo().width, frame.GetFrameInfo().height);
    frame.Download(host, storage);
    std::vector<std::vector<uint8_t>> planes;
    for (int p = 0; p < Proc::GetPlanesCount(*host); ++p) {
        const Proc::PlaneConst plane = host->GetPlaneConst(static_cast<uint8_t>(p));
        const int bytes = host->GetPlaneRowBytes(static_cast<uint8_t>(p));
        std::vector<uint8_t> pixels;
        // Rows are appended without their padding, so two results can be compared byte by byte
        // whatever strides the host frames have.
        for (int64_t r = 0; r < plane.GetRows(); ++r)
            pixels.insert(pixels.end(), plane.GetData() + r * plane.GetStride(), plane.GetData() + r * plane.GetStride() + bytes);
        planes.push_back(std::move(pixels));
    }
    return planes;
}

// NV12 of an RGBA frame holds what YUV420P does: the same Y, U and V bytes.
void ExpectNv12LikeYuv420p(const Frame& rgba, const ShaderStorage& storage)
{
    // The argument has to be an RGBA frame. A YUV source could be handed back unconverted by
    // ConvertToYUV, and the comparison of plane sizes below would then mean nothing.
    SP<Frame> nv12 = const_cast<Frame&>(rgba).ConvertToNV12(storage);
    SP<Frame> yuv = const_cast<Frame&>(rgba).ConvertToYUV(storage, PixFmt::YUV420P);
    const auto semi = Planes(*nv12, storage), planar = Planes(*yuv, storage);
    EXPECT_EQ(semi[0], planar[0]) << "Y";
    // Guards the loop, which indexes the interleaved plane up to twice the length of the U plane.
    ASSERT_EQ(semi[1].size(), 2 * planar[1].size());
    for (std::size_t i = 0; i < planar[1].size(); ++i) {
        // Sample 3 has its U in byte 6 and its V in byte 7 of the interleaved plane; the planar
        // frame keeps both at index 3 of their own planes.
        EXPECT_EQ(semi[1][2 * i], planar[1][i]) << "U of sample " << i;
        EXPECT_EQ(semi[1][2 * i + 1], planar[2][i]) << "V of sample " << i;
    }
}

} // namespace

TEST_F(FrameConversionTest, Nv12OnTheLuminanceAlphaFallback)
{
    OnGl([](const ShaderStorage& modern) {
        // The two format settings are global, so their values are kept here to be put back on each
        // way out of the part that changes them.
        const int rg = GetFormatRG(), rg8 = GetFormatInternalRG8();
        constexpr int w = 8, h = 4;
        auto picture = Picture(PixFmt::NV12, w, h, 4);
        // Upload and draw both happen inside, so each call uses the format setting in force at
        // that moment. The reference picture is therefore drawn before the settings are changed.
        const auto drawnBy = [&](const ShaderStorage& storage) {
            SP<Frame> frame = Uploaded(picture, storage);
            Texture target = Testkit::MakeTarget(w, h);
            storage.FBO().Attach(target);
            frame->Draw(storage.Quad(), storage);
            return Testkit::ReadRgba(target);
        };
        const auto expected = drawnBy(modern);
        // A luminance-alpha texture samples as (L, L, L, A): the second byte of a chroma pair
        // arrives in alpha, where an RG texture has it in green. The picture drawn must be the
        // same either way.
        SetFormatRG(GL_LUMINANCE_ALPHA);
        SetFormatInternalRG8(GL_LUMINANCE8_ALPHA8);
        // Declared outside the try block so that the results outlive the fallback storage and can
        // be checked once the settings are restored.
        std::string refusal;
        std::vector<vec4> drawn;
        try {
            // Built after the switch, so everything this storage does happens under the fallback
            // formats, and destroyed at the end of the try block, before the settings go back. It
            // shares the capability of the regular storage.
            ShaderStorage storage;
            storage.Create(modern.GetCapability());
            drawn = drawnBy(storage);
            SP<Frame> rgba = Uploaded(Picture(PixFmt::RGBA, w, h, 5), storage);
            // An empty string means that nothing was thrown. Both outcomes are accepted, as it
            // depends on the driver whether luminance-alpha can be a render target.
            refusal = ThrownMessage<Exception>([&] { rgba->ConvertToNV12(storage); });
            // A driver that renders into luminance-alpha gets U and V, not U and 0.
            if (refusal.empty())
                ExpectNv12LikeYuv420p(*rgba, storage);
        } catch (...) {
            // Without this, an exception would leave the fallback formats in force for the tests
            // that run later in the same process. It is rethrown so that the failure is still
            // reported.
            SetFormatRG(rg);
            SetFormatInternalRG8(rg8);
            throw;
        }
        SetFormatRG(rg);
        SetFormatInternalRG8(rg8);
        // Placed after the restore on purpose: a failed ASSERT returns from the lambda at once and
        // would skip it.
        ASSERT_EQ(drawn.size(), expected.size());
        for (std::size_t i = 0; i < drawn.size(); ++i)
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(drawn[i][c], expected[i][c], 1.0f / 255) << "texel " << i << " channel " << c;
        EXPECT_TRUE(refusal.empty() || StartsWith(refusal, "ConvertToNV12 can not render into a texture of format"))
            << refusal;
    });
}

// Run by ctest under Mesa's overrides of an OpenGL 2.1 driver without GL_RG,
// which can render into luminance formats.
TEST_F(FrameConversionTest, LuminanceAlphaFallbackNv12HoldsUAndV)
{
    OnGl([](const ShaderStorage& storage) {
        if (GetFormatRG() != GL_LUMINANCE_ALPHA)
            GTEST_SKIP() << "the driver has GL_RG; run under MESA_EXTENSION_OVERRIDE=-GL_ARB_texture_rg";
        constexpr int w = 16, h = 8;
        ExpectNv12LikeYuv420p(*Uploaded(Picture(PixFmt::RGBA, w, h, 6), storage), storage);
        // Empties the pool so that textures given back during this test are not handed to a later
        // one.
        Private::g_pool.Clear();
    });
}

TEST_F(FrameConversionTest, MirrorIntoPutsEveryByteOfEveryPlaneWhereTheMirrorDoes)
{
    // Odd sizes make a mirror about the picture's width differ from one about the plane's own
    // width in subsampled planes. The formats cover texels of one, two, three and four bytes.
    constexpr int w = 37, h = 23;
    OnGl([&](const ShaderStorage& storage) {
        for (const PixFmt format : {PixFmt::YUVA420P, PixFmt::NV21, PixFmt::RGB24, PixFmt::ARGB})
            for (const auto& [mh, mv] : {std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(format)) + (mh ? " h" : "") + (mv ? " v" : ""));
                const auto in = Picture(format, w, h, 3);
                SP<Frame> source = Frame::Create(), mirrored = Frame::Create();
                source->Upload(in, storage);
                // Set by hand so that the comparison after the mirror shows the colour description
                // travelling with the pixels.
                source->SetColour({Proc::ColourMatrix::BT709, Proc::ColourRange::Full, Proc::ChromaSiting::Left});
                source->MirrorInto(storage, *mirrored, Frame::Mirror{mh, mv});
                EXPECT_EQ(mirrored->GetColour(), source->GetColour());
                const auto out = Proc::AvDataVideo::Create(format, w, h);
                mirrored->Download(out, storage);
                const FrameLayout& layout = GetFrameLayout(format);
                for (uint8_t p = 0; p < layout.planeCount; ++p) {
                    const int pw = static_cast<int>(layout.planes[p].Width(w)), ph = static_cast<int>(layout.planes[p].Height(h));
                    // Whole texels are compared, since a mirror moves texels but must not reverse
                    // the bytes within one: a V, U pair of NV21 stays V, U.
                    const int bpp = layout.planes[p].bytesPerTexel;
                    const Proc::PlaneConst a = in->GetPlaneConst(p), b = out->GetPlaneConst(p);
                    int wrong = 0;
                    for (int y = 0; y < ph; ++y)
                        for (int x = 0; x < pw; ++x) {
                            // Counted from the plane's last column or row: in a plane 37 wide,
                            // output column 0 comes from column 36, and the middle column 18 stays
                            // where it is.
                            const int sx = mh ? pw - 1 - x : x, sy = mv ? ph - 1 - y : y;
                            wrong += std::memcmp(b.GetData() + y * b.GetStride() + x * bpp,
                                                 a.GetData() + sy * a.GetStride() + sx * bpp, static_cast<std::size_t>(bpp)) != 0;
                        }
                    EXPECT_EQ(wrong, 0) << "plane " << static_cast<int>(p);
                }
            }
        SP<Frame> frame = Frame::Create();
        frame->Upload(Picture(PixFmt::RGBA, 4, 4, 1), storage);
        // A texture can not sensibly be read and rendered to in the same pass, so a frame is
        // refused as its own target. The calls below show that a source without a picture is
        // refused as well.
        EXPECT_THROW(frame->MirrorInto(storage, *frame, Frame::Mirror{true, false}), std::logic_error);
        SP<Frame> empty = Frame::Create(), target = Frame::Create();
        EXPECT_THROW(empty->MirrorInto(storage, *target, Frame::Mirror{true, false}), std::logic_error);
        EXPECT_THROW(empty->ComposeInto(storage, *target, Proc::Color{0, 0, 0, 255}, 1.0f), std::logic_error);
    });
}

// Where output sample (x, y) of a plane turned to w x h comes from, in a
// source plane of sw x sh.
std::pair<int, int> TurnedFrom(Orientation o, int x, int y, int sw, int sh)
{
    // The mapping runs from output to source. For Rotate90 of a 37 x 23 plane, output (0, 0) comes
    // from (0, 22), the bottom left corner, and output (22, 0) from (0, 0), so the turn is
    // clockwise. Rotate270 starts from (36, 0), the top right corner, and turns the other way.
    // Transpose and Transverse swap the axes too, but mirror the picture.
    switch (o) {
    case Orientation::Identity: return {x, y};
    case Orientation::Rotate90: return {y, sh - 1 - x};
    case Orientation::Rotate180: return {sw - 1 - x, sh - 1 - y};
    case Orientation::Rotate270: return {sw - 1 - y, x};
    case Orientation::FlipH: return {sw - 1 - x, y};
    case Orientation::FlipV: return {x, sh - 1 - y};
    case Orientation::Transpose: return {y, x};
    case Orientation::Transverse: return {sw - 1 - y, sh - 1 - x};
    }
    // Reached only by a value outside the enumeration, as each named case returns.
    return {x, y};
}

TEST_F(FrameConversionTest, OrientIntoPutsEverySampleWhereTheTurnDoes)
{
    constexpr int w = 37, h = 23;
    const Orientation all[] = {Orientation::Identity, Orientation::Rotate90, Orientation::Rotate180,
                               Orientation::Rotate270, Orientation::FlipH, Orientation::FlipV,
                               Orientation::Transpose, Orientation::Transverse};
    OnGl([&](const ShaderStorage& storage) {
        for (const PixFmt format : {PixFmt::YUVA420P, PixFmt::NV12, PixFmt::RGB24, PixFmt::ARGB, PixFmt::YUV422P,
                                    PixFmt::YUV440P, PixFmt::YUV411P})
            for (const Orientation o : all) {
                SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " " + OrientationName(o));
                const bool swaps = SwapsAxes(o);
                // Quarter turns and the two transposes exchange width and height, so the result is
                // 23 x 37.
                const int tw = swaps ? h : w, th = swaps ? w : h;
                SP<Frame> source = Frame::Create(), turned = Frame::Create();
                source->Upload(Picture(format, w, h, 3), storage);
                source->SetColour({Proc::ColourMatrix::BT709, Proc::ColourRange::Full, Proc::ChromaSiting::Centre});
                // What the turn reads: the layout it turns (4:1:1 as 4:4:4).
                const PixFmt read = format == PixFmt::YUV411P && swaps ? PixFmt::YUV444P : format;
                const auto in = Proc::AvDataVideo::Create(read, w, h);
                // The reference is read back from the GPU in the layout the turn reads. Where that
                // needs a conversion first, its rounding is then in both pictures, and the samples
                // can be required to match exactly.
                if (read != format)
                    source->ConvertTo(storage, read)->Download(in, storage);
                else
                    source->Download(in, storage);
                source->OrientInto(storage, *turned, o);
                const PixFmt want = OrientedFormat(format, o);
                // Turning swaps the directions of the chroma subsampling: 4:2:2, halved across,
                // becomes 4:4:0, halved down, and the reverse. Layouts halved both ways or not at
                // all keep their format.
                ASSERT_EQ(turned->GetPixelFormat(), want);
                ASSERT_EQ(turned->GetFrameInfo().width, tw);
                ASSERT_EQ(turned->GetFrameInfo().height, th);
                EXPECT_EQ(turned->GetColour(), source->GetColour());
                const auto out = Proc::AvDataVideo::Create(want, tw, th);
                turned->Download(out, storage);
                // The ampersand belongs to from alone; to is a copy of its layout.
                const FrameLayout& from = GetFrameLayout(read), to = GetFrameLayout(want);
                for (uint8_t p = 0; p < to.planeCount; ++p) {
                    const int sw = static_cast<int>(from.planes[p].Width(w)), sh = static_cast<int>(from.planes[p].Height(h));
                    const int pw = static_cast<int>(to.planes[p].Width(tw)), ph = static_cast<int>(to.planes[p].Height(th));
                    // With the axes swapped, the source plane's height must be the width of the
                    // turned plane. This holds only if the output format matches the turned
                    // subsampling, and it keeps the lookups below within the source plane.
                    ASSERT_EQ(swaps ? sh : sw, pw) << "plane " << static_cast<int>(p);
                    ASSERT_EQ(swaps ? sw : sh, ph) << "plane " << static_cast<int>(p);
                    const int bpp = to.planes[p].bytesPerTexel;
                    const Proc::PlaneConst a = in->GetPlaneConst(p), b = out->GetPlaneConst(p);
                    int wrong = 0;
                    for (int y = 0; y < ph; ++y)
                        for (int x = 0; x < pw; ++x) {
                            // Given the size of the source plane, not of the picture, so chroma
                            // planes turn about their own edges.
                            const auto [sx, sy] = TurnedFrom(o, x, y, sw, sh);
                            wrong += std::memcmp(b.GetData() + y * b.GetStride() + x * bpp,
                                                 a.GetData() + sy * a.GetStride() + sx * bpp, static_cast<std::size_t>(bpp)) != 0;
                        }
                    EXPECT_EQ(wrong, 0) << "plane " << static_cast<int>(p);
                }
            }
        SP<Frame> frame = Frame::Create(), empty = Frame::Create();
        frame->Upload(Picture(PixFmt::RGBA, 4, 4, 1), storage);
        EXPECT_THROW(frame->OrientInto(storage, *frame, Orientation::Rotate90), std::logic_error);
        // The target holds a picture here, so the refusal comes from the empty source.
        EXPECT_THROW(empty->OrientInto(storage, *frame, Orientation::Rotate90), std::logic_error);
    });
}

namespace {

// The deinterlacing formula, sample by sample on the host: plane bytes of the
// frame (cur), the frames around it, and the two the missing field is read
// from; rows beyond the picture are the nearest row of the same field.
int MadeSample(const std::array<const Proc::PlaneConst*, 5>& planes, int rows, int x, int y, int bpp, int c)
{
    const auto at = [&](int which, int r) {
        // Moves up or down in steps of two rows to keep the parity, and with it the field. Row -1
        // becomes 1 and row -4 becomes 0; in a plane of 10 rows, row 10 becomes 8 and row 11
        // becomes 9.
        if (r < 0)
            r += 2 * ((1 - r) / 2);
        if (r > rows - 1)
            r -= 2 * ((r - rows + 2) / 2);
        // Takes effect in planes too short to hold a row of the wanted parity, such as a single
        // row.
        r = std::clamp(r, 0, rows - 1);
        const Proc::PlaneConst& p = *planes[static_cast<std::size_t>(which)];
        return static_cast<int>(p.GetData()[r * p.GetStride() + x * bpp + c]);
    };
    // The order must match the array of planes the test passes in.
    enum { Cur, Prev, Next, Before, After };
    // cc and e are the kept rows directly above and below the missing one; b0 and a0 are the
    // missing row itself as the two frames around it in time have it.
    const int cc = at(Cur, y - 1), e = at(Cur, y + 1), b0 = at(Before, y), a0 = at(After, y);
    // d is the mean over time, rounded down, and t0 how far the two differ. t1 and t2 measure how
    // much the neighbouring kept rows changed since the previous frame and until the next one.
    const int d = (b0 + a0) >> 1, t0 = std::abs(b0 - a0);
    const int t1 = (std::abs(at(Prev, y - 1) - cc) + std::abs(at(Prev, y + 1) - e)) >> 1;
    const int t2 = (std::abs(at(Next, y - 1) - cc) + std::abs(at(Next, y + 1) - e)) >> 1;
    // The largest of the three measures of movement. Halving t0 lets a difference of one step pass
    // as still: 90 and 91 give t0 = 1, still = 0 and the result 90.
    const int still = std::max({t0 >> 1, t1, t2});
    if (still == 0)
        return d;
    // These are sums of two samples, not means. They are halved for the comparison with cc and e,
    // but enter the filter below as they are.
    const int up2 = at(Before, y - 2) + at(After, y - 2), down2 = at(Before, y + 2) + at(After, y + 2);
    const int bb = (up2 >> 1) - cc, ff = (down2 >> 1) - e;
    const int most = std::max({d - e, d - cc, std::min(bb, ff)}), least = std::min({d - e, d - cc, std::max(bb, ff)});
    // Widens the range allowed around d when the rows above and below agree that it should. With d
    // = 100, cc = e = 60 and up2 = down2 = 200, most and least are both 40, so a still of 4 grows
    // to 40 and the result may go down to 60.
    const int diff = std::max({still, least, -most});
    const int c3 = at(Cur, y - 3), e3 = at(Cur, y + 3);
    const int far = at(Before, y - 4) + at(After, y - 4) + at(Before, y + 4) + at(After, y + 4);
    // Divides by a power of two rounding down for negative values as well, written out so as not
    // to depend on how the compiler shifts them: -5 by 2 bits gives -((5 + 3) >> 2) = -2.
    const auto shift = [](long long v, int n) { return static_cast<int>(v >= 0 ? v >> n : -((-v + (1LL << n) - 1) >> n)); };
    // Where the rows above and below differ by more than the change over time, the samples in time
    // join the filter; otherwise the kept rows alone are used. Both sets of weights keep a flat
    // area at its level: 2 * (4309 - 213) and 2 * (5077 - 981) are each 8192, which is the shift
    // by 13, and the weights of the samples in time add up to 0.
    int made = std::abs(cc - e) > t0
                   ? shift(shift(5570LL * (b0 + a0) - 3801LL * (up2 + down2) + 1016LL * far, 2) + 4309LL * (cc + e) -
                               213LL * (c3 + e3),
                           13)
                   : shift(5077LL * (cc + e) - 981LL * (c3 + e3), 13);
    // The range around d is valid because still is at least 1 here, so diff is positive. The byte
    // clamp comes second, since d + diff may exceed 255.
    made = std::clamp(made, d - diff, d + diff);
    return std::clamp(made, 0, 255);
}

} // namespace

TEST_F(FrameConversionTest, DeinterlaceIntoKeepsOneFieldAndMakesTheOtherByTheFormula)
{
    OnGl([&](const ShaderStorage& storage) {
        // Skips by returning from the lambda, so nothing below runs on a driver without the
        // extension.
        if (!epoxy_has_gl_extension("GL_EXT_gpu_shader4"))
            GTEST_SKIP() << "no GL_EXT_gpu_shader4";
        // An odd size, drawn a sample to a fragment; one whose one-byte
        // planes are whole texels wide, drawn four columns to a fragment.
        for (const auto& [w, h] : {std::pair{37, 23}, std::pair{64, 22}})
        for (const PixFmt format : {PixFmt::YUV420P, PixFmt::NV12, PixFmt::RGBA, PixFmt::RGB24})
            for (const bool keepTop : {true, false})
                for (const bool tff : {true, false}) {
                    SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " " + std::to_string(w) + "x" +
                                 std::to_string(h) + (keepTop ? " keep top" : " keep bottom") + (tff ? " tff" : " bff"));
                    // Three pictures that move: each one's bytes shifted.
                    std::array<SP<Proc::AvDataVideo>, 3> in{Picture(format, w, h, 1), Picture(format, w, h, 4),
                                                            Picture(format, w, h, 9)};
                    // A still region in all three, where the temporal mean holds.
                    for (const auto& picture : in) {
                        // The first 8 bytes of rows 0 to 5 are made the same in all three
                        // pictures, though they differ from row to row. Inside the region t0, t1
                        // and t2 are 0, which takes the early return in MadeSample that moving
                        // bytes seldom reach.
                        const Proc::Plane plane = picture->GetPlane(0);
                        for (int y = 0; y < 6; ++y)
                            std::memset(plane.GetData() + y * plane.GetStride(), 90 + 3 * y, 8);
                    }
                    std::array<SP<Frame>, 3> frames;
                    for (int i = 0; i < 3; ++i) {
                        frames[static_cast<std::size_t>(i)] = Frame::Create();
                        frames[static_cast<std::size_t>(i)]->Upload(in[static_cast<std::size_t>(i)], storage);
                    }
                    SP<Frame> out = Frame::Create();
                    // Called on the middle frame, with the previous one and the next one after the
                    // target.
                    frames[1]->DeinterlaceInto(storage, *out, *frames[0], *frames[2], keepTop, tff);
                    const auto got = Proc::AvDataVideo::Create(format, w, h);
                    out->Download(got, storage);
                    // True when the kept field is the first in time, as when the top field is kept
                    // and comes first. The missing field then lies between the previous frame's
                    // second field and this frame's own. Otherwise the missing field is the
                    // earlier one, and lies between this frame's own and the next frame's.
                    const bool laterMissing = keepTop == tff;
                    const FrameLayout& layout = GetFrameLayout(format);
                    for (uint8_t p = 0; p < layout.planeCount; ++p) {
                        const int pw = static_cast<int>(layout.planes[p].Width(w)), ph = static_cast<int>(layout.planes[p].Height(h));
                        const int bpp = layout.planes[p].bytesPerTexel;
                        const Proc::PlaneConst prev = in[0]->GetPlaneConst(p), cur = in[1]->GetPlaneConst(p),
                                               next = in[2]->GetPlaneConst(p), o = got->GetPlaneConst(p);
                        const std::array<const Proc::PlaneConst*, 5> planes{&cur, &prev, &next, laterMissing ? &prev : &cur,
                                                                            laterMissing ? &cur : &next};
                        int wrong = 0, kept = 0;
                        for (int y = 0; y < ph; ++y)
                            for (int x = 0; x < pw; ++x)
                                for (int c = 0; c < bpp; ++c) {
                                    const int have = o.GetData()[y * o.GetStride() + x * bpp + c];
                                    // Keeping the top field leaves the even rows and makes the odd
                                    // ones; keeping the bottom field does the reverse. Two
                                    // separate counters tell a damaged kept row from a wrongly
                                    // computed one.
                                    const bool made = (y % 2 == 1) == keepTop;
                                    const int want = made ? MadeSample(planes, ph, x, y, bpp, c)
                                                          : cur.GetData()[y * cur.GetStride() + x * bpp + c];
                                    (made ? wrong : kept) += have != want;
                                }
                        EXPECT_EQ(kept, 0) << "plane " << static_cast<int>(p) << ": the kept field as it was";
                        EXPECT_EQ(wrong, 0) << "plane " << static_cast<int>(p) << ": the field made by the formula";
                    }
                }
        SP<Frame> frame = Frame::Create(), small = Frame::Create(), target = Frame::Create();
        frame->Upload(Picture(PixFmt::RGBA, 8, 8, 1), storage);
        small->Upload(Picture(PixFmt::RGBA, 4, 8, 1), storage);
        // First the target is the source itself, then a neighbour has another width; both are
        // refused.
        EXPECT_THROW(frame->DeinterlaceInto(storage, *frame, *frame, *frame, true, true), std::logic_error);
        EXPECT_THROW(frame->DeinterlaceInto(storage, *target, *small, *frame, true, true), std::logic_error);
    });
}

TEST_F(FrameConversionTest, ComposeIntoPutsThePictureOverItsBackgroundWithItsOpacity)
{
    constexpr int w = 8, h = 4;
    OnGl([&](const ShaderStorage& storage) {
        // RGBA with alpha in the upper half, over an opaque background, at three opacities.
        const auto in = Picture(PixFmt::RGBA, w, h, 5);
        SP<Frame> picture = Frame::Create();
        picture->Upload(in, storage);
        const Proc::Color background{200, 30, 90, 255};
        // Opacity 0 must leave the bare background. At 1 the picture's own alpha still counts, so
        // the background shows through even then.
        for (const float opacity : {0.0f, 0.4f, 1.0f}) {
            SP<Frame> composed = Frame::Create();
            picture->ComposeInto(storage, *composed, background, opacity);
            ASSERT_EQ(composed->GetPixelFormat(), PixFmt::RGBA);
            const auto out = Proc::AvDataVideo::Create(PixFmt::RGBA, w, h);
            composed->Download(out, storage);
            int wrong = 0;
            const uint8_t bg[4] = {background.r, background.g, background.b, background.a};
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t* s = in->GetPlaneConst(0).GetData() + y * in->GetPlaneConst(0).GetStride() + 4 * x;
                    const uint8_t* d = out->GetPlaneConst(0).GetData() + y * out->GetPlaneConst(0).GetStride() + 4 * x;
                    // The blend takes the source alpha as the target stores it: 8 bits.
                    const double a = std::round(s[3] * opacity) / 255.0;
                    // With s = 100, a background of 200, source alpha 100 and opacity 0.4, the
                    // stored alpha is 40 and the result 100 * 40 / 255 + 200 * 215 / 255, about
                    // 184.3. One step of deviation is allowed for the rounding in the target.
                    for (int c = 0; c < 3; ++c)
                        wrong += std::abs(d[c] - (s[c] * a + bg[c] * (1.0 - a))) > 1.0;
                    // Over an opaque background the result is opaque at any opacity.
                    wrong += d[3] != 255;
                }
            EXPECT_EQ(wrong, 0) << "opacity " << opacity;
        }
        // Another layout goes through its colour to RGB first: YUV black over the background is black at opacity 1.
        const auto black = Proc::AvDataVideo::Create(PixFmt::YUV420P, w, h);
        // Y = 16 with U = V = 128 is black in limited range. The chroma planes of 4:2:0 have half
        // the rows, hence h / 2.
        std::memset(black->GetPlane(0).GetData(), 16, static_cast<std::size_t>(black->GetPlane(0).GetStride() * h));
        std::memset(black->GetPlane(1).GetData(), 128, static_cast<std::size_t>(black->GetPlane(1).GetStride() * h / 2));
        std::memset(black->GetPlane(2).GetData(), 128, static_cast<std::size_t>(black->GetPlane(2).GetStride() * h / 2));
        SP<Frame> yuv = Frame::Create(), composed = Frame::Create();
        yuv->Upload(black, storage);
        yuv->ComposeInto(storage, *composed, background, 1.0f);
        const auto out = Proc::AvDataVideo::Create(PixFmt::RGBA, w, h);
        composed->Download(out, storage);
        const uint8_t* d = out->GetPlaneConst(0).GetData();
        // Allows about one step of rounding per channel in the first pixel. Any of the background
        // showing through would add far more, as its channels sum to 320.
        EXPECT_LE(d[0] + d[1] + d[2], 3);
        EXPECT_EQ(d[3], 255);
        // The pictures are valid, so the refusal is down to the opacity. The text must name the
        // value that was passed.
        EXPECT_TRUE(StartsWith(
            ThrownMessage<std::logic_error>([&] { picture->ComposeInto(storage, *composed, background, 1.5f); }),
            "Frame::ComposeInto takes an opacity from 0 to 1, got 1.5"));
    });
}
