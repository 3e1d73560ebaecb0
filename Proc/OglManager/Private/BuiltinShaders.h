// The built-in GLSL: two vertex shaders and sixteen pixel shaders, in the
// legacy vocabulary without a version line.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "Proc/OglManager/ShaderIds.h"

namespace Talvek::Ogl::Private {

extern const std::unordered_map<VShader::Id, std::string>& g_vertexID2Source;
// Key: a PixelFormatShader (0..6) or ShaderProgramId (256..264) value.
extern const std::unordered_map<uint64_t, std::string>& g_programID2Source;

// The text of a built-in pixel shader for planes stored in twoChannelFormat:
// GL_LUMINANCE_ALPHA keeps a plane's second value in alpha, so the NV12/NV21
// programs read .ra/.ar there instead of .rg/.gr.
std::string BuiltinPixelSource(uint64_t key, int twoChannelFormat);

} // namespace Talvek::Ogl::Private
