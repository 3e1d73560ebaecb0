/*
 * Checks on the calling thread and its EGL context: the Require functions throw std::logic_error,
 * while CanDeleteOrLogLeak logs and returns false, so a destructor can use it without throwing.
 */
#include "Proc/OglManager/Private/ThreadAffinity.h"

#include <epoxy/egl.h>
#include <glog/logging.h>

#include "host/Exception.h"

namespace Talvek::Ogl::Private {

void RequireWorkerThread(const char* operation)
{
    if (!IsOpenGLThread())
        TALVEK_THROW(std::logic_error(std::string(operation) + " needs the OpenGL worker thread"));
}

// EGL tracks the current context per thread, so another thread's context does not count.
bool HasCurrentContext()
{
    return eglGetCurrentContext() != EGL_NO_CONTEXT;
}

void RequireCurrentContext(const char* what)
{
    if (!HasCurrentContext())
        TALVEK_THROW(std::logic_error(std::string(what) + " needs a current OpenGL context on the calling thread"));
}

bool CanDeleteOrLogLeak(const std::string& what)
{
    if (HasCurrentContext())
        return true;
    LOG(ERROR) << what << " leaked: no OpenGL context is current on the destroying thread";
    return false;
}

} // namespace Talvek::Ogl::Private
