/*
 * Reads glGetError until it reports none, giving up after sixteen reads.
 */
#include "Proc/OglManager/Private/GlErrors.h"

#include <epoxy/gl.h>

namespace Talvek::Ogl::Private {

void DrainGlErrors() noexcept
{
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
}

} // namespace Talvek::Ogl::Private
