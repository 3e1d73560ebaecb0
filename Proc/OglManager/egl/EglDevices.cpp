/*
 * Lists the EGL devices and keeps the process's choice among them. ListEglDevices numbers the
 * devices by their position in EglDeviceHandles, and opening a chosen device indexes the same
 * function's result, so an index holds while EGL reports the same order. The choice is stored
 * under a mutex without a range check, which is left to its reader.
 */
#include "Proc/OglManager/EglDevices.h"

#include <cstring>
#include <mutex>
#include <optional>

#include <epoxy/egl.h>

#include "Proc/OglManager/egl/EglDeviceChoice.h"

// EGL_EXT_device_drm_render_node, newer than this system's headers.
#ifndef EGL_DRM_RENDER_NODE_FILE_EXT
#define EGL_DRM_RENDER_NODE_FILE_EXT 0x3377
#endif

namespace Talvek::Ogl {

namespace {

// Finds a whole name in a space-separated list. A search for EGL_EXT_device_drm passes over
// EGL_EXT_device_drm_render_node, because '_' follows the match, and goes on from the next
// character. A null list, as from a failed query, contains nothing.
bool Has(const char* list, const char* name)
{
    if (!list)
        return false;
    const std::size_t n = std::strlen(name);
    for (const char* p = std::strstr(list, name); p; p = std::strstr(p + 1, name))
        if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
            return true;
    return false;
}

std::mutex g_choiceMutex;
std::optional<int> g_choice;

} // namespace

bool CanListEglDevices()
{
    // Asked without a display, EGL returns its client extensions, or null where it has none to
    // report.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    return Has(client, "EGL_EXT_device_enumeration") || Has(client, "EGL_EXT_device_base");
}

namespace Private {

std::vector<EGLDeviceEXT> EglDeviceHandles()
{
    if (!CanListEglDevices())
        return {};
    EGLint count = 0;
    // The first call only asks for the count. The second fills the array and may report fewer
    // devices, hence the resize after it.
    if (!eglQueryDevicesEXT(0, nullptr, &count) || count <= 0)
        return {};
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    if (!eglQueryDevicesEXT(count, devices.data(), &count))
        return {};
    devices.resize(static_cast<std::size_t>(count));
    return devices;
}

void SetChosenDevice(std::optional<int> index)
{
    std::lock_guard lock(g_choiceMutex);
    g_choice = index;
}

std::optional<int> ChosenDevice()
{
    std::lock_guard lock(g_choiceMutex);
    return g_choice;
}

} // namespace Private

std::vector<EglDevice> ListEglDevices()
{
    std::vector<EglDevice> list;
    const std::vector<EGLDeviceEXT> devices = Private::EglDeviceHandles();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        EglDevice d;
        d.index = static_cast<int>(i);
        const char* extensions = eglQueryDeviceStringEXT(devices[i], EGL_EXTENSIONS);
        const char* node = Has(extensions, "EGL_EXT_device_drm_render_node")
                               ? eglQueryDeviceStringEXT(devices[i], EGL_DRM_RENDER_NODE_FILE_EXT)
                               : nullptr;
        const char* card = Has(extensions, "EGL_EXT_device_drm") ? eglQueryDeviceStringEXT(devices[i], EGL_DRM_DEVICE_FILE_EXT)
                                                                  : nullptr;
        // The render node is preferred to the card node; a device that reports neither gets an
        // empty string.
        d.node = node ? node : card ? card : "";
        d.software = Has(extensions, "EGL_MESA_device_software");
        d.driver = "unknown";
        // A device whose display can not be opened or initialised is still listed, with the driver
        // "unknown", so that list positions keep matching EGL's indices.
        if (EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr)) {
            EGLint major = 0, minor = 0;
            if (eglInitialize(display, &major, &minor)) {
                if (const char* vendor = eglQueryString(display, EGL_VENDOR))
                    d.driver = vendor;
                // Looked up by hand: libepoxy knows it only as a display extension.
                using DriverName = const char* (*)(EGLDisplay);
                const auto name = reinterpret_cast<DriverName>(eglGetProcAddress("eglGetDisplayDriverName"));
                if (name && Has(eglQueryString(display, EGL_EXTENSIONS), "EGL_MESA_query_driver"))
                    if (const char* n = name(display))
                        d.driver += std::string(" (") + n + ")";
                // Left initialised: terminating unloads the driver, which leaves
                // allocations of its own behind where leak checkers see them.
            }
        }
        list.push_back(std::move(d));
    }
    return list;
}

} // namespace Talvek::Ogl
