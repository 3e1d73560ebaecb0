// The owner of one GL buffer object on a fixed target: vertex attributes
// (34962, GL_ARRAY_BUFFER), indices (34963, GL_ELEMENT_ARRAY_BUFFER) or pixel
// read-back (35051, GL_PIXEL_PACK_BUFFER). Worker thread only, with the context
// current: without one, every operation throws std::logic_error, and the
// destructor makes no GL call and logs the leak.
#pragma once

#include <cstdint>

#include "host/Api.h"

namespace Talvek::Ogl {

// Buffer-usage hints; the values are GL's own and go to glBufferData unchanged.
enum class GLUsage : unsigned int {
    StreamDraw = 0x88E0,
    StaticDraw = 0x88E4,
    DynamicDraw = 0x88E8,
    DynamicRead = 0x88E9,
};

template <unsigned int Target>
class TALVEK_API GLBuffer {
public:
    static constexpr unsigned int s_target = Target;

    GLBuffer() = default;
    GLBuffer(const GLBuffer&) = delete;
    GLBuffer& operator=(const GLBuffer&) = delete;
    ~GLBuffer();

    // Creates the buffer object once; an existing one survives.
    void Generate();
    // Throws std::logic_error "Binding uninitialized object" before Generate.
    void Bind() const;
    bool IsCreated() const { return m_name != 0; }
    // The operations below bind first, so they throw the same before any GL call,
    // and leave the buffer bound.
    // Throws std::logic_error for a negative size, and Core::MemoryException when
    // the driver refuses the store; the recorded size is then unchanged.
    void AllocateBuffer(const void* data, int64_t size, GLUsage usage) const;
    void UpdateBuffer(const void* data, uint64_t size, int64_t offset) const;
    void* MapBuffer(unsigned int access) const;
    void UnmapBuffer() const;
    // Releases the target's binding; the buffer object remains.
    void DropBuffer();
    void Swap(GLBuffer& other) noexcept;

    unsigned int GetName() const { return m_name; }
    int64_t GetSize() const { return m_size; }

private:
    unsigned int m_name = 0;
    mutable int64_t m_size = 0;
};

extern template class GLBuffer<34962>;
extern template class GLBuffer<34963>;
extern template class GLBuffer<35051>;

using ArrayBuffer = GLBuffer<34962>;
using ElementBuffer = GLBuffer<34963>;
using PixelPackBuffer = GLBuffer<35051>;

} // namespace Talvek::Ogl
