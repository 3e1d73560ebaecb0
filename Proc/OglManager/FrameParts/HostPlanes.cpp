/*
 * Works out which bytes of a host frame a transfer will touch and refuses geometry that does not
 * fit. PlaneNeeds turns a format and size into per-plane demands, CheckHostPlanes holds the host's
 * planes against them, and LayRows turns a positive stride into the sizes and row length a
 * transfer uses.
 */
#include "Proc/OglManager/FrameParts/HostPlanes.h"

#include <stdexcept>
#include <string>

#include "host/Exception.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "host/PixFmt.h"

namespace Talvek::Ogl::Private {

std::vector<PlaneNeed> PlaneNeeds(PixFmt format, const Conf::FrameInfo& info)
{
    const FrameLayout& layout = GetFrameLayout(format);
    std::vector<PlaneNeed> needs;
    for (uint8_t p = 0; p < layout.planeCount; ++p) {
        const PlaneLayout& plane = layout.planes[p];
        needs.push_back({plane.Width(static_cast<unsigned>(info.width)), plane.Height(static_cast<unsigned>(info.height)),
                         plane.bytesPerTexel});
    }
    return needs;
}

// Refuses, before any GL call, a host frame whose planes GL would read or
// write beyond, or whose rows would shear.
void CheckHostPlanes(Proc::IDataVideo& data, PixFmt format, const Conf::FrameInfo& info, bool writable)
{
    const std::vector<PlaneNeed> needs = PlaneNeeds(format, info);
    // The plane count is compared just for four-plane formats; for the others the per-plane tests
    // below decide.
    if (needs.size() == 4 && Proc::GetPlanesCount(data) != 4)
        TALVEK_THROW(std::logic_error("The host frame of format " + std::to_string(static_cast<int>(format)) +
                                      " reports " + std::to_string(Proc::GetPlanesCount(data)) +
                                      " planes; the format has 4"));
    for (std::size_t p = 0; p < needs.size(); ++p) {
        const PlaneNeed& need = needs[p];
        const auto index = static_cast<uint8_t>(p);
        const Proc::PlaneConst plane = writable ? Proc::PlaneConst(data.GetPlane(index)) : data.GetPlaneConst(index);
        const std::string name = "Plane " + std::to_string(p) + " of the host frame";
        // An empty plane transfers nothing, so its pointer and stride are not examined.
        if (need.width == 0 || need.height == 0)
            continue;
        if (!plane.GetData())
            TALVEK_THROW(std::logic_error(name + " has no pixel data"));
        // The most negative stride has no positive counterpart.
        if (plane.GetStride() == INT64_MIN)
            TALVEK_THROW(std::logic_error(name + " has a stride of " + std::to_string(plane.GetStride()) + " bytes"));
        const int64_t stride = plane.GetStride() < 0 ? -plane.GetStride() : plane.GetStride();
        // Widened before multiplying, so a large width cannot wrap around in 32 bits and pass the
        // stride test.
        const int64_t rowBytes = int64_t{need.width} * need.bytesPerPixel;
        if (plane.GetRows() < need.height || stride < rowBytes)
            TALVEK_THROW(std::logic_error(name + " has " + std::to_string(plane.GetRows()) + " rows of " +
                                          std::to_string(stride) + " bytes; its texture needs " +
                                          std::to_string(need.height) + " rows of " + std::to_string(rowBytes) +
                                          " bytes"));
        // GL counts the row length in whole pixels. A stride of 1922 bytes with 4-byte pixels
        // would be cut to 480 pixels, 1920 bytes, and each row would slip 2 bytes further than the
        // one before.
        if (stride % need.bytesPerPixel != 0)
            TALVEK_THROW(std::logic_error(name + " has a stride of " + std::to_string(stride) +
                                          " bytes, not a whole number of " + std::to_string(need.bytesPerPixel) +
                                          "-byte pixels"));
    }
}

RowLayout LayRows(unsigned int width, unsigned int height, unsigned int bytesPerPixel, int64_t stride)
{
    RowLayout r{};
    r.rows = height;
    r.rowBytes = static_cast<unsigned long>(width) * bytesPerPixel;
    // One row needs no stride: a huge one must neither size the transfer nor overflow the row length.
    r.stride = r.rows <= 1 ? r.rowBytes : static_cast<unsigned long>(stride);
    // The last row ends at its pixels, not its stride: 1080 rows of 1920 bytes at a stride of 2048
    // take 1079 * 2048 + 1920 = 2211712 bytes. Zero rows are handled apart because rows - 1 would
    // wrap around.
    r.size = r.rows == 0 ? 0 : (r.rows - 1) * r.stride + r.rowBytes;
    // The division drops any remainder and does not compare stride with rowBytes; CheckHostPlanes
    // holds those tests. The limit is INT32_MAX because GL takes the row length as a signed 32-bit
    // integer.
    const unsigned long pixels = r.stride / bytesPerPixel;
    if (pixels > static_cast<unsigned long>(INT32_MAX))
        TALVEK_THROW(std::logic_error("A host plane stride of " + std::to_string(stride) +
                                      " bytes is beyond what OpenGL can transfer"));
    r.rowLength = static_cast<unsigned int>(pixels);
    return r;
}

} // namespace Talvek::Ogl::Private
