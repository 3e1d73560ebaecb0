#include "Proc/OglManager/interop/IOSurfaceTexture.h"

#include <unistd.h>

#include <stdexcept>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include "host/PixelFormatDescription.h"

namespace Talvek::Ogl {

namespace {

constexpr const char* kOtherContext = "The texture creation context and the current OpenGL context are different";

// A rectangle texture over the imported memory of a shared surface.
class TextureRectangle final : public IOSurfaceTexture {
public:
    TextureRectangle(GLenum internalFormat, GLenum format, GLenum type, const Proc::IO::Surface& surface);
    ~TextureRectangle() override;

    void BindFrameBuffer(const std::function<void()>& render) const override
    {
        if (eglGetCurrentContext() != m_creationContext)
            TALVEK_THROW(Exception(kOtherContext));
        InteropTexture::BindFrameBuffer(render);
    }
    void Draw(const ShaderStorage& storage, const std::array<int, 2>& flip) const override
    {
        if (eglGetCurrentContext() != m_creationContext)
            TALVEK_THROW(Exception(kOtherContext));
        InteropTexture::Draw(storage, flip);
    }
    void DrawTexture() const override;

private:
    EGLContext m_creationContext = EGL_NO_CONTEXT;
    GLuint m_memoryObject = 0;
    Proc::IO::Surface m_surface;
};

bool HasMemoryObjects()
{
    return epoxy_has_gl_extension("GL_EXT_memory_object") && epoxy_has_gl_extension("GL_EXT_memory_object_fd");
}

TextureRectangle::TextureRectangle(GLenum internalFormat, GLenum format, GLenum type, const Proc::IO::Surface& surface)
    : IOSurfaceTexture(surface.GetWidth(), surface.GetHeight())
{
    (void)format; // the memory gives the layout; format and type describe it to the host
    (void)type;
    const EGLContext context = eglGetCurrentContext();
    if (context == EGL_NO_CONTEXT)
        TALVEK_THROW(Exception("No current OpenGL context"));
    // Retained before any GL object exists, so a failure to retain leaves none;
    // a failure further on drops it again.
    Proc::IO::Surface retained(surface);
    GLuint name = 0;
    glGenTextures(1, &name);
    if (name == 0)
        TALVEK_THROW(Exception("Failed to create OpenGL texture"));

    const Proc::IO::Surface::Description& d = surface.GetDescription();
    GLuint memory = 0;
    const auto fail = [&] {
        glBindTexture(s_target, 0);
        glDeleteTextures(1, &name);
        if (memory)
            glDeleteMemoryObjectsEXT(1, &memory);
        TALVEK_THROW(Exception("Failed to create OpenGL texture with the specified IOSurface"));
    };
    // Errors left by earlier calls must not read as this import's (bounded:
    // a lost context reports its error for ever).
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    if (!HasMemoryObjects())
        fail();
    // Only memory of this context's own device can be imported.
    GLubyte device[GL_UUID_SIZE_EXT] = {}, driver[GL_UUID_SIZE_EXT] = {};
    glGetUnsignedBytei_vEXT(GL_DEVICE_UUID_EXT, 0, device);
    glGetUnsignedBytevEXT(GL_DRIVER_UUID_EXT, driver);
    if (!std::equal(d.deviceUuid.begin(), d.deviceUuid.end(), device) ||
        !std::equal(d.driverUuid.begin(), d.driverUuid.end(), driver) || d.memorySize == 0 || d.offset >= d.memorySize)
        fail();
    // The import takes the descriptor it gets: it gets one of its own.
    const int fd = surface.DuplicateDescriptor();
    if (fd < 0)
        fail();
    glCreateMemoryObjectsEXT(1, &memory);
    if (memory == 0) {
        ::close(fd);
        fail();
    }
    glImportMemoryFdEXT(memory, d.memorySize, GL_HANDLE_TYPE_OPAQUE_FD_EXT, fd);
    if (glGetError() != GL_NO_ERROR) {
        ::close(fd); // not taken on failure
        fail();
    }
    glBindTexture(s_target, name);
    glTexParameteri(s_target, GL_TEXTURE_TILING_EXT,
                    d.tiling == Proc::IO::Tiling::Linear ? GL_LINEAR_TILING_EXT : GL_OPTIMAL_TILING_EXT);
    glTexStorageMem2DEXT(s_target, 1, internalFormat, static_cast<GLsizei>(d.width), static_cast<GLsizei>(d.height),
                         memory, d.offset);
    if (glGetError() != GL_NO_ERROR)
        fail();
    glTexParameteri(s_target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(s_target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glBindTexture(s_target, 0);
    m_surface = std::move(retained);
    m_creationContext = context;
    m_memoryObject = memory;
    m_texture = name;
}

TextureRectangle::~TextureRectangle()
{
    if (!ContextAbandoned() && eglGetCurrentContext() == m_creationContext) {
        glDeleteTextures(1, &m_texture);
        glDeleteMemoryObjectsEXT(1, &m_memoryObject);
    }
    // In another context the names are abandoned, not deleted.
    m_texture = 0;
    m_memoryObject = 0;
}

void TextureRectangle::DrawTexture() const
{
    if (eglGetCurrentContext() != m_creationContext)
        TALVEK_THROW(std::logic_error(kOtherContext));
    const float w = static_cast<float>(GetWidth()), h = static_cast<float>(GetHeight());
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glActiveTexture(GL_TEXTURE0);
    glUseProgram(0);
    glEnable(s_target);
    glBindTexture(s_target, m_texture);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(-1, -1);
    glTexCoord2f(w, 0);
    glVertex2f(1, -1);
    glTexCoord2f(w, h);
    glVertex2f(1, 1);
    glTexCoord2f(0, h);
    glVertex2f(-1, 1);
    glEnd();
    glBindTexture(s_target, 0);
    glFlush();
}

} // namespace

IOSurfaceTexture::IOSurfaceTexture(unsigned long width, unsigned long height)
    : InteropTexture(width, height)
{
}

SP<IOSurfaceTexture> IOSurfaceTexture::CreateOGL(const Proc::IO::Surface& surface)
{
    if (surface.GetPlaneCount() != 0)
        TALVEK_THROW(Exception("IOSurface must not contain planes"));
    const Proc::CV::Dictionary description = Proc::CV::PixelFormat::shared().GetDescription(surface.GetPixelFormat());
    bool rgb = false;
    if (!description.GetValue(Proc::CV::kPixelFormatContainsRGB, rgb) || !rgb)
        TALVEK_THROW(Exception("IOSurface does not contain RGB"));
    int32_t values[3] = {};
    const std::string_view keys[3] = {Proc::CV::kPixelFormatOpenGLFormat, Proc::CV::kPixelFormatOpenGLType,
                                      Proc::CV::kPixelFormatOpenGLInternalFormat};
    for (int i = 0; i < 3; ++i) {
        Proc::CV::Number number;
        if (!description.GetValue(keys[i], number) || !number.GetInt32(values[i]))
            TALVEK_THROW(Exception("IOSurface does not support OpenGL"));
    }
    return SP<IOSurfaceTexture>(new TextureRectangle(static_cast<GLenum>(values[2]), static_cast<GLenum>(values[0]),
                                                     static_cast<GLenum>(values[1]), surface));
}

void IOSurfaceTexture::GetCurrentContextUuids(Proc::IO::Uuid& device, Proc::IO::Uuid& driver)
{
    if (eglGetCurrentContext() == EGL_NO_CONTEXT)
        TALVEK_THROW(Exception("No current OpenGL context"));
    if (!HasMemoryObjects())
        TALVEK_THROW(Exception("The OpenGL context cannot import shared memory (no GL_EXT_memory_object_fd)"));
    glGetUnsignedBytei_vEXT(GL_DEVICE_UUID_EXT, 0, device.data());
    glGetUnsignedBytevEXT(GL_DRIVER_UUID_EXT, driver.data());
}

} // namespace Talvek::Ogl
