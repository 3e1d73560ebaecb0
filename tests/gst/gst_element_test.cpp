// talvekoglconvert driven by GStreamer's test harness, in this process, on
// the real context: pictures in GStreamer's own layouts (default strides,
// odd sizes) pushed through the element and read back from its buffers.
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "TalvekOglConvert.h"
#include "support/Photos.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace {

// A deleter type rather than a function pointer, so that a test leaving early through a failed
// ASSERT still tears its harness down.
struct HarnessFree {
    void operator()(GstHarness* h) const { gst_harness_teardown(h); }
};
using Harness = std::unique_ptr<GstHarness, HarnessFree>;

// Fixed 25 fps raw video caps. The text in extra is appended as it stands, so it has to bring its
// own leading comma, as ",interlace-mode=interleaved" does.
std::string Caps(const char* format, int w, int h, const char* extra = "")
{
    return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(w) + ",height=" +
           std::to_string(h) + ",framerate=25/1" + extra;
}

// Parses the caps into GStreamer's default layout for that format and size: the strides, plane
// offsets and total size that MakeBuffer fills and MappedFrame reads. The info keeps no hold on
// the caps, which are released before it is returned.
GstVideoInfo InfoOf(const std::string& caps)
{
    GstCaps* c = gst_caps_from_string(caps.c_str());
    GstVideoInfo info;
    EXPECT_TRUE(gst_video_info_from_caps(&info, c)) << caps;
    gst_caps_unref(c);
    return info;
}

// A buffer of GStreamer's default layout for `info`, each sample (of its
// depth, in its container) from fill(plane, x, y, component-in-pixel).
using Fill = std::function<unsigned(unsigned plane, int x, int y, int c)>;

// `padding` bytes more in every row than GStreamer's default stride, said by a GstVideoMeta.
GstBuffer* MakeBuffer(const GstVideoInfo& info, const Fill& fill, int padding = 0)
{
    // A working copy, so that the caller's info keeps the default layout. With no padding the copy
    // is used unchanged and no meta is attached.
    GstVideoInfo laid = info;
    gsize offset = 0;
    // Lays the planes out again, one straight after the other, with the longer strides. I420 at
    // 45x13 with 96 bytes more has a luma stride of 48 + 96 = 144, so U starts at 144 * 13 = 1872;
    // the chroma stride is 24 + 96 = 120 over 7 rows, so V starts at 2712 and the buffer ends at
    // 3552.
    for (unsigned p = 0; padding && p < GST_VIDEO_INFO_N_PLANES(&laid); ++p) {
        gint comp[GST_VIDEO_MAX_COMPONENTS];
        // Lists the components stored in plane p. The first one is enough here, because components
        // sharing a plane also share its height and pixel stride.
        gst_video_format_info_component(laid.finfo, p, comp);
        laid.stride[p] += padding;
        laid.offset[p] = offset;
        offset += static_cast<gsize>(laid.stride[p]) * GST_VIDEO_INFO_COMP_HEIGHT(&laid, comp[0]);
    }
    laid.size = padding ? offset : GST_VIDEO_INFO_SIZE(&info);
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, laid.size, nullptr);
    gst_buffer_memset(buffer, 0, 0xAB, laid.size); // padding that must never show
    // Without this meta a reader would fall back on the default strides that follow from the caps
    // and read each row after the first from the wrong place.
    if (padding)
        gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_INFO_FORMAT(&laid),
                                       GST_VIDEO_INFO_WIDTH(&laid), GST_VIDEO_INFO_HEIGHT(&laid),
                                       GST_VIDEO_INFO_N_PLANES(&laid), laid.offset, laid.stride);
    GstVideoFrame frame;
    // Mapping goes by the meta where the buffer has one and by the given info where it has none;
    // laid agrees with both cases.
    gst_video_frame_map(&frame, &laid, buffer, GST_MAP_WRITE);
    for (unsigned p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
        gint comp[GST_VIDEO_MAX_COMPONENTS];
        gst_video_format_info_component(info.finfo, p, comp);
        // The plane's own size, rounded up where chroma is subsampled: 33x17 in 4:2:0 has chroma
        // planes of 17x9.
        const int w = GST_VIDEO_FRAME_COMP_WIDTH(&frame, comp[0]);
        const int h = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, comp[0]);
        // The distance in bytes between neighbouring pixels of this plane: 3 for RGB, 2 for NV12's
        // chroma, 1 for a plane of I420.
        const int pixel = GST_VIDEO_FRAME_COMP_PSTRIDE(&frame, comp[0]);
        // Samples deeper than 8 bits sit in two bytes, even when only 10 of the 16 bits are used.
        // Pixel divided by bytes then gives the samples per pixel that the innermost loop visits.
        const int bytes = GST_VIDEO_FORMAT_INFO_BITS(info.finfo) > 8 || GST_VIDEO_FORMAT_INFO_DEPTH(info.finfo, 0) > 8 ? 2 : 1;
        auto* base = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < pixel / bytes; ++c) {
                    // Counted from the start of the plane and not from a component's own offset,
                    // so c is the position in memory: in BGR c = 0 is blue, in ARGB it is alpha.
                    uint8_t* at = base + y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p) + x * pixel + c * bytes;
                    const unsigned v = fill(p, x, y, c);
                    // Low byte first, as the LE formats store it. For 8-bit formats the value is
                    // cut to its low byte, so a fill that returns 300 stores 44.
                    at[0] = static_cast<uint8_t>(v);
                    if (bytes == 2)
                        at[1] = static_cast<uint8_t>(v >> 8);
                }
    }
    gst_video_frame_unmap(&frame);
    // Each buffer starts at time 0 and lasts 40 ms; tests that care about order or lateness set
    // their own timestamp afterwards.
    GST_BUFFER_PTS(buffer) = 0;
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 25;
    return buffer;
}

// Sample (plane, x, y, c) of a mapped frame, of `bytes` bytes.
unsigned At(const GstVideoFrame& f, unsigned p, int x, int y, int c, int bytes)
{
    // Uses the same addressing as MakeBuffer's fill, so (p, x, y, c) names the same sample on
    // writing and on reading. The stride comes from the mapped frame, which makes padded and
    // default layouts read alike.
    gint comp[GST_VIDEO_MAX_COMPONENTS];
    gst_video_format_info_component(f.info.finfo, p, comp);
    const auto* at = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, p)) +
                     y * GST_VIDEO_FRAME_PLANE_STRIDE(&f, p) + x * GST_VIDEO_FRAME_COMP_PSTRIDE(&f, comp[0]) + c * bytes;
    return bytes == 2 ? at[0] | (at[1] << 8) : at[0];
}

// One picture through the element between the two caps; the output buffer.
GstBuffer* Convert(const std::string& in, const std::string& out, GstBuffer* buffer, const char* props = nullptr)
{
    // The harness lives only for this call. A test that also wants the caps sent downstream has to
    // keep its own harness and ask Told before it is torn down.
    Harness h(gst_harness_new("talvekoglconvert"));
    // One property written as name=value, split at the first equals sign. It is set before the
    // caps, because a turn by 90 degrees changes which output sizes can be agreed on.
    if (props) {
        const std::string p = props;
        gst_util_set_object_arg(G_OBJECT(h->element), p.substr(0, p.find('=')).c_str(), p.substr(p.find('=') + 1).c_str());
    }
    gst_harness_set_caps_str(h.get(), in.c_str(), out.c_str());
    // The push takes over the caller's reference, whether it succeeds or not. Callers that compare
    // against the source afterwards take a second reference first.
    EXPECT_EQ(gst_harness_push(h.get(), buffer), GST_FLOW_OK);
    // The element holds a picture back until the next one or the end of the stream arrives, so
    // without this event there would be nothing to pull.
    EXPECT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
    // Does not wait: it returns null when nothing has come out. The buffer it returns belongs to
    // the caller, who must unref it.
    GstBuffer* result = gst_harness_try_pull(h.get());
    EXPECT_NE(result, nullptr) << in << " -> " << out;
    return result;
}

// Read mapping for the length of a scope. Mapping takes its own reference to the buffer, so tests
// may unref the buffer while this object still exists.
struct MappedFrame {
    GstVideoFrame frame{};
    bool ok = false;
    MappedFrame(GstBuffer* b, const GstVideoInfo& info)
    {
        // The frame stores its own copy of the info, with strides taken from the buffer's video
        // meta if there is one. A temporary info may therefore be passed in.
        ok = gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&info), b, GST_MAP_READ);
    }
    // Unmaps only what was mapped, so a failed mapping is left alone; tests check ok before
    // reading samples.
    ~MappedFrame()
    {
        if (ok)
            gst_video_frame_unmap(&frame);
    }
};

// What the element told downstream it gives: the harness sink's current caps; false when there are none.
bool Told(GstHarness* h, GstVideoInfo& info)
{
    // Gives a new reference, or null before caps have reached the sink pad, which is why the
    // release below is conditional.
    GstCaps* told = gst_pad_get_current_caps(h->sinkpad);
    const bool ok = told && gst_video_info_from_caps(&info, told);
    if (told)
        gst_caps_unref(told);
    return ok;
}

// A value from 0 to max that depends on nothing but its arguments, so fills can run in any order
// and be repeated exactly. Components of one pixel stay apart from the next pixel's because x is
// stepped by 31 and c stays far below that. Since max + 1 is the divisor, max must be below the
// largest unsigned value.
unsigned Random(unsigned seed, unsigned p, int x, int y, int c, unsigned max)
{
    std::minstd_rand r(seed * 7919u + p * 104729u + static_cast<unsigned>(y) * 1299709u + static_cast<unsigned>(x) * 31u +
                       static_cast<unsigned>(c));
    r.discard(2);
    return r() % (max + 1);
}

} // namespace

// Pure repacks, both ends in GStreamer's default strides at odd sizes: every
// sample lands exactly where the other layout keeps it, padding never read.
TEST(GstElementTest, RepacksAreExactAtOddSizes)
{
    // The largest sample value also tells the sample size: above 255 the test reads two bytes per
    // sample.
    struct Case {
        const char* in;
        const char* out;
        int w, h;
        unsigned max;
        // The output sample (plane, x, y, c) as the input sample it must equal.
        std::function<std::array<int, 4>(unsigned, int, int, int)> from;
    };
    const auto same = [](unsigned p, int x, int y, int c) { return std::array<int, 4>{int(p), x, y, c}; };
    // The mappings are written in memory order. For RGBA to ARGB, (c + 3) % 4 makes output byte 0,
    // the alpha, read input byte 3, and output byte 1, the red, read input byte 0. For YV12 to
    // I420, 3 - p swaps planes 1 and 2. The one null mapping marks the 10-bit case, whose values
    // are shifted as well as moved.
    const Case cases[] = {
        {"I420", "NV12", 33, 17, 255, [](unsigned p, int x, int y, int c) { return p == 0 ? std::array<int, 4>{0, x, y, 0} : std::array<int, 4>{1 + c, x, y, 0}; }},
        {"NV12", "I420", 65, 9, 255, [](unsigned p, int x, int y, int) { return p == 0 ? std::array<int, 4>{0, x, y, 0} : std::array<int, 4>{1, x, y, int(p) - 1}; }},
        {"YV12", "I420", 31, 15, 255, [](unsigned p, int x, int y, int) { return std::array<int, 4>{p == 0 ? 0 : 3 - int(p), x, y, 0}; }},
        {"NV21", "NV12", 17, 11, 255, [](unsigned p, int x, int y, int c) { return std::array<int, 4>{int(p), x, y, p == 0 ? 0 : 1 - c}; }},
        {"RGB", "BGR", 317, 41, 255, [](unsigned, int x, int y, int c) { return std::array<int, 4>{0, x, y, 2 - c}; }},
        {"RGBA", "ARGB", 37, 5, 255, [](unsigned, int x, int y, int c) { return std::array<int, 4>{0, x, y, (c + 3) % 4}; }},
        {"BGRA", "RGBA", 7, 3, 255, [](unsigned, int x, int y, int c) { return std::array<int, 4>{0, x, y, c == 3 ? 3 : 2 - c}; }},
        {"I420_10LE", "P010_10LE", 35, 13, 1023, nullptr},
        {"Y444_10LE", "Y444_10LE", 19, 7, 1023, same},
        {"GRAY16_LE", "GRAY16_LE", 21, 3, 65535, same},
    };
    // The odd widths make the strides uneven too: RGB at 317 pixels needs 951 bytes, which the
    // default layout rounds up to 952, no multiple of 3.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.in) + " -> " + k.out + " " + std::to_string(k.w) + "x" + std::to_string(k.h));
        const std::string inCaps = Caps(k.in, k.w, k.h), outCaps = Caps(k.out, k.w, k.h);
        const GstVideoInfo in = InfoOf(inCaps), out = InfoOf(outCaps);
        const Fill fill = [&](unsigned p, int x, int y, int c) { return Random(1, p, x, y, c, k.max); };
        GstBuffer* source = MakeBuffer(in, fill);
        // One reference goes with the push and one stays here, so the input can still be read when
        // the output is compared.
        gst_buffer_ref(source);
        GstBuffer* result = Convert(inCaps, outCaps, source, "video-direction=identity");
        ASSERT_NE(result, nullptr);
        // The comparison is of pointers: the same buffer has to come out, not an equal one. Result
        // and source then each own a reference to it, so both unrefs at the end are still right.
        if (std::string(k.in) == k.out) { // a copy of itself: the element passes it through
            EXPECT_EQ(result, source);
        }
        MappedFrame src(source, in), dst(result, out);
        ASSERT_TRUE(src.ok && dst.ok);
        const int bytes = k.max > 255 ? 2 : 1;
        int wrong = 0;
        // Walks the output's planes, so that each output sample is looked up in the input and none
        // of the output is left unchecked.
        for (unsigned p = 0; p < GST_VIDEO_INFO_N_PLANES(&out); ++p) {
            gint comp[GST_VIDEO_MAX_COMPONENTS];
            gst_video_format_info_component(out.finfo, p, comp);
            const int w = GST_VIDEO_FRAME_COMP_WIDTH(&dst.frame, comp[0]), h = GST_VIDEO_FRAME_COMP_HEIGHT(&dst.frame, comp[0]);
            const int n = GST_VIDEO_FRAME_COMP_PSTRIDE(&dst.frame, comp[0]) / bytes;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < n; ++c) {
                        unsigned want;
                        // P010 keeps its ten bits at the top of the 16-bit word, so 1023 becomes
                        // 1023 << 6 = 65472. Its second plane holds pairs: c = 0 comes from the U
                        // plane (1) and c = 1 from the V plane (2).
                        if (!k.from) // I420_10LE -> P010: the same values, high-aligned, U and V interleaved
                            want = (p == 0 ? At(src.frame, 0, x, y, 0, 2) : At(src.frame, 1 + c, x, y, 0, 2)) << 6;
                        else {
                            const auto f = k.from(p, x, y, c);
                            want = At(src.frame, unsigned(f[0]), f[1], f[2], f[3], bytes);
                        }
                        const unsigned got = At(dst.frame, p, x, y, c, bytes);
                        // Each mismatch is counted, but only the first five are printed, so that a
                        // wholly wrong picture does not flood the log.
                        if (got != want && wrong++ < 5)
                            ADD_FAILURE() << "plane " << p << " (" << x << ", " << y << ") component " << c << ": " << got
                                          << ", want " << want;
                    }
        }
        EXPECT_EQ(wrong, 0);
        gst_buffer_unref(source);
        gst_buffer_unref(result);
    }
}

// Rows padded beyond GStreamer's strides, as a GstVideoMeta says (a
// decoder's buffers, say): read where the meta puts them, the padding never.
TEST(GstElementTest, RowsWhereAVideoMetaPutsThemAreRead)
{
    struct Case {
        const char* in;
        const char* out;
        unsigned max;
    };
    // The cases cover planar to paired chroma, packed pixels, and 16-bit paired chroma to planar.
    // At 45 pixels the RGB stride is 136 + 96 = 232 bytes, which is 77 pixels and one byte over.
    for (const Case& k : {Case{"I420", "NV12", 255}, Case{"RGB", "BGR", 255}, Case{"P010_10LE", "I420_10LE", 1023}}) {
        SCOPED_TRACE(k.in);
        const std::string inCaps = Caps(k.in, 45, 13), outCaps = Caps(k.out, 45, 13);
        const GstVideoInfo in = InfoOf(inCaps), out = InfoOf(outCaps);
        const bool p010 = std::string(k.in) == "P010_10LE";
        // P010 samples are made as 10-bit values and moved to the top of the word, leaving the low
        // six bits zero, so the shift back down loses nothing.
        const Fill fill = [&](unsigned p, int x, int y, int c) { return Random(6, p, x, y, c, k.max) << (p010 ? 6 : 0); };
        GstBuffer* source = MakeBuffer(in, fill, 96);
        gst_buffer_ref(source);
        GstBuffer* result = Convert(inCaps, outCaps, source);
        ASSERT_NE(result, nullptr);
        // The info in describes default strides, but the source is mapped by its meta, so the
        // expected values come from where MakeBuffer really put them.
        MappedFrame src(source, in), dst(result, out);
        ASSERT_TRUE(src.ok && dst.ok);
        int wrong = 0;
        for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 45; ++x) {
                // RGB has a single plane and no chroma to pair, so it is checked as a plain
                // reversal of the three bytes.
                if (std::string(k.in) == "RGB") {
                    for (int c = 0; c < 3; ++c)
                        wrong += At(dst.frame, 0, x, y, c, 1) != At(src.frame, 0, x, y, 2 - c, 1);
                    continue;
                }
                const int bytes = p010 ? 2 : 1;
                const unsigned shift = p010 ? 6 : 0;
                // The shift binds tighter than the comparison: the P010 word is brought down to
                // ten bits first and then compared.
                wrong += At(dst.frame, 0, x, y, 0, bytes) != At(src.frame, 0, x, y, 0, bytes) >> shift;
                // The chroma planes of a 45x13 picture in 4:2:0 are 23x7, both halves rounded up.
                if (x < 23 && y < 7)
                    for (int c = 0; c < 2; ++c) {
                        // Planar U and V on one side, interleaved on the other.
                        const unsigned planar = p010 ? At(dst.frame, 1 + c, x, y, 0, 2) : At(src.frame, 1 + c, x, y, 0, 1);
                        const unsigned paired = p010 ? At(src.frame, 1, x, y, c, 2) >> shift : At(dst.frame, 1, x, y, c, 1);
                        wrong += planar != paired;
                    }
            }
        EXPECT_EQ(wrong, 0);
        gst_buffer_unref(source);
        gst_buffer_unref(result);
    }
}

// RGB rows at GStreamer's four-byte strides are no whole number of pixels
// apart at widths that are not multiples of 4: the pool the element offers
// upstream, and the one it draws into where downstream reads video metas,
// pad them to one, so no picture is copied on the way.
TEST(GstElementTest, RgbPoolsPadRowsToWholePixels)
{
    const std::string inCaps = Caps("RGB", 317, 41), outCaps = Caps("BGR", 317, 41);
    const GstVideoInfo in = InfoOf(inCaps), out = InfoOf(outCaps);
    Harness h(gst_harness_new("talvekoglconvert"));
    // Makes the harness sink answer allocation queries as one that reads video metas. It is set
    // before the caps, so the answer is in place whenever the element asks.
    gst_harness_add_propose_allocation_meta(h.get(), GST_VIDEO_META_API_TYPE, nullptr);
    gst_harness_set_caps_str(h.get(), inCaps.c_str(), outCaps.c_str());

    GstCaps* caps = gst_caps_from_string(inCaps.c_str());
    // Asks the element's sink pad, as an upstream element would, for a pool to fill; TRUE says
    // that a pool is wanted.
    GstQuery* query = gst_query_new_allocation(caps, TRUE);
    gst_caps_unref(caps);
    ASSERT_TRUE(gst_pad_peer_query(h->srcpad, query));
    ASSERT_GT(gst_query_get_n_allocation_pools(query), 0u);
    GstBufferPool* pool = nullptr;
    // The parsed pool comes with its own reference, so it outlives the query and is released at
    // the end of the test.
    gst_query_parse_nth_allocation_pool(query, 0, &pool, nullptr, nullptr, nullptr);
    gst_query_unref(query);
    ASSERT_NE(pool, nullptr);
    // A pool hands out buffers only while it is active.
    ASSERT_TRUE(gst_buffer_pool_set_active(pool, TRUE));
    GstBuffer* offered = nullptr;
    ASSERT_EQ(gst_buffer_pool_acquire_buffer(pool, &offered, nullptr), GST_FLOW_OK);
    const GstVideoMeta* meta = gst_buffer_get_video_meta(offered);
    ASSERT_NE(meta, nullptr);
    // A row's pixels take 317 * 3 = 951 bytes. The default stride of 952 would leave a remainder
    // of 1 here, so a remainder of 0 shows that the rows were padded differently.
    EXPECT_EQ(meta->stride[0] % 3, 0) << meta->stride[0];
    // Filled as upstream fills it, through the meta, and converted.
    {
        GstVideoFrame frame;
        // The info has the default stride of 952, but the mapping takes the longer one from the
        // meta; writing by the default stride would skew each row after the first.
        ASSERT_TRUE(gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&in), offered, GST_MAP_WRITE));
        for (int y = 0; y < 41; ++y)
            for (int x = 0; x < 317 * 3; ++x)
                static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0))[y * GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0) + x] =
                    static_cast<uint8_t>(Random(7, 0, x, y, 0, 255));
        gst_video_frame_unmap(&frame);
    }
    // Kept for the comparison below, since the push gives the other reference away.
    gst_buffer_ref(offered);
    ASSERT_EQ(gst_harness_push(h.get(), offered), GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
    GstBuffer* result = gst_harness_try_pull(h.get());
    ASSERT_NE(result, nullptr);
    const GstVideoMeta* drawn = gst_buffer_get_video_meta(result);
    ASSERT_NE(drawn, nullptr) << "downstream reads video metas: the output's rows are padded too";
    EXPECT_EQ(drawn->stride[0] % 3, 0) << drawn->stride[0];
    // Both frames are mapped through their metas, so the samples line up even if the two pools
    // chose different strides.
    MappedFrame src(offered, in), dst(result, out);
    int wrong = 0;
    for (int y = 0; y < 41; ++y)
        for (int x = 0; x < 317; ++x)
            for (int c = 0; c < 3; ++c)
                wrong += At(dst.frame, 0, x, y, c, 1) != At(src.frame, 0, x, y, 2 - c, 1);
    EXPECT_EQ(wrong, 0);
    gst_buffer_unref(offered);
    gst_buffer_unref(result);
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
}

// RGBx and its kin: their unused byte is never taken for alpha. Into YUV a
// picture of them is what the same picture with opaque alpha gives; into an
// output with alpha it is refused; into them any picture goes.
TEST(GstElementTest, AnUnusedByteIsNeverAlpha)
{
    const int w = 22, h = 10;
    // The unused fourth byte gets 0x12, far from opaque. If it were read as alpha, the picture
    // could be treated as nearly transparent and differ from the opaque one below.
    const Fill colour = [](unsigned p, int x, int y, int c) { return c == 3 ? 0x12u : Random(9, p, x, y, c, 255); };
    // The same colours sample for sample, as it calls the first fill for the other three bytes;
    // only the fourth byte differs.
    const Fill opaque = [&](unsigned p, int x, int y, int c) { return c == 3 ? 255u : colour(p, x, y, c); };
    GstBuffer* fromX = Convert(Caps("BGRx", w, h), Caps("I420", w, h), MakeBuffer(InfoOf(Caps("BGRx", w, h)), colour));
    GstBuffer* fromA = Convert(Caps("BGRA", w, h), Caps("I420", w, h), MakeBuffer(InfoOf(Caps("BGRA", w, h)), opaque));
    ASSERT_NE(fromX, nullptr);
    ASSERT_NE(fromA, nullptr);
    EXPECT_EQ(gst_buffer_get_size(fromX), gst_buffer_get_size(fromA));
    {
        MappedFrame a(fromX, InfoOf(Caps("I420", w, h))), b(fromA, InfoOf(Caps("I420", w, h)));
        int wrong = 0;
        for (unsigned p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? h / 2 : h); ++y)
                for (int x = 0; x < (p ? w / 2 : w); ++x)
                    wrong += At(a.frame, p, x, y, 0, 1) != At(b.frame, p, x, y, 0, 1);
        EXPECT_EQ(wrong, 0);
    }
    gst_buffer_unref(fromX);
    gst_buffer_unref(fromA);

    Harness refused(gst_harness_new("talvekoglconvert"));
    gst_harness_set_caps_str(refused.get(), Caps("BGRx", w, h).c_str(), Caps("RGBA", w, h).c_str());
    // Linking the caps reports nothing by itself, so the refusal is seen as the result of the
    // first push. The buffer is consumed all the same.
    EXPECT_EQ(gst_harness_push(refused.get(), MakeBuffer(InfoOf(Caps("BGRx", w, h)), colour)), GST_FLOW_NOT_NEGOTIATED);

    // Into xRGB: the colour where ARGB has it.
    const Fill yuv = [](unsigned p, int x, int y, int c) { return Random(10, p, x, y, c, 255); };
    GstBuffer* intoX = Convert(Caps("I420", w, h), Caps("xRGB", w, h), MakeBuffer(InfoOf(Caps("I420", w, h)), yuv));
    GstBuffer* intoA = Convert(Caps("I420", w, h), Caps("ARGB", w, h), MakeBuffer(InfoOf(Caps("I420", w, h)), yuv));
    ASSERT_NE(intoX, nullptr);
    ASSERT_NE(intoA, nullptr);
    {
        MappedFrame a(intoX, InfoOf(Caps("xRGB", w, h))), b(intoA, InfoOf(Caps("ARGB", w, h)));
        int wrong = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 1; c < 4; ++c)
                    wrong += At(a.frame, 0, x, y, c, 1) != At(b.frame, 0, x, y, c, 1);
        EXPECT_EQ(wrong, 0);
    }
    gst_buffer_unref(intoX);
    gst_buffer_unref(intoA);
}

// YUV from the caps' colorimetry into RGB, against BT.601's and BT.709's
// formulas (4:4:4, so no chroma is interpolated); the output caps say what
// the output is.
TEST(GstElementTest, ColorimetryFromTheCapsAgainstTheFormulas)
{
    struct Case {
        const char* colorimetry;
        double kr, kb;
        bool full;
    };
    // The third colorimetry is written in GStreamer's numeric form of range, matrix, transfer and
    // primaries; it is the full-range BT.709 case.
    const Case cases[] = {{"bt601", 0.299, 0.114, false}, {"bt709", 0.2126, 0.0722, false}, {"1:3:5:1", 0.2126, 0.0722, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.colorimetry);
        const int w = 61, h = 9;
        const std::string inCaps = Caps("Y444", w, h, (std::string(",colorimetry=") + k.colorimetry).c_str());
        const std::string outCaps = Caps("RGBA", w, h);
        const GstVideoInfo in = InfoOf(inCaps), out = InfoOf(outCaps);
        // Values inside the gamut's cube, more or less: random luma, modest chroma.
        const Fill fill = [&](unsigned p, int x, int y, int) {
            // Luma runs from 40 to 210 and chroma from 98 to 158, at most 30 away from neutral.
            // Few results are then clamped to 0 or 255, where an error in the matrix would be
            // hidden.
            return p == 0 ? 40 + Random(2, p, x, y, 0, 170) : 128 - 30 + Random(2, p, x, y, 0, 60);
        };
        GstBuffer* source = MakeBuffer(in, fill);
        gst_buffer_ref(source);
        // Not done through Convert, because the caps told downstream are read below and the
        // harness must still exist then.
        Harness hr(gst_harness_new("talvekoglconvert"));
        gst_harness_set_caps_str(hr.get(), inCaps.c_str(), outCaps.c_str());
        ASSERT_EQ(gst_harness_push(hr.get(), source), GST_FLOW_OK);
        ASSERT_TRUE(gst_harness_push_event(hr.get(), gst_event_new_eos()));
        GstBuffer* result = gst_harness_try_pull(hr.get());
        ASSERT_NE(result, nullptr);
        MappedFrame src(source, in), dst(result, out);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double Y = At(src.frame, 0, x, y, 0, 1), U = At(src.frame, 1, x, y, 0, 1), V = At(src.frame, 2, x, y, 0, 1);
                // Limited range puts black at 16 and spreads luma over 219 steps and chroma over
                // 224; full range uses 255 for both. Chroma is centred on 128 either way.
                const double yn = k.full ? Y / 255.0 : (Y - 16) / 219.0;
                const double pb = k.full ? (U - 128) / 255.0 : (U - 128) / 224.0;
                const double pr = k.full ? (V - 128) / 255.0 : (V - 128) / 224.0;
                const double kg = 1 - k.kr - k.kb;
                // The inverse of the luma and colour difference equations. In BT.601 limited range
                // Y = 126, U = 128, V = 158 gives yn = 0.5023 and pr = 0.1339, so red is 0.5023 +
                // 1.402 * 0.1339 = 0.690, or 176 of 255.
                const double rgb[3] = {yn + 2 * (1 - k.kr) * pr,
                                       yn - 2 * (1 - k.kb) * k.kb / kg * pb - 2 * (1 - k.kr) * k.kr / kg * pr,
                                       yn + 2 * (1 - k.kb) * pb};
                for (int c = 0; c < 3; ++c) {
                    const int want = static_cast<int>(std::lround(std::clamp(rgb[c], 0.0, 1.0) * 255));
                    worst = std::max(worst, std::abs(static_cast<int>(At(dst.frame, 0, x, y, c, 1)) - want));
                }
                // YUV input has no alpha, so the output must be opaque throughout.
                EXPECT_EQ(At(dst.frame, 0, x, y, 3, 1), 255u);
            }
        // One step is allowed for, as the conversion may round differently from the double
        // arithmetic here.
        EXPECT_LE(worst, 1);
        // What downstream was told: RGB, full range, the input's transfer and primaries.
        GstVideoInfo said;
        ASSERT_TRUE(Told(hr.get(), said));
        EXPECT_EQ(said.colorimetry.range, GST_VIDEO_COLOR_RANGE_0_255);
        EXPECT_EQ(said.colorimetry.matrix, GST_VIDEO_COLOR_MATRIX_RGB);
        EXPECT_EQ(said.colorimetry.primaries, in.colorimetry.primaries);
        gst_buffer_unref(source);
        gst_buffer_unref(result);
    }
}

// Scaled pictures against libswscale's bicubic with its exact rounding, on
// a photograph's luma, up and down.
TEST(GstElementTest, ScalingMatchesLibswscaleBicubic)
{
    const std::string path = std::string(TALVEK_FIXTURES) + "/astronaut.png";
    const Talvek::Testkit::AvFrame photo = Talvek::Testkit::LoadPhoto(path);
    ASSERT_TRUE(photo) << path;
    // The same precision flags are used for preparing the source and for the reference, so the
    // comparison is with libswscale's careful rounding and not with its faster paths.
    const int exact = SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
    // The photograph is first brought to 480x270 grey. This one picture feeds both the element and
    // the reference, so the step itself cannot cause a difference between them.
    const Talvek::Testkit::AvFrame grey = Talvek::Testkit::Sws(*photo, AV_PIX_FMT_GRAY8, 480, 270, SWS_BICUBIC | exact);
    struct Size {
        int w, h;
    };
    for (const char* format : {"GRAY8", "I420"})
        for (const Size to : {Size{720, 405}, Size{320, 180}, Size{1280, 720}}) {
            SCOPED_TRACE(std::string(format) + " " + std::to_string(to.w) + "x" + std::to_string(to.h));
            const Talvek::Testkit::AvFrame want =
                Talvek::Testkit::Sws(*grey, AV_PIX_FMT_GRAY8, to.w, to.h, SWS_BICUBIC | exact);
            const std::string inCaps = Caps(format, 480, 270), outCaps = Caps(format, to.w, to.h);
            const GstVideoInfo in = InfoOf(inCaps), out = InfoOf(outCaps);
            GstBuffer* result = Convert(inCaps, outCaps, MakeBuffer(in, [&](unsigned p, int x, int y, int) {
                                            // Rows are read by the frame's linesize, which may be
                                            // longer than the width. For I420 the chroma is a
                                            // constant 128, and only the luma is measured.
                                            return p == 0 ? grey->data[0][y * grey->linesize[0] + x] : 128u;
                                        }));
            ASSERT_NE(result, nullptr);
            MappedFrame dst(result, out);
            double sum = 0;
            for (int y = 0; y < to.h; ++y)
                for (int x = 0; x < to.w; ++x) {
                    const double d = double(At(dst.frame, 0, x, y, 0, 1)) - want->data[0][y * want->linesize[0] + x];
                    sum += d * d;
                }
            const double mse = sum / (to.w * to.h);
            // Identical pictures would divide by zero, so they are given 99 dB.
            const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
            std::printf("PSNR %s 480x270 -> %dx%d: %.1f dB\n", format, to.w, to.h, psnr);
            // 45 dB corresponds to a mean squared error of about 2.06, or a typical difference of
            // around 1.4 levels out of 255.
            EXPECT_GE(psnr, 45.0);
            gst_buffer_unref(result);
        }
}

// Each of video-direction's eight methods moves every sample where the
// turn puts it, chroma planes of 4:2:0 included; the output caps turn too.
TEST(GstElementTest, DirectionsAreExact)
{
    struct Case {
        const char* method;
        // Where output (x, y) of a w x h output reads the W x H input from.
        std::function<std::pair<int, int>(int x, int y, int W, int H)> from;
        bool swaps;
    };
    // The mappings run from output to input. For 90r with H = 10, output (0, 0) reads input (0,
    // 9): the bottom left corner moves to the top left, a clockwise turn. The entries marked true
    // exchange width and height.
    const Case cases[] = {
        {"identity", [](int x, int y, int, int) { return std::pair{x, y}; }, false},
        {"90r", [](int x, int y, int, int H) { return std::pair{y, H - 1 - x}; }, true},
        {"180", [](int x, int y, int W, int H) { return std::pair{W - 1 - x, H - 1 - y}; }, false},
        {"90l", [](int x, int y, int W, int) { return std::pair{W - 1 - y, x}; }, true},
        {"horiz", [](int x, int y, int W, int) { return std::pair{W - 1 - x, y}; }, false},
        {"vert", [](int x, int y, int, int H) { return std::pair{x, H - 1 - y}; }, false},
        {"ul-lr", [](int x, int y, int, int) { return std::pair{y, x}; }, true},
        {"ur-ll", [](int x, int y, int W, int H) { return std::pair{W - 1 - y, H - 1 - x}; }, true},
    };
    for (const char* format : {"GRAY8", "I420"})
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(format) + " " + k.method);
            const int W = 18, H = 10; // even: the chroma planes turn sample for sample
            // The output size has to be asked for already turned: 18x10 becomes 10x18 for the four
            // methods that swap.
            const int w = k.swaps ? H : W, h = k.swaps ? W : H;
            const std::string inCaps = Caps(format, W, H), outCaps = Caps(format, w, h);
            const GstVideoInfo in = InfoOf(inCaps), out = InfoOf(outCaps);
            GstBuffer* source = MakeBuffer(in, [](unsigned p, int x, int y, int c) { return Random(3, p, x, y, c, 255); });
            gst_buffer_ref(source);
            GstBuffer* result = Convert(inCaps, outCaps, source, (std::string("video-direction=") + k.method).c_str());
            ASSERT_NE(result, nullptr);
            MappedFrame src(source, in), dst(result, out);
            int wrong = 0;
            for (unsigned p = 0; p < GST_VIDEO_INFO_N_PLANES(&out); ++p) {
                // Plane 0 is full size and the two chroma planes of I420 are half of it each way;
                // GRAY8 never gets past plane 0.
                const int sub = p == 0 ? 1 : 2;
                for (int y = 0; y < h / sub; ++y)
                    for (int x = 0; x < w / sub; ++x) {
                        // The mapping is given the size of this plane's input, 9x5 for chroma,
                        // since the mirrored coordinates count from the plane's own far edge.
                        const auto [sx, sy] = k.from(x, y, W / sub, H / sub);
                        if (At(dst.frame, p, x, y, 0, 1) != At(src.frame, p, sx, sy, 0, 1))
                            ++wrong;
                    }
            }
            EXPECT_EQ(wrong, 0);
            gst_buffer_unref(source);
            gst_buffer_unref(result);
        }
}

// video-direction=auto turns the picture as the stream's image-orientation
// tag says, from the next picture on, the caps renegotiated.
TEST(GstElementTest, AutoFollowsTheImageOrientationTag)
{
    const int W = 18, H = 10;
    const std::string inCaps = Caps("GRAY8", W, H);
    const GstVideoInfo in = InfoOf(inCaps);
    Harness h(gst_harness_new("talvekoglconvert"));
    gst_util_set_object_arg(G_OBJECT(h->element), "video-direction", "auto");
    // The sink caps leave the size open. With a fixed size the element could not change from 18x10
    // to 10x18 in the middle of the stream.
    gst_harness_set_caps_str(h.get(), inCaps.c_str(), "video/x-raw,format=GRAY8");
    const Fill fill = [](unsigned p, int x, int y, int c) { return Random(5, p, x, y, c, 255); };
    ASSERT_EQ(gst_harness_push(h.get(), MakeBuffer(in, fill)), GST_FLOW_OK);
    // Sent between the two pictures while the first is still held in the element, so this also
    // checks that a picture already taken in keeps its old direction.
    ASSERT_TRUE(gst_harness_push_event(
        h.get(), gst_event_new_tag(gst_tag_list_new(GST_TAG_IMAGE_ORIENTATION, "rotate-90", nullptr))));
    GstBuffer* source = MakeBuffer(in, fill);
    gst_buffer_ref(source);
    ASSERT_EQ(gst_harness_push(h.get(), source), GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
    GstBuffer* upright = gst_harness_try_pull(h.get());
    GstBuffer* turned = gst_harness_try_pull(h.get());
    ASSERT_NE(upright, nullptr);
    ASSERT_NE(turned, nullptr);
    // The size tells the two shapes apart: 18x10 has rows of 20 bytes and takes 200, while 10x18
    // has rows of 12 and takes 216.
    EXPECT_EQ(gst_buffer_get_size(upright), GST_VIDEO_INFO_SIZE(&in)) << "the picture before the tag is not turned";
    GstVideoInfo out;
    // By now the last caps sent are those of the turned picture, so its mapping below uses the
    // size the element announced.
    ASSERT_TRUE(Told(h.get(), out));
    ASSERT_EQ(GST_VIDEO_INFO_WIDTH(&out), H);
    ASSERT_EQ(GST_VIDEO_INFO_HEIGHT(&out), W);
    MappedFrame src(source, in), dst(turned, out);
    int wrong = 0;
    for (int y = 0; y < W; ++y)
        for (int x = 0; x < H; ++x)
            wrong += At(dst.frame, 0, x, y, 0, 1) != At(src.frame, 0, y, H - 1 - x, 0, 1); // a quarter turn clockwise
    EXPECT_EQ(wrong, 0);
    gst_buffer_unref(source);
    gst_buffer_unref(upright);
    gst_buffer_unref(turned);
}

// Interlaced pictures are converted and scaled across, never down: their
// two fields' lines would mix.
TEST(GstElementTest, InterlacedPicturesKeepTheirRows)
{
    const std::string inCaps = Caps("I420", 64, 32, ",interlace-mode=interleaved");
    const GstVideoInfo in = InfoOf(inCaps);
    {
        Harness h(gst_harness_new("talvekoglconvert"));
        // The height is left to the element. A progressive picture would be free to shrink to 16
        // rows to keep its shape; this one must stay at 32.
        gst_harness_set_caps_str(h.get(), inCaps.c_str(), "video/x-raw,format=NV12,width=32");
        ASSERT_EQ(gst_harness_push(h.get(), MakeBuffer(in, [](unsigned, int, int, int) { return 100u; })), GST_FLOW_OK);
        ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
        GstBuffer* b = gst_harness_try_pull(h.get());
        ASSERT_NE(b, nullptr);
        gst_buffer_unref(b);
        GstVideoInfo out;
        ASSERT_TRUE(Told(h.get(), out));
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&out), 32);
        EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&out), 32);
        EXPECT_EQ(GST_VIDEO_INFO_INTERLACE_MODE(&out), GST_VIDEO_INTERLACE_MODE_INTERLEAVED);
    }
    Harness h(gst_harness_new("talvekoglconvert"));
    gst_harness_set_caps_str(h.get(), inCaps.c_str(), Caps("NV12", 32, 16, ",interlace-mode=interleaved").c_str());
    // Here 16 rows are demanded, which would need scaling down the columns, so no caps can be
    // agreed and the push says so.
    EXPECT_EQ(gst_harness_push(h.get(), MakeBuffer(in, [](unsigned, int, int, int) { return 100u; })),
              GST_FLOW_NOT_NEGOTIATED);
}

// The caps the element settles on: the display aspect kept through the
// pixel aspect ratios (PAL 4:3 with its 16:15 pixels onto square ones), and
// the light an 8-bit output can hold (HDR tone-mapped to SDR BT.709 unless
// tonemap=none keeps it).
TEST(GstElementTest, NegotiatedCapsKeepTheDisplayAspectAndSayTheLight)
{
    struct Case {
        std::string in, out;
        const char* tonemap;
        int width, height;
        GstVideoTransferFunction transfer;
        GstVideoColorPrimaries primaries;
    };
    // The first case is 720 * 16 / 15 = 768 square pixels, and 768x576 is 4:3. The other three
    // take the same PQ input: tone-mapped for 8 bits, kept in 8 bits with tonemap=none, and kept
    // in 10 bits even though a tone mapping is set.
    const Case cases[] = {
        {Caps("I420", 720, 576, ",pixel-aspect-ratio=16/15"), "video/x-raw,width=768,pixel-aspect-ratio=1/1", "bt2390", 768, 576,
         GST_VIDEO_TRANSFER_UNKNOWN, GST_VIDEO_COLOR_PRIMARIES_UNKNOWN},
        {Caps("I420_10LE", 64, 36, ",colorimetry=bt2100-pq"), "video/x-raw,format=I420", "bt2390", 64, 36,
         GST_VIDEO_TRANSFER_BT709, GST_VIDEO_COLOR_PRIMARIES_BT709},
        {Caps("I420_10LE", 64, 36, ",colorimetry=bt2100-pq"), "video/x-raw,format=I420", "none", 64, 36,
         GST_VIDEO_TRANSFER_SMPTE2084, GST_VIDEO_COLOR_PRIMARIES_BT2020},
        {Caps("I420_10LE", 64, 36, ",colorimetry=bt2100-pq"), "video/x-raw,format=P010_10LE", "bt2390", 64, 36,
         GST_VIDEO_TRANSFER_SMPTE2084, GST_VIDEO_COLOR_PRIMARIES_BT2020},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.in + " -> " + k.out + " tonemap=" + k.tonemap);
        const GstVideoInfo in = InfoOf(k.in);
        Harness h(gst_harness_new("talvekoglconvert"));
        // Set ahead of the caps, because this property decides which transfer and primaries the
        // output caps announce.
        gst_util_set_object_arg(G_OBJECT(h->element), "tonemap", k.tonemap);
        gst_harness_set_caps_str(h.get(), k.in.c_str(), k.out.c_str());
        // The picture's content is not checked in this test; the range just has to fit the input's
        // sample depth.
        const unsigned max = GST_VIDEO_FORMAT_INFO_DEPTH(in.finfo, 0) > 8 ? 1023 : 255;
        ASSERT_EQ(gst_harness_push(h.get(), MakeBuffer(in, [&](unsigned p, int x, int y, int c) {
                                       return Random(8, p, x, y, c, max);
                                   })),
                  GST_FLOW_OK);
        ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
        GstBuffer* b = gst_harness_try_pull(h.get());
        ASSERT_NE(b, nullptr);
        gst_buffer_unref(b);
        GstVideoInfo out;
        ASSERT_TRUE(Told(h.get(), out));
        EXPECT_EQ(GST_VIDEO_INFO_WIDTH(&out), k.width);
        EXPECT_EQ(GST_VIDEO_INFO_HEIGHT(&out), k.height);
        // UNKNOWN in the table means that the light is not checked for that case, not that the
        // output should be unknown.
        if (k.transfer != GST_VIDEO_TRANSFER_UNKNOWN) {
            EXPECT_EQ(out.colorimetry.transfer, k.transfer);
            EXPECT_EQ(out.colorimetry.primaries, k.primaries);
        }
    }
}

// Every format the element holds is taken in and given out: a picture
// negotiated into it from I420 and back is the size its caps say, and the
// caps downstream are the ones asked for.
TEST(GstElementTest, EveryFormatIsNegotiatedBothWays)
{
    GstElementFactory* factory = gst_element_factory_find("talvekoglconvert");
    ASSERT_NE(factory, nullptr);
    std::vector<std::string> formats;
    // Reads the format list from the element's registered templates, so a format added there is
    // tested here without editing this file. The templates belong to the factory and are only
    // borrowed.
    for (const GList* t = gst_element_factory_get_static_pad_templates(factory); t; t = t->next) {
        const auto* templ = static_cast<const GstStaticPadTemplate*>(t->data);
        if (templ->direction != GST_PAD_SINK)
            continue;
        // This returns a reference of its own, released after the names have been copied into
        // strings.
        GstCaps* caps = gst_static_caps_get(const_cast<GstStaticCaps*>(&templ->static_caps));
        const GValue* list = gst_structure_get_value(gst_caps_get_structure(caps, 0), "format");
        for (guint i = 0; i < gst_value_list_get_size(list); ++i)
            formats.emplace_back(g_value_get_string(gst_value_list_get_value(list, i)));
        gst_caps_unref(caps);
    }
    gst_object_unref(factory);
    // Guards against an empty or shortened list, with which the loop below would pass while
    // testing little or nothing.
    ASSERT_GE(formats.size(), 25u);
    // An element kept in READY holds the one worker for the others: each
    // harness's element shares it rather than starting it again.
    GstElement* keeper = gst_element_factory_make("talvekoglconvert", nullptr);
    ASSERT_EQ(gst_element_set_state(keeper, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    for (const std::string& f : formats) {
        SCOPED_TRACE(f);
        for (const bool into : {true, false}) {
            const std::string inCaps = Caps(into ? "I420" : f.c_str(), 22, 14);
            const std::string outCaps = Caps(into ? f.c_str() : "I420", 22, 14);
            const GstVideoInfo in = InfoOf(inCaps), out = InfoOf(outCaps);
            // 10-bit formats get values up to 1023 and 16-bit ones up to 65535. The values are
            // mere filler, as only the size of the output is checked.
            const unsigned max = GST_VIDEO_FORMAT_INFO_DEPTH(in.finfo, 0) > 8 ? (1u << GST_VIDEO_FORMAT_INFO_DEPTH(in.finfo, 0)) - 1 : 255;
            GstBuffer* result = Convert(inCaps, outCaps, MakeBuffer(in, [&](unsigned p, int x, int y, int c) {
                                            return Random(4, p, x, y, c, max);
                                        }));
            ASSERT_NE(result, nullptr) << (into ? "into " : "from ") << f;
            // This sink has not said that it reads video metas, so the output must have exactly
            // the default layout. For RGB 22 pixels wide that means rows of 68 bytes, not 66.
            EXPECT_EQ(gst_buffer_get_size(result), GST_VIDEO_INFO_SIZE(&out));
            gst_buffer_unref(result);
        }
    }
    // GStreamer requires an element to be back in NULL before its last reference is dropped.
    gst_element_set_state(keeper, GST_STATE_NULL);
    gst_object_unref(keeper);
}

// Pictures leave one behind (the next is uploaded before one is read back),
// in order, with their timestamps; the end of the stream lets the last go.
TEST(GstElementTest, TwoPicturesInFlightKeepOrderAndTimestamps)
{
    const std::string inCaps = Caps("I420", 64, 32), outCaps = Caps("RGBA", 64, 32);
    const GstVideoInfo in = InfoOf(inCaps);
    Harness h(gst_harness_new("talvekoglconvert"));
    gst_harness_set_caps_str(h.get(), inCaps.c_str(), outCaps.c_str());
    for (int i = 0; i < 5; ++i) {
        // A flat grey per picture, 40 luma steps apart from 16 to 176, so that the pixels
        // themselves reveal a picture delivered out of order.
        GstBuffer* b = MakeBuffer(in, [i](unsigned p, int, int, int) { return p == 0 ? 16u + 40u * unsigned(i) : 128u; });
        GST_BUFFER_PTS(b) = GST_SECOND * i / 25;
        GST_BUFFER_FLAG_SET(b, i == 0 ? GST_BUFFER_FLAG_DISCONT : 0);
        ASSERT_EQ(gst_harness_push(h.get(), b), GST_FLOW_OK);
        // After the first push nothing has come out, and after the fifth there are four: the
        // newest picture is still inside.
        EXPECT_EQ(gst_harness_buffers_in_queue(h.get()), guint(i)) << "after picture " << i;
    }
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
    for (int i = 0; i < 5; ++i) {
        GstBuffer* b = gst_harness_try_pull(h.get());
        ASSERT_NE(b, nullptr) << i;
        EXPECT_EQ(GST_BUFFER_PTS(b), GST_SECOND * i / 25);
        // The flag was set on the first picture alone and must stay with it, as the timestamps
        // stay with theirs.
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT), i == 0);
        guint8 first;
        gst_buffer_extract(b, 0, &first, 1);
        // Picture 1 has Y = 56 and should give 47, picture 4 has Y = 176 and should give 186. With
        // neutral chroma red equals the grey level, and red is the first byte of RGBA.
        const int want = static_cast<int>(std::lround(255.0 * 40 * i / 219.0)); // grey: (Y - 16) * 255 / 219
        EXPECT_NEAR(first, std::min(want, 255), 1) << "picture " << i;
        gst_buffer_unref(b);
    }
}

// New caps mid-stream: the picture in flight leaves first, in the caps it
// was made for; the next is planned anew.
TEST(GstElementTest, NewCapsMidStreamLetThePictureInFlightGoFirst)
{
    Harness h(gst_harness_new("talvekoglconvert"));
    // Only the format is fixed downstream, so the output size can follow the input's when it
    // changes.
    gst_harness_set_caps_str(h.get(), Caps("I420", 64, 32).c_str(), "video/x-raw,format=RGBA");
    ASSERT_EQ(gst_harness_push(h.get(), MakeBuffer(InfoOf(Caps("I420", 64, 32)), [](unsigned, int, int, int) { return 128u; })),
              GST_FLOW_OK);
    // Changes the input caps alone, while the first picture has been pushed but not yet delivered.
    gst_harness_set_src_caps_str(h.get(), Caps("I420", 96, 48).c_str());
    ASSERT_EQ(gst_harness_push(h.get(), MakeBuffer(InfoOf(Caps("I420", 96, 48)), [](unsigned, int, int, int) { return 128u; })),
              GST_FLOW_OK);
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
    GstBuffer* first = gst_harness_try_pull(h.get());
    GstBuffer* second = gst_harness_try_pull(h.get());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The first buffer must still be 64x32 at four bytes per pixel, 8192 bytes; the second is
    // 18432. Had the new caps been applied to the picture in flight, the first size would be
    // wrong.
    EXPECT_EQ(gst_buffer_get_size(first), 64u * 32 * 4);
    EXPECT_EQ(gst_buffer_get_size(second), 96u * 48 * 4);
    gst_buffer_unref(first);
    gst_buffer_unref(second);
}

// Quality of service as GStreamer's base transform keeps it: a picture that
// downstream reports too late to show is dropped before any GPU work.
TEST(GstElementTest, LatePicturesAreDroppedWhenDownstreamSaysSo)
{
    const std::string inCaps = Caps("I420", 64, 32), outCaps = Caps("NV12", 64, 32);
    const GstVideoInfo in = InfoOf(inCaps);
    Harness h(gst_harness_new("talvekoglconvert"));
    gst_harness_set_caps_str(h.get(), inCaps.c_str(), outCaps.c_str());
    gst_harness_use_systemclock(h.get());
    // Downstream: running time 10 s has passed, a second late.
    ASSERT_TRUE(gst_harness_push_upstream_event(
        h.get(), gst_event_new_qos(GST_QOS_TYPE_UNDERFLOW, 0.5, GST_SECOND, 9 * GST_SECOND)));
    for (const GstClockTime pts : {GST_SECOND, 12 * GST_SECOND}) {
        GstBuffer* b = MakeBuffer(in, [](unsigned, int, int, int) { return 128u; });
        GST_BUFFER_PTS(b) = pts;
        // Dropping a late picture is not an error, so both pushes return OK.
        ASSERT_EQ(gst_harness_push(h.get(), b), GST_FLOW_OK);
    }
    ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
    GstBuffer* out = gst_harness_try_pull(h.get());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(GST_BUFFER_PTS(out), 12 * GST_SECOND) << "the late picture went out";
    gst_buffer_unref(out);
    // A second buffer would mean that the late picture was only delayed and not dropped.
    EXPECT_EQ(gst_harness_try_pull(h.get()), nullptr);
}

// A host that builds, plays and tears down its pipeline of two elements
// again and again: the process's memory stays where it was after the first rounds.
TEST(GstElementTest, CyclingPipelinesDoesNotGrow)
{
    const std::string inCaps = Caps("I420", 320, 180), outCaps = Caps("NV12", 160, 90);
    const GstVideoInfo in = InfoOf(inCaps);
    // The second number in statm is the count of resident pages, here turned into bytes at 4096
    // each.
    auto rss = [] {
        long pages = 0, resident = 0;
        FILE* f = std::fopen("/proc/self/statm", "r");
        if (f) {
            if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            std::fclose(f);
        }
        return resident * 4096L;
    };
    long after = 0, settled = 0;
    for (int round = 0; round < 30; ++round) {
        // Two elements in a row, so each round also starts and stops a pair that is alive at the
        // same time.
        Harness h(gst_harness_new_parse("talvekoglconvert ! talvekoglconvert video-direction=180"));
        gst_harness_set_caps_str(h.get(), inCaps.c_str(), outCaps.c_str());
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(gst_harness_push(h.get(), MakeBuffer(in, [](unsigned, int x, int, int) { return unsigned(x); })), GST_FLOW_OK);
        ASSERT_TRUE(gst_harness_push_event(h.get(), gst_event_new_eos()));
        // The end of the stream has to empty both elements: three pictures went in, so three must
        // come out.
        for (int i = 0; i < 3; ++i) {
            GstBuffer* b = gst_harness_try_pull(h.get());
            ASSERT_NE(b, nullptr);
            gst_buffer_unref(b);
        }
        // Torn down before the memory is read, so that the figure shows what a finished round
        // leaves behind and not what a running one uses.
        h.reset();
        // Round 9 is the tenth. The first ten are left to fill caches and allocator pools, and
        // growth is counted from there to the thirtieth.
        if (round == 9)
            settled = rss();
        after = rss();
    }
    std::printf("RSS after 10 rounds %.1f MiB, after 30 %.1f MiB\n", settled / 1048576.0, after / 1048576.0);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed memory in quarantine; its leak check at exit holds instead.
    (void)after;
    (void)settled;
#else
    // 8 MiB over the last 20 rounds, which leaves room for the allocator's own variation but not
    // for a steady loss of about 0.4 MiB a round.
    EXPECT_LT(after - settled, 8L << 20);
#endif
}

int main(int argc, char** argv)
{
    // The element is registered by this process; no plugin of the system is
    // scanned or loaded, and the registry is this build's own.
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", TALVEK_NO_PLUGINS, 1);
    // The final 1 replaces a value already in the environment, so a developer's own plugin path
    // cannot reach the tests. These settings must come before gst_init, which reads them.
    setenv("GST_PLUGIN_PATH_1_0", TALVEK_NO_PLUGINS, 1);
    setenv("GST_REGISTRY_1_0", TALVEK_GST_REGISTRY, 1);
    // Keeps registry work in this process and does not start the helper that GStreamer would
    // otherwise use for scanning.
    setenv("GST_REGISTRY_FORK", "no", 1);
    // GStreamer takes its own options out of the argument list first and GoogleTest then parses
    // what is left.
    gst_init(&argc, &argv);
    // Has to follow gst_init and precede the tests, which create the element by its name.
    talvek_ogl_convert_register(nullptr);
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Comes after the last test, because GStreamer cannot be used again in this process once it
    // has been shut down.
    gst_deinit();
    return result;
}
