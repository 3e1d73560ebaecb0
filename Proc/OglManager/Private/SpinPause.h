// Steps of bounded busy waits: a pause hint to the core where there is one,
// and (SpinPause) a yield to other threads where the core is shared.
#pragma once

#include <thread>

namespace Talvek::Ogl::Private {

// The pause hint alone, for waits of a microsecond or so.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

inline void SpinPause()
{
    CpuRelax();
    std::this_thread::yield();
}

} // namespace Talvek::Ogl::Private
