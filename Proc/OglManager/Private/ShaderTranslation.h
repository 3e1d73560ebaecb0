// Translation of shader texts written once in the legacy GLSL vocabulary
// (attribute, varying, texture2D, texture2DRect, gl_FragColor, no #version)
// into the context's dialect, with the talvek_ function library injected by name.
// Thread-safety: pure functions over constant data; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>

#include "Proc/OglManager/OglInformation.h"
#include "Proc/OglManager/ShaderType.h"

namespace Talvek::Ogl::Private {

using WordReplacements = std::vector<std::pair<std::string, std::string>>;

extern const WordReplacements& g_vsWordReplacements;
extern const WordReplacements& g_psWordReplacements;
// Words reserved in the core dialect; a text that uses one as a word gets a WARNING.
extern const std::vector<std::string>& reservedVariables;
// Function name to its GLSL definition.
extern const std::map<std::string, std::string>& talvekShaderExtensions;


// The text to hand to the GL compiler: the dialect's version line, the core
// dialect's word replacements and output declaration, and the library
// functions the text names, inserted two characters before "void main()".
// Throws std::out_of_range for a text without "void main()".
std::string ResolveShaderAPI(std::string_view source, ShaderType type, OglCapability capability);

// True for the core dialect ("#version 330"), chosen above OpenGL32Core.
bool IsCoreDialect(OglCapability capability);

// A matrix as a GLSL mat4 constructor, column by column, 10 decimals.
std::string PrintMatrix(const glm::mat4& m);

} // namespace Talvek::Ogl::Private
