/*
 * Builds GL programs for one context and keeps them, so that a repeated request costs only a map
 * lookup. The public class forwards to Impl through Get(), which throws while the storage is
 * empty, so Create comes first; Reset ends the life of every reference handed out. Built-in
 * programs are compiled while Impl is constructed. Others go into a map by name, a map by text, or
 * a bounded cache that drops its least recently used entry. When one of these turns out invalid,
 * the built-in Copy program is returned instead and nothing is cached, so the next request builds
 * again.
 */
#include "Proc/OglManager/ShaderStorage.h"

#include <list>
#include <unordered_map>

#include <epoxy/gl.h>
#include <glog/logging.h>

#include "Proc/OglManager/Private/BuiltinShaders.h"
#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace {

// (u, v, x, y) per vertex: texture row v = 0 at clip y = +1.
constexpr float kFrameQuadVertices[16] = {
    0.f, 0.f, -1.f, 1.f,  //
    1.f, 0.f, 1.f, 1.f,   //
    1.f, 1.f, 1.f, -1.f,  //
    0.f, 1.f, -1.f, -1.f, //
};

template <class K, class V>
std::unordered_map<K, V> LoadFactorOne()
{
    std::unordered_map<K, V> map;
    map.max_load_factor(1.0f);
    return map;
}

// Objects kept under keys, the most recently used first; the least
// recently used goes when `most` are kept and another comes.
template <class T>
class Kept {
public:
    // most must be at least 1: with 0 the first Add would read the back of an empty list.
    explicit Kept(std::size_t most)
        : m_most(most)
    {
    }
    // The object under key, now the most recently used; null when none is.
    T* Find(const std::string& key)
    {
        const auto it = m_at.find(key);
        if (it == m_at.end())
            return nullptr;
        // splice relinks the node without copying it, so the iterators in m_at and references to
        // the object stay valid.
        m_kept.splice(m_kept.begin(), m_kept, it->second);
        return &it->second->second;
    }
    // The key must not be kept yet, so callers try Find first: for a duplicate, m_at.emplace would
    // change nothing and go on pointing at the older node.
    T& Add(const std::string& key, T&& object)
    {
        if (m_kept.size() >= m_most) {
            // The index entry goes first, because its key is read from the node that pop_back
            // destroys.
            m_at.erase(m_kept.back().first);
            m_kept.pop_back();
        }
        m_kept.emplace_front(key, std::move(object));
        m_at.emplace(key, m_kept.begin());
        return m_kept.front().second;
    }

private:
    std::size_t m_most;
    std::list<std::pair<std::string, T>> m_kept;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, T>>::iterator> m_at;
};

} // namespace

// Members are destroyed in reverse order: transfer buffers, fbo, quads,
// vertex shaders, built-in programs, programs by name.
class ShaderStorage::Impl {
public:
    explicit Impl(OglCapability capability);

    ShaderProgram& UseShader(PixelFormatShader shader);
    ShaderProgram& GetShaderProgram(uint64_t key);
    template <class V, class P>
    ShaderProgram& MakeShader(const ShaderSources<V, P>& sources);
    ShaderProgram& ProgramOf(VShader::Id vertex, const std::string& pixel, const std::string& label);
    const Texture& KeptTexture(const std::string& key, const std::function<Texture()>& make);
    ShaderProgram& KeptProgram(const std::string& key, VShader::Id vertex, const std::function<std::string()>& make,
                               const std::string& label);

    OglCapability capability;
    // Nothing is erased from this map, and a rehash moves no element, so references to its
    // programs last as long as Impl.
    std::unordered_map<std::string, ShaderProgram> programs = LoadFactorOne<std::string, ShaderProgram>();
    // Generated programs by their texts: the vertex shader's id, a newline, the pixel text.
    std::unordered_map<std::string, ShaderProgram> byText = LoadFactorOne<std::string, ShaderProgram>();
    std::unordered_map<uint64_t, ShaderProgram> builtins = LoadFactorOne<uint64_t, ShaderProgram>();
    std::unordered_map<VShader::Id, VertexShader> vertexShaders = LoadFactorOne<VShader::Id, VertexShader>();
    Kept<Texture> keptTextures{64};
    Kept<ShaderProgram> keptPrograms{16};
    Ogl::Quad quad{GLUsage::DynamicDraw};
    Ogl::Quad frameQuad{GLUsage::StaticDraw};
    // Declared before download, because the constructor passes it to DownloadBuffer::Create and
    // members are initialised in the order of declaration.
    Surface fbo{nullptr};
    std::unique_ptr<Private::UploadBuffer> upload;
    std::unique_ptr<Private::DownloadBuffer> download;

private:
    const VertexShader& Id2Shader(VShader::Id id);
    void MakeBuiltinShaders();
    ShaderProgram& Build(const std::string& name, VShader::Id vertex, const std::string& pixel);
    ShaderProgram& Build(const std::string& name, std::string_view vertex, const std::string& pixel);
    ShaderProgram& Keep(std::unordered_map<std::string, ShaderProgram>& map, const std::string& key,
                        ShaderProgram&& program);
};

// Throws when the Quad vertex shader can not be compiled; a built-in program that fails is merely
// left out.
ShaderStorage::Impl::Impl(OglCapability c)
    : capability(c)
    , upload(Private::UploadBuffer::Create(c))
    , download(Private::DownloadBuffer::Create(c, fbo))
{
    MakeBuiltinShaders();
    frameQuad.VertexBuffer().UpdateBuffer(kFrameQuadVertices, sizeof kFrameQuadVertices, 0);

    // Starts at 0 so that a query that writes nothing is also reported; construction goes on
    // either way.
    GLint attributes = 0;
    glGetIntegerv(GL_MAX_VERTEX_ATTRIBS, &attributes);
    if (attributes < 4)
        LOG(ERROR) << "too few arrays of attributes";

    // The default state of all drawing of the library.
    glDisable(GL_DEPTH_TEST);
    // With depth writes off, glClear leaves the depth buffer alone too, so code that needs depth
    // has to turn the mask on before clearing.
    glDepthMask(GL_FALSE);
    glDisable(GL_CULL_FACE);
    // Client arrays and the GL_TEXTURE_2D switch are fixed-function state, absent from core
    // profiles, where these calls would raise GL errors.
    if (!AtLeast(capability, OglCapability::OpenGL32Core)) {
        glDisableClientState(GL_VERTEX_ARRAY);
        glEnable(GL_TEXTURE_2D);
    }
}

// Compiles a built-in vertex shader on first use and shares it among programs. A failure is not
// remembered: it throws, and the next call compiles again.
const VertexShader& ShaderStorage::Impl::Id2Shader(VShader::Id id)
{
    if (const auto it = vertexShaders.find(id); it != vertexShaders.end())
        return it->second;
    const auto text = Private::g_vertexID2Source.find(id);
    if (text == Private::g_vertexID2Source.end())
        TALVEK_THROW(std::logic_error("Failed to compile OpenGL vertex shader"));
    LogBuffer log;
    VertexShader shader(text->second, capability, log);
    if (!shader.IsValid())
        TALVEK_THROW(std::logic_error("Failed to compile OpenGL vertex shader")); // the report is logged as log goes
    // Without this, the destructor of log would write an ERROR message for a shader that compiled.
    log.ClearReportFlag();
    return vertexShaders.emplace(id, std::move(shader)).first->second;
}

// Links each built-in pixel shader with the one Quad vertex shader. A program's name is its key in
// decimal, so Blend is named "261".
void ShaderStorage::Impl::MakeBuiltinShaders()
{
    const VertexShader& vertex = Id2Shader(VShader::Id::Quad);
    for (const auto& entry : Private::g_programID2Source) {
        const uint64_t key = entry.first;
        ShaderProgram program(std::to_string(key), vertex, Private::BuiltinPixelSource(key, GetFormatRG()), capability);
        if (program.IsValid())
            builtins.emplace(key, std::move(program));
    }
}

// The same error covers an unknown key and a built-in program that failed to build, since
// MakeBuiltinShaders keeps only valid ones.
ShaderProgram& ShaderStorage::Impl::GetShaderProgram(uint64_t key)
{
    const auto it = builtins.find(key);
    if (it == builtins.end())
        TALVEK_THROW(std::logic_error("Builtin OpenGL shader program not found"));
    return it->second;
}

ShaderProgram& ShaderStorage::Impl::UseShader(PixelFormatShader shader)
{
    ShaderProgram& program = GetShaderProgram(static_cast<uint64_t>(shader));
    // The lookup comes first, so 7 ends there as not found, while 256, a compositing program, can
    // pass it and is refused here. Use() has not run yet, so the current program is unchanged.
    if (static_cast<uint64_t>(shader) > 6)
        TALVEK_THROW(std::logic_error("Undefined shader of frame rendering"));
    program.Use();
    switch (shader) {
    case PixelFormatShader::RGBA:
    case PixelFormatShader::ARGB:
    case PixelFormatShader::ABGR: program.Uniform("src", 0); break;
    // YUVA sets its alpha sampler to unit 3, then shares units 0, 1 and 2 with YUV.
    case PixelFormatShader::YUVA: program.Uniform("a_tex", 3); [[fallthrough]];
    case PixelFormatShader::YUV:
        program.Uniform("y_tex", 0);
        program.Uniform("u_tex", 1);
        program.Uniform("v_tex", 2);
        break;
    case PixelFormatShader::NV12:
        program.Uniform("y_tex", 0);
        program.Uniform("uv_tex", 1);
        break;
    case PixelFormatShader::NV21:
        program.Uniform("y_tex", 0);
        program.Uniform("vu_tex", 1);
        break;
    }
    return program;
}

// Stores a valid program under key, or returns Copy without storing it. Throws only when Copy
// itself is missing from the built-in programs.
ShaderProgram& ShaderStorage::Impl::Keep(std::unordered_map<std::string, ShaderProgram>& map, const std::string& key,
                                         ShaderProgram&& program)
{
    if (program.IsValid())
        return map.emplace(key, std::move(program)).first->second;
    // The report is already logged; the caller draws a plain copy of unit 0 instead.
    if (const auto copy = builtins.find(static_cast<uint64_t>(ShaderProgramId::Copy)); copy != builtins.end())
        return copy->second;
    TALVEK_THROW(std::logic_error("Failed to compile any OpenGL shaders"));
}

ShaderProgram& ShaderStorage::Impl::Build(const std::string& name, VShader::Id vertex, const std::string& pixel)
{
    const VertexShader& shader = Id2Shader(vertex);
    return Keep(programs, name, ShaderProgram(name, shader, pixel, capability));
}

// Compiles the vertex text for this program alone, whereas the overload above reuses a shader kept
// by Id2Shader.
ShaderProgram& ShaderStorage::Impl::Build(const std::string& name, std::string_view vertex, const std::string& pixel)
{
    return Keep(programs, name, ShaderProgram(name, vertex, pixel, capability));
}

// Only the name is compared: sources with a known name get the program already kept, even if their
// texts differ. A generator runs only when the name is not found.
template <class V, class P>
ShaderProgram& ShaderStorage::Impl::MakeShader(const ShaderSources<V, P>& sources)
{
    if (const auto it = programs.find(sources.name); it != programs.end())
        return it->second;
    if constexpr (std::is_same_v<V, VShader::Id>)
        Id2Shader(sources.vertex); // resolved first: its failure throws, with no fallback
    std::string pixel;
    if constexpr (std::is_same_v<P, PixelSourceGenerator>)
        pixel = sources.pixel(); // an empty generator throws std::bad_function_call
    else
        pixel = std::string(sources.pixel);
    return Build(sources.name, sources.vertex, pixel);
}

ShaderProgram& ShaderStorage::Impl::ProgramOf(VShader::Id vertex, const std::string& pixel, const std::string& label)
{
    // The id is decimal digits, so the first newline ends it and no two pairs of id and text share
    // a key: Quad gives "0\n" and then the text. The label is left out, so a kept program retains
    // its first label.
    std::string key = std::to_string(static_cast<int>(vertex)) + "\n" + pixel;
    if (const auto it = byText.find(key); it != byText.end())
        return it->second;
    const VertexShader& shader = Id2Shader(vertex);
    return Keep(byText, key, ShaderProgram(label, shader, pixel, capability));
}

const Texture& ShaderStorage::Impl::KeptTexture(const std::string& key, const std::function<Texture()>& make)
{
    if (Texture* texture = keptTextures.Find(key))
        return *texture;
    // make runs before Add evicts anything: if it throws, the cache is unchanged, and with 64 kept
    // a 65th texture exists briefly.
    return keptTextures.Add(key, make());
}

// On a hit only key counts, and vertex and make are ignored, so key must reflect everything that
// shapes the program. A failed build evicts nothing, because Add is not reached.
ShaderProgram& ShaderStorage::Impl::KeptProgram(const std::string& key, VShader::Id vertex,
                                                const std::function<std::string()>& make, const std::string& label)
{
    if (ShaderProgram* program = keptPrograms.Find(key))
        return *program;
    const VertexShader& shader = Id2Shader(vertex);
    ShaderProgram program(label, shader, make(), capability);
    if (!program.IsValid()) {
        if (const auto copy = builtins.find(static_cast<uint64_t>(ShaderProgramId::Copy)); copy != builtins.end())
            return copy->second;
        TALVEK_THROW(std::logic_error("Failed to compile any OpenGL shaders"));
    }
    return keptPrograms.Add(key, std::move(program));
}

ShaderStorage::ShaderStorage() = default;
// Defaulted here, where Impl is complete, as the destructor of unique_ptr requires.
ShaderStorage::~ShaderStorage() = default;

void ShaderStorage::Create(OglCapability capability)
{
    // m_impl is assigned only after the constructor has finished. On a repeated call the old Impl
    // therefore still exists while the new one is built.
    m_impl = std::make_unique<Impl>(capability);
}

void ShaderStorage::Reset()
{
    m_impl.reset();
}

bool ShaderStorage::IsValid() const
{
    return m_impl != nullptr;
}

// The const of the storage does not extend through unique_ptr to Impl, which lets the const
// operations fill the caches.
ShaderStorage::Impl& ShaderStorage::Get() const
{
    if (!m_impl)
        TALVEK_THROW(std::logic_error("Shader storage is empty"));
    return *m_impl;
}

ShaderProgram& ShaderStorage::UseShader(PixelFormatShader shader) const
{
    return Get().UseShader(shader);
}

ShaderProgram& ShaderStorage::GetShaderProgram(ShaderProgramId id) const
{
    return Get().GetShaderProgram(static_cast<uint64_t>(id));
}

template <class VertexType, class PixelType>
ShaderProgram& ShaderStorage::MakeShader(const ShaderSources<VertexType, PixelType>& sources) const
{
    return Get().MakeShader(sources);
}

const Texture& ShaderStorage::KeptTexture(const std::string& key, const std::function<Texture()>& make) const
{
    return Get().KeptTexture(key, make);
}

ShaderProgram& ShaderStorage::KeptProgram(const std::string& key, VShader::Id vertex,
                                          const std::function<std::string()>& make, const std::string& label) const
{
    return Get().KeptProgram(key, vertex, make, label);
}

ShaderProgram& ShaderStorage::ProgramOf(VShader::Id vertex, const std::string& pixel, const std::string& label) const
{
    return Get().ProgramOf(vertex, pixel, label);
}

// The template's body is visible only in this unit, so a new pair of source types needs its own
// instantiation here or its callers will not link.
template TALVEK_API ShaderProgram& ShaderStorage::MakeShader(const ShaderSources<std::string_view, std::string_view>&) const;
template TALVEK_API ShaderProgram& ShaderStorage::MakeShader(const ShaderSources<VShader::Id, std::string_view>&) const;
template TALVEK_API ShaderProgram& ShaderStorage::MakeShader(
    const ShaderSources<std::string_view, PixelSourceGenerator>&) const;
template TALVEK_API ShaderProgram& ShaderStorage::MakeShader(const ShaderSources<VShader::Id, PixelSourceGenerator>&) const;

Ogl::Quad& ShaderStorage::Quad() const { return Get().quad; }
Ogl::Quad& ShaderStorage::FrameQuad() const { return Get().frameQuad; }
Surface& ShaderStorage::FBO() const { return Get().fbo; }
Private::UploadBuffer& ShaderStorage::GetUploadBuffer() const { return *Get().upload; }
Private::DownloadBuffer& ShaderStorage::GetDownloadBuffer() const { return *Get().download; }
OglCapability ShaderStorage::GetCapability() const { return Get().capability; }
// Counts the programs MakeBuiltinShaders kept, so each failed one lowers it by one.
std::size_t ShaderStorage::BuiltinProgramCount() const { return Get().builtins.size(); }

namespace Private {

void CompileAllShaders(ShaderStorage&) {}

} // namespace Private

} // namespace Talvek::Ogl
