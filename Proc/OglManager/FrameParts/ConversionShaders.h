// The fixed pixel shaders of the frame conversions: one component of the YUV
// colour of the picture composed over black (at a point, or as the mean of an
// area), its U and V in two channels, and planar U and V interleaved.
// The storage compiles each once, on first use, under its name.
#pragma once

#include <string_view>

#include "Proc/OglManager/ShaderStorage.h"

namespace Talvek::Ogl::Private {

extern const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_rgb_to_yuv; // "RGB_2_YUV_Plane"
extern const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_rgb_to_nv12; // "RGB2_UV_Planes"
extern const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_rgb_to_yuv_area; // "RGB_2_YUV_Plane_Area"
extern const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_interleave_uv; // "Interleave_UV"

} // namespace Talvek::Ogl::Private
