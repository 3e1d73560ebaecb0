#include "DeviceList.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <epoxy/egl.h>

// EGL_EXT_device_drm_render_node, newer than this system's headers.
#ifndef EGL_DRM_RENDER_NODE_FILE_EXT
#define EGL_DRM_RENDER_NODE_FILE_EXT 0x3377
#endif

namespace Talvek::Tool {

namespace {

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

} // namespace

int ListDevices()
{
    const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!Has(clientExtensions, "EGL_EXT_device_enumeration") && !Has(clientExtensions, "EGL_EXT_device_base")) {
        std::cerr << "talvek-ogl: this EGL can not enumerate devices (no EGL_EXT_device_enumeration)\n";
        return 1;
    }
    EGLint count = 0;
    if (!eglQueryDevicesEXT(0, nullptr, &count) || count <= 0) {
        std::cerr << "talvek-ogl: EGL reports no devices\n";
        return 1;
    }
    std::vector<EGLDeviceEXT> devices(static_cast<std::size_t>(count));
    eglQueryDevicesEXT(count, devices.data(), &count);
    for (EGLint i = 0; i < count; ++i) {
        const char* extensions = eglQueryDeviceStringEXT(devices[i], EGL_EXTENSIONS);
        const char* node = Has(extensions, "EGL_EXT_device_drm_render_node")
                               ? eglQueryDeviceStringEXT(devices[i], EGL_DRM_RENDER_NODE_FILE_EXT)
                               : nullptr;
        const char* card = Has(extensions, "EGL_EXT_device_drm") ? eglQueryDeviceStringEXT(devices[i], EGL_DRM_DEVICE_FILE_EXT)
                                                                  : nullptr;
        const bool software = Has(extensions, "EGL_MESA_device_software");
        std::string driver = "unknown";
        if (EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr)) {
            EGLint major = 0, minor = 0;
            if (eglInitialize(display, &major, &minor)) {
                if (const char* vendor = eglQueryString(display, EGL_VENDOR))
                    driver = vendor;
                // Looked up by hand: libepoxy knows it only as a display extension.
                using DriverName = const char* (*)(EGLDisplay);
                const auto name = reinterpret_cast<DriverName>(eglGetProcAddress("eglGetDisplayDriverName"));
                if (name && Has(eglQueryString(display, EGL_EXTENSIONS), "EGL_MESA_query_driver"))
                    if (const char* n = name(display))
                        driver += std::string(" (") + n + ")";
                // Left initialised: terminating unloads the driver, which leaves
                // allocations of its own behind where leak checkers see them.
            }
        }
        std::cout << i << ": " << (node ? node : card ? card : "no device node") << "  driver " << driver << "  "
                  << (software ? "software" : "hardware") << "\n";
    }
    return 0;
}

} // namespace Talvek::Tool
