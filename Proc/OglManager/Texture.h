// Texture: one GL_TEXTURE_2D that remembers the layout it was allocated with,
// so whole-image uploads and read-backs need no further arguments.
// Surface: a framebuffer object that renders into an attached Texture, with an
// optional depth buffer.
// Worker thread only, with the context current: without one, every operation
// throws std::logic_error, and a destructor makes no GL call and logs the leak.
#pragma once

#include <cstddef>

#include "host/Api.h"

namespace Talvek::Ogl {

class Surface;

class TALVEK_API Texture {
public:
    Texture() = default;
    // Allocates, then sets both wrap modes to wrap and both filters to filter.
    Texture(int width, int height, int format, int internalFormat, int wrap, int filter, const void* data, int type);
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    virtual ~Texture();

    // (Re)defines level 0; an existing name is reused. Null data leaves the texels undefined.
    // Throws std::logic_error for a negative size, Core::MemoryException (with
    // the bytes asked for) beyond GL_MAX_TEXTURE_SIZE or when the driver can not
    // store the level; the recorded layout is then unchanged.
    void Allocate(int width, int height, int format, int internalFormat, const void* data, int type);
    void Tweak(int wrap, int filter) const;
    // Binds on texture unit `unit`; a negative unit binds on the active unit.
    void Use(int unit) const;
    // Replaces the whole image; rowLength is texels per source row (0: tightly
    // packed), and data must hold TransferBytes(rowLength). With a pixel-unpack
    // buffer bound, data is an offset into it. Throws std::logic_error for a
    // row length below the width.
    void Update(unsigned int rowLength, const unsigned char* data);
    // Reads the whole level 0 into TransferBytes(rowLength) bytes at data; with
    // a pixel-pack buffer bound, data is an offset into it. The surface is not
    // used by this read. Throws as Update.
    void Download(unsigned int rowLength, unsigned char* data, Surface& surface);
    // As above, for `size` bytes at data: a transfer that would read or write
    // beyond them is refused (std::logic_error, with both sizes) before any GL call.
    void Update(unsigned int rowLength, const unsigned char* data, std::size_t size);
    void Download(unsigned int rowLength, unsigned char* data, std::size_t size, Surface& surface);
    // The bytes a whole-image transfer with this row length spans from its
    // first texel to its last (rows packed one byte aligned).
    std::size_t TransferBytes(unsigned int rowLength) const;

    // Forgets the GL name without deleting it: for a texture whose context is
    // gone, where a delete would hit another context's object of that number.
    void Abandon() noexcept { m_name = 0; }

    unsigned int GetName() const { return m_name; }
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }
    int GetFormat() const { return m_format; }
    int GetInternalFormat() const { return m_internalFormat; }
    int GetType() const { return m_type; }

private:
    unsigned int m_name = 0;
    int m_width = 0;
    int m_height = 0;
    int m_format = 0;
    int m_internalFormat = 0;
    int m_type = 0;
};

class TALVEK_API Surface {
public:
    // Throws std::logic_error "Can not allocate frame buffer" when GL gives no names.
    explicit Surface(Texture* texture = nullptr);
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;
    ~Surface();

    // Records the texture, binds the framebuffer, sets the viewport to the
    // texture and attaches it as colour buffer; throws std::logic_error "You
    // forgot to detach renderbuffer" while a depth buffer is attached.
    void Attach(Texture& texture);
    // Binds the framebuffer with the viewport of the attached texture. This and
    // the depth operations throw std::logic_error when no texture is attached.
    void Bind() const;
    // (Re)allocates a 24-bit depth buffer of the texture's size and turns depth testing on.
    void AttachDepth();
    void DetachDepth();

    bool IsDepthAttached() const { return m_depthAttached; }
    unsigned int GetFramebuffer() const { return m_framebuffer; }
    unsigned int GetRenderbuffer() const { return m_renderbuffer; }
    Texture* GetTexture() const { return m_texture; }

private:
    const Texture& AttachedTexture(const char* operation) const;

    bool m_depthAttached = false;
    unsigned int m_framebuffer = 0;
    unsigned int m_renderbuffer = 0;
    Texture* m_texture = nullptr;
};

} // namespace Talvek::Ogl
