// The convert command: real video through the GPU frame path, pipelined, with
// a progress line and a final summary.
#pragma once

#include "convert/ConvertJob.h"

namespace Talvek::Tool {

// Runs the command; returns the process's exit code (0; 1 on a failure; 130
// or 143 when stopped by SIGINT or SIGTERM). Messages go to stderr.
int RunConvert(const ConvertOptions& options);

} // namespace Talvek::Tool
