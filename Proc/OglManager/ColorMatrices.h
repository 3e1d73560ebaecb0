// BT.601 colour matrices, column-major: a colour is transformed as
// M * (r, g, b, 1). Built once during static initialisation.
// Thread-safety: read-only, any thread.
#pragma once

#include <glm/mat4x4.hpp>

#include "host/Api.h"

namespace Talvek::Ogl {

// Full-range RGB to limited-range ("TV") YUV; element [3][3] is 0.
TALVEK_API const glm::mat4& Rgb2YuvMatrix();
// Limited-range YUV to full-range RGB; element [3][3] is 0.
TALVEK_API const glm::mat4& Yuv2RgbMatrix();

} // namespace Talvek::Ogl
