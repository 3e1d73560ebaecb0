// The two pixel shaders of the frame conversions: one component of the YUV
// colour of the picture composed over black, and its U and V in two channels.
// The storage compiles each once, on first use, under its name.
#pragma once

#include <string_view>

#include "Proc/OglManager/ShaderStorage.h"

namespace Talvek::Ogl::Private {

extern const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_rgb_to_yuv; // "RGB_2_YUV_Plane"
extern const ShaderSourceKeeper<VShader::Id, std::string_view>& ps_shader_rgb_to_nv12; // "RGB2_UV_Planes"

} // namespace Talvek::Ogl::Private
