/*
 * Shaders are compiled and linked into programs here, and uniforms are set by name. The
 * constructors that take source text compile what they are given, build a local program from the
 * two shaders and swap it into themselves. A failed compile or link is not thrown: the GL name
 * stays 0 and the details go to a LogBuffer, whose destructor writes them out unless a successful
 * link has cleared its report flag. Uniform values go to the program in use, so Use must have made
 * this one current before they are set.
 */
#include "Proc/OglManager/Shader.h"

#include <iomanip>
#include <utility>

#include <epoxy/gl.h>
#include <glm/gtc/type_ptr.hpp>
#include <glog/logging.h>

#include "Proc/OglManager/Private/GlErrors.h"
#include "Proc/OglManager/Private/ThreadAffinity.h"
#include "Proc/OglManager/Private/ShaderTranslation.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl {

LogBuffer::~LogBuffer()
{
    if (!m_report)
        return;
    // glog cuts a message at about 30,000 bytes; a long report goes out in
    // pieces cut at line ends, each after the first marked as a continuation.
    constexpr std::size_t kPiece = 28000;
    // The pieces are views into this string, so it has to outlive the logging loop below.
    const std::string text = m_stream.str();
    std::vector<std::string_view> pieces;
    // The second condition lets an empty report through once, so a set flag always produces at
    // least one log entry.
    for (std::string_view rest(text); !rest.empty() || pieces.empty();) {
        std::size_t cut = rest.size();
        if (cut > kPiece) {
            // The search starts at the last byte that still fits, so the line end itself stays
            // within the piece. A single line longer than kPiece is cut in the middle.
            const std::size_t lineEnd = rest.rfind('\n', kPiece - 1);
            cut = lineEnd == std::string_view::npos ? kPiece : lineEnd + 1;
        }
        pieces.push_back(rest.substr(0, cut));
        rest.remove_prefix(cut);
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i == 0)
            LOG(ERROR) << pieces[i];
        else
            LOG(ERROR) << "(report continued, part " << i + 1 << " of " << pieces.size() << ")\n" << pieces[i];
    }
}

namespace {

// "Errors:\n" and the object's info log, when the driver has one.
template <class GetIv, class GetLog>
void AppendInfoLog(LogBuffer& log, unsigned int object, GetIv getIv, GetLog getLog)
{
    // Starts at 0, so a query that GL refuses counts as having no log.
    GLint length = 0;
    getIv(object, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0)
        return;
    // One zeroed byte more than GL is told about, so the text is terminated whatever the driver
    // writes.
    std::vector<char> info(static_cast<std::size_t>(length) + 1, '\0');
    GLsizei returned = 0;
    getLog(object, length, &returned, info.data());
    if (returned > 0)
        log << "Errors:\n" << info.data();
}

} // namespace

std::string LineMarker(const std::string& text)
{
    std::ostringstream out;
    std::size_t start = 0;
    for (int line = 1;; ++line) {
        const std::size_t end = text.find('\n', start);
        // On the last line end is npos; the length is then far too large and substr cuts it to
        // what is left.
        out << std::left << std::setw(3) << line << text.substr(start, end - start) << "\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out.str();
}

Shader::Shader(ShaderType type, std::string_view source, OglCapability capability, LogBuffer& log)
    : m_type(type)
{
    Private::RequireCurrentContext(type == ShaderType::Pixel ? "PixelShader" : "VertexShader");
    // The resolved text is both what the driver compiles and what the report prints, so line
    // numbers in the driver's messages can be looked up in the listing.
    const std::string text = Private::ResolveShaderAPI(source, type, capability);
    if (Compile(text.c_str()) == GL_TRUE)
        return;
    log << "Error compiling '" << (type == ShaderType::Pixel ? "pixel" : "vertex") << "' shader\n";
    AppendInfoLog(log, m_name, glGetShaderiv, glGetShaderInfoLog);
    log << "\n" << LineMarker(text) << "\n";
    // Deleted only after the info log has been read from it. The 0 makes IsValid false, which is
    // how the linking constructor learns of the failure.
    glDeleteShader(m_name);
    m_name = 0;
}

// Takes over an existing GL shader without checking it; the destructor will delete it, so the
// caller must not.
Shader::Shader(ShaderType type, unsigned int handle)
    : m_name(handle)
    , m_type(type)
{
}

Shader::Shader(Shader&& other) noexcept
    : m_name(std::exchange(other.m_name, 0))
    , m_type(other.m_type)
{
}

Shader& Shader::operator=(Shader&& other) noexcept
{
    if (this != &other) {
        // The old shader must go before its name is overwritten, or nothing could delete it any
        // more.
        DeleteName();
        m_name = std::exchange(other.m_name, 0);
        m_type = other.m_type;
    }
    return *this;
}

Shader::~Shader()
{
    DeleteName();
}

void Shader::DeleteName() noexcept
{
    // The test for 0 comes first, so moved-from and failed shaders pass without a message. If
    // deletion is refused, the name is dropped with no GL call.
    if (m_name != 0 && Private::CanDeleteOrLogLeak("Shader " + std::to_string(m_name)))
        glDeleteShader(m_name);
    m_name = 0;
}

bool Shader::IsValid() const
{
    return glIsShader(m_name) == GL_TRUE;
}

// Returns the compile status and leaves the name set even on failure: the constructor still needs
// it to read the info log and delete the shader.
int Shader::Compile(const char* text)
{
    Private::RequireCurrentContext("Shader::Compile");
    if (!text)
        TALVEK_THROW(std::logic_error("Shader::Compile needs a text"));
    m_name = glCreateShader(m_type == ShaderType::Pixel ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
    glShaderSource(m_name, 1, &text, nullptr);
    glCompileShader(m_name);
    GLint status = GL_FALSE;
    glGetShaderiv(m_name, GL_COMPILE_STATUS, &status);
    return status;
}

namespace {

std::string ProgramName(const std::string& name)
{
    return name.empty() ? "Unknown shader program" : name;
}

bool IsProgram(unsigned int name)
{
    return name != 0 && glIsProgram(name) == GL_TRUE;
}

} // namespace

ShaderProgram::ShaderProgram(const std::string& name, std::string_view vertexSource, std::string_view pixelSource,
                             OglCapability capability)
{
    // Declared before the shaders and so destroyed after them: the report goes out once, when the
    // constructor ends, with the messages of both stages and of the link. That also holds when an
    // exception leaves the constructor.
    LogBuffer log;
    log << "Try to create shader program '" << ProgramName(name) << "'\n";
    // The pixel shader is compiled even when the vertex shader failed, so both reports appear.
    const VertexShader vertex(vertexSource, capability, log);
    LinkWith(name, vertex, pixelSource, capability, log);
}

// Lets several programs share one compiled vertex shader. It is only attached for the link and
// detached again, so the caller keeps owning it.
ShaderProgram::ShaderProgram(const std::string& name, const VertexShader& vertex, std::string_view pixelSource,
                             OglCapability capability)
{
    LogBuffer log;
    log << "Try to create shader program '" << ProgramName(name) << "'\n";
    LinkWith(name, vertex, pixelSource, capability, log);
}

void ShaderProgram::LinkWith(const std::string& name, const VertexShader& vertex, std::string_view pixelSource,
                             OglCapability capability, LogBuffer& log)
{
    m_uniforms.max_load_factor(1.0f);
    const PixelShader pixel(pixelSource, capability, log);
    // After the swap the local holds this object's former empty state, and its destructor has
    // nothing to delete. On a failed link the name is still taken over, so later messages can say
    // which program is invalid.
    ShaderProgram linked(name, vertex, pixel, log);
    Swap(linked);
}

ShaderProgram::ShaderProgram(const std::string& name, const VertexShader& vertex, const PixelShader& pixel,
                             LogBuffer& log)
    : m_name(ProgramName(name))
{
    Private::RequireCurrentContext("ShaderProgram");
    m_uniforms.max_load_factor(1.0f);
    unsigned int program = 0;
    // Runs on each early return below and sees program by reference. While the name is set, it
    // adds the info log and deletes the program; success sets it to 0, which turns this into a
    // no-op.
    ScopeExitFunctionWrapper cleanUp([&]() noexcept {
        if (!IsProgram(program))
            return;
        AppendInfoLog(log, program, glGetProgramiv, glGetProgramInfoLog);
        glDeleteProgram(program);
    });

    Private::DrainGlErrors(); // a stale error must not be taken for this program's
    program = glCreateProgram();
    GLenum error = glGetError();
    if (!IsProgram(program)) {
        log << "Can't create shader program, error code = " << error << "\n";
        return;
    }
    // A stage that failed to compile has already written its own report, so nothing is added here.
    if (!vertex.IsValid() || !pixel.IsValid())
        return;

    // A copy, because program is 0 by the time a successful constructor ends, yet the shaders must
    // still be detached. Being declared after cleanUp, this guard runs before it, while the
    // program still exists. GL keeps a deleted shader alive as long as it is attached, so skipping
    // this would hold on to both.
    const unsigned int attached = program;
    ScopeExitFunctionWrapper detach([&, attached]() noexcept {
        if (IsProgram(attached) && vertex.IsValid())
            glDetachShader(attached, vertex.GetHandler());
        if (IsProgram(attached) && pixel.IsValid())
            glDetachShader(attached, pixel.GetHandler());
    });
    glAttachShader(program, vertex.GetHandler());
    if ((error = glGetError()) != GL_NO_ERROR) {
        log << "Failed to attach vertex shader, error code = " << error << "\n";
        return;
    }
    glAttachShader(program, pixel.GetHandler());
    if ((error = glGetError()) != GL_NO_ERROR) {
        log << "Failed to attach pixel shader, error code = " << error << "\n";
        return;
    }
    glLinkProgram(program);
    if ((error = glGetError()) != GL_NO_ERROR) {
        log << "Failed to link shader program shader, error code = " << error << "\n";
        return;
    }
    // A failed link raises no GL error: without this the program would pass
    // for valid and fail at every draw.
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
        log << "Failed to link shader program, link status is false\n";
        return;
    }
    log.ClearReportFlag();
    // Ownership passes to the member here; the 0 left behind disarms cleanUp. Anything that can
    // still fail has to come before this line.
    m_program = std::exchange(program, 0);
    // A new program is therefore current at once and can take uniforms, and whatever program was
    // in use before is replaced.
    Use();
}

ShaderProgram::ShaderProgram(ShaderProgram&& other) noexcept
    : m_program(std::exchange(other.m_program, 0))
    , m_uniforms(std::move(other.m_uniforms))
    , m_name(std::move(other.m_name))
{
    // A moved-from container may hold anything valid, so both are emptied explicitly: old
    // locations must not stay with an object that no longer has the program.
    other.m_uniforms.clear();
    other.m_name.clear();
}

ShaderProgram& ShaderProgram::operator=(ShaderProgram&& other) noexcept
{
    if (this != &other) {
        // Must come first, as its leak message uses the name that is about to be replaced.
        DeleteProgram();
        m_program = std::exchange(other.m_program, 0);
        m_uniforms = std::move(other.m_uniforms);
        other.m_uniforms.clear();
        m_name = std::move(other.m_name);
        other.m_name.clear();
    }
    return *this;
}

ShaderProgram::~ShaderProgram()
{
    DeleteProgram();
}

void ShaderProgram::DeleteProgram() noexcept
{
    if (m_program != 0 && Private::CanDeleteOrLogLeak("Shader program '" + m_name + "' (" +
                                                      std::to_string(m_program) + ")"))
        glDeleteProgram(m_program);
    m_program = 0;
}

// The three members travel together because a cached location means something only for the program
// it was asked from.
void ShaderProgram::Swap(ShaderProgram& other) noexcept
{
    std::swap(m_program, other.m_program);
    m_uniforms.swap(other.m_uniforms);
    m_name.swap(other.m_name);
}

bool ShaderProgram::IsValid() const
{
    return IsProgram(m_program);
}

void ShaderProgram::Use() const
{
    Private::RequireCurrentContext("ShaderProgram::Use");
    // An invalid program is logged, not thrown. With a name of 0 this call still takes effect and
    // leaves no program in use.
    glUseProgram(m_program);
    if (!IsProgram(m_program))
        LOG(ERROR) << "You try to use invalid state shader program: '" << m_name << "'.\n";
}

int ShaderProgram::GetUniform(const char* uniformName)
{
    if (!uniformName)
        TALVEK_THROW(std::logic_error("Shader program '" + m_name + "': a uniform needs a name, got null"));
    Private::RequireCurrentContext("ShaderProgram::Uniform");
    // GL ignores a value set at location -1, so setting uniforms on an invalid program does
    // nothing. The answer isn't cached.
    if (!IsProgram(m_program))
        return -1;
    const std::string_view key(uniformName);
    if (const auto it = m_uniforms.find(key); it != m_uniforms.end())
        return it->second;
    const int location = glGetUniformLocation(m_program, uniformName);
    if (location == -1) {
        std::ostringstream message;
        message << "Error in shader program '" << m_name << "'\n"
                << "    No uniform named '" << uniformName << "', or uniform was optimized out.\n";
        if (key.rfind("gl_", 0) == 0)
            message << "        Uniform name " << uniformName << " starts with the reserved prefix 'gl_'.\n";
        if (key.find(' ') != std::string_view::npos)
            message << "        Uniform name " << uniformName << " contains space symbols.\n";
        LOG(ERROR) << message.str();
    }
    // A missing uniform is cached as -1 too, so its error is logged on the first request only and
    // not at every draw.
    m_uniforms.emplace(std::string(key), location);
    return location;
}

bool ShaderProgram::UniformExists(const std::string& uniformName) const
{
    Private::RequireCurrentContext("ShaderProgram::UniformExists");
    // Asks GL directly, past the cache and without logging, so an optional uniform can be tested
    // for without leaving an error in the log.
    return glGetUniformLocation(m_program, uniformName.c_str()) != -1;
}

int ShaderProgram::GetAttributeLocation(const char* attributeName) const
{
    if (!attributeName)
        TALVEK_THROW(std::logic_error("Shader program '" + m_name + "': an attribute needs a name, got null"));
    Private::RequireCurrentContext("ShaderProgram::GetAttributeLocation");
    return glGetAttribLocation(m_program, attributeName);
}

// In all these overloads GetUniform runs before the GL call, so a null name throws before any
// value is set. The overload must fit the type declared in the shader: GL rejects a float sent to
// an int uniform.
void ShaderProgram::Uniform(const char* name, int v) { glUniform1i(GetUniform(name), v); }
void ShaderProgram::Uniform(const char* name, float v) { glUniform1f(GetUniform(name), v); }
void ShaderProgram::Uniform(const char* name, float v0, float v1) { glUniform2f(GetUniform(name), v0, v1); }
void ShaderProgram::Uniform(const char* name, float v0, float v1, float v2)
{
    glUniform3f(GetUniform(name), v0, v1, v2);
}
void ShaderProgram::Uniform(const char* name, float v0, float v1, float v2, float v3)
{
    glUniform4f(GetUniform(name), v0, v1, v2, v3);
}
void ShaderProgram::Uniform(const char* name, double v) { glUniform1f(GetUniform(name), static_cast<float>(v)); }
void ShaderProgram::Uniform(const char* name, double v0, double v1)
{
    glUniform2f(GetUniform(name), static_cast<float>(v0), static_cast<float>(v1));
}
void ShaderProgram::Uniform(const char* name, double v0, double v1, double v2)
{
    glUniform3f(GetUniform(name), static_cast<float>(v0), static_cast<float>(v1), static_cast<float>(v2));
}
void ShaderProgram::Uniform(const char* name, double v0, double v1, double v2, double v3)
{
    glUniform4f(GetUniform(name), static_cast<float>(v0), static_cast<float>(v1), static_cast<float>(v2),
                static_cast<float>(v3));
}
void ShaderProgram::Uniform(const char* name, const Proc::Color& c)
{
    // Maps channels from 0..255 to 0..1: 51 becomes 0.2 and 255 becomes 1. The divisor is a double
    // so that whole-number channels keep their fraction.
    glUniform4f(GetUniform(name), static_cast<float>(c.r / 255.0), static_cast<float>(c.g / 255.0),
                static_cast<float>(c.b / 255.0), static_cast<float>(c.a / 255.0));
}
void ShaderProgram::Uniform(const char* name, const glm::vec2& v) { glUniform2fv(GetUniform(name), 1, glm::value_ptr(v)); }
void ShaderProgram::Uniform(const char* name, const glm::vec3& v) { glUniform3fv(GetUniform(name), 1, glm::value_ptr(v)); }
void ShaderProgram::Uniform(const char* name, const glm::vec4& v) { glUniform4fv(GetUniform(name), 1, glm::value_ptr(v)); }
void ShaderProgram::Uniform(const char* name, const glm::ivec2& v) { glUniform2iv(GetUniform(name), 1, glm::value_ptr(v)); }
void ShaderProgram::Uniform(const char* name, const glm::ivec3& v) { glUniform3iv(GetUniform(name), 1, glm::value_ptr(v)); }
void ShaderProgram::Uniform(const char* name, const glm::ivec4& v) { glUniform4iv(GetUniform(name), 1, glm::value_ptr(v)); }
// glm stores matrices column by column, as GL expects, so an ordinary glm matrix needs transpose
// false; true is for values laid out row by row.
void ShaderProgram::Uniform(const char* name, const glm::mat2& m, bool transpose)
{
    glUniformMatrix2fv(GetUniform(name), 1, transpose ? GL_TRUE : GL_FALSE, glm::value_ptr(m));
}
void ShaderProgram::Uniform(const char* name, const glm::mat3& m, bool transpose)
{
    glUniformMatrix3fv(GetUniform(name), 1, transpose ? GL_TRUE : GL_FALSE, glm::value_ptr(m));
}
void ShaderProgram::Uniform(const char* name, const glm::mat4& m, bool transpose)
{
    glUniformMatrix4fv(GetUniform(name), 1, transpose ? GL_TRUE : GL_FALSE, glm::value_ptr(m));
}
void ShaderProgram::Uniform(const char*, const glm::mat4x3&, bool)
{
    // Every call throws, before any lookup or GL call.
    TALVEK_THROW(std::logic_error("Do not use, don't work on Intel GMA/HD"));
}
void ShaderProgram::Uniform(const char* name, const std::vector<float>& values)
{
    // Fills a float array from the element the name refers to, one value per element. An empty
    // vector gives a count of 0 and changes nothing.
    glUniform1fv(GetUniform(name), static_cast<GLsizei>(values.size()), values.data());
}

} // namespace Talvek::Ogl
