#include "Proc/OglManager/ConversionPlan.h"

#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "Proc/OglManager/FrameParts/BlockPass.h"
#include "Proc/OglManager/FrameParts/ConversionPass.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "host/Exception.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl {

namespace {

bool SameGrid(const PlaneLayout& a, const PlaneLayout& b)
{
    return a.log2Width == b.log2Width && a.log2Height == b.log2Height;
}

// The input plane that output plane p is, unchanged (the same samples and
// values), or -1 when the plane has to be drawn.
int KeptPlane(const FrameLayout& in, const FrameLayout& out, bool sameNumbers, uint8_t p)
{
    if (in.family == LayoutFamily::PackedRgb || out.family == LayoutFamily::PackedRgb || !sameNumbers)
        return -1;
    const PlaneLayout& plane = out.planes[p];
    const int source = in.PlaneOf(plane.channels[0]);
    if (source < 0 || std::string(in.planes[source].channels) != plane.channels || !SameGrid(in.planes[source], plane))
        return -1;
    return source;
}

// Whether output plane p only moves the input's chroma bytes: planar U and V
// interleaved into one plane, or one plane of them taken out of an interleaved
// one, at the same samples in the same colour.
bool RepacksChroma(const FrameLayout& in, const FrameLayout& out, bool sameNumbers, uint8_t p)
{
    if (in.family == LayoutFamily::PackedRgb || out.family == LayoutFamily::PackedRgb || !sameNumbers || in.Grey() ||
        out.Grey())
        return false;
    const PlaneLayout& plane = out.planes[p];
    const std::string channels = plane.channels;
    const bool sameGrid = SameGrid(in.planes[1], plane);
    if (in.family == LayoutFamily::PlanarYuv && out.family == LayoutFamily::SemiPlanar)
        return sameGrid && p == 1;
    if (in.family == LayoutFamily::SemiPlanar && out.family == LayoutFamily::PlanarYuv)
        return sameGrid && (channels == "U" || channels == "V");
    return false;
}

} // namespace

std::shared_ptr<const ConversionPlan> ConversionPlan::For(const ConversionRequest& request,
                                                         const ConversionDriver& driver)
{
    using Key = std::pair<ConversionRequest, ConversionDriver>;
    using Kept = std::list<std::pair<Key, std::shared_ptr<const ConversionPlan>>>;
    constexpr std::size_t kKept = 256;
    static NoDestructor<std::mutex> mutex;
    static NoDestructor<Kept> kept; // most recently asked for first
    static NoDestructor<std::map<Key, Kept::iterator>> at;
    const Key key{request, driver};
    {
        const std::lock_guard<std::mutex> lock(*mutex);
        if (const auto it = at->find(key); it != at->end()) {
            kept->splice(kept->begin(), *kept, it->second);
            return it->second->second;
        }
    }
    // Made outside the lock: a refused request throws, and making is pure.
    auto plan = std::make_shared<const ConversionPlan>(request, driver);
    const std::lock_guard<std::mutex> lock(*mutex);
    if (const auto it = at->find(key); it != at->end())
        return it->second->second;
    if (kept->size() >= kKept) {
        at->erase(kept->back().first);
        kept->pop_back();
    }
    kept->emplace_front(key, plan);
    at->emplace(key, kept->begin());
    return plan;
}

ConversionPlan::ConversionPlan(const ConversionRequest& request, const ConversionDriver& driver)
    : m_request(request)
{
    if (request.width < 0 || request.height < 0 || request.outWidth < 0 || request.outHeight < 0)
        TALVEK_THROW(std::logic_error("A conversion plan needs sizes of 0 or more"));
    const unsigned w = static_cast<unsigned>(request.outWidth ? request.outWidth : request.width);
    const unsigned h = static_cast<unsigned>(request.outHeight ? request.outHeight : request.height);
    m_resizes = w != static_cast<unsigned>(request.width) || h != static_cast<unsigned>(request.height);
    m_mirrors = (request.mirror.horizontal || request.mirror.vertical) && !m_resizes;
    const FrameLayout& source = GetFrameLayout(request.input);
    const bool mirrored = request.mirror.horizontal || request.mirror.vertical;
    for (uint8_t p = 0; p < source.planeCount; ++p) {
        const PlaneLayout& plane = source.planes[p];
        ResizeStep step;
        step.fromWidth = plane.Width(static_cast<unsigned>(request.width));
        step.fromHeight = plane.Height(static_cast<unsigned>(request.height));
        step.toWidth = plane.Width(w);
        step.toHeight = plane.Height(h);
        const bool across = step.fromWidth != step.toWidth, down = step.fromHeight != step.toHeight;
        step.kind = across && down ? ResizeStep::Kind::Both
                    : across       ? ResizeStep::Kind::Across
                    : down         ? ResizeStep::Kind::Down
                    : mirrored     ? ResizeStep::Kind::Mirror
                                   : ResizeStep::Kind::Copy;
        m_resizeSteps.push_back(step);
    }
    m_from = request.compose ? PixFmt::RGBA : request.input;
    m_fromColour = request.compose ? Proc::ColourDescription{} : request.inputColour;

    const FrameLayout& in = GetFrameLayout(m_from);
    const FrameLayout& out = GetFrameLayout(request.output);
    const bool inRgb = in.family == LayoutFamily::PackedRgb, outRgb = out.family == LayoutFamily::PackedRgb;
    const Proc::ColourDescription& colour = request.outputColour;
    // Within RGB, or across the families, the numbers are only the two ends of
    // one matrix; between YUV layouts they stay unless the matrix or range changes.
    m_lightChanges = m_fromColour.transfer != colour.transfer || m_fromColour.primaries != colour.primaries;
    // Planar RGB's numbers are RGB's: across to YUV they change; between two
    // planar RGB layouts they stay, whatever the descriptions' matrices.
    const bool sameNumbers =
        !m_lightChanges &&
        (inRgb || outRgb || (in.planarRgb && out.planarRgb) ||
         (!in.planarRgb && !out.planarRgb && m_fromColour.matrix == colour.matrix && m_fromColour.range == colour.range));
    m_colourChanges = !sameNumbers;
    m_identity = m_from == request.output && sameNumbers;
    // A plane is kept, or its bytes moved, only between samples stored alike;
    // samples of more than 8 bits are drawn one pixel to a texel.
    const bool sameSamples = sameNumbers && in.depth == out.depth && in.shift == out.shift;
    const bool bytes8 = !in.Deep() && !out.Deep() && !m_lightChanges;
    m_lightsFirst = m_lightChanges && out.planeCount > 1;
    m_lightInBlocks = m_lightChanges && driver.litBlocks && !m_resizes && !m_mirrors && !request.compose &&
                      Private::ConversionPass::TakesLitBlocks(m_from, request.output) && w % 2 == 0 && h % 2 == 0 && w &&
                      h;
    m_litFormat = out.depth <= 8 && !in.alpha && !out.alpha ? PixFmt::X2RGB10LE : PixFmt::RGBA64LE;

    m_resultColour = outRgb ? Proc::ColourDescription{} : colour;
    m_resultColour.transfer = colour.transfer;
    m_resultColour.primaries = colour.primaries;
    m_resultColour.light = m_fromColour.transfer == colour.transfer ? m_fromColour.light : colour.light;
    if (!outRgb)
        m_resultColour.siting = !inRgb && sameNumbers && SameGrid(in.planes[1], out.planes[1]) ? m_fromColour.siting
                                                                                             : Proc::ChromaSiting::Centre;
    if (m_identity)
        m_resultColour = m_fromColour;

    const int chroma = out.PlaneOf('U');
    m_hostInterleavePays = request.input == PixFmt::YUV420P && !m_resizes && !request.compose && !m_lightChanges &&
                           (outRgb || (chroma >= 0 && (out.planes[chroma].log2Width == 0 ||
                                                       out.planes[chroma].log2Height == 0)));

    const bool asUploaded = !m_resizes && !m_mirrors && !request.compose && !m_lightChanges;
    if (asUploaded && Private::BlockPass::Takes(request.input, request.output) && Private::BlockPass::Fits(w, h))
        m_packedPlanes = 1;
    if (asUploaded && in.family == LayoutFamily::SemiPlanar && !m_colourChanges &&
        Private::ChromaBlockPass::Takes(request.input, request.output) && w % 4 == 0 &&
        Private::ChromaBlockPass::Fits(out.planes[1].Width(w), h))
        m_packedPlanes = 2;
    // A resize reads a one-byte plane that changes size both ways four
    // samples to a texel in its across pass (not mirrored, nothing composed).
    if (m_resizes && !request.compose && !mirrored)
        for (uint8_t p = 0; p < in.planeCount && p < 3; ++p)
            if (in.planes[p].bytesPerTexel == 1 && (p == 0 || in.family == LayoutFamily::PlanarYuv) &&
                m_resizeSteps[p].kind == ResizeStep::Kind::Both && m_resizeSteps[p].fromWidth % 4 == 0)
                m_packedPlanes |= static_cast<uint8_t>(1u << p);

    m_planes.resize(out.planeCount);
    for (uint8_t p = 0; p < out.planeCount; ++p) {
        const PlaneLayout& plane = out.planes[p];
        PlanePlan& r = m_planes[p];
        r.width = plane.Width(w);
        r.height = plane.Height(h);
        if (m_lightInBlocks) {
            r.route = PlaneRoute::LitBlocks;
            continue;
        }
        if (const int source = KeptPlane(in, out, sameSamples, p); source >= 0) {
            r.route = PlaneRoute::Copy;
            r.source = source;
            continue;
        }
        if (bytes8 && RepacksChroma(in, out, sameSamples, p)) {
            r.route = PlaneRoute::CpuRepack;
            continue;
        }
        // Sixteen bytes to a texel where the driver and the width allow it,
        // else one- and two-byte planes four bytes to a texel: each output
        // pixel gets the value the plane's own draw gives it, with a fraction
        // of the fragments.
        const unsigned bytes = plane.bytesPerTexel;
        const bool words = bytes8 && driver.words && (bytes == 1 || bytes == 2 || bytes == 4) && r.width % (16 / bytes) == 0;
        const uint8_t packing = bytes < 4 ? static_cast<uint8_t>(4 / bytes) : 1;
        if (words && driver.blocks && driver.pairedWords && Private::BlockPass::Takes(m_from, request.output) &&
            Private::BlockPass::Fits(w, h)) {
            r.route = PlaneRoute::Blocks;
            r.perTexel = 4;
            r.interleavedChroma = in.family == LayoutFamily::PlanarYuv && !in.Grey();
            continue;
        }
        if (words) {
            r.route = PlaneRoute::Words;
            r.perTexel = static_cast<uint8_t>(16 / bytes);
            // A planar output's U and V, both drawn in words, come from one pass.
            r.pairsWithNext = driver.pairedWords && std::string(plane.channels) == "U" && p + 1 < out.planeCount &&
                              std::string(out.planes[p + 1].channels) == "V" &&
                              KeptPlane(in, out, sameSamples, static_cast<uint8_t>(p + 1)) < 0;
        } else if (bytes8 && packing > 1 && r.width % packing == 0) {
            r.route = PlaneRoute::Packed;
            r.perTexel = packing;
        }
        Private::ConversionPass pass{m_from, request.output, p, false, m_colourChanges};
        pass.pairsChroma = r.pairsWithNext;
        r.interleavedChroma = bytes8 && pass.GainsFromInterleavedChroma();
        // Chroma of full height in numbers kept as they are: U and V in blocks of 16 x 2.
        if (r.pairsWithNext && driver.blocks && !m_colourChanges && Private::ChromaBlockPass::Takes(m_from, request.output) &&
            Private::ChromaBlockPass::Fits(r.width, r.height)) {
            r.route = PlaneRoute::Blocks;
            r.interleavedChroma = in.family == LayoutFamily::PlanarYuv && !in.Grey();
        }
    }
}

Proc::ColourDescription ConversionPlan::LitColour() const
{
    Proc::ColourDescription lit;
    lit.transfer = m_request.outputColour.transfer;
    lit.primaries = m_request.outputColour.primaries;
    lit.light = m_resultColour.light;
    return lit;
}

} // namespace Talvek::Ogl
