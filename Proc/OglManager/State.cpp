/*
 * Each constructor switches GL state on and its destructor switches it off, so guards for the same
 * state must not nest: the inner one would end it for both.
 */
#include "Proc/OglManager/State.h"

#include <epoxy/gl.h>

namespace Talvek::Ogl {

EnableState::EnableState(unsigned int capability)
    : m_capability(capability)
{
    glEnable(m_capability);
}

EnableState::~EnableState()
{
    glDisable(m_capability);
}

BindUserBuffer::BindUserBuffer(const GLBuffer<34962>& buffer, int components, int location)
    : m_location(location)
{
    if (m_location == -1)
        return;
    glEnableVertexAttribArray(static_cast<GLuint>(m_location));
    buffer.Bind();
    // Reads from the buffer bound just above: nullptr is byte offset 0 in it.
    glVertexAttribPointer(static_cast<GLuint>(m_location), components, GL_FLOAT, GL_FALSE, 0, nullptr);
}

BindUserBuffer::~BindUserBuffer()
{
    if (m_location != -1)
        glDisableVertexAttribArray(static_cast<GLuint>(m_location));
}

} // namespace Talvek::Ogl
