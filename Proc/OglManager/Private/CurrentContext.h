// Whether the calling thread has an OpenGL context current. GL wrappers check
// it before any GL call: without a context, GL calls fail silently or abort in
// the loader, and names deleted there are simply lost.
// Thread-safety: any thread; the answer is about the calling thread.
#pragma once

#include <string>

namespace Talvek::Ogl::Private {

bool HasCurrentContext();

// Throws std::logic_error "<what> needs a current OpenGL context on the calling thread".
void RequireCurrentContext(const char* what);

// For destructors: true when GL may be called; otherwise logs one ERROR line
// "<what> leaked: no OpenGL context is current on the destroying thread".
bool CanDeleteOrLogLeak(const std::string& what);

} // namespace Talvek::Ogl::Private
