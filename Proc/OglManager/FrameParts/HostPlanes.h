// What a host frame's planes must offer a frame of a format and size, and the
// bytes a transfer touches in them. No GL: checked before any transfer, and
// on their own by the fuzz target of host-frame geometry.
#pragma once

#include <cstdint>
#include <vector>

#include "host/Api.h"
#include "host/DataVideo.h"
#include "host/PixFmt.h"

namespace Talvek::Ogl::Private {

// What one plane of a layout needs of its host plane.
struct PlaneNeed {
    unsigned int width, height, bytesPerPixel;
};

// The planes of a format of the frame table at a size, in plane order;
// std::logic_error "Unsupported frame type passed" for another format.
TALVEK_API std::vector<PlaneNeed> PlaneNeeds(PixFmt format, const Conf::FrameInfo& info);

// Refuses (std::logic_error) a host frame whose planes a transfer would read
// or write beyond, whose rows would shear, or that has no pixels.
TALVEK_API void CheckHostPlanes(Proc::IDataVideo& data, PixFmt format, const Conf::FrameInfo& info, bool writable);

// The bytes a transfer of a texture's rows laid out `stride` bytes apart
// touches: `rows` rows of `rowBytes`, every row but the last followed by the
// rest of its stride, which is never read or written.
struct RowLayout {
    unsigned long rowBytes, stride, rows, size;
    unsigned int rowLength; // in pixels, for the pixel-store row length
};

// stride > 0. std::logic_error for a stride beyond what GL's row length holds.
TALVEK_API RowLayout LayRows(unsigned int width, unsigned int height, unsigned int bytesPerPixel, int64_t stride);

} // namespace Talvek::Ogl::Private
