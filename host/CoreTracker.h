// The host's sink for statistics events.
// Thread-safety: the library calls TrackEvent from whichever thread records an
// event, one call at a time.
#pragma once

#include <map>
#include <string>

#include "host/RefCount.h"

namespace Talvek::Proc {

class TALVEK_API ICoreTracker : public IRefCountable {
public:
    // Name of the OpenGL driver-information event.
    static const std::string& CORE_EVENT_OGL_INFO;

    virtual void TrackEvent(const std::string& name, const std::map<std::string, std::string>& params) = 0;
};

} // namespace Talvek::Proc
