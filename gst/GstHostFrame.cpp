/*
 * Maps a GStreamer buffer and presents its planes as an FFmpeg frame the library can hold by
 * reference. The constructor maps once, then either wraps the planes in place, each AVBuffer
 * counting as one holder of the Mapping, or, where a stride is no whole number of pixels,
 * allocates a separate frame and copies an input into it. Finish writes a copied output back,
 * drops the frame and unmaps; the destructor lets go in the same way, without the write-back or
 * the check. The holder count decides when the unmap happens, on whichever thread lets go last.
 */
#include "GstHostFrame.h"

#include <atomic>
#include <cstring>
#include <string>

#include "host/Exception.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "GstVideoTable.h"

namespace Talvek::Gst {

// The mapped buffer, let go by the last of its holders: the frame's plane
// buffers and the HostFrame itself.
struct HostFrame::Mapping {
    GstVideoFrame frame;
    std::atomic<int> holders{1};

    static void LetGo(Mapping* m) noexcept
    {
        if (m->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            gst_video_frame_unmap(&m->frame);
            delete m;
        }
    }
    static void LetGoBuffer(void* opaque, uint8_t*) noexcept { LetGo(static_cast<Mapping*>(opaque)); }
};

namespace {

// The buffer plane that holds the library's plane `plane`: YV12's chroma
// planes are I420's exchanged.
unsigned SourcePlane(GstVideoFormat format, unsigned plane)
{
    // 3 - plane turns 1 into 2 and 2 into 1; plane 0 is left alone.
    return format == GST_VIDEO_FORMAT_YV12 && (plane == 1 || plane == 2) ? 3 - plane : plane;
}

// The first component a plane holds; its width, height and pixel stride are the plane's.
int ComponentOf(const GstVideoFrame& frame, unsigned plane)
{
    gint comp[GST_VIDEO_MAX_COMPONENTS];
    gst_video_format_info_component(frame.info.finfo, plane, comp);
    return comp[0];
}

int PlaneRows(const GstVideoFrame& frame, unsigned plane)
{
    return GST_VIDEO_FRAME_COMP_HEIGHT(&frame, ComponentOf(frame, plane));
}

int PlaneRowBytes(const GstVideoFrame& frame, unsigned plane)
{
    const int comp = ComponentOf(frame, plane);
    // NV12 at 640 wide: plane 1 starts with component 1, 320 wide at a pixel stride of 2, so 640
    // bytes. Padding is not counted.
    return GST_VIDEO_FRAME_COMP_WIDTH(&frame, comp) * GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, comp);
}

// Whether each plane's rows lie a whole number of pixels apart, as the library transfers them.
bool RowsInPixels(const GstVideoFrame& frame)
{
    for (unsigned p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
        const int pixel = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, ComponentOf(frame, p));
        // An RGB row 1918 wide has a default stride of 5756, and 5756 % 3 is 2, so such a picture
        // takes the copying path.
        if (pixel > 0 && GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p) % pixel != 0)
            return false;
    }
    return true;
}

// Rows between the buffer's planes and the frame's, either way.
void CopyPlanes(const GstVideoFrame& frame, Proc::AvDataVideo& own, bool intoOwn)
{
    const GstVideoFormat format = GST_VIDEO_FRAME_FORMAT(&frame);
    for (unsigned p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
        const unsigned source = SourcePlane(format, p);
        auto* theirs = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, source));
        const int theirStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, source);
        const Proc::Plane mine = own.GetPlane(static_cast<uint8_t>(p));
        const int rows = PlaneRows(frame, source);
        const int bytes = PlaneRowBytes(frame, source);
        // Row by row, since the two strides may differ; only the picture's bytes move, not the
        // padding.
        for (int y = 0; y < rows; ++y) {
            uint8_t* a = theirs + static_cast<std::ptrdiff_t>(y) * theirStride;
            uint8_t* b = static_cast<uint8_t*>(mine.GetData()) + static_cast<std::ptrdiff_t>(y) * mine.GetStride();
            if (intoOwn)
                std::memcpy(b, a, static_cast<std::size_t>(bytes));
            else
                std::memcpy(a, b, static_cast<std::size_t>(bytes));
        }
    }
}

} // namespace

HostFrame::HostFrame(GstBuffer* buffer, const GstVideoInfo& info, bool output)
    : m_output(output)
{
    const PixFmt format = FormatOf(GST_VIDEO_INFO_FORMAT(&info));
    if (format == PixFmt::None)
        TALVEK_THROW(Exception(std::string("talvekoglconvert does not hold the format ") +
                               gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info))));
    auto* mapping = new Mapping;
    const auto flags = static_cast<GstMapFlags>(output ? GST_MAP_WRITE : GST_MAP_READ);
    if (!gst_video_frame_map(&mapping->frame, const_cast<GstVideoInfo*>(&info), buffer, flags)) {
        // Nothing is mapped yet, so LetGo, which unmaps, must not be used here.
        delete mapping;
        TALVEK_THROW(Exception(std::string("the ") + (output ? "output" : "input") + " buffer could not be mapped as " +
                               gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info)) + " " +
                               std::to_string(GST_VIDEO_INFO_WIDTH(&info)) + "x" +
                               std::to_string(GST_VIDEO_INFO_HEIGHT(&info))));
    }
    m_mapping = mapping;
    const GstVideoFrame& frame = mapping->frame;
    try {
        if (!RowsInPixels(frame)) {
            m_copy = true;
            m_frame = Proc::AvDataVideo::Create(format, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
            // An output has nothing worth copying in; Finish copies it the other way.
            if (!output)
                CopyPlanes(frame, *m_frame, true);
            return;
        }
        AVFrame* f = av_frame_alloc();
        if (!f)
            TALVEK_THROW(Exception("no memory for a frame"));
        f->format = ToAVPixelFormat(format);
        f->width = GST_VIDEO_INFO_WIDTH(&info);
        f->height = GST_VIDEO_INFO_HEIGHT(&info);
        const GstVideoFormat gstFormat = GST_VIDEO_INFO_FORMAT(&info);
        for (unsigned p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame) && p < AV_NUM_DATA_POINTERS; ++p) {
            const unsigned source = SourcePlane(gstFormat, p);
            auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, source));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, source);
            const auto size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(PlaneRows(frame, source));
            // Counted before the buffer exists, as its free callback takes one holder away.
            mapping->holders.fetch_add(1, std::memory_order_relaxed);
            // An input's planes are marked read-only, so FFmpeg's writability checks refuse them.
            f->buf[p] = av_buffer_create(data, size, &Mapping::LetGoBuffer, mapping, output ? 0 : AV_BUFFER_FLAG_READONLY);
            if (!f->buf[p]) {
                // No buffer came, so no callback will undo the count. It cannot reach zero here:
                // the HostFrame's own hold remains.
                mapping->holders.fetch_sub(1, std::memory_order_relaxed);
                // Frees the planes wrapped so far, each giving up its hold through LetGoBuffer.
                av_frame_free(&f);
                TALVEK_THROW(Exception("no memory for a frame's plane"));
            }
            f->data[p] = data;
            f->linesize[p] = stride;
        }
        try {
            m_frame = Proc::AvDataVideo::Wrap(f);
        } catch (...) {
            av_frame_free(&f);
            throw;
        }
        av_frame_free(&f);
    } catch (...) {
        // A constructor that throws gets no destructor call, so the frame and the hold are let go
        // here.
        m_frame.reset();
        Mapping::LetGo(std::exchange(m_mapping, nullptr));
        throw;
    }
}

void HostFrame::Finish()
{
    // A second call finds no mapping and does nothing.
    if (!m_mapping)
        return;
    if (m_copy) {
        if (m_output)
            CopyPlanes(m_mapping->frame, *m_frame, false);
        m_frame.reset();
    } else {
        m_frame.reset();
        // With m_frame gone, only the HostFrame's own hold may be left. On a throw m_mapping is
        // kept and the destructor gives up that hold; the last holder then unmaps.
        if (m_mapping->holders.load(std::memory_order_acquire) != 1)
            TALVEK_THROW(Exception("the library still holds a picture it is done with"));
    }
    Mapping::LetGo(std::exchange(m_mapping, nullptr));
}

HostFrame::~HostFrame()
{
    m_frame.reset();
    if (m_mapping)
        Mapping::LetGo(m_mapping);
}

} // namespace Talvek::Gst
