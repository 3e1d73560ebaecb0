// How the frames of one stream become what the stream should give: made once
// per stream from what its frames are and what they should be (formats,
// colours, sizes, mirror, filter, a compose over a background), without GL,
// and kept like a negotiated pair of formats. It orders the steps (mirror,
// resize, compose, conversion), says what colour the result's numbers carry,
// routes each output plane of the read-back into host memory, and tells a
// host whether interleaving a planar input's chroma itself spares the GPU a pass.
// Frame::ConvertTo and Frame::BeginDownloadConverted execute plans.
// Thread-safety: plans are values; For may be called from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <vector>

#include "Proc/OglManager/ConversionDriver.h"
#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/ScaleFilter.h"
#include "host/Api.h"
#include "host/Color.h"
#include "host/ColourDescription.h"
#include "host/PixFmt.h"

namespace Talvek::Ogl {

struct ConversionRequest {
    PixFmt input = PixFmt::None;
    Proc::ColourDescription inputColour;
    int width = 0, height = 0;
    PixFmt output = PixFmt::None;
    Proc::ColourDescription outputColour;
    // The result's size; 0 for the input's.
    int outWidth = 0, outHeight = 0;
    Frame::Mirror mirror;
    ScaleFilter filter = ScaleFilter::Bicubic;
    // Over an opaque background, the picture's alpha times the opacity.
    bool compose = false;
    float opacity = 1.0f;
    Proc::Color background{0, 0, 0, 255};
    // Where HDR light goes into SDR (the input's transfer PQ or HLG, the
    // output's not), the curve that brings it there.
    Proc::ToneCurve tone = Proc::ToneCurve::Bt2390;
    // Where the output holds fewer levels than the values computed (a lower
    // depth, or light worked in linear float), ordered dithering; otherwise
    // each value is rounded to the nearest level.
    bool dither = true;

    auto operator<=>(const ConversionRequest&) const = default;

    // A conversion alone, at the input's size.
    static ConversionRequest Between(PixFmt input, const Proc::ColourDescription& inputColour, int width, int height,
                                     PixFmt output, const Proc::ColourDescription& outputColour)
    {
        ConversionRequest r;
        r.input = input;
        r.inputColour = inputColour;
        r.width = width;
        r.height = height;
        r.output = output;
        r.outputColour = outputColour;
        return r;
    }
};

// How one output plane of the conversion is made.
enum class PlaneRoute : uint8_t {
    Copy,      // an input plane as it is: copied on the GPU, or read back straight
    CpuRepack, // the input's chroma bytes read back and moved on the CPU
    Words,     // drawn sixteen bytes to a texel of an RGBA32UI target
    Blocks,    // drawn in blocks of 4 x 2 pixels, each row of the block into a target of its own in words
    LitBlocks, // every plane from one pass of 2 x 2 pixels a fragment, each pixel's light worked once (plane 0 draws them)
    Packed,    // drawn four bytes to a texel of an RGBA8 target
    Whole,     // drawn into a texture of the plane's own format
};

struct PlanePlan {
    PlaneRoute route = PlaneRoute::Whole;
    int source = -1;          // Copy: the input plane it is
    uint8_t perTexel = 1;     // Words, Packed, Blocks: pixels of the plane to a texel of the target
    bool pairsWithNext = false;     // Words: a planar output's U drawn with its V (the next plane) in one pass
    bool interleavedChroma = false; // drawn from the input's planar chroma interleaved first
    unsigned width = 0, height = 0; // the plane's size

    bool operator==(const PlanePlan&) const = default;
};

// How one plane of the input is resized: along one axis or both (the first
// pass reverses the mirrored axes: reversing rows or columns commutes with
// filtering along the other axis, value for value), mirrored at its size
// (one nearest tap of weight one per sample), or copied.
struct ResizeStep {
    enum class Kind : uint8_t { Copy, Mirror, Across, Down, Both };
    Kind kind = Kind::Copy;
    unsigned fromWidth = 0, fromHeight = 0, toWidth = 0, toHeight = 0;

    bool operator==(const ResizeStep&) const = default;
};

class TALVEK_API ConversionPlan {
public:
    // The plan of a request, made once per distinct request and driver and
    // kept (the 256 most recently asked for: a process that converts pictures
    // of ever new sizes does not grow). std::logic_error for a format outside
    // the frame table or a negative size.
    static std::shared_ptr<const ConversionPlan> For(const ConversionRequest& request,
                                                     const ConversionDriver& driver = {});
    ConversionPlan(const ConversionRequest& request, const ConversionDriver& driver);

    const ConversionRequest& Request() const { return m_request; }

    // The steps, in this order. A mirror of a resized picture is part of its resize.
    bool Mirrors() const { return m_mirrors; }
    bool Resizes() const { return m_resizes; }
    bool Composes() const { return m_request.compose; }
    // What the conversion step starts from: the input's format, or RGBA after a compose.
    PixFmt ConvertsFrom() const { return m_from; }
    const Proc::ColourDescription& ConvertsFromColour() const { return m_fromColour; }
    // The conversion step leaves the frame as it is (same format and colour).
    bool ConversionIsIdentity() const { return m_identity; }
    // The conversion changes YUV numbers to another matrix or range, or the
    // light they stand for.
    bool ColourChanges() const { return m_colourChanges; }
    // The transfer or the primaries change: each pixel's light is worked on
    // (converted, and tone-mapped where HDR goes into SDR).
    bool LightChanges() const { return m_lightChanges; }
    bool ToneMaps() const { return m_lightChanges && m_fromColour.Hdr() && !m_request.outputColour.Hdr(); }
    // Where the light changes into an output of several planes, it is worked
    // once per pixel into packed RGB of the output's transfer and primaries
    // (LitFormat in LitColour: 10 bits a sample for outputs of 8 without
    // alpha, else 16; rounded, not dithered), which is then converted as any
    // RGB is: the planes read that instead of working the light again.
    // A read-back into 8-bit 4:2:0 at an even size works it in blocks
    // instead (PlaneRoute::LitBlocks), where the driver allows: no
    // intermediate, the light of each pixel once, and every plane from one
    // pass; where the host's rows do not allow that, it goes lights first.
    bool LightsFirst() const { return m_lightsFirst; }
    bool LightInBlocks() const { return m_lightInBlocks; }
    PixFmt LitFormat() const { return m_litFormat; }
    Proc::ColourDescription LitColour() const;

    // What the result's numbers mean: RGB carries the default description
    // with the output's transfer and primaries; YUV the output colour, with
    // the input's chroma siting where its chroma is copied and centred chroma
    // where it is made anew. Light levels are the input's where the transfer
    // stays, else the output colour's.
    const Proc::ColourDescription& ResultColour() const { return m_resultColour; }

    // Per plane of the input's layout, the resize step (Frame::ResizeInto
    // executes them); all copies when the plan neither resizes nor mirrors.
    const std::vector<ResizeStep>& ResizeSteps() const { return m_resizeSteps; }

    // Per output plane, the read-back's route into host planes whose rows run
    // forwards, 16-byte aligned (a plane whose rows do not allow its route is
    // drawn whole).
    const std::vector<PlanePlan>& Planes() const { return m_planes; }

    // A planar 4:2:0 input converted, at its size, to RGB or to chroma on a
    // finer grid reads both chroma planes at every output pixel: given to
    // the GPU interleaved (NV12, by the host) it spares the worker a pass.
    bool HostInterleavePays() const { return m_hostInterleavePays; }
    // The input planes that the conversion, where the driver draws it in
    // blocks, reads four bytes to a texel (bit p for plane p): the luma of a
    // 4:2:0 input converted at its size to packed RGB of four bytes, the
    // chroma of a semi-planar one converted to chroma of full height; and in a
    // resize (neither mirrored nor composed), each one-byte plane of a planar
    // YUV input (the luma of a semi-planar one) that changes size both ways
    // and is whole texels wide. The frame's upload may keep them for it
    // (Frame::Upload with keepPacked), at the cost of one more copy each.
    uint8_t PackedPlanes() const { return m_packedPlanes; }

private:
    ConversionRequest m_request;
    bool m_mirrors = false, m_resizes = false, m_identity = false, m_colourChanges = false, m_lightChanges = false;
    bool m_hostInterleavePays = false;
    bool m_lightsFirst = false, m_lightInBlocks = false;
    PixFmt m_litFormat = PixFmt::RGBA64LE;
    uint8_t m_packedPlanes = 0;
    PixFmt m_from = PixFmt::None;
    Proc::ColourDescription m_fromColour;
    Proc::ColourDescription m_resultColour;
    std::vector<PlanePlan> m_planes;
    std::vector<ResizeStep> m_resizeSteps;
};

} // namespace Talvek::Ogl
