// The per-context store handed, read-only, to every task: empty, or holding
// the context's built-in programs, quads, framebuffer and transfer buffers.
// Thread-safety: belongs to the worker thread; created, used and reset there only.
#pragma once

#include <memory>

#include "Proc/OglManager/OglInformation.h"

namespace Talvek::Ogl {

class TALVEK_API ShaderStorage {
public:
    class Impl;

    ShaderStorage();
    ShaderStorage(const ShaderStorage&) = delete;
    ShaderStorage& operator=(const ShaderStorage&) = delete;
    ~ShaderStorage();

    // Builds the store for the current context; an exception leaves the storage empty.
    void Create(OglCapability capability);
    void Reset();
    bool IsValid() const;

private:
    std::unique_ptr<Impl> m_impl;
};

namespace Private {
// Called by the worker right after Create, also when the storage stayed empty.
void CompileAllShaders(ShaderStorage& storage);
} // namespace Private

} // namespace Talvek::Ogl
