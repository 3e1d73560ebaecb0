// The EGL devices of the machine (EGL_EXT_device_enumeration): GPUs and
// software renderers the worker's context can be made on, for choosing one
// per process (OglManager::ChooseDevice).
// Thread-safety: any thread.
#pragma once

#include <string>
#include <vector>

#include "host/Api.h"

namespace Talvek::Ogl {

struct EglDevice {
    int index = 0;        // in EGL's order: what OglManager::ChooseDevice takes
    std::string node;     // the render node (or card) path; empty when EGL names none
    std::string driver;   // the vendor, and Mesa's driver name where EGL tells it
    bool software = false;
};

// Empty when EGL cannot enumerate its devices or has none.
TALVEK_API std::vector<EglDevice> ListEglDevices();
// Whether this EGL can enumerate devices at all.
TALVEK_API bool CanListEglDevices();

} // namespace Talvek::Ogl
