// The EGL devices of the machine (EGL_EXT_device_enumeration): what the
// OpenGL context can be made on, for choosing a GPU per process.
#pragma once

namespace Talvek::Tool {

// Prints one line per device (index, render node, driver, software or not);
// returns the exit code.
int ListDevices();

} // namespace Talvek::Tool
