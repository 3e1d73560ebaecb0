/*
 * Creates an offscreen OpenGL context through EGL and describes whichever context is current.
 * Create opens a display and makes the context but does not bind it; MakeCurrent has to follow on
 * the thread that will use it, then Initialize on that same thread, because it reads the driver
 * through GL calls. Failures come back as an empty pointer or false, except that Initialize throws
 * when its context is not current.
 */
#include "Proc/OglManager/egl/EglOpenGLContext.h"

#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

#include <epoxy/gl.h>
#include <glog/logging.h>

#include "Proc/OglManager/DriverInformation.h"
#include "Proc/OglManager/egl/EglDeviceChoice.h"
#include "Proc/OglManager/Resources/FormatProbe.h"
#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace Private {

namespace {

// Accepts only a whole word of the space-separated list: a longer extension name that merely
// begins with the wanted one is skipped and the search goes on behind it.
bool HasExtension(const char* list, std::string_view name)
{
    if (!list)
        return false;
    std::string_view all(list);
    for (std::size_t pos = 0; (pos = all.find(name, pos)) != std::string_view::npos; pos += name.size()) {
        const bool startOk = pos == 0 || all[pos - 1] == ' ';
        const bool endOk = pos + name.size() == all.size() || all[pos + name.size()] == ' ';
        if (startOk && endOk)
            return true;
    }
    return false;
}

EGLDisplay OpenDisplay()
{
    // A device chosen for the process, by its index in EGL's list.
    if (const std::optional<int> chosen = ChosenDevice()) {
        const std::vector<EGLDeviceEXT> devices = EglDeviceHandles();
        // A bad index fails instead of falling back to the default display, so the caller does not
        // end up on a device it did not choose. With two devices, both -1 and 2 end here.
        if (*chosen < 0 || *chosen >= static_cast<int>(devices.size()))
            return EGL_NO_DISPLAY;
        return eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devices[static_cast<std::size_t>(*chosen)], nullptr);
    }
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (HasExtension(client, "EGL_MESA_platform_surfaceless"))
        return eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (HasExtension(client, "EGL_EXT_platform_device") && HasExtension(client, "EGL_EXT_device_enumeration")) {
        EGLDeviceEXT device = nullptr;
        EGLint count = 0;
        if (eglQueryDevicesEXT(1, &device, &count) && count > 0)
            return eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, device, nullptr);
    }
    return EGL_NO_DISPLAY;
}

class GlDriverQuery final : public Details::IDriverQuery {
public:
    const char* GetString(unsigned int name) override
    {
        return reinterpret_cast<const char*>(glGetString(name));
    }
    int GetInteger(unsigned int name) override
    {
        GLint v = 0;
        glGetIntegerv(name, &v);
        return v;
    }
    void ProbeTextureFormats() override { CheckTextureFormatSupporting(); }
};

} // namespace

std::shared_ptr<EglOpenGLContext> EglOpenGLContext::Create()
{
    EGLDisplay display = OpenDisplay();
    if (display == EGL_NO_DISPLAY)
        return {};
    EGLint major = 0, minor = 0;
    // The bound API is per-thread state that eglCreateContext reads below; without this call EGL
    // would create an OpenGL ES context, its default.
    if (!eglInitialize(display, &major, &minor) || !eglBindAPI(EGL_OPENGL_API))
        return {};
    const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
    // MakeCurrent binds the context without a surface, which needs this extension.
    if (!HasExtension(extensions, "EGL_KHR_surfaceless_context"))
        return {};

    // A context without a config is preferred. Otherwise the first match with at least 8 bits per
    // colour channel is taken; the surface type 0 lifts EGL's default demand for window support,
    // which offscreen configs may not meet.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    if (!HasExtension(extensions, "EGL_KHR_no_config_context")) {
        const EGLint wanted[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                 EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, 0, EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(display, wanted, &config, 1, &count) || count < 1)
            return {};
    }
    // The compatibility profile keeps fixed-function calls such as glBegin, which
    // TextureRectangle::DrawTexture makes.
    const EGLint attributes[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT)
        return {};
    return std::shared_ptr<EglOpenGLContext>(new EglOpenGLContext(display, config, context));
}

EglOpenGLContext::EglOpenGLContext(EGLDisplay display, EGLConfig config, EGLContext context)
    : m_display(display)
    , m_config(config)
    , m_context(context)
{
}

EglOpenGLContext::~EglOpenGLContext()
{
    // EGL puts off destroying a context while it is current, so it is released first. If it is
    // current on another thread, this test does not see it and the destruction waits until that
    // thread lets go.
    if (eglGetCurrentContext() == m_context)
        eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(m_display, m_context);
    // The display is not terminated: EGL shares one display per platform within
    // the process, and terminating it would pull it from under other users.
}

bool EglOpenGLContext::MakeCurrent()
{
    // No surface: there is no drawable to detach.
    if (!eglMakeCurrent(m_display, EGL_NO_SURFACE, EGL_NO_SURFACE, m_context)) {
        LOG(ERROR) << "Failed to set current OpenGL context, error = " << eglGetError();
        return false;
    }
    LOG(INFO) << "Core OpenGL Context: " << ContextDescription();
    return true;
}

std::shared_ptr<OglInformation> EglOpenGLContext::Initialize()
{
    if (eglGetCurrentContext() != m_context)
        TALVEK_THROW(std::logic_error("This OpenGL context is not the current one"));
    // Everything past this point (the format probe, programs, framebuffers)
    // calls OpenGL 2.0 entry points: a driver without them can not serve,
    // and calling them would end the process.
    const int version = epoxy_gl_version();
    // The version is major times 10 plus minor. Framebuffer objects are core from 3.0 (30), so a
    // 2.1 driver (21) passes only with one of the two extensions.
    const bool framebuffers = version >= 30 || epoxy_has_gl_extension("GL_ARB_framebuffer_object") ||
                              epoxy_has_gl_extension("GL_EXT_framebuffer_object");
    if (version < 20 || !framebuffers) {
        const char* text = reinterpret_cast<const char*>(glGetString(GL_VERSION));
        LOG(ERROR) << "The OpenGL driver (version \"" << (text ? text : "unknown") << "\") lacks "
                   << (version < 20 ? "OpenGL 2.0 (shaders)" : "framebuffer objects")
                   << ": this library needs OpenGL 2.0 or later with framebuffer objects";
        return {};
    }
    GlDriverQuery query;
    return Details::ReadDriverInformation(query);
}

} // namespace Private

// Describes the calling thread's context, whoever made it, and returns an empty string when there
// is none. Attributes whose query fails are left out.
std::string ContextDescription()
{
    EGLContext context = eglGetCurrentContext();
    if (context == EGL_NO_CONTEXT)
        return {};
    EGLDisplay display = eglGetCurrentDisplay();

    // The profile comes from GL itself: EGL cannot tell it for a current
    // context. Asked only where GL knows the query (3.2), so that no error is
    // raised and a caller's pending one stays in the queue.
    const int version = epoxy_gl_version();
    const int major = version / 10;
    GLint profile = 0;
    // Below 3.2 the mask stays 0 and the profile reads as Legacy. A 4.6 core context gives version
    // 46, major 4 and so GL4_Core.
    if (version >= 32)
        glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    std::ostringstream out;
    out << "Profile = ";
    if (profile & GL_CONTEXT_CORE_PROFILE_BIT)
        out << (major >= 4 ? "GL4_Core" : "GL3_Core");
    else
        out << "Legacy";

    EGLint configId = 0;
    EGLint count = 0;
    EGLConfig config = nullptr;
    // A context made without a config has the ID 0, which skips the size entries. Any other ID is
    // turned back into a config handle, since the attribute queries take a handle.
    if (eglQueryContext(display, context, EGL_CONFIG_ID, &configId) && configId > 0) {
        const EGLint byId[] = {EGL_CONFIG_ID, configId, EGL_NONE};
        if (!eglChooseConfig(display, byId, &config, 1, &count))
            count = 0;
    }
    if (count > 0) {
        auto attribute = [&](EGLint name, EGLint& value) { return eglGetConfigAttrib(display, config, name, &value); };
        EGLint v = 0, r = 0, g = 0, b = 0;
        if (attribute(EGL_DEPTH_SIZE, v))
            out << ", Depth Size = " << v;
        // The sum leaves alpha out: 8 bits each of red, green and blue print as 24.
        if (attribute(EGL_RED_SIZE, r) && attribute(EGL_GREEN_SIZE, g) && attribute(EGL_BLUE_SIZE, b))
            out << ", Color Size = " << (r + g + b);
        if (attribute(EGL_ALPHA_SIZE, v))
            out << ", Alpha Size = " << v;
        if (attribute(EGL_STENCIL_SIZE, v))
            out << ", Stencil Size = " << v;
    }
    EGLint renderBuffer = EGL_NONE;
    // Without a bound surface the query yields EGL_NONE, so an offscreen context is not reported
    // as double buffered.
    if (eglQueryContext(display, context, EGL_RENDER_BUFFER, &renderBuffer) && renderBuffer == EGL_BACK_BUFFER)
        out << ", Double Buffered";
    if (eglGetCurrentSurface(EGL_DRAW) != EGL_NO_SURFACE)
        out << ", Has Surface";
    // The extension is checked first because libepoxy ends the process on a call to an entry point
    // it can not resolve.
    if (Private::HasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_MESA_query_driver"))
        if (const char* driver = eglGetDisplayDriverName(display))
            out << ", Driver = " << driver;
    return out.str();
}

} // namespace Talvek::Ogl
