// Identifiers of the built-in vertex shaders and programs of the shader storage.
#pragma once

#include <cstdint>

namespace Talvek::Ogl {

namespace VShader {
enum class Id : int {
    Quad = 0,   // attribute vbo_xy_uv
    Mesh3d = 1, // attributes vbo_xyz, vbo_norm, vbo_uv; uniform MVP
};
} // namespace VShader

// Programs that draw a frame of some layout as RGBA; UseShader binds their samplers.
enum class PixelFormatShader : uint64_t {
    RGBA = 0, // src = 0
    ARGB = 1, // src = 0
    ABGR = 2, // src = 0
    YUV = 3,  // y_tex = 0, u_tex = 1, v_tex = 2
    YUVA = 4, // y_tex = 0, u_tex = 1, v_tex = 2, a_tex = 3
    NV12 = 5, // y_tex = 0, uv_tex = 1
    NV21 = 6, // y_tex = 0, vu_tex = 1
};

// Compositing and alpha programs; their values share one table with
// PixelFormatShader and must not overlap it.
enum class ShaderProgramId : uint64_t {
    PremultiplyToOpaque = 256,
    Premultiply = 257,
    Unpremultiply = 258,
    ScaleAlpha = 259,
    SetAlpha = 260,
    Blend = 261,
    Mix = 262,
    Copy = 263,
    TileAverage = 264,
};

} // namespace Talvek::Ogl
