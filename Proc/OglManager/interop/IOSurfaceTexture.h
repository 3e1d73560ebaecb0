// An interop texture whose storage is a host shared surface (Proc::IO::Surface:
// on Linux, exportable Vulkan memory imported with GL_EXT_memory_object_fd).
// It is made on a thread with a current context and used in that context only:
// rendered into (BindFrameBuffer), drawn with the built-in program (Draw) or
// with fixed-function GL (DrawTexture).
// Thread-safety: as InteropTexture; everything but reference counting in the
// creation context.
#pragma once

#include "Proc/OglManager/interop/InteropTexture.h"
#include "host/Exception.h"
#include "host/IOSurface.h"

namespace Talvek::Ogl {

class TALVEK_API IOSurfaceTexture : public InteropTexture {
public:
    // Checks, in this order: no planes ("IOSurface must not contain planes"),
    // the format holds RGB ("IOSurface does not contain RGB"), the format has
    // GL format, type and internal format ("IOSurface does not support
    // OpenGL"); then imports the surface in the current context. Every failure
    // is an Exception and leaves nothing behind.
    static SP<IOSurfaceTexture> CreateOGL(const Proc::IO::Surface& surface);

    IOSurfaceTexture(unsigned long width, unsigned long height);

    // The whole texture over clip space with fixed-function GL; std::logic_error
    // when the creation context is not current.
    virtual void DrawTexture() const = 0;

    // The UUIDs of the current context's device and driver (GL_EXT_memory_object),
    // to find the same device in Vulkan. Throws Exception without a context or
    // without the extension.
    static void GetCurrentContextUuids(Proc::IO::Uuid& device, Proc::IO::Uuid& driver);
};

} // namespace Talvek::Ogl
