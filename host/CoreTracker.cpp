#include "host/CoreTracker.h"

namespace Talvek::Proc {

const std::string ICoreTracker::CORE_EVENT_OGL_INFO = "talvek.ogl.info";

} // namespace Talvek::Proc
