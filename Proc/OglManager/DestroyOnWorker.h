// Destroying an object of the worker's context whose last reference went on
// another thread: a task does it on the worker. A task that never runs (no
// worker running, or cancelled at its stop) does it where it is dropped, after
// `abandon` has told the object that its GL names are not to be touched.
// Used by frames and interop textures. Any thread; never waits for the manager.
#pragma once

#include <functional>

namespace Talvek::Ogl::Private {

void DestroyOnWorker(std::function<void()> destroy, std::function<void()> abandon) noexcept;

} // namespace Talvek::Ogl::Private
