#include "convert/OutputColour.h"

#include "Proc/OglManager/ConversionPlan.h"
#include "convert/CpuConversion.h"
#include "convert/PixelFormats.h"
#include "host/AvColour.h"
#include "host/PixFmt.h"

namespace Talvek::Tool {

ColourTags OutputTags(const AVCodecContext& decoder, const GpuSettings& s)
{
    ColourTags t;
    const auto planned = Ogl::ConversionPlan::For(GpuStage::PictureRequest(s));
    const Ogl::ConversionPlan& plan = *planned;
    // The input's transfer and primaries tags where its light is kept (untagged stays untagged), else the result's.
    t.primaries = plan.LightChanges() ? Proc::AvFromPrimaries(plan.ResultColour().primaries) : decoder.color_primaries;
    t.transfer = plan.LightChanges() ? Proc::AvFromTransfer(plan.ResultColour().transfer) : decoder.color_trc;
    // The input's own tags, where the output is its picture as it came (not
    // converted on the CPU either, whose result the settings describe).
    if (plan.ConversionIsIdentity() && !plan.Composes() && JpegRangeBase(decoder.pix_fmt) == AV_PIX_FMT_NONE &&
        decoder.pix_fmt == ToAVPixelFormat(s.input)) {
        t.matrix = decoder.colorspace;
        t.range = decoder.color_range;
        t.chromaLocation = decoder.chroma_sample_location;
        return t;
    }
    if (IsRgb(s.output)) {
        t.matrix = AVCOL_SPC_RGB;
        t.range = AVCOL_RANGE_JPEG;
        return t;
    }
    t.matrix = Proc::AvFromMatrix(plan.ResultColour().matrix);
    t.range = Proc::AvFromRange(plan.ResultColour().range);
    if (IsSubsampled(s.output))
        t.chromaLocation = Proc::AvFromSiting(plan.ResultColour().siting);
    return t;
}

} // namespace Talvek::Tool
