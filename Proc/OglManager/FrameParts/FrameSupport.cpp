/*
 * Moves pixels between textures, pixel buffers and host planes, builds quads and picks texture
 * formats. Read-back turns the picture through a pooled texture when the host plane runs
 * bottom-up, lays out the host rows, then downloads. Repacking sends bytes through a GL buffer and
 * reads them back under another row length, so one-byte pixels and four-byte texels can share the
 * same memory.
 */
#include "Proc/OglManager/FrameParts/FrameSupport.h"

#include <utility>

#include <cstdint>
#include <functional>
#include <string>

#include <epoxy/gl.h>

#include "Proc/OglManager/GLBuffer.h"
#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/FrameParts/HostPlanes.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/Texture.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl::Private {

namespace {

// `bytes` read by `read` into a pixel buffer, then drawn from it by `write`
// (each given offset 0 into the buffer); nothing passes through the host.
void ThroughBuffer(int64_t bytes, const std::function<void()>& read, const std::function<void()>& write)
{
    PixelPackBuffer buffer;
    buffer.Generate();
    buffer.AllocateBuffer(nullptr, bytes, GLUsage::DynamicRead);
    // Declared after buffer, so it runs before the buffer is destroyed, on exceptions too. With a
    // pixel buffer still bound, GL would take a later transfer's host pointer for an offset into
    // it.
    const ScopeExitFunctionWrapper unbind([]() noexcept {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    });
    read();
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // A GL buffer is not tied to one target: the bytes just packed by read become the source write
    // unpacks, and GL keeps the two in order without a wait here.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer.GetName());
    write();
}

} // namespace

void Repack(const ShaderStorage& storage, Texture& from, const std::vector<std::pair<Texture*, int>>& planes)
{
    const std::size_t row = static_cast<std::size_t>(from.GetWidth()) * 4;
    ThroughBuffer(
        static_cast<int64_t>(row) * from.GetHeight(), [&] { from.Download(0, nullptr, storage.FBO()); },
        [&] {
            // A plane has one byte per pixel, so row doubles as its row length in pixels, and the
            // pointer is a byte offset into the bound buffer. With from 480 texels wide, row is
            // 1920 and a plane at row 1080 starts at byte 2073600.
            for (const auto& [plane, at] : planes)
                plane->Update(static_cast<unsigned>(row), reinterpret_cast<const unsigned char*>(at * row));
        });
}

void Repack(const ShaderStorage& storage, Texture& plane, Texture& to)
{
    // The plane's rows are packed this many bytes apart, so that to, read tightly, finds four of
    // its pixels in a texel. The buffer is sized by to's height, so plane must not have more rows
    // than to.
    const unsigned row = static_cast<unsigned>(to.GetWidth()) * 4;
    ThroughBuffer(
        static_cast<int64_t>(row) * to.GetHeight(), [&] { plane.Download(row, nullptr, storage.FBO()); },
        [&] { to.Update(0, nullptr); });
}

PackedMesh MirroredQuad(bool horizontal, bool vertical)
{
    PackedMesh packed;
    packed.indices.reserve(6);
    packed.vertices.reserve(16);
    int next = 0;
    MakeQuadIdx(next, packed.indices);
    const float sx = horizontal ? -1.0f : 1.0f, sy = vertical ? -1.0f : 1.0f;
    // The positions change sign while the texture coordinates stay: with horizontal set, s = 0
    // lies at x = 1 and s = 1 at x = -1.
    MakeQuad(0.0f, 0.0f, -sx, -sy, 1.0f, 1.0f, sx, sy, packed.vertices);
    return packed;
}

PackedMesh OrientedQuad(Orientation orientation)
{
    PackedMesh packed;
    int next = 0;
    MakeQuadIdx(next, packed.indices);
    // The corners in MakeQuad's order; a corner's place in the picture is its
    // texture coordinate in the target, read from the source where the
    // orientation says (an affine map: every texel centre lands on one).
    for (const auto& [x, y] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}}) {
        float s = 0, t = 0;
        SourceOf(orientation, (x + 1.0f) / 2.0f, (y + 1.0f) / 2.0f, s, t);
        packed.vertices.insert(packed.vertices.end(), {s, t, x, y});
    }
    return packed;
}

// Draws source into target through the mirroring frame quad.
PlaneTexture PlaneTextureOf(const FrameLayout& layout, uint8_t plane)
{
    const PlaneLayout& p = layout.planes[plane];
    if (layout.tenBitWords)
        return {GL_BGRA, GL_RGB10_A2, GL_UNSIGNED_INT_2_10_10_10_REV};
    // A 4-byte texel of 2-byte samples has 2 channels and, when deep, takes formats[1], GL_RG. The
    // count must be 1 to 4 to stay inside that table.
    const int channels = p.bytesPerTexel / layout.SampleBytes();
    if (layout.Deep()) {
        static constexpr int formats[4] = {GL_RED, GL_RG, GL_RGB, GL_RGBA};
        return {formats[channels - 1], GetFormatInternal16(channels), GL_UNSIGNED_SHORT};
    }
    if (layout.family == LayoutFamily::PackedRgb) {
        const std::string order = p.channels;
        const int format = order == "BGRA" ? GL_BGRA : order == "BGR" ? GL_BGR : channels == 3 ? GL_RGB : GL_RGBA;
        // The internal format follows alpha, not the byte count: four-channel pixels without alpha
        // are transferred whole but stored as RGB, which samples with alpha 1.
        return {format, layout.alpha ? GL_RGBA8 : GL_RGB8, GL_UNSIGNED_BYTE};
    }
    return channels == 2 ? PlaneTexture{GetFormatRG(), GetFormatInternalRG8(), GL_UNSIGNED_BYTE}
                         : PlaneTexture{GetFormatRED(), GetFormatInternalR8(), GL_UNSIGNED_BYTE};
}

void DrawFlipped(Texture& source, Texture& target, const ShaderStorage& storage)
{
    storage.FBO().Attach(target);
    ShaderProgram& program = storage.UseShader(PixelFormatShader::RGBA);
    source.Use(0);
    storage.FrameQuad().Activate();
    storage.FrameQuad().Draw(program);
}

void ReadPlane(const Proc::Plane& plane, unsigned int bytesPerPixel, Texture& texture, const ShaderStorage& storage,
               bool direct)
{
    Texture* temporary = nullptr;
    // Captures temporary by reference, so it sees the texture assigned later, or null when no turn
    // was needed.
    ScopeExitFunctionWrapper giveBack([&]() noexcept { GiveBack(temporary); });
    Proc::Plane view = plane;
    Texture* source = &texture;
    if (plane.GetStride() < 0) {
        view = Proc::Plane(plane.GetData(), plane.GetStride(), texture.GetHeight()).MakeRevert();
        // Same size and formats as the texture, so the download below yields the same pixel layout
        // from either.
        temporary = g_pool.GetTex(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()),
                                texture.GetFormat(), texture.GetInternalFormat(), texture.GetType());
        DrawFlipped(texture, *temporary, storage);
        source = temporary;
    }
    const RowLayout rows = LayRows(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()),
                                   bytesPerPixel, view.GetStride());
    DownloadBufferDisabled straight;
    DownloadBuffer& download = direct ? straight : storage.GetDownloadBuffer();
    // MapRows comes first because it supplies the address Download writes to; DownloadData ends
    // the transfer once the pixels have been requested.
    void* p = download.MapRows(view.GetData(), rows.rowBytes, rows.stride, rows.rows);
    source->Download(rows.rowLength, static_cast<unsigned char*>(p), storage.FBO());
    download.DownloadData();
}

} // namespace Talvek::Ogl::Private
