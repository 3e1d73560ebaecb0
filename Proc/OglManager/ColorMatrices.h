// Colour matrices, column-major: a colour is transformed as M * (r, g, b, 1),
// components as textures hold them (0..1 for 0..255). The BT.601 pair is
// built on first use; the matrices of any description are the glm form of
// the plain numbers host/ColourDescription.h computes from the standard
// coefficients, the BT.601 limited-range pair being one case of it.
// Thread-safety: read-only, any thread.
#pragma once

#include <glm/mat4x4.hpp>

#include "host/Api.h"
#include "host/ColourDescription.h"

namespace Talvek::Ogl {

// Full-range RGB to limited-range ("TV") YUV; element [3][3] is 0.
TALVEK_API const glm::mat4& Rgb2YuvMatrix();
// Limited-range YUV to full-range RGB; element [3][3] is 0.
TALVEK_API const glm::mat4& Yuv2RgbMatrix();

// YUV of the description to full-range RGB; element [3][3] is 1.
TALVEK_API glm::dmat4 YuvToRgb(const Proc::ColourDescription& description);
// Full-range RGB to YUV of the description; element [3][3] is 1.
TALVEK_API glm::dmat4 RgbToYuv(const Proc::ColourDescription& description);
// The same for YUV samples of `bits` bits (Proc::YuvToRgbTransform).
TALVEK_API glm::dmat4 YuvToRgb(const Proc::ColourDescription& description, int bits);
TALVEK_API glm::dmat4 RgbToYuv(const Proc::ColourDescription& description, int bits);

struct FrameLayout;
// What a layout's planes hold to full-range RGB, and back: YUV of the
// description at the layout's depth, or planar RGB's G, B, R (the
// description's matrix and range mean nothing to it).
TALVEK_API glm::dmat4 PlanesToRgb(const FrameLayout& layout, const Proc::ColourDescription& description);
TALVEK_API glm::dmat4 RgbToPlanes(const FrameLayout& layout, const Proc::ColourDescription& description);

} // namespace Talvek::Ogl
