// The stored BT.601 limited-range pair (defined in ColorMatrices.cpp): the
// sixteen stored values of limited-range YUV to full-range RGB, and the two
// matrices of Yuv2RgbMatrix and Rgb2YuvMatrix. Read through the getter while
// units initialise (the GLSL library prints them), these references after.
// Thread-safety: read-only, any thread.
#pragma once

#include <glm/mat4x4.hpp>

namespace Talvek::Ogl::Private {

const glm::mat4& Bt601TvToFull();
extern const glm::mat4& g_bt601_tv2full;
extern const glm::mat4& g_yuv2rgb;
extern const glm::mat4& g_rgb2yuv;

} // namespace Talvek::Ogl::Private
