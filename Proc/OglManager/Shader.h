// Compiled shaders and linked programs. Every text goes through the dialect
// translation first, so callers write one legacy-vocabulary text for every
// context. Compile and link failures are not exceptions: they leave an invalid
// object and one ERROR message with the whole report.
// Worker thread only, with the context current: without one, constructors and
// operations throw std::logic_error, and destructors make no GL call and log the leak.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <glm/mat2x2.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "Proc/OglManager/OglInformation.h"
#include "Proc/OglManager/ShaderType.h"
#include "host/Color.h"

namespace Talvek::Ogl {

// Collects a report; logs it as one ERROR message on destruction unless the
// owner cleared the flag because the documented work succeeded. A report too
// long for one log message continues in further ERROR messages, each starting
// "(report continued, part N of M)\n".
class TALVEK_API LogBuffer {
public:
    LogBuffer() = default;
    LogBuffer(const LogBuffer&) = delete;
    LogBuffer& operator=(const LogBuffer&) = delete;
    ~LogBuffer();

    template <class T>
    LogBuffer& operator<<(const T& value)
    {
        m_stream << value;
        return *this;
    }
    void ClearReportFlag() { m_report = false; }
    bool WillReport() const { return m_report; }
    std::string Text() const { return m_stream.str(); }

private:
    std::ostringstream m_stream;
    bool m_report = true;
};

// The text with each line prefixed by its number (from 1, left-aligned in
// three columns); a final line feed yields one more, empty, numbered line.
TALVEK_API std::string LineMarker(const std::string& text);

class TALVEK_API Shader {
public:
    // Translates, creates and compiles; on failure writes the report into log
    // and leaves the object invalid. Throws std::out_of_range for a text without "void main()".
    Shader(ShaderType type, std::string_view source, OglCapability capability, LogBuffer& log);
    // Adopts an existing GL shader object.
    Shader(ShaderType type, unsigned int handle);
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    ~Shader();

    bool IsValid() const;
    unsigned int GetHandler() const { return m_name; }
    ShaderType GetType() const { return m_type; }
    // Compiles text exactly as given (no translation, no report) into a new
    // shader object; the instance must hold none. Returns GL_COMPILE_STATUS.
    int Compile(const char* text);

protected:
    Shader(Shader&& other) noexcept;
    Shader& operator=(Shader&& other) noexcept;

private:
    void DeleteName() noexcept;

    unsigned int m_name = 0;
    ShaderType m_type;
};

class TALVEK_API VertexShader : public Shader {
public:
    VertexShader(std::string_view source, OglCapability capability, LogBuffer& log)
        : Shader(ShaderType::Vertex, source, capability, log)
    {
    }
    VertexShader(VertexShader&&) noexcept = default;
    VertexShader& operator=(VertexShader&&) noexcept = default;
};

class TALVEK_API PixelShader : public Shader {
public:
    PixelShader(std::string_view source, OglCapability capability, LogBuffer& log)
        : Shader(ShaderType::Pixel, source, capability, log)
    {
    }
    PixelShader(PixelShader&&) noexcept = default;
    PixelShader& operator=(PixelShader&&) noexcept = default;
};

class TALVEK_API ShaderProgram {
public:
    ShaderProgram(const std::string& name, std::string_view vertexSource, std::string_view pixelSource,
                  OglCapability capability);
    ShaderProgram(const std::string& name, const VertexShader& vertex, std::string_view pixelSource,
                  OglCapability capability);
    // Links; writes only failure lines into log and clears its flag on success.
    // A new program is left current.
    ShaderProgram(const std::string& name, const VertexShader& vertex, const PixelShader& pixel, LogBuffer& log);
    ShaderProgram(const ShaderProgram&) = delete;
    ShaderProgram& operator=(const ShaderProgram&) = delete;
    ShaderProgram(ShaderProgram&& other) noexcept;
    ShaderProgram& operator=(ShaderProgram&& other) noexcept;
    ~ShaderProgram();

    void Swap(ShaderProgram& other) noexcept;
    bool IsValid() const;
    // glUseProgram always; logs at ERROR when the program is invalid.
    void Use() const;
    const std::string& GetName() const { return m_name; }
    unsigned int GetHandle() const { return m_program; }

    // The uniform's location through the cache; a missing uniform is logged
    // once per name and cached as -1.
    int GetUniform(const char* uniformName);
    // Asks GL directly: no cache, no log.
    bool UniformExists(const std::string& uniformName) const;
    // glGetAttribLocation as returned (-1 when absent); no cache, no log.
    int GetAttributeLocation(const char* attributeName) const;

    // Setters on the current program (Use() first, as GL requires).
    void Uniform(const char* name, int v);
    void Uniform(const char* name, float v);
    void Uniform(const char* name, float v0, float v1);
    void Uniform(const char* name, float v0, float v1, float v2);
    void Uniform(const char* name, float v0, float v1, float v2, float v3);
    void Uniform(const char* name, double v);
    void Uniform(const char* name, double v0, double v1);
    void Uniform(const char* name, double v0, double v1, double v2);
    void Uniform(const char* name, double v0, double v1, double v2, double v3);
    void Uniform(const char* name, const Proc::Color& color);
    void Uniform(const char* name, const glm::vec2& v);
    void Uniform(const char* name, const glm::vec3& v);
    void Uniform(const char* name, const glm::vec4& v);
    void Uniform(const char* name, const glm::ivec2& v);
    void Uniform(const char* name, const glm::ivec3& v);
    void Uniform(const char* name, const glm::ivec4& v);
    void Uniform(const char* name, const glm::mat2& m, bool transpose);
    void Uniform(const char* name, const glm::mat3& m, bool transpose);
    void Uniform(const char* name, const glm::mat4& m, bool transpose);
    // Always throws std::logic_error: non-square matrix uniforms fail on some drivers.
    void Uniform(const char* name, const glm::mat4x3& m, bool transpose);
    void Uniform(const char* name, const std::vector<float>& values);

private:
    // Compiles the pixel shader, links it with vertex and takes the result.
    void DeleteProgram() noexcept;
    void LinkWith(const std::string& name, const VertexShader& vertex, std::string_view pixelSource,
                  OglCapability capability, LogBuffer& log);

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    unsigned int m_program = 0;
    std::unordered_map<std::string, int, NameHash, std::equal_to<>> m_uniforms;
    std::string m_name;
};

} // namespace Talvek::Ogl
