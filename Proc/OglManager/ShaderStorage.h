// The per-context store handed, read-only, to every task: the built-in
// programs (compiled once when it is created), programs defined elsewhere by
// name or by their generated texts (compiled on first use and kept), the built-in vertex shaders, two
// quads, one framebuffer and the pixel-transfer buffers.
// Thread-safety: belongs to the worker thread; created, used and reset there
// only, with the context current. Its const operations fill caches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/OglInformation.h"
#include "Proc/OglManager/Shader.h"
#include "Proc/OglManager/ShaderIds.h"
#include "Proc/OglManager/Texture.h"

namespace Talvek::Ogl {

namespace Private {
class UploadBuffer;
class DownloadBuffer;
} // namespace Private

// Produces a pixel-shader text when a program is first built.
using PixelSourceGenerator = std::function<std::string()>;

// The sources of one program defined outside the storage. VertexType is a
// GLSL text (std::string_view) or a built-in vertex shader (VShader::Id);
// PixelType a text or a PixelSourceGenerator. The name is the program's
// identity in the storage.
template <class VertexType, class PixelType>
struct ShaderSources {
    std::string name;
    VertexType vertex;
    PixelType pixel;
};

// Sources defined as a static at namespace scope, with the file that defines them.
template <class VertexType, class PixelType>
struct ShaderSourceKeeper : ShaderSources<VertexType, PixelType> {
    ShaderSourceKeeper(std::string name, VertexType vertex, PixelType pixel, const char* file)
        : ShaderSources<VertexType, PixelType>{std::move(name), std::move(vertex), std::move(pixel)}
        , sourceFile(file)
    {
    }
    const char* sourceFile;
};

class TALVEK_API ShaderStorage {
public:
    class Impl;

    ShaderStorage();
    ShaderStorage(const ShaderStorage&) = delete;
    ShaderStorage& operator=(const ShaderStorage&) = delete;
    ~ShaderStorage();

    // Builds the store for the current context; an exception leaves the storage empty.
    void Create(OglCapability capability);
    void Reset();
    bool IsValid() const;

    // The accessors below require a valid storage.

    // Makes the frame program current with its samplers bound to units 0..3.
    // Throws std::logic_error "Builtin OpenGL shader program not found" or, for a
    // value above 6, "Undefined shader of frame rendering".
    ShaderProgram& UseShader(PixelFormatShader shader) const;
    // A built-in program (any key of the table), not made current.
    ShaderProgram& GetShaderProgram(ShaderProgramId id) const;
    // The named program, built on first request; when it fails, the Copy
    // program instead (logged, not cached, so a later call builds it again).
    template <class VertexType, class PixelType>
    ShaderProgram& MakeShader(const ShaderSources<VertexType, PixelType>& sources) const;
    // The program of a built-in vertex shader and a generated pixel text, built
    // on first request and kept under the texts themselves: two different texts
    // never share one, whatever their labels. `label` names it in logs. When
    // it fails, the Copy program instead (logged, not kept).
    ShaderProgram& ProgramOf(VShader::Id vertex, const std::string& pixel, const std::string& label) const;

    // A texture kept for this context under `key`, made by `make` on first
    // request: tables that many frames read (a resize's weights). The least
    // recently used goes beyond 64, so a stream of changing sizes does not
    // make the store grow. The reference stays valid until the next call.
    const Texture& KeptTexture(const std::string& key, const std::function<Texture()>& make) const;
    // A program whose text is made for one request (a resize with its weights
    // written in), kept under `key` and built from `make`'s text on first
    // request; the least recently used goes beyond 16. When it fails, the Copy
    // program instead (logged, not kept). The reference stays valid until the
    // next call.
    ShaderProgram& KeptProgram(const std::string& key, VShader::Id vertex, const std::function<std::string()>& make,
                               const std::string& label) const;

    // The plain full-frame quad: texture row v = 0 at clip y = -1.
    Ogl::Quad& Quad() const;
    // The frame quad: texture row v = 0 at clip y = +1, the top of the viewport.
    Ogl::Quad& FrameQuad() const;
    Surface& FBO() const;
    Private::UploadBuffer& GetUploadBuffer() const;
    Private::DownloadBuffer& GetDownloadBuffer() const;

    OglCapability GetCapability() const;
    // How many of the sixteen built-in programs compiled and linked.
    std::size_t BuiltinProgramCount() const;

private:
    Impl& Get() const;

    std::unique_ptr<Impl> m_impl;
};

extern template TALVEK_API ShaderProgram& ShaderStorage::MakeShader(
    const ShaderSources<std::string_view, std::string_view>&) const;
extern template TALVEK_API ShaderProgram& ShaderStorage::MakeShader(
    const ShaderSources<VShader::Id, std::string_view>&) const;
extern template TALVEK_API ShaderProgram& ShaderStorage::MakeShader(
    const ShaderSources<std::string_view, PixelSourceGenerator>&) const;
extern template TALVEK_API ShaderProgram& ShaderStorage::MakeShader(
    const ShaderSources<VShader::Id, PixelSourceGenerator>&) const;

namespace Private {
// Called by the worker right after Create, also when the storage stayed empty.
void CompileAllShaders(ShaderStorage& storage);
} // namespace Private

} // namespace Talvek::Ogl
