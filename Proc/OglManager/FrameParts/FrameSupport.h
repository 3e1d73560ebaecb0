// What the frame's units share above the checks: the mirrored quad, the turn
// of a bottom-up plane, the read-back of one plane and the copies between
// one-byte planes and their bytes four to a texel. Worker thread, but
// for the quad's vertices.
#pragma once

#include "Proc/OglManager/Orientation.h"

#include <utility>
#include <vector>

#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/Private/FrameChecks.h"
#include "Proc/OglManager/Private/ThreadAffinity.h"
#include "host/Plane.h"

namespace Talvek::Ogl {

class ShaderStorage;
class Texture;
struct FrameLayout;

namespace Private {

// How a plane of a layout is held in a texture: its transfer format and type,
// and its internal format (as the start-up probe chose them).
struct PlaneTexture {
    int format = 0, internalFormat = 0, type = 0;
};
PlaneTexture PlaneTextureOf(const FrameLayout& layout, uint8_t plane);

// The full-frame quad with its texture coordinates reversed along the axes asked.
PackedMesh MirroredQuad(bool horizontal, bool vertical);
// The full-frame quad reading its source as the orientation turns it.
PackedMesh OrientedQuad(Orientation orientation);
// Draws source into target through the storage's mirroring frame quad (the
// turn of a bottom-up plane).
void DrawFlipped(Texture& source, Texture& target, const ShaderStorage& storage);
// Reads a texture back into a host plane of `bytesPerPixel`-byte pixels:
// through the storage's download buffer, or straight into the plane (direct).
void ReadPlane(const Proc::Plane& plane, unsigned int bytesPerPixel, Texture& texture, const ShaderStorage& storage,
               bool direct);
// The bytes of one-byte planes laid four to a texel in rows of `from` (RGBA8),
// each plane at its first row, copied into the planes; or the other way, a
// plane's bytes into `to` (RGBA8, a quarter as wide) from its first row. Both
// go through a pixel buffer: nothing passes through the host.
void Repack(const ShaderStorage& storage, Texture& from, const std::vector<std::pair<Texture*, int>>& planes);
void Repack(const ShaderStorage& storage, Texture& plane, Texture& to);

} // namespace Private

} // namespace Talvek::Ogl
