// The two shader kinds the library compiles.
#pragma once

namespace Talvek::Ogl {

enum class ShaderType : int {
    Vertex = 0,
    Pixel = 1,
};

} // namespace Talvek::Ogl
