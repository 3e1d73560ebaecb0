// The conversion plan without GL: its steps, its routes, and the colour its
// result carries, held for every pair of layouts against FFmpeg's own pixel
// format descriptors and against the tags the convert command writes.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "Proc/OglManager/ConversionPlan.h"
#include "Proc/OglManager/Frame.h"
#include "convert/GpuStage.h"
#include "convert/OutputColour.h"
#include "convert/PixelFormats.h"
#include "host/AvColour.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Proc::ChromaSiting;
using Proc::ColourDescription;
using Proc::ColourMatrix;
using Proc::ColourRange;

namespace {

// Fills in the layouts and the size only. The other fields keep their defaults, which the tests
// below take as no resize, no mirror, no compose and unchanged colour, so each case sets just the
// field it is about.
ConversionRequest Request(PixFmt in, PixFmt out, int w = 64, int h = 48)
{
    ConversionRequest r;
    r.input = in;
    r.output = out;
    r.width = w;
    r.height = h;
    return r;
}

} // namespace

TEST(ConversionPlanTest, TheResultColourIsWhatTheCommandTagsForEveryPairOfLayouts)
{
    // avcodec_free_context takes the address of a pointer and sets that pointer to null, so the
    // deleter passes the address of its own parameter. One context serves all the cases of this
    // test.
    const std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> decoder(avcodec_alloc_context3(nullptr), [](AVCodecContext* c) {
        avcodec_free_context(&c);
    });
    // Tags of the decoder's own that no conversion would write.
    decoder->colorspace = AVCOL_SPC_BT470BG;
    // Limited range is also what two of the three output colours ask for, so it can not tell the
    // decoder's tag from a written one. The identity branch below therefore checks the matrix and
    // the chroma location.
    decoder->color_range = AVCOL_RANGE_MPEG;
    decoder->chroma_sample_location = AVCHROMA_LOC_BOTTOM;
    // Ordered pairs, a layout with itself included, since a conversion without a compose can only
    // be an identity there. Each pair runs 12 times: three output colours, with and without a
    // compose, two input sitings.
    for (const PixFmt in : GetSupportedPxlFmt())
        for (const PixFmt out : GetSupportedPxlFmt())
            for (const ColourDescription outColour :
                 {ColourDescription{ColourMatrix::BT601, ColourRange::Limited}, ColourDescription{ColourMatrix::BT709, ColourRange::Limited},
                  ColourDescription{ColourMatrix::BT601, ColourRange::Full}})
                for (const bool compose : {false, true})
                    for (const ChromaSiting siting : {ChromaSiting::Left, ChromaSiting::TopLeft}) {
                        Tool::GpuSettings s;
                        s.input = s.output = in;
                        s.output = out;
                        s.width = s.outWidth = 64;
                        s.height = s.outHeight = 48;
                        // The matrix and range must stay those of a default ColourDescription:
                        // sameNumbers below compares the output colour with the default, not with
                        // this field. Only the siting varies.
                        s.inColour = ColourDescription{ColourMatrix::BT601, ColourRange::Limited, siting};
                        s.outColour = outColour;
                        s.compose = compose;
                        SCOPED_TRACE(Tool::FormatName(in) + " to " + Tool::FormatName(out) + " " + outColour.Name() +
                                     (compose ? " composed" : "") + " siting " + std::to_string(static_cast<int>(siting)));
                        const auto planned = ConversionPlan::For(Tool::GpuStage::Request(s, in, 64, 48));
                        // A reference into the plan that planned holds, so planned has to stay in
                        // scope for as long as plan is used.
                        const ConversionPlan& plan = *planned;
                        // The rule, from FFmpeg's descriptors: RGB carries no YUV description;
                        // YUV keeps the input's siting only where its chroma samples are copied.
                        const AVPixFmtDescriptor* di = av_pix_fmt_desc_get(ToAVPixelFormat(in));
                        const AVPixFmtDescriptor* dout = av_pix_fmt_desc_get(ToAVPixelFormat(out));
                        // A compose hands RGBA to the conversion step, so the input counts as RGB
                        // then, whatever layout it came in.
                        const bool inRgb = compose || (di->flags & AV_PIX_FMT_FLAG_RGB);
                        const bool outRgb = dout->flags & AV_PIX_FMT_FLAG_RGB;
                        // False only for YUV to YUV with another matrix or range, such as YUV420P
                        // to NV12 as BT709. With RGB on either side there are no YUV numbers to
                        // carry over from input to output, so the output colour does not count as
                        // a change.
                        const bool sameNumbers = inRgb || outRgb || outColour == ColourDescription{};
                        // The conversion step leaves its frame as it is (after a compose, RGBA into RGBA).
                        const bool identity = (compose ? PixFmt::RGBA : in) == out && sameNumbers;
                        // The siting is settled separately. YUV420P to NV12 in the same numbers
                        // has a chroma shift of 1 and 1 on both sides and keeps the input's
                        // siting; YUV420P to YUV444P goes from 1 and 1 to 0 and 0, so its chroma
                        // is computed anew and counts as centred.
                        ColourDescription want = outRgb ? ColourDescription{} : outColour;
                        if (!outRgb)
                            want.siting = !inRgb && sameNumbers && di->log2_chroma_w == dout->log2_chroma_w &&
                                                  di->log2_chroma_h == dout->log2_chroma_h
                                              ? siting
                                              : ChromaSiting::Centre;
                        // An identity passes its source's description through. This matters for
                        // RGB into the same RGB, where the rule above gives the default
                        // description but the plan reports the input's, siting included. After a
                        // compose the source is the composed RGBA, which has the default one.
                        if (identity)
                            want = compose ? ColourDescription{} : s.inColour;
                        EXPECT_EQ(plan.ResultColour(), want);
                        EXPECT_EQ(plan.ConversionIsIdentity(), identity);

                        // The context is shared by all the cases, so its layout has to be set
                        // again before each call of OutputTags.
                        decoder->pix_fmt = ToAVPixelFormat(in);
                        const Tool::ColourTags tags = Tool::OutputTags(*decoder, s);
                        // A composed identity is left out because its picture is no longer the
                        // decoder's. Its output is RGBA, so the next branch takes it and expects
                        // the RGB tags.
                        if (identity && !compose) {
                            EXPECT_EQ(tags.matrix, AVCOL_SPC_BT470BG) << "the input's own tags";
                            EXPECT_EQ(tags.chromaLocation, AVCHROMA_LOC_BOTTOM);
                        } else if (outRgb) {
                            EXPECT_EQ(tags.matrix, AVCOL_SPC_RGB);
                            EXPECT_EQ(tags.range, AVCOL_RANGE_JPEG);
                        } else {
                            EXPECT_EQ(tags.matrix, Proc::AvFromMatrix(want.matrix));
                            EXPECT_EQ(tags.range, Proc::AvFromRange(want.range));
                            // Without subsampling, as in YUV444P, both shifts are 0 and there is
                            // no chroma position to tag, although the plan's own description says
                            // Centre.
                            EXPECT_EQ(tags.chromaLocation, dout->log2_chroma_w || dout->log2_chroma_h
                                                               ? Proc::AvFromSiting(want.siting)
                                                               : AVCHROMA_LOC_UNSPECIFIED);
                        }
                    }
}

// Builds most plans with the constructor and a driver given by hand, so the expected routes do not
// depend on the machine. An empty driver stands for one that allows none of the optional routes.
// ConversionPlan::For comes in only at the end, where keeping plans is the subject.
TEST(ConversionPlanTest, StepsAndRoutes)
{
    // Steps: a mirror is a step of its own only without a resize; a compose starts the conversion from RGBA.
    ConversionRequest r = Request(PixFmt::YUV420P, PixFmt::NV12);
    // The same request gains a mirror, then a new width, then a compose, and each check sees all
    // that was set before it. Once the width changes, the mirror is done within the resize and
    // Mirrors turns false.
    r.mirror = Frame::Mirror{true, false};
    EXPECT_TRUE(ConversionPlan(r, {}).Mirrors());
    EXPECT_FALSE(ConversionPlan(r, {}).Resizes());
    r.outWidth = 32;
    EXPECT_FALSE(ConversionPlan(r, {}).Mirrors());
    EXPECT_TRUE(ConversionPlan(r, {}).Resizes());
    r.compose = true;
    EXPECT_EQ(ConversionPlan(r, {}).ConvertsFrom(), PixFmt::RGBA);
    EXPECT_EQ(ConversionPlan(r, {}).Planes()[0].width, 32u);

    // Resize steps, plane by plane: a plane whose size stays is mirrored or copied.
    ConversionRequest narrower = Request(PixFmt::YUV420P, PixFmt::YUV420P);
    // 63 luma columns still need (63 + 1) / 2 = 32 chroma columns, as 64 did. So luma is resized
    // across, while the chroma planes keep their size and only have the vertical mirror left to
    // do.
    narrower.outWidth = 63;
    narrower.mirror = Frame::Mirror{false, true};
    const ConversionPlan narrowed(narrower, {});
    const std::vector<ResizeStep>& steps = narrowed.ResizeSteps();
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].kind, ResizeStep::Kind::Across);
    EXPECT_EQ(steps[1].kind, ResizeStep::Kind::Mirror) << "32 chroma columns either way";
    EXPECT_EQ(steps[1].toWidth, 32u);
    // Now 48 rows become 24. Luma changes both ways, and chroma goes from 24 to 12 rows at an
    // unchanged 32 columns, which leaves it a resize down only.
    narrower.outHeight = 24;
    EXPECT_EQ(ConversionPlan(narrower, {}).ResizeSteps()[0].kind, ResizeStep::Kind::Both);
    EXPECT_EQ(ConversionPlan(narrower, {}).ResizeSteps()[2].kind, ResizeStep::Kind::Down);
    // There is a step for each plane even when nothing is resized or mirrored; it is a Copy then.
    EXPECT_EQ(ConversionPlan(Request(PixFmt::NV12, PixFmt::RGBA), {}).ResizeSteps()[1].kind, ResizeStep::Kind::Copy);

    // Routes: planes that stay are copies, chroma that only moves is repacked on the CPU,
    // the rest drawn in words, packed or whole, as the driver and the widths allow.
    const ConversionDriver none{}, words{true, true, true, false};
    // Returns the plane by value, because many calls pass a temporary plan whose planes are gone
    // at the end of the statement.
    const auto route = [](const ConversionPlan& plan, int p) { return plan.Planes()[static_cast<std::size_t>(p)]; };
    const ConversionPlan nv12(Request(PixFmt::YUV420P, PixFmt::NV12), words);
    EXPECT_EQ(route(nv12, 0).route, PlaneRoute::Copy);
    EXPECT_EQ(route(nv12, 0).source, 0);
    EXPECT_EQ(route(nv12, 1).route, PlaneRoute::CpuRepack);
    const ConversionPlan yuv444(Request(PixFmt::YUV420P, PixFmt::YUV444P), words);
    EXPECT_EQ(route(yuv444, 1).route, PlaneRoute::Words);
    // 16 one-byte samples to a texel: the 64 chroma samples of a row take 4 texels.
    EXPECT_EQ(route(yuv444, 1).perTexel, 16);
    EXPECT_TRUE(route(yuv444, 1).pairsWithNext);
    EXPECT_TRUE(route(yuv444, 1).interleavedChroma) << "both planes filtered";
    // Differs from words in the third flag alone, and without it U and V are no longer planned as
    // one pass.
    EXPECT_FALSE(ConversionPlan(Request(PixFmt::YUV420P, PixFmt::YUV444P), {true, true, false, false}).Planes()[1].pairsWithNext);
    const ConversionPlan rgba(Request(PixFmt::NV12, PixFmt::RGBA), words);
    EXPECT_EQ(route(rgba, 0).route, PlaneRoute::Words);
    EXPECT_EQ(route(rgba, 0).perTexel, 4);
    EXPECT_FALSE(route(rgba, 0).interleavedChroma) << "already interleaved";
    EXPECT_EQ(route(ConversionPlan(Request(PixFmt::YUV420P, PixFmt::RGB24), none), 0).route, PlaneRoute::Whole);
    // 4:2:0 to four-byte RGB in blocks of 4 x 2 where the driver allows them and
    // the picture is whole blocks; planar chroma is read interleaved.
    const ConversionDriver blocks{true, true, true, false, true};
    // The first entry spells out std::tuple because the list takes its type from it; the braces
    // after it convert to that type. The refused cases each break one condition: 62 is no multiple
    // of 4, 47 is odd, YUV422P is not 4:2:0, YUVA420P brings an alpha plane, RGB24 has three bytes
    // a pixel. 4 x 2 is a single block.
    for (const auto& [from, to, w, h, taken] :
         {std::tuple{PixFmt::NV12, PixFmt::RGBA, 64, 48, true}, {PixFmt::YUV420P, PixFmt::BGRA, 64, 48, true},
          {PixFmt::NV21, PixFmt::ARGB, 4, 2, true}, {PixFmt::NV12, PixFmt::RGBA, 62, 48, false},
          {PixFmt::NV12, PixFmt::RGBA, 64, 47, false}, {PixFmt::YUV422P, PixFmt::RGBA, 64, 48, false},
          {PixFmt::YUVA420P, PixFmt::RGBA, 64, 48, false}, {PixFmt::NV12, PixFmt::RGB24, 64, 48, false}}) {
        const PlanePlan r = route(ConversionPlan(Request(from, to, w, h), blocks), 0);
        EXPECT_EQ(r.route == PlaneRoute::Blocks, taken) << static_cast<int>(from) << " to " << static_cast<int>(to) << " " << w << "x" << h;
        if (taken) {
            EXPECT_EQ(r.perTexel, 4);
            EXPECT_EQ(r.interleavedChroma, from == PixFmt::YUV420P);
        }
    }
    EXPECT_EQ(route(ConversionPlan(Request(PixFmt::NV12, PixFmt::RGBA), words), 0).route, PlaneRoute::Words) << "without blocks";
    // The planes an upload should keep packed for it: as the blocks would read them, whatever the driver.
    ConversionRequest scaled = Request(PixFmt::NV12, PixFmt::RGBA);
    scaled.outWidth = 32;
    scaled.outHeight = 24;
    ConversionRequest recoloured = Request(PixFmt::NV12, PixFmt::YUV444P);
    // Without this matrix the same request expects plane 1 to be kept packed; with it the expected
    // mask is 0.
    recoloured.outputColour.matrix = ColourMatrix::BT709;
    // A resize reads its one-byte planes packed where they change size both
    // ways and are whole texels wide; not mirrored, nothing composed.
    const auto resized = [](PixFmt format, int w, int h, int W, int H) {
        ConversionRequest r = Request(format, format, w, h);
        r.outWidth = W;
        r.outHeight = H;
        return r;
    };
    ConversionRequest mirrored = resized(PixFmt::YUV420P, 64, 48, 32, 24);
    mirrored.mirror.horizontal = true;
    ConversionRequest composed = resized(PixFmt::YUV420P, 64, 48, 32, 24);
    composed.compose = true;
    // The number is a mask with bit p for plane p: 1 is luma, 2 the second plane, 7 the first
    // three. At 36 wide the chroma is 18 samples, not whole texels of four, so only bit 0 is left.
    // The alpha plane of YUVA420P is not in its 7. 64 to 64 columns changes one axis only and
    // gives 0.
    for (const auto& [request, planes] :
         {std::pair{Request(PixFmt::NV12, PixFmt::RGBA), 1}, {Request(PixFmt::YUV420P, PixFmt::BGRA), 1},
          {Request(PixFmt::NV12, PixFmt::RGBA, 62, 48), 0}, {Request(PixFmt::NV12, PixFmt::YUV444P), 2},
          {Request(PixFmt::NV21, PixFmt::YUV422P), 2}, {Request(PixFmt::YUV420P, PixFmt::YUV444P), 0},
          {Request(PixFmt::NV12, PixFmt::YUV444P, 60, 48), 0}, {recoloured, 0}, {scaled, 1},
          {resized(PixFmt::YUV420P, 64, 48, 32, 24), 7}, {resized(PixFmt::YUVA420P, 64, 48, 100, 50), 7},
          {resized(PixFmt::YUV420P, 36, 48, 32, 24), 1}, {resized(PixFmt::YUV420P, 64, 48, 64, 24), 0},
          {resized(PixFmt::RGBA, 64, 48, 32, 24), 0}, {mirrored, 0}, {composed, 0}})
        EXPECT_EQ(ConversionPlan(request, none).PackedPlanes(), planes)
            << static_cast<int>(request.input) << " to " << static_cast<int>(request.output) << " " << request.width;
    // U and V of full height in blocks of 16 x 2, from one pass; not when the numbers change.
    const PlanePlan chroma = route(ConversionPlan(Request(PixFmt::YUV420P, PixFmt::YUV444P), blocks), 1);
    EXPECT_EQ(chroma.route, PlaneRoute::Blocks);
    EXPECT_TRUE(chroma.pairsWithNext);
    EXPECT_TRUE(chroma.interleavedChroma);
    // YUV422P halves the width alone, so 32 x 2 has chroma of 16 x 2, exactly one block. At 16
    // wide there are 8 samples, less than a block, and the plane goes packed in two texels.
    EXPECT_EQ(route(ConversionPlan(Request(PixFmt::NV12, PixFmt::YUV422P, 32, 2), blocks), 1).route, PlaneRoute::Blocks);
    EXPECT_EQ(route(ConversionPlan(Request(PixFmt::NV12, PixFmt::YUV422P, 16, 2), blocks), 1).route, PlaneRoute::Packed)
        << "8 samples a row";
    ConversionRequest changes = Request(PixFmt::YUV420P, PixFmt::YUV444P);
    changes.outputColour.matrix = ColourMatrix::BT709;
    EXPECT_EQ(route(ConversionPlan(changes, blocks), 1).route, PlaneRoute::Words);
    // The new matrix makes even luma a drawn plane instead of a copy. 60 bytes fill 15 texels of
    // four, but the 30 chroma bytes do not divide by four, so that plane is drawn whole. At 64
    // wide, below, the 32 chroma bytes do divide.
    ConversionRequest bt709 = Request(PixFmt::YUV420P, PixFmt::YUV422P, 60, 48);
    bt709.outputColour.matrix = ColourMatrix::BT709;
    const ConversionPlan other(bt709, none);
    EXPECT_EQ(route(other, 0).route, PlaneRoute::Packed) << "60 bytes a row, four to a texel";
    EXPECT_EQ(route(other, 0).perTexel, 4);
    EXPECT_EQ(route(other, 1).route, PlaneRoute::Whole) << "30 bytes a row";
    EXPECT_TRUE(other.ColourChanges());
    EXPECT_EQ(route(ConversionPlan(Request(PixFmt::YUV420P, PixFmt::YUV422P), none), 1).route, PlaneRoute::Packed);

    // A change of light into 8-bit 4:2:0 at an even size: every plane from one
    // pass of lit blocks where the read-back's driver draws them; lights first otherwise.
    ConversionDriver lit = none;
    // Only this flag is added to the empty driver, so the lit blocks are shown to need none of the
    // word or block routes.
    lit.litBlocks = true;
    const auto lights = [](PixFmt in, PixFmt out, int w, int h) {
        ConversionRequest r = Request(in, out, w, h);
        r.inputColour = {ColourMatrix::BT2020, ColourRange::Limited, ChromaSiting::Left, Proc::ColourTransfer::PQ,
                         Proc::ColourPrimaries::BT2020};
        r.outputColour.matrix = ColourMatrix::BT709;
        return r;
    };
    for (const PixFmt out : {PixFmt::YUV420P, PixFmt::NV12}) {
        const ConversionPlan blocked(lights(PixFmt::YUV420P10LE, out, 64, 48), lit);
        EXPECT_TRUE(blocked.LightInBlocks());
        for (const PlanePlan& r : blocked.Planes())
            EXPECT_EQ(r.route, PlaneRoute::LitBlocks);
    }
    EXPECT_TRUE(ConversionPlan(lights(PixFmt::RGB48LE, PixFmt::YUV420P, 64, 48), lit).LightInBlocks());
    // Each entry breaks one condition: odd width, odd height, a driver without lit blocks, chroma
    // that is not 4:2:0, 10-bit output, an alpha plane.
    for (const auto& [in, out, w, h, driver] :
         {std::tuple{PixFmt::YUV420P10LE, PixFmt::YUV420P, 63, 48, lit}, {PixFmt::YUV420P10LE, PixFmt::YUV420P, 64, 47, lit},
          {PixFmt::YUV420P10LE, PixFmt::YUV420P, 64, 48, none}, {PixFmt::YUV420P10LE, PixFmt::YUV444P, 64, 48, lit},
          {PixFmt::YUV420P10LE, PixFmt::YUV420P10LE, 64, 48, lit}, {PixFmt::YUV420P10LE, PixFmt::YUVA420P, 64, 48, lit}}) {
        const ConversionPlan plan(lights(in, out, w, h), driver);
        EXPECT_FALSE(plan.LightInBlocks()) << static_cast<int>(out) << " " << w << "x" << h;
        EXPECT_TRUE(plan.LightsFirst());
    }

    // Kept per distinct request and driver.
    const auto kept = ConversionPlan::For(Request(PixFmt::NV12, PixFmt::RGBA));
    EXPECT_EQ(ConversionPlan::For(Request(PixFmt::NV12, PixFmt::RGBA)), kept);
    EXPECT_NE(ConversionPlan::For(Request(PixFmt::NV12, PixFmt::RGBA), words), kept);
    // Pictures of ever new sizes: the oldest plans go, a plan held stays valid.
    for (int w = 2; w < 2 + 300; ++w)
        ConversionPlan::For(Request(PixFmt::NV12, PixFmt::RGBA, w, 2));
    // The loop asked for 300 sizes, 2 to 301 wide and 2 high, none of them the 64 x 48 of kept, so
    // nothing renewed that plan while newer ones pushed it out.
    EXPECT_EQ(kept->Planes()[0].width, 64u);
    // While kept is held its address can not be used again, so a different pointer proves a new
    // plan.
    EXPECT_NE(ConversionPlan::For(Request(PixFmt::NV12, PixFmt::RGBA)), kept) << "made again once it went";
    EXPECT_THROW(ConversionPlan(Request(PixFmt::NV12, PixFmt::RGBA, -2, 4), none), std::logic_error);
    EXPECT_THROW(ConversionPlan(Request(PixFmt::None, PixFmt::RGBA), none), std::logic_error);
}

TEST(ConversionPlanTest, HostInterleavingPaysWhereTheGpuWouldReadBothChromaPlanesAtEveryPixel)
{
    // It pays in the cases where 4:2:0 planar chroma has to be spread over more pixels. It does
    // not where chroma is only moved (NV12), left as it is or reduced further (YUV410P), nor for
    // chroma that is interleaved already or comes as 4:2:2.
    for (const auto& [in, out, pays] :
         {std::tuple{PixFmt::YUV420P, PixFmt::RGBA, true}, {PixFmt::YUV420P, PixFmt::BGR24, true},
          {PixFmt::YUV420P, PixFmt::YUV444P, true}, {PixFmt::YUV420P, PixFmt::YUV422P, true},
          {PixFmt::YUV420P, PixFmt::NV12, false}, {PixFmt::YUV420P, PixFmt::YUV420P, false},
          {PixFmt::YUV420P, PixFmt::YUV410P, false}, {PixFmt::NV12, PixFmt::RGBA, false},
          {PixFmt::YUV422P, PixFmt::RGBA, false}})
        EXPECT_EQ(ConversionPlan(Request(in, out), {}).HostInterleavePays(), pays)
            << Tool::FormatName(in) << " to " << Tool::FormatName(out);
    ConversionRequest resized = Request(PixFmt::YUV420P, PixFmt::RGBA);
    // One changed axis is enough to rule it out.
    resized.outHeight = 24;
    EXPECT_FALSE(ConversionPlan(resized, {}).HostInterleavePays());
    ConversionRequest composed = Request(PixFmt::YUV420P, PixFmt::RGBA);
    composed.compose = true;
    EXPECT_FALSE(ConversionPlan(composed, {}).HostInterleavePays());
}
