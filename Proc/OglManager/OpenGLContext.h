// The one OpenGL context of the worker thread, behind a provider-neutral interface.
// Thread-safety: created, made current, initialised and destroyed on the worker thread.
#pragma once

#include <memory>
#include <string>

#include "Proc/OglManager/OglInformation.h"

namespace Talvek::Ogl {

class TALVEK_API OpenGLContext {
public:
    OpenGLContext() = default;
    OpenGLContext(const OpenGLContext&) = delete;
    OpenGLContext& operator=(const OpenGLContext&) = delete;
    virtual ~OpenGLContext() = default;

    // A new context of the platform, not yet current; empty when none could be made.
    static std::shared_ptr<OpenGLContext> Create();

    // Makes the context current on the calling thread.
    virtual bool MakeCurrent() = 0;
    // With the context current: reads the driver information and runs the
    // start-up probes; empty when the driver gave no usable version.
    virtual std::shared_ptr<OglInformation> Initialize() = 0;
    // Called once at teardown while the context is still current.
    virtual void FinishCurrent() = 0;
};

// One line describing the context current on the calling thread; empty when none is.
// On EGL: "Profile = " and "Legacy" (compatibility), "GL3_Core" or "GL4_Core";
// then, when the context has a config, ", Depth Size = ", ", Color Size = "
// (red + green + blue bits), ", Alpha Size = ", ", Stencil Size = "; then
// ", Double Buffered" for a back-buffered context, ", Has Surface" when a
// surface is bound, and ", Driver = " with Mesa's driver name when EGL tells it.
// The library's surfaceless, config-less context reads "Profile = Legacy, Driver = swrast" on llvmpipe.
TALVEK_API std::string ContextDescription();

} // namespace Talvek::Ogl
