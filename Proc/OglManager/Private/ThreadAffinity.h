// Where GL work may run, checked one way with one phrasing: objects of the
// worker's context on the worker thread ("<operation> needs the OpenGL worker
// thread"), GL wrappers on a thread with a current context ("<what> needs a
// current OpenGL context on the calling thread"). Without a context GL calls
// fail silently or abort in the loader, and names deleted there are lost.
// Thread-safety: any thread; the answers are about the calling thread.
#pragma once

#include <string>

#include "host/Api.h"

namespace Talvek::Ogl {

// Whether the calling thread is the OpenGL worker thread (also declared, for
// hosts, in OglTask.h).
TALVEK_API bool IsOpenGLThread();

} // namespace Talvek::Ogl

namespace Talvek::Ogl::Private {

// Throws std::logic_error "<operation> needs the OpenGL worker thread".
void RequireWorkerThread(const char* operation);

bool HasCurrentContext();

// Throws std::logic_error "<what> needs a current OpenGL context on the calling thread".
void RequireCurrentContext(const char* what);

// For destructors: true when GL may be called; otherwise logs one ERROR line
// "<what> leaked: no OpenGL context is current on the destroying thread".
bool CanDeleteOrLogLeak(const std::string& what);

} // namespace Talvek::Ogl::Private
