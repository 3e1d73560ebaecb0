// The library's log lines in GStreamer's debug log (category "talvekogl"),
// and the last error kept, so that an element's failure can say why.
// Thread-safety: any thread.
#pragma once

#include <string>

#include <gst/gst.h>

namespace Talvek::Gst {

// The element's debug category.
GstDebugCategory* Category();
// Routes glog into the category: once per process (glog set up for that
// when its host has not; never a log file).
void SetUpLibraryLog();
// The first line of the last ERROR the library logged, or "".
std::string LastLibraryError();

} // namespace Talvek::Gst
