#include "Proc/OglManager/interop/IOSurfaceTexture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include "Proc/OglManager/OglTask.h"
#include "Proc/OglManager/Private/GlErrors.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "host/NoDestructor.h"
#include "host/PixelFormatDescription.h"
#include "host/SharedSurfaceAllocator.h"

namespace Talvek::Ogl {

namespace {

constexpr const char* kOtherContext = "The texture creation context and the current OpenGL context are different";

// A rectangle texture over the imported memory of a shared surface.
class TextureRectangle final : public IOSurfaceTexture {
public:
    TextureRectangle(GLenum internalFormat, GLenum bytesPerPixel, const Proc::IO::Surface& surface);
    ~TextureRectangle() override;

    void BindFrameBuffer(const std::function<void()>& render) const override
    {
        if (!InCreationContext())
            TALVEK_THROW(Exception(kOtherContext));
        InteropTexture::BindFrameBuffer(render);
    }
    void Draw(const ShaderStorage& storage, const std::array<int, 2>& flip) const override
    {
        if (!InCreationContext())
            TALVEK_THROW(Exception(kOtherContext));
        InteropTexture::Draw(storage, flip);
    }
    void DrawTexture() const override;

private:
    // A texture made on the worker belongs to that context's generation: a
    // later worker's context may get the same EGLContext handle back. One made
    // in a host context of its own is known by the handle alone.
    bool InCreationContext() const
    {
        if (eglGetCurrentContext() != m_creationContext)
            return false;
        return m_generation == 0 || (IsOpenGLThread() && Private::RunningContextGeneration() == m_generation);
    }

    EGLContext m_creationContext = EGL_NO_CONTEXT;
    uint64_t m_generation = 0;
    GLuint m_memoryObject = 0;
    Proc::IO::Surface m_surface;
};

bool HasMemoryObjects()
{
    return epoxy_has_gl_extension("GL_EXT_memory_object") && epoxy_has_gl_extension("GL_EXT_memory_object_fd");
}

// Whether the surface's image lies inside its memory: offset plus every row at
// the row pitch (at least the pixels of one row), in 64 bits without wrapping.
bool ImageFitsItsMemory(const Proc::IO::Surface::Description& d, uint64_t bytesPerPixel)
{
    const uint64_t rowBytes = uint64_t{d.width} * bytesPerPixel;
    const uint64_t pitch = d.tiling == Proc::IO::Tiling::Linear ? d.rowPitch : rowBytes;
    if (bytesPerPixel == 0 || d.width == 0 || d.height == 0 || pitch < rowBytes)
        return false;
    if (d.offset >= d.memorySize || pitch > std::numeric_limits<uint64_t>::max() / d.height)
        return false;
    return pitch * d.height <= d.memorySize - d.offset;
}

// What the import needs to know of the device behind a surface, asked of the
// Vulkan device with the surface's UUIDs once and kept for the process:
// - the row pitch it gives a linear image of a format and size, which is what
//   the driver lays the imported texture out with (the import takes an offset
//   but no pitch);
// - whether the driver reads the image at the offset it is given (Mesa's
//   llvmpipe 22 reads from the start of the memory whatever the offset): found
//   by importing the second row of a two-row image of the probe's own.
class DeviceFacts {
public:
    // 0 when the device can not be found.
    static uint64_t RowPitch(const Proc::IO::Surface::Description& d)
    {
        std::lock_guard lock(s_mutex);
        Entry* e = Find(d);
        if (!e)
            return 0;
        const auto key = std::make_tuple(d.pixelFormat, d.width, d.height);
        if (const auto it = e->pitches.find(key); it != e->pitches.end())
            return it->second;
        uint64_t pitch = 0;
        try {
            pitch = e->allocator->LinearRowPitch(d.pixelFormat, d.width, d.height);
        } catch (const std::exception&) {
            return 0;
        }
        if (e->pitches.size() > 256)
            e->pitches.clear(); // a few surface sizes per process; bounded all the same
        e->pitches.emplace(key, pitch);
        return pitch;
    }

    // In the current context, which belongs to the surface's device.
    static bool HonoursOffsets(const Proc::IO::Surface::Description& d)
    {
        std::lock_guard lock(s_mutex);
        Entry* e = Find(d);
        if (!e)
            return false;
        if (e->honoursOffsets < 0)
            e->honoursOffsets = ProbeOffsets(*e->allocator) ? 1 : 0;
        return e->honoursOffsets == 1;
    }

private:
    struct Entry {
        std::shared_ptr<Proc::IO::SharedSurfaceAllocator> allocator;
        std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> pitches;
        int honoursOffsets = -1; // not probed yet
    };

    static Entry* Find(const Proc::IO::Surface::Description& d)
    {
        Entry& e = (*s_devices)[{d.deviceUuid, d.driverUuid}];
        if (!e.allocator) {
            try {
                e.allocator = std::make_shared<Proc::IO::SharedSurfaceAllocator>(d.deviceUuid, d.driverUuid);
            } catch (const std::exception&) {
                s_devices->erase({d.deviceUuid, d.driverUuid});
                return nullptr;
            }
        }
        return &e;
    }

    static bool ProbeOffsets(Proc::IO::SharedSurfaceAllocator& allocator)
    {
        constexpr uint32_t kR8G8B8A8 = Proc::IO::FourCC('A', 'B', '2', '4');
        std::unique_ptr<Proc::IO::SharedImage> image;
        try {
            image = allocator.Allocate(kR8G8B8A8, 1, 2, Proc::IO::Tiling::Linear);
        } catch (const std::exception&) {
            return false;
        }
        uint8_t* rows = image->Map();
        const uint8_t first[4] = {11, 22, 33, 44}, second[4] = {55, 66, 77, 88};
        std::memcpy(rows, first, 4);
        std::memcpy(rows + image->RowPitch(), second, 4);
        const Proc::IO::Surface::Description& d = image->GetSurface().GetDescription();
        const int fd = image->GetSurface().DuplicateDescriptor();
        if (fd < 0)
            return false;
        GLuint memory = 0, texture = 0;
        glCreateMemoryObjectsEXT(1, &memory);
        glImportMemoryFdEXT(memory, d.memorySize, GL_HANDLE_TYPE_OPAQUE_FD_EXT, fd);
        if (glGetError() != GL_NO_ERROR)
            ::close(fd); // not taken on failure
        glGenTextures(1, &texture);
        glBindTexture(InteropTexture::s_target, texture);
        glTexParameteri(InteropTexture::s_target, GL_TEXTURE_TILING_EXT, GL_LINEAR_TILING_EXT);
        glTexStorageMem2DEXT(InteropTexture::s_target, 1, GL_RGBA8, 1, 1, memory, image->RowPitch());
        uint8_t read[4] = {};
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glGetTexImage(InteropTexture::s_target, 0, GL_RGBA, GL_UNSIGNED_BYTE, read);
        glBindTexture(InteropTexture::s_target, 0);
        glDeleteTextures(1, &texture);
        glDeleteMemoryObjectsEXT(1, &memory);
        Private::DrainGlErrors();
        return std::memcmp(read, second, 4) == 0;
    }

    static std::mutex s_mutex;
    static NoDestructor<std::map<std::pair<Proc::IO::Uuid, Proc::IO::Uuid>, Entry>> s_devices;
};

std::mutex DeviceFacts::s_mutex;
NoDestructor<std::map<std::pair<Proc::IO::Uuid, Proc::IO::Uuid>, DeviceFacts::Entry>> DeviceFacts::s_devices;

// Descriptors that can not be exported device memory: an import would read a
// pipe or a device as if it were, or block on it.
bool CanBeDeviceMemory(int fd)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    return !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ||
             S_ISDIR(st.st_mode));
}

TextureRectangle::TextureRectangle(GLenum internalFormat, GLenum bytesPerPixel, const Proc::IO::Surface& surface)
    : IOSurfaceTexture(surface.GetWidth(), surface.GetHeight())
{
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
    // Errors left by earlier calls must not read as this import's.
    Private::DrainGlErrors();
    if (!HasMemoryObjects())
        fail();
    // Only memory of this context's own device can be imported, and only an
    // image that lies inside it at its format's pixel size.
    GLubyte device[GL_UUID_SIZE_EXT] = {}, driver[GL_UUID_SIZE_EXT] = {};
    glGetUnsignedBytei_vEXT(GL_DEVICE_UUID_EXT, 0, device);
    glGetUnsignedBytevEXT(GL_DRIVER_UUID_EXT, driver);
    if (!std::equal(d.deviceUuid.begin(), d.deviceUuid.end(), device) ||
        !std::equal(d.driverUuid.begin(), d.driverUuid.end(), driver) || !ImageFitsItsMemory(d, bytesPerPixel) ||
        !CanBeDeviceMemory(surface.Descriptor()))
        fail();
    // The driver reads a linear image at its own row pitch: one described
    // with another would be drawn sheared; and an image away from the start
    // of its memory only where the driver honours the offset.
    if ((d.tiling == Proc::IO::Tiling::Linear && DeviceFacts::RowPitch(d) != d.rowPitch) ||
        (d.offset != 0 && !DeviceFacts::HonoursOffsets(d)))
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
    // A descriptor the driver could not take as its memory (not exported by a
    // device) leaves the texture without storage and reports no error: its
    // level 0 then has no size.
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(s_target, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(s_target, 0, GL_TEXTURE_HEIGHT, &height);
    if (static_cast<uint32_t>(width) != d.width || static_cast<uint32_t>(height) != d.height)
        fail();
    glTexParameteri(s_target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(s_target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glBindTexture(s_target, 0);
    m_surface = std::move(retained);
    m_creationContext = context;
    m_generation = IsOpenGLThread() ? Private::RunningContextGeneration() : 0;
    m_memoryObject = memory;
    m_texture = name;
}

TextureRectangle::~TextureRectangle()
{
    if (!ContextAbandoned() && InCreationContext()) {
        glDeleteTextures(1, &m_texture);
        glDeleteMemoryObjectsEXT(1, &m_memoryObject);
    }
    // In another context the names are abandoned, not deleted.
    m_texture = 0;
    m_memoryObject = 0;
}

void TextureRectangle::DrawTexture() const
{
    if (!InCreationContext())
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
    int32_t bits = 0;
    {
        Proc::CV::Number number;
        if (!description.GetValue(Proc::CV::kPixelFormatBitsPerBlock, number) || !number.GetInt32(bits) || bits <= 0 ||
            bits % 8 != 0)
            bits = 0; // no pixel size: nothing can be said to fit, the import is refused
    }
    int32_t values[3] = {};
    const std::string_view keys[3] = {Proc::CV::kPixelFormatOpenGLFormat, Proc::CV::kPixelFormatOpenGLType,
                                      Proc::CV::kPixelFormatOpenGLInternalFormat};
    for (int i = 0; i < 3; ++i) {
        Proc::CV::Number number;
        if (!description.GetValue(keys[i], number) || !number.GetInt32(values[i]))
            TALVEK_THROW(Exception("IOSurface does not support OpenGL"));
    }
    // The format and type describe the layout to the host; the import takes
    // the internal format and the pixel size only.
    return SP<IOSurfaceTexture>(
        new TextureRectangle(static_cast<GLenum>(values[2]), static_cast<GLenum>(bits / 8), surface));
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
