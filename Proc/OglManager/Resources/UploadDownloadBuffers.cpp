/*
 * Pixels move between client memory and textures here. Uploads pass the client pointer straight
 * on, while read-backs go through a pack buffer if a probe returns its test data exactly. Such a
 * read-back has two halves that share the members of DownloadBufferSimple: MapRows makes the
 * buffer and notes where the bytes belong, and once GL has written into it, DownloadData empties
 * those members and copies the rows out.
 */
#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"

#include <cstring>

#include <epoxy/gl.h>
#include <glog/logging.h>

#include "Proc/OglManager/Resources/FormatProbe.h"
#include "Proc/OglManager/Texture.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace Private {

std::unique_ptr<UploadBuffer> UploadBuffer::Create(OglCapability)
{
    return std::make_unique<UploadBufferDisabled>();
}

std::unique_ptr<DownloadBuffer> DownloadBuffer::Create(OglCapability, Surface& surface)
{
    bool exact = false;
    {
        // The inner scope ends the probe, and any pack buffer it still holds, before the chosen
        // strategy is made.
        DownloadBufferSimple probe;
        exact = TestTextureFormat<unsigned char>(GL_RGBA, GL_RGBA8,
                                                 "Unable to create texture with format: GL_RGBA internalformat: GL_RGBA8",
                                                 4, probe, surface, RandomByte);
    }
    if (exact)
        return std::make_unique<DownloadBufferSimple>();
    return std::make_unique<DownloadBufferDisabled>();
}

void* DownloadBufferSimple::MapBuffer(void* destination, unsigned long size)
{
    return MapRows(destination, size, size, 1);
}

void* DownloadBufferSimple::MapRows(void* destination, unsigned long rowBytes, unsigned long stride, unsigned long rows)
{
    // The last row adds only its own bytes, not a full stride: 3 rows of 10 bytes, 16 apart, need
    // 2 * 16 + 10 = 42.
    const unsigned long size = rows == 0 ? 0 : (rows - 1) * stride + rowBytes;
    GLBuffer<35051> buffer;
    buffer.Generate();
    buffer.AllocateBuffer(nullptr, static_cast<int64_t>(size), GLUsage::DynamicRead);
    m_packBuffer.Swap(buffer); // `buffer` now holds an unfinished earlier transfer, if any, and deletes it
    m_size = size;
    m_rowBytes = rowBytes;
    m_stride = stride;
    m_rows = rows;
    m_destination = destination;
    return nullptr;
}

void DownloadBufferSimple::DownloadData()
{
    // The whole transfer moves into locals before the mapping can fail, so a throw below still
    // leaves the object idle and the local deletes the buffer.
    GLBuffer<35051> buffer;
    buffer.Swap(m_packBuffer);
    const unsigned long size = std::exchange(m_size, 0);
    const unsigned long rowBytes = std::exchange(m_rowBytes, 0);
    const unsigned long stride = std::exchange(m_stride, 0);
    const unsigned long rows = std::exchange(m_rows, 0);
    auto* destination = static_cast<unsigned char*>(std::exchange(m_destination, nullptr));

    const auto* mapped = static_cast<const unsigned char*>(buffer.MapBuffer(GL_READ_ONLY));
    if (!mapped)
        TALVEK_THROW(std::logic_error("Failed to map the pixel pack buffer of a read-back of " + std::to_string(size) +
                                      " bytes"));
    // Row by row: what lies between the rows at the destination is not ours.
    if (stride == rowBytes)
        std::memcpy(destination, mapped, size);
    else
        for (unsigned long r = 0; r < rows; ++r)
            std::memcpy(destination + r * stride, mapped + r * stride, rowBytes);
    buffer.UnmapBuffer();
    // Deleting the buffer also releases the pack binding.
}

} // namespace Private

} // namespace Talvek::Ogl
