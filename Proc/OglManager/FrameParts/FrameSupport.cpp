#include "Proc/OglManager/FrameParts/FrameSupport.h"

#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/FrameParts/HostPlanes.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl::Private {

PackedMesh MirroredQuad(bool horizontal, bool vertical)
{
    PackedMesh packed;
    packed.indices.reserve(6);
    packed.vertices.reserve(16);
    int next = 0;
    MakeQuadIdx(next, packed.indices);
    const float sx = horizontal ? -1.0f : 1.0f, sy = vertical ? -1.0f : 1.0f;
    MakeQuad(0.0f, 0.0f, -sx, -sy, 1.0f, 1.0f, sx, sy, packed.vertices);
    return packed;
}

// Draws source into target through the mirroring frame quad.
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
    ScopeExitFunctionWrapper giveBack([&]() noexcept { GiveBack(temporary); });
    Proc::Plane view = plane;
    Texture* source = &texture;
    if (plane.GetStride() < 0) {
        view = Proc::Plane(plane.GetData(), plane.GetStride(), texture.GetHeight()).MakeRevert();
        temporary = g_pool.GetTex(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()),
                                texture.GetFormat(), texture.GetInternalFormat());
        DrawFlipped(texture, *temporary, storage);
        source = temporary;
    }
    const RowLayout rows = LayRows(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()),
                                   bytesPerPixel, view.GetStride());
    DownloadBufferDisabled straight;
    DownloadBuffer& download = direct ? straight : storage.GetDownloadBuffer();
    void* p = download.MapRows(view.GetData(), rows.rowBytes, rows.stride, rows.rows);
    source->Download(rows.rowLength, static_cast<unsigned char*>(p), storage.FBO());
    download.DownloadData();
}

} // namespace Talvek::Ogl::Private
