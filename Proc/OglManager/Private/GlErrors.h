// Clearing the GL error queue before a check, so an earlier call's error is
// not taken for the next one's. Bounded: a lost context reports its error for ever.
// Worker thread (or any thread with a current context).
#pragma once

namespace Talvek::Ogl::Private {

void DrainGlErrors() noexcept;

} // namespace Talvek::Ogl::Private
