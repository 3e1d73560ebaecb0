// Pixel transfer strategies between client memory and textures.
// Worker thread only, with the context current.
#pragma once

#include <functional>
#include <memory>

#include "Proc/OglManager/GLBuffer.h"
#include "Proc/OglManager/OglInformation.h"

namespace Talvek::Ogl {

class Surface;

namespace Private {

// Protocol for one plane: p = UploadData(bytes, count); Texture::Update(rowLength, p); DropBuffer(p, count).
class UploadBuffer {
public:
    virtual ~UploadBuffer() = default;
    virtual const void* UploadData(const void* source, unsigned long size) = 0;
    virtual void DropBuffer(long value, unsigned long size) = 0;

    // Uploads always go straight from client memory, whatever the capability.
    static std::unique_ptr<UploadBuffer> Create(OglCapability capability);
};

class UploadBufferDisabled final : public UploadBuffer {
public:
    const void* UploadData(const void* source, unsigned long) override { return source; }
    void DropBuffer(long, unsigned long) override {}
};

// Protocol for one plane: p = MapBuffer(bytes, count); Texture::Download(rowLength, p, surface); DownloadData().
// A plane whose rows lie apart (a padded or cropped host frame) is mapped with
// MapRows: only `rows` rows of `rowBytes` bytes, `stride` bytes apart, are
// written at the destination, never the gaps between them nor past the last.
class DownloadBuffer {
public:
    virtual ~DownloadBuffer() = default;
    virtual void* MapBuffer(void* destination, unsigned long size) = 0;
    virtual void* MapRows(void* destination, unsigned long rowBytes, unsigned long stride, unsigned long rows)
    {
        return MapBuffer(destination, rows == 0 ? 0 : (rows - 1) * stride + rowBytes);
    }
    virtual void DownloadData() = 0;

    // Through a pixel-pack buffer when a test read-back through one reproduces
    // its data exactly, straight into client memory otherwise.
    static std::unique_ptr<DownloadBuffer> Create(OglCapability capability, Surface& surface);
};

class DownloadBufferDisabled final : public DownloadBuffer {
public:
    void* MapBuffer(void* destination, unsigned long) override { return destination; }
    void DownloadData() override {}
};

// Reads back into a pack buffer made for each transfer, then copies into client memory.
class DownloadBufferSimple final : public DownloadBuffer {
public:
    // Makes and binds a new pack buffer of `size` bytes (an unfinished earlier
    // transfer is dropped unread); returns offset 0 into it.
    void* MapBuffer(void* destination, unsigned long size) override;
    // The pack buffer keeps the destination's stride; only the row bytes are copied out.
    void* MapRows(void* destination, unsigned long rowBytes, unsigned long stride, unsigned long rows) override;
    // Copies the pending transfer into its destination and deletes the pack
    // buffer. Throws std::logic_error when nothing is pending or the buffer
    // cannot be mapped; the object is idle afterwards in every case.
    void DownloadData() override;

    bool IsPending() const { return m_packBuffer.IsCreated(); }

private:
    unsigned long m_size = 0;
    unsigned long m_rowBytes = 0;
    unsigned long m_stride = 0;
    unsigned long m_rows = 0;
    void* m_destination = nullptr;
    GLBuffer<35051> m_packBuffer;
};

} // namespace Private

} // namespace Talvek::Ogl
