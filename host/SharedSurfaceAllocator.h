// Makes shared surfaces on a real Vulkan device: images whose memory can be
// exported as an opaque file descriptor and imported by an OpenGL context of
// the same device (GL_EXT_memory_object_fd). On a machine without a GPU,
// Mesa's lavapipe (Vulkan on the CPU) pairs with llvmpipe.
//
// Synchronisation is the host's, on the CPU; these drivers offer no shared
// semaphores:
// - Host writes through the mapping of a linear image are seen by GL once the
//   writing thread is done with them (the memory is host-coherent); GL work
//   queued before must have finished (glFinish) before the host writes again.
// - What GL renders into the image (InteropTexture::BindFrameBuffer) is in the
//   memory after glFinish on the context that rendered (or after waiting on a
//   GL fence placed behind the rendering); only then may the host read it.
// - Vulkan work on the image must be complete (its fence or vkQueueWaitIdle)
//   before GL reads it, and GL must have finished before Vulkan uses it again.
// Thread-safety: Allocate may be called from any thread; an image is one
// thread's at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "host/IOSurface.h"

namespace Talvek::Proc::IO {

class SharedSurfaceDevice;

// One image and its exportable memory; both are freed with it.
class TALVEK_API SharedImage {
public:
    ~SharedImage();
    SharedImage(const SharedImage&) = delete;
    SharedImage& operator=(const SharedImage&) = delete;

    // The surface to hand to GL; it holds a descriptor of its own.
    const Surface& GetSurface() const { return m_surface; }
    // The first byte of row 0 of a linear image (mapped on first use); throws
    // Talvek::Exception for an optimally tiled one.
    uint8_t* Map();
    uint64_t RowPitch() const { return m_surface.GetDescription().rowPitch; }

private:
    friend class SharedSurfaceAllocator;
    struct Handles;
    SharedImage(std::shared_ptr<SharedSurfaceDevice> device, std::unique_ptr<Handles> handles, Surface surface);

    std::shared_ptr<SharedSurfaceDevice> m_device;
    std::unique_ptr<Handles> m_handles;
    Surface m_surface;
    uint8_t* m_mapping = nullptr;
};

class TALVEK_API SharedSurfaceAllocator {
public:
    // On the Vulkan device with these UUIDs (those of the GL context that will
    // import the surfaces). Throws Talvek::Exception when the loader finds no
    // such device, or the device cannot export memory as file descriptors.
    SharedSurfaceAllocator(const Uuid& deviceUuid, const Uuid& driverUuid);
    ~SharedSurfaceAllocator();

    // A new image of a FourCC that has a Vulkan equivalent (AB24, XB24, R8,
    // GR88, AB4H, AR24). Throws Talvek::Exception for another FourCC, a size of
    // 0 or beyond the device's limits, or a failed allocation.
    std::unique_ptr<SharedImage> Allocate(uint32_t fourcc, uint32_t width, uint32_t height, Tiling tiling);

    // The bytes from one row to the next of a linear image of this FourCC and
    // size on this device: the layout an OpenGL context of the same device
    // gives a linear import of it. Throws as Allocate (no memory is taken).
    uint64_t LinearRowPitch(uint32_t fourcc, uint32_t width, uint32_t height) const;

    // The name of the chosen device, as Vulkan reports it.
    const char* DeviceName() const;

private:
    std::shared_ptr<SharedSurfaceDevice> m_device;
};

} // namespace Talvek::Proc::IO
