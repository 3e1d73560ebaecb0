// Reading the driver information of a current context, independent of the
// context provider: the driver's strings and integers come through a seam so
// the logic runs without a driver in tests.
#pragma once

#include <memory>

#include "Proc/OglManager/OglInformation.h"

namespace Talvek::Ogl::Details {

class IDriverQuery {
public:
    virtual ~IDriverQuery() = default;
    // glGetString; null when the driver returns none.
    virtual const char* GetString(unsigned int name) = 0;
    // glGetIntegerv of one value.
    virtual int GetInteger(unsigned int name) = 0;
    // The write-and-read-back probe of the texture formats.
    virtual void ProbeTextureFormats() = 0;
};

// Version, renderer, vendor, capability and maximum texture size, with their log
// lines; empty when there is no version or it cannot be read.
std::shared_ptr<OglInformation> ReadDriverInformation(IDriverQuery& query);

// What ReadDriverInformation does with GL_VERSION: false when it is unreadable.
bool ParseVersion(const char* text, uint64_t& major, uint64_t& minor);

} // namespace Talvek::Ogl::Details
