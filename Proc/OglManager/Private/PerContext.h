// What a probe of the driver finds, found once per running context: a later
// context (another driver, say) is probed anew. Each call site keeps its own
// answer (its lambda's type is its own). Without a running context (a context
// of the caller's, made for a test) it probes every time.
// Worker thread only, with the context current.
#pragma once

#include <cstdint>

#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/Texture.h"

namespace Talvek::Ogl::Private {

template <class Probe>
auto OncePerContext(Probe probe) -> decltype(probe())
{
    static uint64_t s_generation = 0;
    static decltype(probe()) s_found{};
    const uint64_t generation = RunningContextGeneration();
    if (generation == 0)
        return probe();
    if (s_generation != generation) {
        s_found = probe();
        s_generation = generation;
    }
    return s_found;
}

// The same for a probe that draws with targets of its own: the storage's
// framebuffer gets back the texture (and its viewport) it had before, so a
// pass that asks after attaching its target still draws into it.
template <class Probe>
auto OncePerContext(const ShaderStorage& storage, Probe probe) -> decltype(probe())
{
    return OncePerContext([&storage, &probe] {
        Texture* attached = storage.FBO().GetTexture();
        auto found = probe();
        if (attached)
            storage.FBO().Attach(*attached);
        return found;
    });
}

} // namespace Talvek::Ogl::Private
