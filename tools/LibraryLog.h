// The libraries' log lines in the command: shown as they come with --verbose;
// otherwise kept out of sight, the last error kept so that a failure's one
// line can say why (a driver that lacks what the library needs, say).
#pragma once

#include <string>

namespace Talvek::Tool {

// Routes glog: to stderr when verbose, else to the kept last error only. No log files either way.
void SetUpLibraryLog(const char* program, bool verbose);
// The first line of the last ERROR the library logged, or "".
std::string LastLibraryError();
// "no OpenGL context could be created", with the library's reason when it logged one.
std::string NoContext();

} // namespace Talvek::Tool
