// The draws of a conversion: the shared setup of its passes (the colour
// matrix, where the input's chroma sits), one output plane drawn into a
// target by a route, the input's planar chroma interleaved, the filtering
// the passes set. Worker thread, with the context current.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>

#include "Proc/OglManager/ConversionDriver.h"
#include "Proc/OglManager/FrameParts/LightStage.h"
#include "host/ColourDescription.h"
#include "host/DataVideo.h"
#include "host/PixFmt.h"

namespace Talvek::Ogl {

class ShaderStorage;
class Texture;

namespace Private {

struct WordRoute;

// What every pass of one conversion shares: the colour matrix and where the
// input's chroma sits.
struct ConversionSetup {
    bool inRgb = false, outRgb = false, sameColour = false, luminanceAlpha = false, copies = false;
    glm::dmat4 matrix{1.0};
    // Another transfer or other primaries, and what its passes need.
    LightChange light;
    LightUniforms lightUniforms;
    bool dither = true;
    unsigned w = 0, h = 0;
    glm::vec2 picture{0.0f}, scale{1.0f}, origin{0.0f}, csize{0.0f}, chromaA{0.0f}, chromaB{0.0f};
};

// The setup of a conversion from `from` in `fromColour` to `to` in `colour`;
// `colourChanges` when YUV numbers go to another matrix or range; the curve
// where HDR goes into SDR, and whether a drop in levels is dithered.
ConversionSetup Setup(PixFmt from, const Proc::ColourDescription& fromColour, PixFmt to,
                      const Proc::ColourDescription& colour, bool colourChanges, const Conf::FrameInfo& info,
                      Proc::ToneCurve curve = Proc::ToneCurve::Bt2390, bool dither = true);
// What the context offers a plan: glCopyImageSubData, luminance-alpha planes,
// and the word route when one is given (GetWordRoute), with blocks where they are usable (BlocksUsable);
// given a word route (a read-back's driver), lit blocks where four targets can be drawn.
ConversionDriver DriverOf(const WordRoute* words, bool blocks = false);

// Attaches a conversion's output; a texture the driver can not render into
// (a luminance format, say) is refused rather than left blank: a limit of the
// driver, not a misuse.
void AttachOutput(const ShaderStorage& storage, Texture& texture, const char* operation);
// Sets a texture's filtering on a unit of its own: the units a pass samples keep their bindings.
void Filter(const Texture& t, int filter);
// The pool's textures filter linearly; conversion passes set nearest filtering
// where they read texel centres, and give it back with this however they end.
void FilterLinearly(const std::vector<Texture*>& textures) noexcept;
// Draws a planar input's U and V (textures 1 and 2) into the two channels of
// target, a two-channel texture of their size.
void InterleaveChroma(const ShaderStorage& storage, const std::vector<Texture*>& textures, Texture& target);

// How a plane is drawn: the plane itself (packing 1), or `packing`
// neighbouring pixels of the plane in each texel of an RGBA target a
// packing-th as wide, or of an RGBA32UI one with `words`; with the input's
// planar chroma interleaved on unit 1; and with `pairedV`, a planar output's U
// plane together with its V plane, into that second target; with
// `litBlocks`, every plane of a change of light into 4:2:0 in 2 x 2 blocks
// (ConversionPass::litBlocks), into the target and `more` (locations 1, ...).
struct DrawRoute {
    uint8_t packing = 1;
    const Private::WordRoute* words = nullptr;
    bool interleaved = false;
    Texture* pairedV = nullptr;
    bool litBlocks = false;
    std::vector<Texture*> more{};
};

// Attaches targets beyond the attached one (locations 1, ...) for the draws
// that follow; DetachMore(their count) leaves the framebuffer drawing to one.
void AttachMore(const std::vector<Texture*>& more);
void DetachMore(std::size_t count) noexcept;

// Draws a pass that makes its pixels in blocks (BlockPass.h) into its targets
// (locations 0, 1, ...): the chroma on unit 1 and, given, the luma four
// samples to an RGBA8 texel on unit 0 and the colour matrix.
void DrawInBlocks(const ShaderStorage& storage, const std::string& text, const std::string& name,
                  const glm::mat4* matrix, Texture* luma, Texture& chroma, const std::vector<Texture*>& targets);

// Draws output plane p of the conversion into target, by the route.
void DrawPlane(const ShaderStorage& storage, const ConversionSetup& c, PixFmt from, PixFmt to, uint8_t p,
               const std::vector<Texture*>& textures, Texture& target, const DrawRoute& route = {});

} // namespace Private

} // namespace Talvek::Ogl
