#include "host/CoreTracker.h"
#include "host/NoDestructor.h"

namespace Talvek::Proc {

namespace {

// Events may still be reported while the process exits.
const NoDestructor<std::string> s_oglInfoEvent("talvek.ogl.info");

} // namespace

const std::string& ICoreTracker::CORE_EVENT_OGL_INFO = *s_oglInfoEvent;

} // namespace Talvek::Proc
