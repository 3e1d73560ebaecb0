/*
 * Both diagnostics only write to the log; the guarded code carries on whatever they find.
 */
#include "Proc/OglManager/OglCheck.h"

#include <epoxy/gl.h>
#include <glog/logging.h>

namespace Talvek::Ogl::Details {

void CheckVar(bool initialized, const char* name)
{
    if (!initialized)
        LOG(ERROR) << "OpenGL variable '" << name << "' not initilized\n";
}

OglStateChecker::~OglStateChecker()
{
    // Destructors are noexcept by default, so an exception escaping from here would end the
    // program.
    try {
        const GLenum error = glGetError();
        if (error != GL_NO_ERROR)
            LOG(ERROR) << "OpenGL error in '" << m_name << "', code " << std::hex << error << "\n";
    } catch (...) {
    }
}

} // namespace Talvek::Ogl::Details
