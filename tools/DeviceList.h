// The EGL devices of the machine: what the OpenGL context can be made on, for
// choosing a GPU per process (--device).
#pragma once

#include <string>

namespace Talvek::Tool {

// Chooses the device for this process's context from --device's text: an
// index of the list, or a device node's path. Throws ToolError when there is
// no such device.
void ChooseDevice(const std::string& choice);

// Prints one line per device (index, render node, driver, software or not),
// the chosen one marked; returns the exit code.
int ListDevices();

} // namespace Talvek::Tool
