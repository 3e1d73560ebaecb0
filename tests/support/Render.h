// Small helpers for pixel checks on the real context: textures from values,
// read-backs, and a draw of a full-frame quad into a texture.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec4.hpp>

#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/Texture.h"

namespace Talvek::Testkit {

// 8-bit texels, `channels` bytes each, linear filtering, clamp to edge.
Ogl::Texture MakeTexture(int width, int height, int channels, const std::vector<uint8_t>& texels);
// RGBA texels from colours in 0..1.
Ogl::Texture MakeRgbaTexture(int width, int height, const std::vector<glm::vec4>& colours);
// An empty render target: RGBA8, or RGBA32F when `floats`.
Ogl::Texture MakeTarget(int width, int height, bool floats = false);

std::vector<glm::vec4> ReadRgba(Ogl::Texture& texture); // 0..1 per channel, as stored

// Draws `quad` with `program` (already in use, uniforms set, textures bound)
// into `target` through `surface`.
void DrawInto(Ogl::Texture& target, Ogl::Surface& surface, const Ogl::Quad& quad, Ogl::ShaderProgram& program);

} // namespace Talvek::Testkit
