/*
 * Keeps a reference count on a rectangle texture that a descendant creates, and lends that texture
 * out as a render target or as the source of a draw. BindFrameBuffer and Draw both check for a
 * current context before they touch GL, and neither leaves its own framebuffer or texture bound.
 * The thread noted in the constructor decides later where Release deletes the object, and a
 * descendant must have cleared the texture name before the base destructor runs.
 */
#include "Proc/OglManager/interop/InteropTexture.h"

#include <cstdlib>

#include <epoxy/gl.h>
#include <glog/logging.h>

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/OglTask.h"
#include "Proc/OglManager/DestroyOnWorker.h"
#include "Proc/OglManager/Private/ThreadAffinity.h"
#include "Proc/OglManager/Shader.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "host/Exception.h"
#include "host/NoDestructor.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl {

namespace {

const NoDestructor<ShaderSourceKeeper<VShader::Id, std::string_view>> s_drawPixelShader{ShaderSourceKeeper<VShader::Id, std::string_view>{"DrawRectangleTexture", VShader::Id::Quad, R"(
varying vec2 TexCoord0;
uniform sampler2DRect tex;
void main()
{
	gl_FragColor = texture2DRect(tex, TexCoord0);
}
)", __FILE__}};
const ShaderSourceKeeper<VShader::Id, std::string_view>& g_drawPixelShader = *s_drawPixelShader;

} // namespace

InteropTexture::InteropTexture(unsigned long width, unsigned long height)
    : m_width(width)
    , m_height(height)
    , m_createdOnOglThread(IsOpenGLThread())
{
}

InteropTexture::~InteropTexture()
{
    if (m_texture != 0) {
        // Thrown from a destructor, the exception would end the process with
        // its message possibly lost: the reason goes to the log first.
        LOG(ERROR) << "The texture must be deleted in descendant class";
        google::FlushLogFiles(google::GLOG_INFO);
        std::abort();
    }
}

uint32_t InteropTexture::AddRef() const
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t InteropTexture::GetRefCount() const
{
    return m_refCount.load(std::memory_order_acquire);
}

uint32_t InteropTexture::Release() const
{
    // The release half publishes this thread's writes, and the acquire half lets the last owner
    // see everyone's before it deletes. Going from 2 to 1 returns 1 and touches nothing more,
    // because another thread may delete the object from then on.
    const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count != 0)
        return count;
    if (m_createdOnOglThread && !IsOpenGLThread()) {
        Private::DestroyOnWorker([this] { delete this; }, [this] { m_abandoned = true; });
        return 0;
    }
    delete this;
    return 0;
}

void InteropTexture::BindFrameBuffer(const std::function<void()>& render) const
{
    Private::RequireCurrentContext("InteropTexture::BindFrameBuffer");
    GLint previous = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    if (framebuffer == 0)
        TALVEK_THROW(Exception("Failed to create OpenGL framebuffer"));
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, s_target, m_texture, 0);
    // The guard captures locals declared before it, so they are still alive when it runs, after
    // glFlush or while an exception from render unwinds.
    const ScopeExitFunctionWrapper restore([&] {
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
        glDeleteFramebuffers(1, &framebuffer);
    });
    glViewport(0, 0, static_cast<GLsizei>(m_width), static_cast<GLsizei>(m_height));
    render();
    glFlush();
}

PackedMesh InteropTexture::MakeDrawQuad(unsigned long width, unsigned long height, const std::array<int, 2>& flip)
{
    // Only the sign counts, and 0 means no flip. With flip {-1, 1}, sx is -1 and sy is 1, so texel
    // (0, 0) lands at clip (1, -1) and (w, h) at (-1, 1).
    const float sx = flip[0] < 0 ? -1.0f : 1.0f;
    const float sy = flip[1] < 0 ? -1.0f : 1.0f;
    PackedMesh mesh;
    mesh.indices.reserve(6);
    mesh.vertices.reserve(16);
    int next = 0;
    MakeQuadIdx(next, mesh.indices);
    MakeQuad(0.0f, 0.0f, -sx, -sy, static_cast<float>(width), static_cast<float>(height), sx, sy, mesh.vertices);
    return mesh;
}

void InteropTexture::Draw(const ShaderStorage& storage, const std::array<int, 2>& flip) const
{
    Private::RequireCurrentContext("InteropTexture::Draw");
    ShaderProgram& program = storage.MakeShader(g_drawPixelShader);
    program.Use();
    program.Uniform("tex", 0);
    const Quad quad(MakeDrawQuad(m_width, m_height, flip), GLUsage::StreamDraw);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(s_target, m_texture);
    quad.Activate();
    quad.Draw(program);
    glBindTexture(s_target, 0);
}

} // namespace Talvek::Ogl
