// The capability level of the worker's OpenGL context and the driver
// information read from it once at start-up.
// Thread-safety: a record is never changed once the context has returned it.
#pragma once

#include <cstdint>
#include <string>

#include "host/Api.h"

namespace Talvek::Ogl {

// Compared as signed integers: "at least" means greater than or equal.
enum class OglCapability : int32_t {
    Unknown = 0,
    OpenGL10 = 1,
    OpenGL21 = 2,
    OpenGL21Fbo = 3,
    OpenGL32Compatibility = 4,
    OpenGL32Core = 5,
    OpenGL33Core = 6,
};

inline bool AtLeast(OglCapability c, OglCapability level)
{
    return static_cast<int32_t>(c) >= static_cast<int32_t>(level);
}

// "2.1 + FBO" and the like; "Unknown" for values outside the table.
TALVEK_API std::string GetCapabilityString(OglCapability capability);

struct TALVEK_API OglInformation {
    OglCapability capability = OglCapability::Unknown;
    uint64_t majorVersion = 0;
    uint64_t minorVersion = 0;
    int64_t maxTextureSize = 0;
    std::string version;
    std::string renderer;
    std::string vendor;

    // "major.minor", for example "2.1".
    std::string GetVersionString() const;
    std::string GetCapabilityString() const;
};

} // namespace Talvek::Ogl
