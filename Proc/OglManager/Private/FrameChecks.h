// The checks every frame unit makes of a format and a size before it touches
// GL. Any thread.
#pragma once

#include "host/DataVideo.h"
#include "host/PixFmt.h"

namespace Talvek::Ogl::Private {

// std::logic_error for a negative size.
void CheckInfo(const Conf::FrameInfo& info);
// The host description of a format; std::logic_error "Unsupported frame type passed" for an unknown one.
const PixFmtDescription& Describe(PixFmt format);
bool IsSemiPlanar(PixFmt format);
// A planar YUV format of the frame table.
bool IsPlanarYuv(PixFmt format);

} // namespace Talvek::Ogl::Private
