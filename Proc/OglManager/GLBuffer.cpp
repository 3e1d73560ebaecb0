#include "Proc/OglManager/GLBuffer.h"

#include <utility>

#include <epoxy/gl.h>

#include "host/Exception.h"

namespace Talvek::Ogl {

static_assert(GL_ARRAY_BUFFER == 34962 && GL_ELEMENT_ARRAY_BUFFER == 34963 && GL_PIXEL_PACK_BUFFER == 35051);

template <unsigned int Target>
GLBuffer<Target>::~GLBuffer()
{
    if (m_name != 0)
        glDeleteBuffers(1, &m_name);
}

template <unsigned int Target>
void GLBuffer<Target>::Generate()
{
    if (m_name == 0)
        glGenBuffers(1, &m_name);
}

template <unsigned int Target>
void GLBuffer<Target>::Bind() const
{
    if (m_name == 0)
        TALVEK_THROW(std::logic_error("Binding uninitialized object"));
    glBindBuffer(Target, m_name);
}

template <unsigned int Target>
void GLBuffer<Target>::AllocateBuffer(const void* data, int64_t size, GLUsage usage) const
{
    Bind();
    glBufferData(Target, static_cast<GLsizeiptr>(size), data, static_cast<GLenum>(usage));
    m_size = size;
}

template <unsigned int Target>
void GLBuffer<Target>::UpdateBuffer(const void* data, uint64_t size, int64_t offset) const
{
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
    glBindBuffer(Target, 0);
}

template <unsigned int Target>
void GLBuffer<Target>::Swap(GLBuffer& other) noexcept
{
    std::swap(m_name, other.m_name);
    std::swap(m_size, other.m_size);
}

template class GLBuffer<34962>;
template class GLBuffer<34963>;
template class GLBuffer<35051>;

} // namespace Talvek::Ogl
