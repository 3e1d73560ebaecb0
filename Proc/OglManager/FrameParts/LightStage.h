// The stage of a conversion whose light changes (another transfer function
// or other primaries): each pixel's numbers to R'G'B', to linear light in
// cd/m^2 (SDR's signal of 1 at 203), tone-mapped where HDR goes into SDR,
// to the output's primaries with what falls outside desaturated towards its
// luminance (never clipped per channel), encoded with the output's transfer
// and made the output's numbers. The same formulas as host/Transfer.h and
// host/Primaries.h, which the tests compute them with.
// Thread-safety: values; any thread. LightUniformsOf: pure.
#pragma once

#include <compare>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "Proc/OglManager/FrameParts/PassText.h"
#include "host/ColourDescription.h"
#include "host/Transfer.h"

namespace Talvek::Ogl {

struct FrameLayout;

namespace Private {

// What a pass's text depends on: the transfers at both ends, the curve (used
// where HDR goes into SDR), whether the primaries change.
struct LightChange {
    Proc::ColourTransfer from = Proc::ColourTransfer::BT709, to = Proc::ColourTransfer::BT709;
    Proc::ToneCurve curve = Proc::ToneCurve::Bt2390;
    bool primaries = false;

    auto operator<=>(const LightChange&) const = default;
    bool Changes() const { return from != to || primaries; }
    bool Tones() const;
    // "_l<from><to><curve>" with "p" when the primaries change; "" when nothing changes.
    std::string Name() const;
};

// The function `vec4 look(vec4 c)`: a pixel of the input's numbers (0..1 as
// the textures read them, each times `inputScale`, alpha too when `alpha`)
// as the output's numbers, alpha kept. Uniforms: to_rgb, from_rgb (mat4),
// gamut (mat3), luma_out (vec3), tone (vec4: the source's and the target's
// peaks in cd/m^2, the source's peak in PQ, the target's in the source's
// normalised PQ), light_hi (the output's largest light).
Stage LightStage(const LightChange& change, double inputScale, bool alpha);

struct LightUniforms {
    glm::mat4 toRgb{1.0f}, fromRgb{1.0f};
    glm::mat3 gamut{1.0f};
    glm::vec3 lumaOut{0.0f};
    glm::vec4 tone{0.0f};
    float hi = 0.0f;
};
// The uniforms of a conversion from `in` in `inColour` to `out` in `outColour`.
LightUniforms LightUniformsOf(const FrameLayout& in, const Proc::ColourDescription& inColour, const FrameLayout& out,
                              const Proc::ColourDescription& outColour);

} // namespace Private

} // namespace Talvek::Ogl
