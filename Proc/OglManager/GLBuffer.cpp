/*
 * Implements the owner of one GL buffer name for the three targets instantiated at the end.
 * Generate creates the name, AllocateBuffer gives it a store, and the update and map calls work on
 * that store. All of these but Generate go through Bind, which checks the context and the name
 * first, so they replace whatever was bound to the target. The recorded size follows the last
 * store the driver accepted.
 */
#include "Proc/OglManager/GLBuffer.h"

#include <cstdint>
#include <string>
#include <utility>

#include <epoxy/gl.h>

#include "Proc/OglManager/Private/ThreadAffinity.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace {

// A store the driver refused reads back with another size; asking leaves the
// caller's pending GL errors alone. The 64-bit query is GL 3.2.
bool SizeStored(unsigned int target, int64_t size)
{
    // epoxy reports the version as ten times major plus minor, so 32 is GL 3.2. A 3 GiB store
    // (3221225472 bytes) exceeds INT32_MAX (2147483647) and needs the 64-bit query.
    if (size > INT32_MAX && epoxy_gl_version() >= 32) {
        // A query that fails writes nothing, and -1 then never equals a valid size, so the store
        // counts as refused.
        GLint64 stored = -1;
        glGetBufferParameteri64v(target, GL_BUFFER_SIZE, &stored);
        return stored == size;
    }
    GLint stored = -1;
    glGetBufferParameteriv(target, GL_BUFFER_SIZE, &stored);
    return stored == static_cast<GLint>(size);
}

} // namespace

// The header and the instantiations spell the targets as plain numbers; this stops the build if
// they differ from GL's constants.
static_assert(GL_ARRAY_BUFFER == 34962 && GL_ELEMENT_ARRAY_BUFFER == 34963 && GL_PIXEL_PACK_BUFFER == 35051);

template <unsigned int Target>
GLBuffer<Target>::~GLBuffer()
{
    // The name is tested first, so an object that was never generated needs neither a context nor
    // a log entry.
    if (m_name != 0 && Private::CanDeleteOrLogLeak("Buffer object " + std::to_string(m_name) + " of " +
                                                   std::to_string(m_size) + " bytes on target " +
                                                   std::to_string(Target)))
        glDeleteBuffers(1, &m_name);
}

template <unsigned int Target>
void GLBuffer<Target>::Generate()
{
    Private::RequireCurrentContext("GLBuffer::Generate");
    if (m_name == 0)
        glGenBuffers(1, &m_name);
}

template <unsigned int Target>
void GLBuffer<Target>::Bind() const
{
    Private::RequireCurrentContext("GLBuffer::Bind");
    if (m_name == 0)
        TALVEK_THROW(std::logic_error("Binding uninitialized object"));
    glBindBuffer(Target, m_name);
}

template <unsigned int Target>
void GLBuffer<Target>::AllocateBuffer(const void* data, int64_t size, GLUsage usage) const
{
    if (size < 0)
        TALVEK_THROW(std::logic_error("GLBuffer::AllocateBuffer: a size can not be negative (" + std::to_string(size) + ")"));
    Bind();
    // Null data is allowed: GL then reserves the store and leaves its contents undefined.
    glBufferData(Target, static_cast<GLsizeiptr>(size), data, static_cast<GLenum>(usage));
    if (!SizeStored(Target, size)) {
        glGetError(); // ours: the driver's GL_OUT_OF_MEMORY for this allocation
        TALVEK_THROW(Core::MemoryException("Failed to allocate a buffer object of " + std::to_string(size) + " bytes",
                                           static_cast<uint64_t>(size)));
    }
    m_size = size;
}

template <unsigned int Target>
void GLBuffer<Target>::UpdateBuffer(const void* data, uint64_t size, int64_t offset) const
{
    // The range from offset to offset + size must lie inside the allocated store; otherwise GL
    // records an error and copies nothing.
    Bind();
    glBufferSubData(Target, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(size), data);
}

template <unsigned int Target>
void* GLBuffer<Target>::MapBuffer(unsigned int access) const
{
    Bind();
    return glMapBuffer(Target, access);
}

template <unsigned int Target>
void GLBuffer<Target>::UnmapBuffer() const
{
    Bind();
    glUnmapBuffer(Target);
}

template <unsigned int Target>
void GLBuffer<Target>::DropBuffer()
{
    Private::RequireCurrentContext("GLBuffer::DropBuffer");
    glBindBuffer(Target, 0);
}

template <unsigned int Target>
void GLBuffer<Target>::Swap(GLBuffer& other) noexcept
{
    // Only the members change hands: no GL call is made, so no context is needed and bindings stay
    // as they are.
    std::swap(m_name, other.m_name);
    std::swap(m_size, other.m_size);
}

// The member definitions are visible only here, so a new target needs a line here and an extern
// declaration in the header.
template class GLBuffer<34962>;
template class GLBuffer<34963>;
template class GLBuffer<35051>;

} // namespace Talvek::Ogl
