// Whether conversions may write their bytes as words (four pixels of RGBA,
// or 8 or 16 of narrower planes, in each RGBA32UI texel: a fraction of the
// fragments), and how the shader must round to give the driver's bytes. Found
// once per context by drawing values around every halfway point both ways.
// Worker thread only, with the context current.
#pragma once

#include "Proc/OglManager/FrameParts/ConversionPass.h"

namespace Talvek::Ogl {

class ShaderStorage;

namespace Private {

struct WordRoute {
    bool usable = false;
    WordRounding rounding = WordRounding::HalfToEven;
    // Passes may write two word targets at once (GL_ARB_explicit_attrib_location).
    bool pairs = false;
};

// The route for conversions drawn with this storage: never in the core
// dialect, nor without GL 3.0 and GL_EXT_gpu_shader4, nor where neither
// rounding gives every byte the driver's own conversion gives.
WordRoute GetWordRoute(const ShaderStorage& storage);

// Tests turn the route off (and on again) to check the routes without it.
void AllowWordRoute(bool allowed) noexcept;

} // namespace Private

} // namespace Talvek::Ogl
