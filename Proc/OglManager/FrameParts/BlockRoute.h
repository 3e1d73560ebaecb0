// Whether conversions to packed RGB may be drawn in blocks (BlockPass.h):
// where the word route pairs its targets and the driver's linear filter of an
// 8-bit texture is the rule the blocks copy (each axis in turn, across first,
// its weight in 256ths, rounded to the nearest 8-bit value, that value's
// float the unorm one), and a byte fetched from an RGBA8 texel reads as the
// same byte sampled from an R8 texture. Found once per context by sampling
// every pair of bytes at each weight the blocks use.
// Worker thread only, with the context current.
#pragma once

namespace Talvek::Ogl {

class ShaderStorage;

namespace Private {

bool BlocksUsable(const ShaderStorage& storage);

// Tests turn the route off (and on again) to hold it to the one-pixel passes.
void AllowBlocks(bool allowed) noexcept;

} // namespace Private

} // namespace Talvek::Ogl
