// What an output name says before anything is opened: the null output,
// standard output, one picture, a frame-number pattern. Names only; see
// OutputGuard for what they resolve to.
#pragma once

#include <string>

namespace Talvek::Tool {

inline bool IsNullOutput(const std::string& path) { return path == "null"; }
inline bool IsStandardOutput(const std::string& path) { return path == "-" || path == "pipe:" || path == "pipe:1"; }
// The extension of the path's last name, lower case, with its dot ("" when none).
std::string Extension(const std::string& path);
std::string Lower(std::string s);
// A .png path (any case), or --format png, without a frame-number pattern.
bool IsSinglePicture(const std::string& path, const std::string& container = {});
// A path with a frame-number pattern such as %04d.
bool IsPattern(const std::string& path);

} // namespace Talvek::Tool
