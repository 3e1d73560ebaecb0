/*
 * Creates, fills, reads back and deletes 2D textures, and binds framebuffers that draw into them.
 * Allocate records size, format and type once GL has taken the level; the transfers and their size
 * checks then work from that record, so it has to come first. A name of 0 stands for no GL object.
 * Surface borrows a Texture by pointer and takes viewport and depth size from it. Bindings and
 * pixel-store settings are context-wide and are left as the last call set them, so the methods set
 * what they depend on.
 */
#include "Proc/OglManager/Texture.h"

#include <string>
#include <utility>

#include <epoxy/gl.h>

#include "Proc/OglManager/Private/ThreadAffinity.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace {

// Bytes of one texel, for the size reported with an allocation that can not be made.
uint64_t TexelBytes(int format, int type)
{
    // Packed types hold a whole texel in one value, so the format does not matter for them:
    // GL_RGBA with GL_UNSIGNED_INT_8_8_8_8 is 4 bytes, not 4 times 4.
    switch (type) {
    case GL_UNSIGNED_INT_8_8_8_8:
    case GL_UNSIGNED_INT_8_8_8_8_REV:
    case GL_UNSIGNED_INT_2_10_10_10_REV:
    case GL_UNSIGNED_INT_10_10_10_2:
        return 4;
    case GL_UNSIGNED_SHORT_5_6_5:
    case GL_UNSIGNED_SHORT_4_4_4_4:
    case GL_UNSIGNED_SHORT_5_5_5_1:
        return 2;
    default:
        break;
    }
    // GL_RGBA and GL_BGRA keep this starting value through the default branch.
    uint64_t components = 4;
    switch (format) {
    case GL_RED:
    case GL_RED_INTEGER:
    case GL_ALPHA:
    case GL_LUMINANCE:
    case GL_DEPTH_COMPONENT:
        components = 1;
        break;
    case GL_RG:
    case GL_RG_INTEGER:
    case GL_LUMINANCE_ALPHA:
        components = 2;
        break;
    case GL_RGB:
    case GL_BGR:
        components = 3;
        break;
    default:
        break;
    }
    // Bytes per component come from the type: GL_RGB with GL_FLOAT gives 3 * 4 = 12, GL_RG with
    // GL_HALF_FLOAT gives 2 * 2 = 4. Byte types reach the default and count one byte per
    // component.
    switch (type) {
    case GL_SHORT:
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT:
        return components * 2;
    case GL_INT:
    case GL_UNSIGNED_INT:
    case GL_FLOAT:
        return components * 4;
    default:
        return components;
    }
}

std::string Describe(const char* what, int width, int height)
{
    return std::string(what) + " of " + std::to_string(width) + "x" + std::to_string(height);
}

} // namespace

Texture::Texture(int width, int height, int format, int internalFormat, int wrap, int filter, const void* data,
                 int type)
{
    // Allocate has to come first: Tweak binds m_name, which is still 0 until the texture is
    // generated, and would otherwise set the parameters of the default texture.
    Allocate(width, height, format, internalFormat, data, type);
    Tweak(wrap, filter);
}

// Makes no GL call, so it needs no context. The source is left with name 0, and its destructor
// then deletes nothing.
Texture::Texture(Texture&& other) noexcept
    : m_name(std::exchange(other.m_name, 0))
    , m_width(std::exchange(other.m_width, 0))
    , m_height(std::exchange(other.m_height, 0))
    , m_format(std::exchange(other.m_format, 0))
    , m_internalFormat(std::exchange(other.m_internalFormat, 0))
    , m_type(std::exchange(other.m_type, 0))
{
}

Texture& Texture::operator=(Texture&& other) noexcept
{
    if (this != &other) {
        // The temporary takes over the source and, after the swaps, holds this object's former
        // texture. Its destructor at the end of the block deletes that texture, so assigning over
        // a live texture needs the context current just as destruction does.
        Texture moved(std::move(other));
        std::swap(m_name, moved.m_name);
        std::swap(m_width, moved.m_width);
        std::swap(m_height, moved.m_height);
        std::swap(m_format, moved.m_format);
        std::swap(m_internalFormat, moved.m_internalFormat);
        std::swap(m_type, moved.m_type);
    }
    return *this;
}

Texture::~Texture()
{
    // The test for 0 comes first, so that an empty, moved-from or abandoned texture neither asks
    // for a context nor logs a leak.
    if (m_name != 0 &&
        Private::CanDeleteOrLogLeak("Texture " + std::to_string(m_name) + " (" + std::to_string(m_width) + "x" +
                                    std::to_string(m_height) + ")"))
        glDeleteTextures(1, &m_name);
    m_name = 0;
    m_width = m_height = m_format = m_internalFormat = m_type = 0;
}

void Texture::Allocate(int width, int height, int format, int internalFormat, const void* data, int type)
{
    Private::RequireCurrentContext("Texture::Allocate");
    if (width < 0 || height < 0)
        TALVEK_THROW(std::logic_error(Describe("Texture::Allocate", width, height) + ": a size can not be negative"));
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    // Widened before multiplying, as int would overflow: 65536 x 65536 texels of 4 bytes are
    // 17179869184 bytes. Computed ahead of the limit check because both memory exceptions report
    // it.
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * TexelBytes(format, type);
    if (width > maxSize || height > maxSize)
        TALVEK_THROW(Core::MemoryException(Describe("Texture", width, height) +
                                               " exceeds the maximum texture size " + std::to_string(maxSize),
                                           bytes));
    // Reached only once the size has passed the checks, so a refused size generates no name. A
    // second Allocate redefines the level under the same name.
    if (m_name == 0)
        glGenTextures(1, &m_name);
    if (m_name == 0)
        TALVEK_THROW(Exception("Failed to create OpenGL texture"));
    // Update leaves its row length in this context-wide state, and a leftover value would make
    // glTexImage2D read data with the wrong stride. Alignment 1 keeps rows packed: three GL_RGB
    // byte texels take 9 bytes, where GL's default alignment of 4 would step 12.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, m_name);
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, static_cast<GLenum>(format),
                 static_cast<GLenum>(type), data);
    if (width > 0 && height > 0) {
        // A level the driver could not store reads back as 0 wide; asking
        // leaves the caller's pending GL errors alone.
        GLint stored = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &stored);
        if (stored != width) {
            // The error is this call's: the driver refused the level.
            const GLenum error = glGetError();
            if (error == GL_OUT_OF_MEMORY)
                TALVEK_THROW(Core::MemoryException("Failed to allocate " + Describe("texture", width, height), bytes));
            TALVEK_THROW(Exception("Failed to define " + Describe("texture", width, height) + " with format " +
                                   std::to_string(format) + ", internal format " + std::to_string(internalFormat) +
                                   " and type " + std::to_string(type) + ": GL error " + std::to_string(error)));
        }
    }
    // Set after the last throw, so a refused call keeps the former layout.
    m_width = width;
    m_height = height;
    m_format = format;
    m_internalFormat = internalFormat;
    m_type = type;
}

void Texture::Tweak(int wrap, int filter) const
{
    Private::RequireCurrentContext("Texture::Tweak");
    glBindTexture(GL_TEXTURE_2D, m_name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    // Only level 0 is ever defined here, so a mipmap filter would leave the texture incomplete.
    // The value also goes to the magnification filter, which accepts just GL_NEAREST and
    // GL_LINEAR.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
}

void Texture::Use(int unit) const
{
    Private::RequireCurrentContext("Texture::Use");
    // The chosen unit stays active afterwards, so a later Tweak, Update or Download binds its
    // texture on that unit and replaces this one there.
    if (unit >= 0)
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(unit));
    glBindTexture(GL_TEXTURE_2D, m_name);
}

std::size_t Texture::TransferBytes(unsigned int rowLength) const
{
    // Also keeps the height minus one below from wrapping round for an empty texture.
    if (m_width <= 0 || m_height <= 0)
        return 0;
    const uint64_t row = rowLength ? rowLength : static_cast<uint64_t>(m_width);
    // The last row counts only its own texels, since nothing is touched after them. For 4x3
    // GL_RGBA bytes with a row length of 6 that is (2 * 6 + 4) * 4 = 64 bytes, not 72.
    return static_cast<std::size_t>(((static_cast<uint64_t>(m_height) - 1) * row + static_cast<uint64_t>(m_width)) *
                                    TexelBytes(m_format, m_type));
}

namespace {

void CheckRowLength(const char* operation, unsigned int rowLength, int width)
{
    // 0 passes because it means tightly packed. The cast is sound as Allocate refuses negative
    // widths.
    if (rowLength != 0 && rowLength < static_cast<unsigned int>(width))
        TALVEK_THROW(std::logic_error(std::string(operation) + ": a row length of " + std::to_string(rowLength) +
                                      " texels is below the texture's width of " + std::to_string(width)));
}

void CheckFits(const char* operation, std::size_t needed, std::size_t size, unsigned int rowLength)
{
    if (needed > size)
        TALVEK_THROW(std::logic_error(std::string(operation) + " with a row length of " + std::to_string(rowLength) +
                                      " spans " + std::to_string(needed) + " bytes; the buffer holds " +
                                      std::to_string(size)));
}

} // namespace

void Texture::Update(unsigned int rowLength, const unsigned char* data, std::size_t size)
{
    // The row length is checked before the span, because a stride shorter than the width would
    // make TransferBytes come out too small.
    CheckRowLength("Texture::Update", rowLength, m_width);
    CheckFits("Texture::Update", TransferBytes(rowLength), size, rowLength);
    Update(rowLength, data);
}

void Texture::Download(unsigned int rowLength, unsigned char* data, std::size_t size, Surface& surface)
{
    CheckRowLength("Texture::Download", rowLength, m_width);
    CheckFits("Texture::Download", TransferBytes(rowLength), size, rowLength);
    Download(rowLength, data, surface);
}

void Texture::Update(unsigned int rowLength, const unsigned char* data)
{
    Private::RequireCurrentContext("Texture::Update");
    CheckRowLength("Texture::Update", rowLength, m_width);
    // Row length and alignment must match what TransferBytes assumes, or the span checked by the
    // sized overload would not be the one GL reads.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(rowLength));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, m_name);
    // Replaces texels in the existing storage, so the name, the parameters and a framebuffer
    // attachment stay valid.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, m_width, m_height, static_cast<GLenum>(m_format),
                    static_cast<GLenum>(m_type), data);
}

void Texture::Download(unsigned int rowLength, unsigned char* data, Surface&)
{
    Private::RequireCurrentContext("Texture::Download");
    CheckRowLength("Texture::Download", rowLength, m_width);
    // Pack settings govern reads from GL and are separate from the unpack settings of Update, so
    // neither call disturbs the other's.
    glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(rowLength));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, m_name);
    glGetTexImage(GL_TEXTURE_2D, 0, static_cast<GLenum>(m_format), static_cast<GLenum>(m_type), data);
}

Surface::Surface(Texture* texture)
{
    Private::RequireCurrentContext("Surface");
    glGenFramebuffers(1, &m_framebuffer);
    glGenRenderbuffers(1, &m_renderbuffer);
    if (m_framebuffer == 0 || m_renderbuffer == 0) {
        // The destructor does not run for a constructor that throws.
        glDeleteFramebuffers(1, &m_framebuffer);
        // GL ignores the name 0, so both deletes can be made whichever name is missing.
        glDeleteRenderbuffers(1, &m_renderbuffer);
        TALVEK_THROW(std::logic_error("Can not allocate frame buffer"));
    }
    // The refusal in Attach can not fire here, since m_depthAttached starts out false.
    if (texture)
        Attach(*texture);
}

Surface::~Surface()
{
    if (!Private::CanDeleteOrLogLeak("Surface (framebuffer " + std::to_string(m_framebuffer) + ", renderbuffer " +
                                     std::to_string(m_renderbuffer) + ")"))
        return;
    glDeleteFramebuffers(1, &m_framebuffer);
    glDeleteRenderbuffers(1, &m_renderbuffer);
}

const Texture& Surface::AttachedTexture(const char* operation) const
{
    // The operation's name goes into the message, so the error tells which call lacked a texture.
    if (!m_texture)
        TALVEK_THROW(std::logic_error(std::string("Surface::") + operation + " needs an attached texture"));
    return *m_texture;
}

void Surface::Attach(Texture& texture)
{
    Private::RequireCurrentContext("Surface::Attach");
    // Only the address is kept: the texture must outlive its use here and stay in place, as moving
    // it elsewhere leaves this pointer on the emptied object.
    m_texture = &texture;
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    glViewport(0, 0, texture.GetWidth(), texture.GetHeight());
    // The depth buffer has the size of the texture that was attached at AttachDepth, so
    // DetachDepth has to come before a change of texture.
    if (m_depthAttached)
        TALVEK_THROW(std::logic_error("You forgot to detach renderbuffer"));
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture.GetName(), 0);
}

void Surface::Bind() const
{
    Private::RequireCurrentContext("Surface::Bind");
    const Texture& texture = AttachedTexture("Bind");
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    // Read from the texture at each call, so the viewport follows a later Allocate with another
    // size.
    glViewport(0, 0, texture.GetWidth(), texture.GetHeight());
}

void Surface::AttachDepth()
{
    Private::RequireCurrentContext("Surface::AttachDepth");
    const Texture& texture = AttachedTexture("AttachDepth");
    // The attachment below goes to whichever framebuffer is bound, so this one has to be bound
    // first.
    Bind();
    glBindRenderbuffer(GL_RENDERBUFFER, m_renderbuffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, texture.GetWidth(), texture.GetHeight());
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_renderbuffer);
    glEnable(GL_DEPTH_TEST);
    // The depth mask also governs glClear: after a DetachDepth it is GL_FALSE, and without this
    // line the clear would leave the new depth buffer's contents undefined.
    glDepthMask(GL_TRUE);
    glClear(GL_DEPTH_BUFFER_BIT);
    m_depthAttached = true;
}

void Surface::DetachDepth()
{
    Private::RequireCurrentContext("Surface::DetachDepth");
    // Called for its throw alone: Bind would refuse a missing texture too, but under its own name.
    AttachedTexture("DetachDepth");
    Bind();
    // Removes the link only; the renderbuffer and its storage stay until the next AttachDepth or
    // the destructor.
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0);
    // Depth writes and testing are context-wide, so left on they would also affect drawing into
    // other surfaces.
    glDepthMask(GL_FALSE);
    glDisable(GL_DEPTH_TEST);
    m_depthAttached = false;
}

} // namespace Talvek::Ogl
