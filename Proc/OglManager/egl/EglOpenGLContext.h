// The worker's context on Linux: an offscreen EGL context in the compatibility
// profile, on Mesa's surfaceless platform (or the first EGL device), with no surface.
#pragma once

#include <memory>

#include <epoxy/egl.h>

#include "Proc/OglManager/OpenGLContext.h"

namespace Talvek::Ogl::Private {

class EglOpenGLContext final : public OpenGLContext {
public:
    // Empty on any failure; logs nothing.
    static std::shared_ptr<EglOpenGLContext> Create();
    ~EglOpenGLContext() override;

    bool MakeCurrent() override;
    std::shared_ptr<OglInformation> Initialize() override;
    void FinishCurrent() override {}

private:
    EglOpenGLContext(EGLDisplay display, EGLConfig config, EGLContext context);

    EGLDisplay m_display;
    EGLConfig m_config;
    EGLContext m_context;
};

} // namespace Talvek::Ogl::Private
