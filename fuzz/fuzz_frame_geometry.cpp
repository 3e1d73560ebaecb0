// The host frame's geometry operations in any order with any sizes: creation,
// sub-frames, padding, clones and plane views, and the bytes a frame transfer
// of the resulting view would touch. A refusal is an exception; a crash, an
// overflow, a write outside the view's rows or a leak is a fault.
#include <cstring>
#include <stdexcept>

#include "FuzzInput.h"
#include "Proc/OglManager/FrameParts/HostPlanes.h"
#include "host/AvDataVideo.h"
#include "host/Exception.h"

using namespace Talvek;

namespace {

constexpr PixFmt kFormats[] = {PixFmt::YUV420P, PixFmt::RGB24,  PixFmt::BGR24,   PixFmt::YUV422P,  PixFmt::YUV444P,
                               PixFmt::YUV410P, PixFmt::YUV411P, PixFmt::NV12,   PixFmt::NV21,     PixFmt::ARGB,
                               PixFmt::RGBA,    PixFmt::ABGR,    PixFmt::BGRA,   PixFmt::YUV440P,  PixFmt::YUVA420P,
                               PixFmt::YUVA422P, PixFmt::YUVA444P};

// Frames beyond this many pixels are refused by the library or too slow to
// fuzz; the harness asks only for refusals beyond it.
constexpr int64_t kLargest = int64_t{4096} * 4096;

bool Small(int64_t w, int64_t h)
{
    return w > 0 && h > 0 && w <= kLargest && h <= kLargest && w * h <= kLargest;
}

// What a download into this view would write, written the same way: each row
// of a plane's texture at its place in the view, no byte more. Outside the
// frame's buffers AddressSanitizer stops; a refused view writes nothing.
void WriteAsADownloadWould(Proc::IDataVideo& view)
{
    const Conf::FrameInfo info = view.GetFrameInfo();
    try {
        Ogl::Private::CheckHostPlanes(view, view.GetPixelFormat(), info, true);
    } catch (const std::logic_error&) {
        return;
    }
    const std::vector<Ogl::Private::PlaneNeed> needs = Ogl::Private::PlaneNeeds(view.GetPixelFormat(), info);
    for (std::size_t p = 0; p < needs.size(); ++p) {
        if (needs[p].width == 0 || needs[p].height == 0)
            continue;
        // The texture's rows of the view, lowest address first, as the transfer lays them.
        const Proc::Plane own = view.GetPlane(static_cast<uint8_t>(p));
        const Proc::Plane plane = Proc::Plane(own.GetData(), own.GetStride(), needs[p].height).MakeRevert();
        Ogl::Private::RowLayout rows;
        try {
            rows = Ogl::Private::LayRows(needs[p].width, needs[p].height, needs[p].bytesPerPixel, plane.GetStride());
        } catch (const std::logic_error&) {
            continue;
        }
        for (unsigned long r = 0; r < rows.rows; ++r)
            std::memset(plane.GetData() + r * rows.stride, 0x5A, rows.rowBytes);
        // The transfer's whole extent, as a pack buffer spans it, ends inside the view too.
        if (rows.size != 0)
            static_cast<volatile uint8_t*>(plane.GetData())[rows.size - 1] = 0x5A;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Fuzz::Input in(data, size);
    const PixFmt format = kFormats[in.Take<uint8_t>() % std::size(kFormats)];
    const int width = in.Take<int16_t>();
    const int height = in.Take<int16_t>();
    Proc::AvDataVideo::Options options;
    options.rowAlignment = 1 << (in.Take<uint8_t>() % 8);
    options.bottomUp = (in.Take<uint8_t>() & 1) != 0;
    if (width > 0 && height > 0 && !Small(width, height))
        return 0; // valid, and only slow to allocate
    SP<Proc::AvDataVideo> frame;
    try {
        frame = Proc::AvDataVideo::Create(format, width, height, options);
    } catch (const Exception&) {
        if (width > 0 && height > 0)
            __builtin_trap();
        return 0;
    }

    const uint8_t colour[4] = {in.Take<uint8_t>(), in.Take<uint8_t>(), in.Take<uint8_t>(), in.Take<uint8_t>()};
    for (int step = 0; step < 8 && !in.Empty(); ++step) {
        const Conf::FrameInfo info = frame->GetFrameInfo();
        const uint8_t op = in.Take<uint8_t>() % 5;
        const VSize a = in.Take<VSize>(), b = in.Take<VSize>(), c = in.Take<VSize>(), d = in.Take<VSize>();
        try {
            switch (op) {
            case 0:
                frame->Subframe(a, b, c, d);
                break;
            case 1:
                // Paddings that pass the limit would only make the run slow.
                if (Small(int64_t{info.width} + c + d, int64_t{info.height} + a + b) ||
                    int64_t{info.width} + c + d > INT32_MAX || int64_t{info.height} + a + b > INT32_MAX)
                    frame->PicturePad(a, b, c, d, step % 3 == 2 ? nullptr : colour);
                break;
            case 2: {
                SP<Proc::IDataVideo> copy = frame->Clone((a & 1) ? CloneMode::Copy : CloneMode::Reference);
                (void)copy->GetPlaneConst(static_cast<uint8_t>(b % 5));
                break;
            }
            case 3: {
                // A crop of a view that shares the pixels, as a download target.
                SP<Proc::IDataVideo> view = frame->Clone(CloneMode::Reference);
                view->Subframe(a % 4096, b % 4096, c % 4096, d % 4096);
                WriteAsADownloadWould(*view);
                break;
            }
            default:
                for (uint8_t p = 0; p < 5; ++p) {
                    const Proc::PlaneConst plane = frame->GetPlaneConst(p);
                    if (plane.GetData() && plane.GetRows() > 0) {
                        // Touch the first and the last row of the view.
                        volatile uint8_t first = plane.GetData()[0];
                        volatile uint8_t last = plane.GetData()[(plane.GetRows() - 1) * plane.GetStride()];
                        (void)first;
                        (void)last;
                    }
                }
                break;
            }
        } catch (const std::logic_error&) {
            // A refusal must leave the frame as it was.
            const Conf::FrameInfo after = frame->GetFrameInfo();
            if (after.width != info.width || after.height != info.height)
                __builtin_trap();
        }
    }
    return 0;
}
