// One image shared between graphics APIs without copying. On Linux it is an
// opaque file descriptor of exportable Vulkan device memory (GL imports it with
// GL_EXT_memory_object_fd), with the image's place and layout in that memory
// and the identity of the Vulkan device that made it.
// Retaining the image means holding a descriptor of its own: a copy dups the
// descriptor, destruction closes it.
// Thread-safety: a value; distinct objects may be used on any threads.
#pragma once

#include <array>
#include <cstdint>

#include "host/Api.h"

namespace Talvek::Proc::IO {

// DRM's FourCC codes: the characters, first one in the low byte.
constexpr uint32_t FourCC(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

enum class Tiling : int32_t {
    Linear = 0,  // rows one after another, `rowPitch` bytes apart; the CPU can map it
    Optimal = 1, // the driver's own layout
};

using Uuid = std::array<uint8_t, 16>;

class TALVEK_API Surface {
public:
    struct Description {
        uint64_t memorySize = 0; // bytes of the whole memory object
        uint64_t offset = 0;     // of the image in it
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t pixelFormat = 0; // FourCC
        uint32_t planeCount = 0;  // 0 for a single-plane image, as the IOSurface convention has it
        uint64_t rowPitch = 0;    // bytes; meaningful for linear tiling
        Tiling tiling = Tiling::Linear;
        Uuid deviceUuid{};
        Uuid driverUuid{};
    };

    // No image: Surface() is -1.
    Surface() = default;
    // Takes a descriptor of its own (dup); throws Talvek::Exception when the
    // descriptor cannot be duplicated.
    Surface(int fd, const Description& description);
    Surface(const Surface& other);
    Surface& operator=(const Surface& other);
    Surface(Surface&& other) noexcept;
    Surface& operator=(Surface&& other) noexcept;
    ~Surface();

    // The descriptor this object holds (the platform's handle of the shared
    // image; a member cannot carry the class's own name), or -1.
    int Descriptor() const { return m_fd; }
    // A new descriptor of the same memory, which the caller owns (an import takes
    // ownership of the descriptor it gets). -1 and errno on failure.
    int DuplicateDescriptor() const;

    uint32_t GetWidth() const { return m_description.width; }
    uint32_t GetHeight() const { return m_description.height; }
    uint32_t GetPixelFormat() const { return m_description.pixelFormat; }
    uint32_t GetPlaneCount() const { return m_description.planeCount; }
    const Description& GetDescription() const { return m_description; }

private:
    void Close() noexcept;

    int m_fd = -1;
    Description m_description;
};

} // namespace Talvek::Proc::IO
