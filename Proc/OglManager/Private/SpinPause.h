// One step of a bounded busy wait: a pause hint to the core where there is one,
// a yield to other threads where the core is shared.
#pragma once

#include <thread>

namespace Talvek::Ogl::Private {

inline void SpinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
    std::this_thread::yield();
}

} // namespace Talvek::Ogl::Private
