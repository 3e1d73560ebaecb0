// Scope guards that switch a piece of GL state on for the lifetime of a local
// object. Worker thread only, with the context current.
#pragma once

#include "Proc/OglManager/GLBuffer.h"

namespace Talvek::Ogl {

// glEnable on construction; glDisable at scope end, whatever the state was before.
class TALVEK_API EnableState {
public:
    explicit EnableState(unsigned int capability);
    EnableState(const EnableState&) = delete;
    EnableState& operator=(const EnableState&) = delete;
    ~EnableState();

private:
    unsigned int m_capability;
};

// Feeds a vertex attribute from a buffer of tightly packed floats (count per
// vertex) for the lifetime of the guard; location -1 touches nothing. The array
// buffer stays bound afterwards.
class TALVEK_API BindUserBuffer {
public:
    BindUserBuffer(const GLBuffer<34962>& buffer, int components, int location);
    BindUserBuffer(const BindUserBuffer&) = delete;
    BindUserBuffer& operator=(const BindUserBuffer&) = delete;
    ~BindUserBuffer();

private:
    int m_location;
};

} // namespace Talvek::Ogl
