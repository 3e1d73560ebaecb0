// Shader texts from anywhere: the dialect translation for each stage and
// dialect, and the line marker of the reports.
#include <stdexcept>

#include "FuzzInput.h"
#include "Proc/OglManager/Private/ShaderTranslation.h"
#include "Proc/OglManager/Shader.h"

using namespace Talvek::Ogl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Talvek::Fuzz::QuietLog();
    Talvek::Fuzz::Input in(data, size);
    const uint8_t mode = in.Take<uint8_t>();
    const std::string text = in.Rest();
    const ShaderType type = (mode & 1) ? ShaderType::Pixel : ShaderType::Vertex;
    const OglCapability capability = (mode & 2) ? OglCapability::OpenGL33Core : OglCapability::OpenGL21Fbo;
    try {
        const std::string out = Private::ResolveShaderAPI(text, type, capability);
        // The version line always stands alone, and main survives.
        if (out.compare(0, 9, "#version ") != 0 || out.find("void main()") == std::string::npos)
            __builtin_trap();
    } catch (const std::out_of_range&) {
        // A text without "void main()".
        if (text.find("void main()") != std::string::npos)
            __builtin_trap();
    }
    (void)LineMarker(text);
    return 0;
}
