// Test-only: replaces what OpenGLContext::Create() makes, so tests can run the
// runtime on contexts that fail to be created, fail to become current, or have
// no GL at all. Not installed.
#pragma once

#include <functional>
#include <memory>

#include "Proc/OglManager/OpenGLContext.h"

namespace Talvek::Ogl::Testing {

using ContextFactory = std::function<std::shared_ptr<OpenGLContext>()>;

// An empty factory restores the platform's context.
void SetContextFactory(ContextFactory factory);

} // namespace Talvek::Ogl::Testing
