// What a context offers that changes how a conversion is routed (see
// ConversionPlan); the same for every frame of one context. A plain value.
#pragma once

#include <compare>

namespace Talvek::Ogl {

struct ConversionDriver {
    bool copyImage = false;      // planes copied with glCopyImageSubData
    bool words = false;          // planes drawn sixteen bytes to a texel (Private::WordRoute)
    bool pairedWords = false;    // and a planar output's U and V in one pass
    bool luminanceAlpha = false; // two-channel planes are luminance-alpha textures
    bool blocks = false;         // 4:2:0 to packed RGB drawn 4 x 2 pixels a fragment (Private::BlocksUsable)
    // A read-back whose light changes into 8-bit 4:2:0 drawn 2 x 2 pixels a
    // fragment into four targets at once (two-channel ones among them).
    bool litBlocks = false;

    auto operator<=>(const ConversionDriver&) const = default;
};

} // namespace Talvek::Ogl
