// The frame's transfers: host planes into textures and back.
#include "Proc/OglManager/Frame.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <epoxy/gl.h>

#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/FrameParts/BlockPass.h"
#include "Proc/OglManager/FrameParts/FrameSupport.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "host/AvDataVideo.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/FrameParts/HostPlanes.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"
#include "Proc/OglManager/Private/ThreadAffinity.h"

namespace Talvek::Ogl {

namespace {

using Private::CheckInfo;
using Private::Describe;
using Private::DrawFlipped;
using Private::RequireWorkerThread;

// Set for the length of a direct read-back (Frame::ReadBack::Direct): the
// planes then land in the host frame without the storage's pack buffer.
thread_local bool t_directReadBack = false;

// With `packed` (an RGBA8 texture of the plane's bytes, four to a texel, for a
// plane whose rows run forwards in whole groups of four bytes), the same
// bytes land there too, from the same copy of them.
void UploadPlane(const Proc::PlaneConst& plane, unsigned int bytesPerPixel, Texture& texture, const ShaderStorage& storage,
                 Texture* packed = nullptr)
{
    // Stays null for a plane whose rows run forwards, so only the reversed case borrows a texture
    // from the pool.
    Texture* temporary = nullptr;
    // Captures the pointer by reference, so it sees the value assigned further down. The texture
    // goes back to the pool on every way out, a throwing upload included, and GiveBack is called
    // with null when nothing was borrowed.
    ScopeExitFunctionWrapper giveBack([&]() noexcept { Private::GiveBack(temporary); });
    Proc::PlaneConst view = plane;
    Texture* target = &texture;
    // A negative stride means the host's rows run backwards in memory. The view is reverted so the
    // copy can run forwards, the rows land in the borrowed texture in the opposite order, and the
    // flipped draw at the end puts them right in the real one.
    if (plane.GetStride() < 0) {
        temporary = Private::g_pool.GetTex(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()),
                                           texture.GetFormat(), texture.GetInternalFormat(), texture.GetType());
        target = temporary;
        // Only the rows the texture takes: a taller host plane's further rows are not read.
        view = Proc::PlaneConst(plane.GetData(), plane.GetStride(), texture.GetHeight()).MakeRevert();
    }
    // Sized by the texture and not by the host plane: the texture's width and height, with the
    // view's stride, decide how many bytes are copied.
    const Private::RowLayout rows = Private::LayRows(static_cast<unsigned>(texture.GetWidth()), static_cast<unsigned>(texture.GetHeight()), bytesPerPixel, view.GetStride());
    Private::UploadBuffer& upload = storage.GetUploadBuffer();
    const void* p = upload.UploadData(view.GetData(), rows.size);
    target->Update(rows.rowLength, static_cast<const unsigned char*>(p));
    // The row length counts texels of the plane, while one RGBA8 texel holds four bytes. A row
    // length of 1920 at one byte per texel becomes 480 here, and 960 at two bytes becomes 480 as
    // well. The division is exact only for a stride that is a multiple of four, which
    // Frame::Upload checks before it keeps a packed texture.
    if (packed)
        packed->Update(rows.rowLength * bytesPerPixel / 4, static_cast<const unsigned char*>(p));
    // Comes after both updates, since both take their bytes from p.
    upload.DropBuffer(reinterpret_cast<long>(p), rows.size);
    if (temporary)
        DrawFlipped(*temporary, texture, storage);
}

void DownloadPlane(const Proc::Plane& plane, unsigned int bytesPerPixel, Texture& texture, const ShaderStorage& storage)
{
    // The route is read from the thread's flag because the download functions reached through
    // Action have no parameter for it.
    Private::ReadPlane(plane, bytesPerPixel, texture, storage, t_directReadBack);
}

} // namespace

void Frame::Action::Upload_RGB(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, PixFmt format)
{
    UploadPlane(data->GetPlaneConst(0), GetFrameLayout(format).planes[0].bytesPerTexel, *frame.GetTexture(0), storage);
}

void Frame::Action::Upload_YUV(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, PixFmt)
{
    // Any host plane count other than four is treated as three. The loop is also bounded by the
    // frame's own planes, so a four-plane host going into a three-plane frame transfers three.
    const unsigned int planes = Proc::GetPlanesCount(*data) == 4 ? 4 : 3;
    for (unsigned int p = 0; p < planes && p < frame.GetPlaneCount(); ++p)
        UploadPlane(data->GetPlaneConst(static_cast<uint8_t>(p)), 1, *frame.GetTexture(p), storage,
                    p < 3 ? frame.m_packed[p] : nullptr);
}

void Frame::Action::Upload_NV(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, PixFmt format)
{
    const FrameLayout& layout = GetFrameLayout(format);
    // Both planes are taken without asking the frame's plane count, so the format must be one with
    // two planes. The texel size comes from the layout for each plane, as the two can differ.
    for (unsigned int p = 0; p < 2; ++p)
        UploadPlane(data->GetPlaneConst(static_cast<uint8_t>(p)), layout.planes[p].bytesPerTexel, *frame.GetTexture(p),
                    storage, frame.m_packed[p]);
}

void Frame::Action::Download_RGB(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                 PixFmt format)
{
    DownloadPlane(data->GetPlane(0), GetFrameLayout(format).planes[0].bytesPerTexel, *frame.GetTexture(0), storage);
}

void Frame::Action::Download_YUV(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                 PixFmt)
{
    const unsigned int planes = Proc::GetPlanesCount(*data) == 4 ? 4 : 3;
    for (unsigned int p = 0; p < planes && p < frame.GetPlaneCount(); ++p)
        DownloadPlane(data->GetPlane(static_cast<uint8_t>(p)), 1, *frame.GetTexture(p), storage);
}

void Frame::Action::Download_NV(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                PixFmt format)
{
    const FrameLayout& layout = GetFrameLayout(format);
    for (unsigned int p = 0; p < 2; ++p)
        DownloadPlane(data->GetPlane(static_cast<uint8_t>(p)), layout.planes[p].bytesPerTexel, *frame.GetTexture(p),
                      storage);
}

void Frame::Action::Upload_Layout(Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                  PixFmt format)
{
    const FrameLayout& layout = GetFrameLayout(format);
    // Only the first three planes have a packed slot; a fourth is uploaded without one.
    for (uint8_t p = 0; p < layout.planeCount && p < frame.GetPlaneCount(); ++p)
        UploadPlane(data->GetPlaneConst(p), layout.planes[p].bytesPerTexel, *frame.GetTexture(p), storage,
                    p < 3 ? frame.m_packed[p] : nullptr);
}

void Frame::Action::Download_Layout(const Frame& frame, const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                                    PixFmt format)
{
    const FrameLayout& layout = GetFrameLayout(format);
    for (uint8_t p = 0; p < layout.planeCount && p < frame.GetPlaneCount(); ++p)
        DownloadPlane(data->GetPlane(p), layout.planes[p].bytesPerTexel, *frame.GetTexture(p), storage);
}

void Frame::Upload(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage)
{
    // With no bits set no plane qualifies for packing, so packed textures kept from an earlier
    // upload are given back.
    Upload(data, storage, 0);
}

void Frame::Upload(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, uint8_t keepPacked)
{
    RequireWorkerThread("Frame::Upload");
    // A null host frame empties this one and is not an error, unlike in Download.
    if (!data) {
        GiveBackTextures();
        return;
    }
    const PixFmt format = data->GetPixelFormat();
    const Conf::FrameInfo info = data->GetFrameInfo();
    const Action& action = Action::GetAction(format);
    CheckInfo(info);
    // Both checks come before the allocation, so host data they reject by throwing leaves the
    // frame's textures as they were.
    Private::CheckHostPlanes(*data, format, info, false);
    if (!Compatible(format, info))
        action.allocate(*this, info, format);
    // Packed copies only where the blocks could read them and the host's rows allow it.
    const FrameLayout& layout = GetFrameLayout(format);
    const bool fourTwoZero = Private::BlockPass::Takes(format, PixFmt::RGBA) && info.width % 4 == 0;
    // Cleared before the packed textures are touched and set again only after the upload. If
    // something throws in between, the flag stays false and stale or unfilled copies are not
    // announced as current.
    m_packedCurrent.store(false, std::memory_order_relaxed);
    for (uint8_t p = 0; p < 3; ++p) {
        // The plane's host rows are asked only of a layout that has the plane packed.
        const bool oneByte = p < layout.planeCount && layout.planes[p].bytesPerTexel == 1 &&
                             layout.family == LayoutFamily::PlanarYuv &&
                             layout.planes[p].Width(static_cast<unsigned>(info.width)) % 4 == 0;
        // Bit p of keepPacked asks for plane p: a value of 3 asks for planes 0 and 1. The bit
        // alone is not enough, as the plane's layout must qualify too.
        const bool packs = (keepPacked >> p & 1) &&
                           (oneByte || (fourTwoZero && (p == 0 || (p == 1 && layout.family == LayoutFamily::SemiPlanar))));
        const int64_t stride = packs ? data->GetPlaneConst(p).GetStride() : 0;
        // Rows must run forwards and start on whole RGBA8 texels: a stride of 1920 passes, while
        // 1922 and -1920 do not. The 0 used for a plane that does not qualify fails as well.
        const bool pack = packs && stride > 0 && stride % 4 == 0;
        const unsigned w = layout.planes[p].Width(static_cast<unsigned>(info.width)) * layout.planes[p].bytesPerTexel / 4;
        const unsigned h = layout.planes[p].Height(static_cast<unsigned>(info.height));
        Texture*& packed = m_packed[p];
        // A packed texture of the right size is reused from one upload to the next. Otherwise the
        // member is nulled before the texture is returned, so the frame keeps no pointer to
        // something the pool may hand out again.
        if (!pack || (packed && (static_cast<unsigned>(packed->GetWidth()) != w || static_cast<unsigned>(packed->GetHeight()) != h)))
            Private::GiveBack(std::exchange(packed, nullptr));
        if (pack && !packed)
            packed = Private::g_pool.GetTex(w, h, GL_RGBA, GL_RGBA8);
    }
    action.upload(*this, data, storage, format);
    m_packedCurrent.store(m_packed[0] || m_packed[1] || m_packed[2], std::memory_order_relaxed);
    // Any other kind of host frame resets the colour description to the default, so the previous
    // picture's does not linger.
    const auto* host = dynamic_cast<const Proc::AvDataVideo*>(data.get());
    m_colour = host ? host->GetColourDescription() : Proc::ColourDescription{};
}

void Frame::Download(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage) const
{
    Download(data, storage, ReadBack::Storage);
}

void Frame::Download(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage, ReadBack route) const
{
    if (m_textures.empty())
        TALVEK_THROW(std::logic_error("Trying to download empty frame"));
    RequireWorkerThread("Frame::Download");
    RequireLiveTextures("Frame::Download");
    if (!data)
        TALVEK_THROW(std::logic_error("Frame::Download needs a host frame, got null"));
    const Conf::FrameInfo info = data->GetFrameInfo();
    // Format and size must match exactly, because this path neither converts nor scales.
    if (data->GetPixelFormat() != m_pixelFormat || info.width != m_info.width || info.height != m_info.height)
        TALVEK_THROW(std::logic_error("mismatch size or pixel format of Frame and destination IDataVideo"));
    const Action& action = Action::GetAction(m_pixelFormat);
    Private::CheckHostPlanes(*data, m_pixelFormat, m_info, true);
    // Submits the GL commands queued so far without waiting for them to finish.
    glFlush();
    // The earlier value is put back on leaving, even by an exception, so one direct read-back does
    // not change the route of later downloads on this thread.
    const bool outer = t_directReadBack;
    t_directReadBack = route == ReadBack::Direct;
    const ScopeExitFunctionWrapper restore([outer]() noexcept { t_directReadBack = outer; });
    action.download(*this, data, storage, m_pixelFormat);
    // Reached only when the planes were read without an exception, so a failed download leaves the
    // host's colour description alone.
    if (auto* host = dynamic_cast<Proc::AvDataVideo*>(data.get()))
        host->SetColourDescription(m_colour);
}

} // namespace Talvek::Ogl
