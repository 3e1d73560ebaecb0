/*
 * Keeps a video picture in an AVFrame that each object owns, while the pixel buffers behind it may
 * be shared by reference count. Create allocates zeroed buffers through AllocateFrame; Wrap and
 * the sharing form of Clone take new references to existing ones. Both factories refuse unknown
 * formats and bad sizes, so the other methods use the frame without checking it again. Plane
 * access goes through PlaneView, which turns the frame's pointers and strides into top-down or
 * bottom-up views. Subframe narrows the frame in place and PicturePad replaces it, so views taken
 * earlier no longer describe the picture.
 */
#include "host/AvDataVideo.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "host/AvColour.h"
#include "host/Exception.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace Talvek::Proc {

namespace {

// Null for a format libavutil does not know. The callers dereference the result unchecked, relying
// on Create and Wrap having refused such formats.
const AVPixFmtDescriptor* Descriptor(PixFmt format)
{
    return av_pix_fmt_desc_get(ToAVPixelFormat(format));
}

// Bytes from one sample to the next within a plane.
int PlaneStep(const AVPixFmtDescriptor* d, int plane)
{
    // Components can share a plane, so the largest step wins: 3 for packed RGB24, 2 for the
    // interleaved chroma of NV12. A plane without components gives 0, which GetAlignedWidth guards
    // against before dividing.
    int step = 0;
    for (int c = 0; c < d->nb_components; ++c)
        if (d->comp[c].plane == plane)
            step = std::max(step, d->comp[c].step);
    return step;
}

// Tells which planes have subsampled dimensions. Plane 3 is left out because alpha has the full
// picture size, and RGB formats are excluded because their planes 1 and 2 are full-size colour
// planes.
bool IsChroma(const AVPixFmtDescriptor* d, int plane)
{
    return !(d->flags & AV_PIX_FMT_FLAG_RGB) && (plane == 1 || plane == 2);
}

// Returns a frame the caller owns and must free or hand to an AvDataVideo. The alignment has to be
// a power of two from 1 to 4096. The signs are tested before av_image_check_size, which takes
// unsigned sizes.
AVFrame* AllocateFrame(PixFmt format, int width, int height, int alignment)
{
    const AVPixelFormat av = ToAVPixelFormat(format);
    if (av == AV_PIX_FMT_NONE)
        TALVEK_THROW(Exception("Unsupported pixel format " + std::to_string(static_cast<int>(format))));
    // av_image_check_size refuses what libavutil could not address in a plane.
    if (width <= 0 || height <= 0 || alignment <= 0 || alignment > 4096 || (alignment & (alignment - 1)) != 0 ||
        av_image_check_size(static_cast<unsigned>(width), static_cast<unsigned>(height), 0, nullptr) < 0)
        TALVEK_THROW(Exception("Invalid frame geometry " + std::to_string(width) + "x" + std::to_string(height) +
                               " with row alignment " + std::to_string(alignment)));
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        TALVEK_THROW(Core::MemoryException("Failed to allocate a video frame", sizeof(AVFrame)));
    // av_frame_get_buffer reads the format and size from the frame to lay out its planes, so they
    // have to be set before it is called.
    frame->format = av;
    frame->width = width;
    frame->height = height;
    frame->sample_aspect_ratio = AVRational{1, 1};
    if (av_frame_get_buffer(frame, alignment) < 0) {
        av_frame_free(&frame);
        TALVEK_THROW(Core::MemoryException("Failed to allocate video frame pixels",
                                           static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4));
    }
    // Padding bytes included, so whole buffers compare equal between runs.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(av);
    // Subsampled rows round up: a 4:2:0 picture 5 rows high has 3 chroma rows. The whole linesize
    // is cleared, not just the bytes that carry samples.
    for (int p = 0; p < av_pix_fmt_count_planes(av); ++p) {
        const int rows = IsChroma(d, p) ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
        std::memset(frame->data[p], 0, static_cast<std::size_t>(frame->linesize[p]) * rows);
    }
    return frame;
}

} // namespace

SP<AvDataVideo> AvDataVideo::Create(PixFmt format, int width, int height, Options options)
{
    return SP<AvDataVideo>(new AvDataVideo(format, AllocateFrame(format, width, height, options.rowAlignment), options));
}

// The new object gets default options, so its planes are presented top-down whatever the source
// was. Timestamps and durations are taken as plain numbers, without converting a time base.
SP<AvDataVideo> AvDataVideo::Wrap(const AVFrame* frame)
{
    if (!frame)
        TALVEK_THROW(Exception("AvDataVideo::Wrap got a null frame"));
    const PixFmt format = FromAVPixelFormat(static_cast<AVPixelFormat>(frame->format));
    if (format == PixFmt::None) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
        TALVEK_THROW(Exception(std::string("Unsupported pixel format ") + (name ? name : std::to_string(frame->format))));
    }
    if (frame->width <= 0 || frame->height <= 0 ||
        av_image_check_size(static_cast<unsigned>(frame->width), static_cast<unsigned>(frame->height), 0, nullptr) < 0)
        TALVEK_THROW(Exception("Invalid frame geometry " + std::to_string(frame->width) + "x" +
                               std::to_string(frame->height)));
    // av_frame_clone falls back to allocating and copying when a frame has no reference-counted
    // buffers. Requiring a buffer behind each plane keeps the promise that no pixel is copied.
    for (int p = 0; p < av_pix_fmt_count_planes(static_cast<AVPixelFormat>(frame->format)); ++p)
        if (!frame->data[p] || !av_frame_get_plane_buffer(const_cast<AVFrame*>(frame), p))
            TALVEK_THROW(Exception("AvDataVideo::Wrap needs a frame with reference-counted buffers"));
    AVFrame* shared = av_frame_clone(frame);
    if (!shared)
        TALVEK_THROW(Core::MemoryException("Failed to reference a video frame", sizeof(AVFrame)));
    SP<AvDataVideo> wrapped(new AvDataVideo(format, shared, Options{}));
    // AV_NOPTS_VALUE is the smallest 64-bit integer; kept as a timestamp it would break later
    // sums, so a frame without one starts at 0.
    wrapped->m_timeStamp = frame->pts == AV_NOPTS_VALUE ? 0 : frame->pts;
    wrapped->m_duration = frame->pkt_duration;
    wrapped->m_interlace = !frame->interlaced_frame ? InterlaceMode::Progressive
                           : frame->top_field_first ? InterlaceMode::TopFieldFirst
                                                    : InterlaceMode::BottomFieldFirst;
    return wrapped;
}

AvDataVideo::AvDataVideo(PixFmt format, AVFrame* frame, Options options)
    : m_format(format)
    , m_frame(frame)
    , m_options(options)
{
}

AvDataVideo::~AvDataVideo()
{
    // Drops this object's references only; buffers shared with a clone or a decoder's frame live
    // on until their last reference goes.
    av_frame_free(&m_frame);
}

// Moves the start forward and keeps the end in place: time 1000 with duration 40, cut by 15,
// becomes 1015 with 25. A cut longer than the frame stops at its end, here 1040 with 0, and a
// negative cut does nothing.
void AvDataVideo::CutFromBegin(long long duration)
{
    duration = std::clamp(duration, 0LL, m_duration);
    m_timeStamp += duration;
    m_duration -= duration;
}

// A single picture has no inner timeline, so where the cut starts makes no difference: the
// duration shrinks and the timestamp stays.
void AvDataVideo::CutFromCenter(long long start, long long duration)
{
    (void)start;
    m_duration -= std::clamp(duration, 0LL, m_duration);
}

void AvDataVideo::CutFromEnd(long long duration)
{
    m_duration -= std::clamp(duration, 0LL, m_duration);
}

Conf::FrameInfo AvDataVideo::GetFrameInfo() const
{
    return Conf::FrameInfo{m_frame->width, m_frame->height, m_frame->sample_aspect_ratio.num,
                           m_frame->sample_aspect_ratio.den};
}

VSize AvDataVideo::GetAlignedWidth() const
{
    // Row length in pixels with padding included: 416 bytes at 4 bytes a pixel give 104, even if
    // the picture is 100 wide. After Subframe this still reflects the original rows, since
    // cropping leaves linesize alone.
    const int step = PlaneStep(Descriptor(m_format), 0);
    return static_cast<VSize>(m_frame->linesize[0] / std::max(step, 1));
}

VSize AvDataVideo::GetAlignedHeight() const
{
    return static_cast<VSize>(m_frame->height);
}

void AvDataVideo::SetPixelAspect(int num, int den)
{
    m_frame->sample_aspect_ratio = AVRational{num, den};
}

// Shared by GetPlane and GetPlaneConst. An index past the last plane yields an empty Plane instead
// of an error.
Plane AvDataVideo::PlaneView(uint8_t index) const
{
    const AVPixFmtDescriptor* d = Descriptor(m_format);
    if (index >= av_pix_fmt_count_planes(ToAVPixelFormat(m_format)))
        return Plane();
    const int64_t rows = IsChroma(d, index) ? AV_CEIL_RSHIFT(m_frame->height, d->log2_chroma_h) : m_frame->height;
    const int64_t stride = m_frame->linesize[index];
    uint8_t* data = m_frame->data[index];
    // The view starts at the last row and walks back: 4 rows of 64 bytes start at offset 192 with
    // stride -64. The pixels in memory are not reordered.
    if (m_options.bottomUp)
        return Plane(data + (rows - 1) * stride, -stride, rows);
    return Plane(data, stride, rows);
}

Plane AvDataVideo::GetPlane(uint8_t index)
{
    return PlaneView(index);
}

PlaneConst AvDataVideo::GetPlaneConst(uint8_t index) const
{
    return PlaneView(index);
}

int AvDataVideo::GetPlaneRowBytes(uint8_t index) const
{
    // av_image_get_linesize reports an error as a negative number, which becomes 0 bytes here.
    return std::max(av_image_get_linesize(ToAVPixelFormat(m_format), m_frame->width, index), 0);
}

PlaneConst AvDataVideo::GetExtraPlaneConst(ExtraPlane plane) const
{
    const auto it = m_extraPlanes.find(plane);
    return it == m_extraPlanes.end() ? PlaneConst() : it->second;
}

void AvDataVideo::SetExtraPlaneConst(ExtraPlane plane, const PlaneConst& data)
{
    m_extraPlanes[plane] = data;
}

// Extra planes are not carried over; Clone copies them itself, and GetUnusedCopy leaves them out.
void AvDataVideo::CopyMetaTo(AvDataVideo& other) const
{
    other.m_duration = m_duration;
    other.m_timeStamp = m_timeStamp;
    other.m_interlace = m_interlace;
    other.m_frame->sample_aspect_ratio = m_frame->sample_aspect_ratio;
}

SP<IDataVideo> AvDataVideo::GetUnusedCopy() const
{
    SP<AvDataVideo> copy = Create(m_format, m_frame->width, m_frame->height, m_options);
    CopyMetaTo(*copy);
    return copy;
}

// CloneMode::Copy gives the result its own pixel buffers. Any other mode shares them, so a write
// through one object's planes shows in the other, while each keeps its own timing and size.
SP<IDataVideo> AvDataVideo::Clone(CloneMode mode) const
{
    if (mode == CloneMode::Copy) {
        SP<AvDataVideo> copy = Create(m_format, m_frame->width, m_frame->height, m_options);
        CopyMetaTo(*copy);
        av_frame_copy(copy->m_frame, m_frame);
        copy->m_extraPlanes = m_extraPlanes;
        return copy;
    }
    AVFrame* shared = av_frame_clone(m_frame);
    if (!shared)
        TALVEK_THROW(Core::MemoryException("Failed to reference a video frame", sizeof(AVFrame)));
    SP<AvDataVideo> clone(new AvDataVideo(m_format, shared, m_options));
    CopyMetaTo(*clone);
    clone->m_extraPlanes = m_extraPlanes;
    return clone;
}

void AvDataVideo::Subframe(VSize x, VSize y, VSize width, VSize height)
{
    // Widened to 64 bits so that a large x plus width cannot wrap around and pass the bounds test.
    const uint64_t w = static_cast<uint64_t>(m_frame->width), h = static_cast<uint64_t>(m_frame->height);
    if (width == 0 || height == 0 || uint64_t{x} + width > w || uint64_t{y} + height > h)
        TALVEK_THROW(std::logic_error("Subframe outside the picture"));
    // The crop fields are margins, not a rectangle: x 100 and width 800 in a 1920-wide picture
    // leave a right margin of 1020.
    m_frame->crop_left = x;
    m_frame->crop_top = y;
    m_frame->crop_right = static_cast<size_t>(w - x - width);
    m_frame->crop_bottom = static_cast<size_t>(h - y - height);
    // Cropping advances the data pointers and shrinks width and height without moving pixels.
    // Without the UNALIGNED flag, libavutil may reduce the left margin to keep the pointers
    // aligned, and the picture would start at an earlier column.
    if (av_frame_apply_cropping(m_frame, AV_FRAME_CROP_UNALIGNED) < 0)
        TALVEK_THROW(std::logic_error("Subframe could not be applied"));
}

void AvDataVideo::PicturePad(VSize top, VSize bottom, VSize left, VSize right, const uint8_t* colour)
{
    if (!colour)
        TALVEK_THROW(std::logic_error("PicturePad needs a colour, got null"));
    // In 64 bits: 32-bit sums of paddings wrap around.
    const int64_t wideWidth = int64_t{m_frame->width} + left + right;
    const int64_t wideHeight = int64_t{m_frame->height} + top + bottom;
    if (wideWidth > INT32_MAX || wideHeight > INT32_MAX ||
        av_image_check_size(static_cast<unsigned>(wideWidth), static_cast<unsigned>(wideHeight), 0, nullptr) < 0)
        TALVEK_THROW(std::logic_error("PicturePad to " + std::to_string(wideWidth) + "x" + std::to_string(wideHeight) +
                                      " exceeds the largest frame that can be allocated"));
    const int width = static_cast<int>(wideWidth);
    const int height = static_cast<int>(wideHeight);
    // Everything is built in a separate frame, so a throw up to here leaves m_frame as it was, and
    // clones sharing the old buffers never see the padding.
    AVFrame* padded = AllocateFrame(m_format, width, height, m_options.rowAlignment);
    const AVPixFmtDescriptor* d = Descriptor(m_format);
    const bool rgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;

    // Component values in descriptor order: R, G, B, A or Y, U, V, A (in the frame's own colour description).
    const double rgbUnit[4] = {colour[0] / 255.0, colour[1] / 255.0, colour[2] / 255.0, 1.0};
    double yuvUnit[4] = {};
    RgbToYuvTransform(GetColourDescription()).Apply(rgbUnit, yuvUnit);
    // Adding 0.5 rounds to nearest. The clamp matters at the extremes: full-range pure blue gives
    // a Cb of 255.5, which rounds to 256 and would not fit a byte.
    const uint8_t yuv[3] = {
        static_cast<uint8_t>(std::clamp(yuvUnit[0] * 255.0 + 0.5, 0.0, 255.0)),
        static_cast<uint8_t>(std::clamp(yuvUnit[1] * 255.0 + 0.5, 0.0, 255.0)),
        static_cast<uint8_t>(std::clamp(yuvUnit[2] * 255.0 + 0.5, 0.0, 255.0)),
    };
    // Fills the entire padded picture, including the area the old picture will cover. Offset and
    // step place each component, so planar and interleaved layouts take the same path.
    for (int c = 0; c < d->nb_components; ++c) {
        const AVComponentDescriptor& comp = d->comp[c];
        const uint8_t value = c == 3 ? colour[3] : (rgb ? colour[c] : yuv[c]);
        const bool chroma = IsChroma(d, comp.plane);
        const int pw = chroma ? AV_CEIL_RSHIFT(width, d->log2_chroma_w) : width;
        const int ph = chroma ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
        for (int row = 0; row < ph; ++row) {
            uint8_t* line = padded->data[comp.plane] + static_cast<std::ptrdiff_t>(row) * padded->linesize[comp.plane];
            for (int col = 0; col < pw; ++col)
                line[comp.offset + col * comp.step] = value;
        }
    }

    for (int p = 0; p < av_pix_fmt_count_planes(ToAVPixelFormat(m_format)); ++p) {
        const bool chroma = IsChroma(d, p);
        const int sx = chroma ? d->log2_chroma_w : 0, sy = chroma ? d->log2_chroma_h : 0;
        const int rows = AV_CEIL_RSHIFT(m_frame->height, sy);
        const int rowBytes = GetPlaneRowBytes(static_cast<uint8_t>(p));
        // An odd margin rounds down in subsampled planes: top 3 puts 4:2:0 chroma at row 1.
        // Together with the rounded-up plane height this keeps the copied rows inside the plane.
        uint8_t* dst = padded->data[p] + static_cast<std::ptrdiff_t>(top >> sy) * padded->linesize[p] +
                       static_cast<std::ptrdiff_t>(left >> sx) * PlaneStep(d, p);
        av_image_copy_plane(dst, padded->linesize[p], m_frame->data[p], m_frame->linesize[p], rowBytes, rows);
    }
    padded->sample_aspect_ratio = m_frame->sample_aspect_ratio;
    // The old frame is released only after its pixels and aspect have been copied. Pointers
    // obtained earlier from GetFrame or GetPlane must not be used after this.
    av_frame_free(&m_frame);
    m_frame = padded;
}

int GetPlanesCount(const IDataVideo& video)
{
    const AVPixelFormat av = ToAVPixelFormat(video.GetPixelFormat());
    return av == AV_PIX_FMT_NONE ? 0 : av_pix_fmt_count_planes(av);
}

} // namespace Talvek::Proc

namespace Talvek::Proc {

// Light levels stay 0, meaning not known, when the frame carries no matching side data.
ColourDescription AvDataVideo::GetColourDescription() const
{
    ColourDescription d;
    d.matrix = MatrixFromAv(m_frame->colorspace);
    d.range = RangeFromAv(m_frame->color_range);
    d.siting = SitingFromAv(m_frame->chroma_location);
    d.transfer = TransferFromAv(m_frame->color_trc);
    d.primaries = PrimariesFromAv(m_frame->color_primaries);
    if (const AVFrameSideData* side = av_frame_get_side_data(m_frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL))
        d.light.maxCll = reinterpret_cast<const AVContentLightMetadata*>(side->data)->MaxCLL;
    if (const AVFrameSideData* side = av_frame_get_side_data(m_frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
        const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data);
        // The luminance fields hold meaningful values only when this flag is set; side data may
        // describe the primaries alone.
        if (m->has_luminance) {
            d.light.masteringPeak = av_q2d(m->max_luminance);
            d.light.masteringBlack = av_q2d(m->min_luminance);
        }
    }
    return d;
}

void AvDataVideo::SetColourDescription(const ColourDescription& d)
{
    // Old side data is removed below before new is added, so levels from an earlier description
    // cannot linger when the new one has none.
    m_frame->colorspace = AvFromMatrix(d.matrix);
    m_frame->color_range = AvFromRange(d.range);
    m_frame->chroma_location = AvFromSiting(d.siting);
    m_frame->color_trc = AvFromTransfer(d.transfer);
    m_frame->color_primaries = AvFromPrimaries(d.primaries);
    // The levels as side data (luminance only of the mastering display: its primaries are not kept).
    av_frame_remove_side_data(m_frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    av_frame_remove_side_data(m_frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    if (d.light.maxCll > 0.0)
        if (AVContentLightMetadata* cll = av_content_light_metadata_create_side_data(m_frame))
            cll->MaxCLL = static_cast<unsigned>(d.light.maxCll + 0.5);
    // The peak decides whether mastering data is written at all; a black level without a peak is
    // not stored.
    if (d.light.masteringPeak > 0.0)
        if (AVMasteringDisplayMetadata* m = av_mastering_display_metadata_create_side_data(m_frame)) {
            // Stored as fractions whose terms stay within 1 << 20, fine enough for small blacks:
            // 0.005 becomes 1/200.
            m->max_luminance = av_d2q(d.light.masteringPeak, 1 << 20);
            m->min_luminance = av_d2q(d.light.masteringBlack, 1 << 20);
            m->has_luminance = 1;
        }
}

} // namespace Talvek::Proc
