/*
 * Turns a GL version and a capability level into text, from a fixed table or from the object's own
 * numbers.
 */
#include "Proc/OglManager/OglInformation.h"

namespace Talvek::Ogl {

std::string GetCapabilityString(OglCapability capability)
{
    // There is no default label, so compilers can warn about an unhandled enumerator; values
    // outside the enum reach the last return.
    switch (capability) {
    case OglCapability::Unknown: return "Unknown";
    case OglCapability::OpenGL10: return "1.0";
    case OglCapability::OpenGL21: return "2.1";
    case OglCapability::OpenGL21Fbo: return "2.1 + FBO";
    case OglCapability::OpenGL32Compatibility: return "3.2 Compatibility Profile";
    case OglCapability::OpenGL32Core: return "3.2 Core Profile";
    case OglCapability::OpenGL33Core: return "3.3 Core Profile";
    }
    return "Unknown";
}

std::string OglInformation::GetVersionString() const
{
    return std::to_string(majorVersion) + "." + std::to_string(minorVersion);
}

std::string OglInformation::GetCapabilityString() const
{
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // argument.
    return Ogl::GetCapabilityString(capability);
}

} // namespace Talvek::Ogl
