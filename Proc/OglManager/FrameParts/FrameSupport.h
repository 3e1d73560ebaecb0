// What the frame's units share: the checks and small draws that allocation,
// transfers and conversions all use. Worker thread, except the checks.
#pragma once

#include <string>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/Private/ThreadAffinity.h"
#include "host/PixFmt.h"

namespace Talvek::Ogl::Private {

// std::logic_error for a negative size.
void CheckInfo(const Conf::FrameInfo& info);
// The host description of a format; std::logic_error "Unsupported frame type passed" for an unknown one.
const PixFmtDescription& Describe(PixFmt format);
bool IsSemiPlanar(PixFmt format);
// A planar YUV format of the frame table.
bool IsPlanarYuv(PixFmt format);
// Draws source into target through the storage's mirroring frame quad (the
// turn of a bottom-up plane).
void DrawFlipped(Texture& source, Texture& target, const ShaderStorage& storage);
// Reads a texture back into a host plane of `bytesPerPixel`-byte pixels:
// through the storage's download buffer, or straight into the plane (direct).
void ReadPlane(const Proc::Plane& plane, unsigned int bytesPerPixel, Texture& texture, const ShaderStorage& storage,
               bool direct);

} // namespace Talvek::Ogl::Private
