// The one kind of failure the command reports: a one-line message naming what
// failed and why, printed as "talvek-ogl: <message>" with a non-zero exit.
#pragma once

#include <stdexcept>
#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace Talvek::Tool {

class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// FFmpeg's text for one of its error codes.
inline std::string AvErrorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace Talvek::Tool
