// The process's choice of EGL device (OglManager::ChooseDevice), read when the
// worker makes its context.
#pragma once

#include <optional>
#include <vector>

#include <epoxy/egl.h>

namespace Talvek::Ogl::Private {

std::vector<EGLDeviceEXT> EglDeviceHandles();
// None: the default display (Mesa's surfaceless platform, or the first device).
void SetChosenDevice(std::optional<int> index);
std::optional<int> ChosenDevice();

} // namespace Talvek::Ogl::Private
