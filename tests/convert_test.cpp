// End to end through the built talvek-ogl command: outputs decoded again with
// FFmpeg and compared with libswscale's conversion of the same input.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "support/ToolRun.h"

namespace fs = std::filesystem;
using namespace Talvek::Test;

namespace {

// libswscale's conversion, BT.601 limited-range YUV.
FramePtr Swscale(const AVFrame& in, AVPixelFormat to)
{
    // The frame is owned by the returned FramePtr, while the scaler context below is freed by
    // hand. Format, width and height must be set before av_frame_get_buffer, which sizes the
    // planes from them. Its alignment of 0 lets FFmpeg pick the row stride, so rows may be padded
    // and readers have to step by linesize.
    FramePtr out(av_frame_alloc());
    out->format = to;
    out->width = in.width;
    out->height = in.height;
    av_frame_get_buffer(out.get(), 0);
    // Source and destination have the same size, so the bilinear filter matters just for chroma,
    // when it is halved or brought back to full resolution. The full-chroma flags keep swscale
    // from taking its quicker horizontal shortcuts, whose error would exceed the two levels the
    // tests allow.
    SwsContext* sws = sws_getContext(in.width, in.height, static_cast<AVPixelFormat>(in.format), in.width, in.height,
                                     to, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
                                     nullptr, nullptr, nullptr);
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    const auto isRgb = [](int f) { return (av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f))->flags & AV_PIX_FMT_FLAG_RGB) != 0; };
    // RGB is marked full range (1) and YUV limited (0) on whichever side it stands, so one call
    // serves both directions. The last three arguments are neutral: no brightness offset, and
    // contrast and saturation of 1.0 in 16.16 fixed point.
    sws_setColorspaceDetails(sws, bt601, isRgb(in.format) ? 1 : 0, bt601, isRgb(to) ? 1 : 0, 0, 1 << 16, 1 << 16);
    sws_scale(sws, in.data, in.linesize, 0, in.height, out->data, out->linesize);
    sws_freeContext(sws);
    return out;
}

// Both figures are needed by the callers: the maximum catches a single wrong sample, the mean
// catches a small shift spread over the whole plane that a generous maximum would let through.
struct PlaneDiff {
    int max = 0;
    double mean = 0;
};

// Compares plane p of two frames of one format and size.
PlaneDiff Compare(const AVFrame& a, const AVFrame& b, int p)
{
    // The descriptor, the height and the row length are all taken from the first frame, so callers
    // must have checked that format and size agree before they compare.
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(a.format));
    // Planes 1 and 2 are chroma just for YUV. Planar RGB uses the same plane numbers at full
    // height, and plane 3 of a YUVA format is alpha, which is not subsampled either.
    const bool chroma = !(d->flags & AV_PIX_FMT_FLAG_RGB) && (p == 1 || p == 2);
    // The shift rounds up because an odd picture still has a chroma row for its last line: 359
    // rows at a shift of 1 give 180 chroma rows, where a plain shift would give 179 and skip the
    // last.
    const int h = chroma ? AV_CEIL_RSHIFT(a.height, d->log2_chroma_h) : a.height;
    // This is the length of the picture data in a row without the stride's padding, whose content
    // is undefined. For plane 1 of a 641-wide NV12 frame it is 321 pairs, 642 bytes.
    const int bytes = av_image_get_linesize(static_cast<AVPixelFormat>(a.format), a.width, p);
    PlaneDiff diff;
    long long sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < bytes; ++x) {
            // The comparison goes byte by byte. For 8-bit samples a delta is a level, but for
            // 16-bit words it is not: 0x0100 against 0x00ff is one level apart and gives a delta
            // of 255. A maximum of 0 means identical content at any depth.
            const int delta = std::abs(a.data[p][y * a.linesize[p] + x] - b.data[p][y * b.linesize[p] + x]);
            diff.max = std::max(diff.max, delta);
            sum += delta;
        }
    diff.mean = static_cast<double>(sum) / (static_cast<double>(h) * bytes);
    return diff;
}

// Chroma sample c (0: U, 1: V) at (x, y) of the chroma grid, planar or semi-planar.
int ChromaAt(const AVFrame& f, int c, int x, int y)
{
    // NV12 keeps both chroma components in plane 1 as U, V, U, V, so sample x of component c sits
    // at byte 2 * x + c: V of sample 3 is byte 7.
    if (f.format == AV_PIX_FMT_NV12)
        return f.data[1][y * f.linesize[1] + 2 * x + c];
    return f.data[1 + c][y * f.linesize[1 + c] + x];
}

// The largest distance between the subsampled chroma of `out` and the mean,
// over each chroma block, of the full-resolution chroma of `full` (YUV444P).
int ChromaVsBlockMean(const AVFrame& out, const AVFrame& full)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(out.format));
    // The block is what one chroma sample covers in luma pixels: 2 by 2 for 4:2:0, 2 by 1 for
    // 4:2:2. Taking it from the output's descriptor lets one function serve both.
    const int bw = 1 << d->log2_chroma_w, bh = 1 << d->log2_chroma_h;
    int worst = 0;
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < AV_CEIL_RSHIFT(out.height, d->log2_chroma_h); ++y)
            for (int x = 0; x < AV_CEIL_RSHIFT(out.width, d->log2_chroma_w); ++x) {
                int sum = 0, n = 0;
                // Both bounds are clipped to the picture, and n counts the pixels really summed.
                // In a 641x359 picture the last column's blocks hold one column and the corner
                // block one pixel. Averaging just those gives the same mean as padding by
                // repeating the edge.
                for (int j = y * bh; j < std::min(out.height, (y + 1) * bh); ++j)
                    for (int i = x * bw; i < std::min(out.width, (x + 1) * bw); ++i, ++n)
                        sum += full.data[1 + c][j * full.linesize[1 + c] + i];
                // Adding n / 2 before the division rounds to nearest instead of down: four samples
                // that sum to 403 give 405 / 4 = 101, the rounding of 100.75. Without it the
                // reference would lean low and use up part of the tolerance.
                const int delta = std::abs(ChromaAt(out, c, x, y) - (sum + n / 2) / n);
                worst = std::max(worst, delta);
            }
    return worst;
}

// Gives 1 for packed RGB, 2 for NV12, 3 for planar YUV and 4 when an alpha plane is added, so the
// loops over planes need no table of formats.
int PlaneCount(const AVFrame& f)
{
    return av_pix_fmt_count_planes(static_cast<AVPixelFormat>(f.format));
}

using ConvertTest = ToolTest;

// Three frames at an odd size, as packed RGB and as planar YUV.
const std::string kRgbSource = "lavfi:testsrc=size=641x359:rate=30:duration=0.1";
// At an even size the 2 by 2 chroma blocks fill the picture exactly, so both scalers place chroma
// alike and the cases can use a much lower chroma limit than at the odd size.
const std::string kEvenRgbSource = "lavfi:testsrc=size=640x360:rate=30:duration=0.1";
// Starting from 4:4:4 leaves no chroma to interpolate on the way to RGB, so the RGB outputs can be
// held to two levels everywhere.
const std::string kYuvSource = "lavfi:testsrc=size=641x359:rate=30:duration=0.1,format=yuv444p";

// Each case runs the command, decodes what it wrote, then renders the same source again and
// converts that with Swscale as the reference. The generated source gives the same pictures each
// time it is rendered, which is what makes the two comparable.
TEST_F(ConvertTest, EachOutputKindMatchesLibswscale)
{
    struct Case {
        std::string source;
        std::string output;
        std::vector<std::string> options;
        AVPixelFormat format;
        // The number of pictures expected. A value of 1 also marks the case that passes --frame 2,
        // which decides below which source picture is the reference.
        std::size_t frames;
        // Subsampled chroma against libswscale's bilinear subsampling at the same
        // size: they differ at sharp colour edges, and at odd sizes
        // libswscale's chroma grid drifts toward the far edge (up to 140 here)
        // where the GPU's stays on the padded picture's blocks; the tight check
        // is against the block mean below, at every size.
        int chromaMax;
    };
    // Sources run 0.1 s at 30 fps, hence 3 frames. The yuv444p case asks for ffv1 because the
    // command refuses to put raw yuv444p into Matroska. The last number in a row is the limit for
    // subsampled planes and plays no part for 4:4:4 and RGB.
    const std::vector<Case> cases = {
        {kRgbSource, "a.nut", {"--to", "nv12"}, AV_PIX_FMT_NV12, 3, 160},
        {kEvenRgbSource, "even.nut", {"--to", "nv12"}, AV_PIX_FMT_NV12, 3, 72},
        {kEvenRgbSource, "even.y4m", {"--to", "yuv420p"}, AV_PIX_FMT_YUV420P, 3, 72},
        {kRgbSource, "a.y4m", {"--to", "yuv420p"}, AV_PIX_FMT_YUV420P, 3, 160},
        {kRgbSource, "a.mkv", {"--to", "yuv422p"}, AV_PIX_FMT_YUV422P, 3, 160},
        {kRgbSource, "b.mkv", {"--to", "yuv444p", "--codec", "ffv1"}, AV_PIX_FMT_YUV444P, 3, 2},
        {kYuvSource, "a.png", {"--to", "rgba", "--frame", "2"}, AV_PIX_FMT_RGBA, 1, 2},
        {kYuvSource, "a-%02d.png", {"--to", "rgb24"}, AV_PIX_FMT_RGB24, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // -q silences everything but errors, and --stats brings back the summary line that the
        // frame count is read from just below.
        std::vector<std::string> args = {"convert", "-q", "--stats", c.source, Path(c.output)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.output;
        // The summary uses the singular for one frame, so the searched text depends on the count:
        // "1 frame in " or "3 frames in ".
        EXPECT_NE(r.output.find(std::to_string(c.frames) + (c.frames == 1 ? " frame in " : " frames in ")),
                  std::string::npos)
            << r.output;

        std::vector<FramePtr> written;
        // A pattern output is spread over several files of one picture each, so they are decoded
        // one by one and gathered in number order. From here on both kinds of output look the same
        // to the checks.
        if (c.output.find('%') != std::string::npos) {
            for (int i = 1; i <= static_cast<int>(c.frames); ++i) { // image2 numbers from 1
                char name[32];
                std::snprintf(name, sizeof name, "a-%02d.png", i);
                auto one = Decode(Path(name));
                ASSERT_EQ(one.size(), 1u) << name;
                written.push_back(std::move(one[0]));
            }
        } else {
            written = Decode(Path(c.output));
        }
        const std::vector<FramePtr> source = Decode(c.source);
        ASSERT_EQ(written.size(), c.frames);
        for (std::size_t i = 0; i < written.size(); ++i) {
            const AVFrame& out = *written[i];
            ASSERT_EQ(out.format, c.format);
            ASSERT_EQ(out.width, source[0]->width);
            ASSERT_EQ(out.height, source[0]->height);
            // --frame counts from 0, so the single picture of the --frame 2 case is the third and
            // last of the source. In the other cases output picture i comes from source picture i.
            const std::size_t at = c.frames == 1 ? 2 : i;
            const FramePtr expected = Swscale(*source[at], c.format);
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(c.format);
            for (int p = 0; p < PlaneCount(out); ++p) {
                // Plane 0 is never subsampled, and for 4:4:4 and RGB both shifts are 0. For NV12
                // this covers plane 1 with U and V together. Just these planes get the loose
                // limit; all others must stay within two levels.
                const bool subsampled = p > 0 && (d->log2_chroma_w || d->log2_chroma_h);
                const PlaneDiff diff = Compare(out, *expected, p);
                EXPECT_LE(diff.max, subsampled ? c.chromaMax : 2) << "frame " << i << " plane " << p;
                EXPECT_LT(diff.mean, subsampled ? 2.0 : 0.5) << "frame " << i << " plane " << p;
            }
            // The block mean of libswscale's full-resolution chroma, within 2 levels; at an
            // odd size the last block is the picture padded by its last column and row.
            if (d->log2_chroma_w || d->log2_chroma_h) {
                EXPECT_LE(ChromaVsBlockMean(out, *Swscale(*source[at], AV_PIX_FMT_YUV444P)), 2) << "frame " << i;
            }
        }
    }
    // The output name "null" discards the pictures, so there is nothing to decode; the exit code
    // and the frame count in the summary are what can be checked.
    const Result null = RunTool({"convert", "-q", "--stats", kRgbSource, "null", "--to", "nv12"});
    EXPECT_EQ(null.code, 0) << null.output;
    EXPECT_NE(null.output.find("3 frames in "), std::string::npos) << null.output;
}

// No --to is given, so the output takes the input's own format and no byte may change. The
// reference is the source decoded directly, not swscale, so the allowed difference is 0.
TEST_F(ConvertTest, TheInputFormatItselfIsBitExact)
{
    // One format of each memory layout: three planes, two planes with interleaved chroma, one
    // packed plane, and four planes where the alpha plane has the full height but chroma is halved
    // in width alone.
    for (const std::string format : {"yuv420p", "nv12", "rgba", "yuva422p"}) {
        SCOPED_TRACE(format);
        const std::string source = "lavfi:testsrc2=size=320x240:rate=30:duration=0.1,format=" + format;
        const Result r = RunTool({"convert", "-q", source, Path(format + ".nut")});
        ASSERT_EQ(r.code, 0) << r.output;
        const std::vector<FramePtr> in = Decode(source);
        const std::vector<FramePtr> out = Decode(Path(format + ".nut"));
        ASSERT_EQ(out.size(), in.size());
        for (std::size_t i = 0; i < in.size(); ++i)
            for (int p = 0; p < PlaneCount(*in[i]); ++p)
                EXPECT_EQ(Compare(*out[i], *in[i], p).max, 0) << "frame " << i << " plane " << p;
    }
}

TEST_F(ConvertTest, FlipAndOpacityFollowTheirFormulas)
{
    // The test source yields rgb24, which lets pixels be read straight from plane 0 and compared
    // with the PNG, itself asked for as rgb24 in the flip cases.
    const std::vector<FramePtr> in = Decode(kRgbSource); // rgb24
    ASSERT_FALSE(in.empty());
    const AVFrame& src = *in[0];
    // Reads component c of a packed pixel, at 4 bytes per pixel for RGBA and 3 for anything else,
    // so it must not be used on planar frames.
    const auto at = [](const AVFrame& f, int x, int y, int c) {
        const int bpp = f.format == AV_PIX_FMT_RGBA ? 4 : 3;
        return static_cast<int>(f.data[0][y * f.linesize[0] + x * bpp + c]);
    };
    const int w = src.width, h = src.height;
    // The points include two opposite corners, where an offset of one shows, and places off
    // centre, where a missing mirror shows. The width is odd, so w / 2 = 320 is the middle column
    // and maps to itself: 641 - 1 - 320 = 320.
    const std::vector<std::array<int, 2>> points = {{0, 0}, {5, 3}, {w / 2, h / 3}, {w - 1, h - 1}, {100, 300}};

    struct Flip {
        std::string how;
        bool h, v;
    };
    // The three runs reuse one output file, which is why -y is passed; without it the second run
    // would be refused.
    for (const Flip& f : {Flip{"h", true, false}, Flip{"v", false, true}, Flip{"hv", true, true}}) {
        SCOPED_TRACE(f.how);
        const Result r = RunTool({"convert", "-q", "-y", kRgbSource, Path("flip.png"), "--to", "rgb24", "--flip", f.how});
        ASSERT_EQ(r.code, 0) << r.output;
        const std::vector<FramePtr> out = Decode(Path("flip.png"));
        ASSERT_EQ(out.size(), 1u);
        // A mirrored output pixel must equal the source pixel counted from the far edge: with a
        // width of 641, output column 5 comes from source column 635. No tolerance is given, since
        // mirroring moves pixels and computes nothing.
        for (const auto& [x, y] : points)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(at(*out[0], x, y, c), at(src, f.h ? w - 1 - x : x, f.v ? h - 1 - y : y, c)) << x << "," << y;
    }
    // Flipped while scaled (the flip is part of the resize): the scaled picture,
    // mirrored, within the rounding of the filter's weights.
    {
        // The picture is first scaled without a flip to serve as the reference for the flipped
        // run. Using the command's own scaling keeps differences between scaling filters out of
        // this check.
        ASSERT_EQ(RunTool({"convert", "-q", "-y", kRgbSource, Path("scaled.png"), "--to", "rgb24", "--size", "97x61"}).code, 0);
        const Result r = RunTool({"convert", "-q", "-y", kRgbSource, Path("both.png"), "--to", "rgb24", "--size", "97x61",
                                  "--flip", "hv"});
        ASSERT_EQ(r.code, 0) << r.output;
        const std::vector<FramePtr> scaled = Decode(Path("scaled.png")), both = Decode(Path("both.png"));
        ASSERT_EQ(scaled.size(), 1u);
        ASSERT_EQ(both.size(), 1u);
        ASSERT_EQ(both[0]->width, 97);
        int worst = 0;
        // In a 97x61 picture the mirror of column x is 96 - x and of row y is 60 - y. One level is
        // allowed because the filter weights are evaluated at mirrored positions and may round the
        // other way.
        for (int y = 0; y < 61; ++y)
            for (int x = 0; x < 97; ++x)
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(at(*both[0], x, y, c) - at(*scaled[0], 96 - x, 60 - y, c)));
        EXPECT_LE(worst, 1);
    }

    const Result r = RunTool({"convert", "-q", kRgbSource, Path("composed.png"), "--to", "rgba", "--opacity", "0.25",
                          "--background", "2040ff"});
    ASSERT_EQ(r.code, 0) << r.output;
    const std::vector<FramePtr> out = Decode(Path("composed.png"));
    ASSERT_EQ(out.size(), 1u);
    // The same colour as the option "2040ff", split into its red, green and blue bytes.
    const int background[3] = {0x20, 0x40, 0xff};
    // The expected value is a plain blend, a quarter of the source and three quarters of the
    // background. A red of 255 over the background's 0x20 gives 63.75 + 24 = 87.75, and the
    // tolerance of 1 covers rounding to a whole level.
    for (const auto& [x, y] : points) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(at(*out[0], x, y, c), 0.25 * at(src, x, y, c) + 0.75 * background[c], 1.0) << x << "," << y;
        EXPECT_EQ(at(*out[0], x, y, 3), 255) << "the background's alpha stays";
    }
}

// Each case must exit non-zero and print its message, searched as a part of the output so that
// paths and extra detail may surround it. The files that must not appear are checked after all the
// cases have run.
TEST_F(ConvertTest, FailuresSayWhatAndWhyAndExitNonZero)
{
    // Writing to /dev/full always fails with "No space left on device", which gives a full disk on
    // demand. The link provides a name ending in .nut, from which the container is chosen, and
    // since that name already exists its case passes -y.
    fs::create_symlink("/dev/full", m_dir / "full.nut");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"convert", Path("missing.mp4"), Path("x.nut")}, "cannot open input '" + Path("missing.mp4") + "': No such file or directory"},
        {{"convert", "lavfi:nosuchsource", Path("x.nut")}, "cannot open input 'lavfi:nosuchsource'"},
        {{"convert", kRgbSource, Path("x.xyz")}, "unknown output extension '.xyz'"},
        {{"convert", kRgbSource, Path("x.nut"), "--to", "gbrp12le"}, "unsupported --to 'gbrp12le'; choose among: yuv420p, rgb24"},
        {{"convert", kRgbSource, Path("no/such/folder/x.nut")}, "cannot open output '" + Path("no/such/folder/x.nut") + "': No such file or directory"},
        {{"convert", "-y", kRgbSource, Path("full.nut")}, "cannot write output '" + Path("full.nut") + "': No space left on device"},
        {{"convert", kRgbSource, Path("x.y4m"), "--to", "rgba"}, "yuv4mpeg cannot store rgba"},
        {{"convert", kRgbSource, Path("x.png"), "--to", "nv12"}, "png cannot store nv12"},
        {{"convert", kRgbSource, Path("x.png"), "--frame", "99"}, "has no frame 99"},
        {{"convert", kRgbSource, Path("x.nut"), "--flip", "d"}, "--flip takes h, v or hv"},
        {{"convert", kRgbSource, Path("x.nut"), "--opacity", "2"}, "--opacity takes a value from 0 to 1"},
        {{"convert", kRgbSource, Path("x.nut"), "--in-matrix", "bt999"},
         "--in-matrix takes bt601, bt709, bt2020, smpte240m or fcc, got 'bt999'"},
        {{"convert", kRgbSource, Path("x.nut"), "--range", "studio"}, "--range takes limited or full, got 'studio'"},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(c.args);
        EXPECT_NE(r.code, 0) << c.message;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // The command's name must open a line, either the first one or a later one after a
        // newline. Finding the message alone would also accept a line printed by a library.
        EXPECT_EQ(r.output.rfind("talvek-ogl: ", 0) == 0 || r.output.find("\ntalvek-ogl: ") != std::string::npos, true)
            << r.output;
        // One line says what failed; the summary may come before it.
        EXPECT_LE(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
    }
    // These two names were outputs of refused cases above, for a frame that does not exist and for
    // formats the container cannot store. Their absence shows that the refusal came before the
    // file was created.
    EXPECT_FALSE(fs::exists(m_dir / "x.png")) << "no picture for a missing frame";
    EXPECT_FALSE(fs::exists(m_dir / "x.y4m"));
    EXPECT_NE(RunTool({"convert", "only-one-argument"}).code, 0);
}

// The output is opened and decoded after the interrupt, so the test covers the whole way from the
// signal to a finished container, not just the exit code.
TEST_F(ConvertTest, AnInterruptedConversionLeavesAReadableFile)
{
    const std::string output = Path("long.nut");
    // The command is started with fork and exec instead of a shell, so the process id is the
    // command's own: the signal reaches it directly and waitpid reports its status, not a shell's.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        freopen("/dev/null", "w", stderr);
        // At 30 fps, 600 seconds are 18000 frames, enough work for the run to be still going when
        // the signal comes. The argument list of execl is variadic, so its end has to be a null of
        // pointer type; a bare 0 could be passed as an int.
        execl(TALVEK_TOOL, TALVEK_TOOL, "convert", "lavfi:testsrc2=size=640x360:rate=30:duration=600", output.c_str(),
              "--to", "nv12", static_cast<char*>(nullptr));
        // Reached just when exec fails. _exit ends the child without running the test program's
        // exit handlers or flushing its copied buffers a second time.
        _exit(127);
    }
    // Until some frames are written, then Ctrl-C.
    for (int i = 0; i < 600 && (!fs::exists(output) || fs::file_size(output) < 2'000'000); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The wait before this ends once 2,000,000 bytes are on disk or after 600 rounds of 50 ms, 30
    // seconds. A raw NV12 picture of 640x360 takes 345600 bytes, so that size means more than five
    // pictures have been written.
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED is true just when the process returned by itself. Had the signal killed it, the
    // status would be of the other kind and the exit code below would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    // By shell convention a command stopped by a signal reports 128 plus the signal's number, and
    // SIGINT is 2.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::vector<FramePtr> frames = Decode(output); // fails the test on any decoding error
    // The lower limit follows from the size waited for. The upper one, the full length of the
    // source, shows that the run really stopped early.
    EXPECT_GE(frames.size(), 5u);
    EXPECT_LT(frames.size(), 18000u);
}

// The grey level written into each picture serves as its number, so a lost, repeated or swapped
// frame shows as a wrong level at a known index. The same source goes through each pipeline mode.
TEST_F(ConvertTest, FrameCountAndOrderSurviveThePipeline)
{
    // Frame n is grey level 4n: the order can be read back from any pixel.
    const std::string source = "lavfi:color=c=black:size=96x64:rate=30:duration=2,format=rgb24,"
                               "geq=r='4*N':g='4*N':b='4*N',format=rgb24";
    // The modes are the default, one picture in flight, sixteen in flight, and no pipeline at all.
    // Reordering between stages could show with many pictures in flight and stay hidden with one,
    // so each is checked in full.
    for (const std::vector<std::string>& mode : {std::vector<std::string>{}, {"--in-flight", "1"},
                                                 {"--in-flight", "16"}, {"--serial"}}) {
        SCOPED_TRACE(mode.empty() ? "default" : mode[0]);
        std::vector<std::string> args = {"convert", "-q", "-y", source, Path("order.nut"), "--to", "yuv444p"};
        args.insert(args.end(), mode.begin(), mode.end());
        const Result r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.output;
        const std::vector<FramePtr> out = Decode(Path("order.nut"));
        ASSERT_EQ(out.size(), 60u);
        for (int n = 0; n < 60; ++n) {
            // Grey g in limited range: 16 + g * 219 / 255.
            const int luma = out[n]->data[0][out[n]->linesize[0] * 10 + 20];
            // Neighbouring frames are 4 * 219 / 255 = 3.4 levels apart, so a tolerance of 1 cannot
            // mistake one for the next. The last frame, n = 59, has grey 236 and an expected luma
            // of about 218.7, still without clipping.
            EXPECT_NEAR(luma, 16 + 4 * n * 219.0 / 255.0, 1.0) << "frame " << n;
        }
    }
}

// One input is converted on a pseudo-terminal and through a pipe, and the carriage return that
// starts the progress line tells the two apart. Most runs write to "null", so the text they print
// is the whole result.
TEST_F(ConvertTest, TheProgressLineShowsOnATerminalOnly)
{
    const std::string input = Path("known.nut"); // a container that knows its length
    ASSERT_EQ(RunTool({"convert", "-q", "lavfi:testsrc2=size=320x240:rate=30:duration=2", input}).code, 0);
    // The command passes through two shells, popen's and the one script starts, so the tool and
    // the input are quoted once for the inner shell and the finished command again for the outer
    // one.
    const auto onTerminal = [&](const std::string& extra) {
        // script(1) gives the command a pseudo-terminal.
        const std::string command = "script -qec " + Quote(Quote(TALVEK_TOOL) + " convert " + extra + " " +
                                                           Quote(input) + " null") + " /dev/null";
        Result r;
        FILE* pipe = popen(command.c_str(), "r");
        std::array<char, 4096> buffer{};
        // Reads until the pipe closes, when fread returns 0. The bytes are appended with their
        // length, so carriage returns and any other control characters arrive unchanged.
        while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
            r.output.append(buffer.data(), n);
        // With -e, script returns the exit code of the command it ran, so this is the code of the
        // command and not of script. pclose also waits for the process to end.
        r.code = WEXITSTATUS(pclose(pipe));
        return r;
    };
    const Result shown = onTerminal("--serial");
    ASSERT_EQ(shown.code, 0) << shown.output;
    // The carriage return before "frame" lets each update overwrite the last one on the same
    // terminal line, and the slash leads to the total, known here because the container states its
    // length.
    EXPECT_NE(shown.output.find("\rframe 1/"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find(" fps  elapsed 0:00  remaining 0:"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("60 frames in "), std::string::npos) << shown.output;
    // -q: errors only, as ffmpeg's -loglevel error; --stats asks for the summary back.
    const Result quiet = onTerminal("-q");
    EXPECT_EQ(quiet.output, "") << "nothing at all";
    const Result stats = onTerminal("-q --stats");
    // --stats after -q restores the summary alone; the progress line stays off even though this
    // run is on a terminal.
    EXPECT_EQ(stats.output.find("\rframe"), std::string::npos) << stats.output;
    EXPECT_NE(stats.output.find("60 frames in "), std::string::npos) << "the summary when asked";
    // A conversion to RGBA is requested so that there is work for the GPU and the summary has its
    // busy figures. Without --to the pictures would pass through, which is the case tested next.
    const Result piped = RunTool({"convert", input, "null", "--to", "rgba"});
    EXPECT_EQ(piped.output.find("\rframe"), std::string::npos) << "stderr is not a terminal";
    EXPECT_NE(piped.output.find("GPU worker busy "), std::string::npos) << piped.output;
    // Pictures with nothing to change skip the GPU, and the summary says so.
    const Result through = RunTool({"convert", input, "null"});
    EXPECT_NE(through.output.find("no GPU work (the pictures pass through as decoded"), std::string::npos)
        << through.output;
    // Pipelined, the decoder's share tells whether decoding bounds the run.
    EXPECT_NE(piped.output.find(", decoding busy "), std::string::npos) << piped.output;
    EXPECT_EQ(shown.output.find("decoding busy"), std::string::npos) << "serial: its steps are timed instead";
}

} // namespace

namespace {

// What a file's video stream says of itself.
struct StreamTags {
    // The names are FFmpeg's own. In an expected value an empty string means "do not check"; in a
    // probed one "?" stands for a value FFmpeg has no name for, so a missing name never passes as
    // unchecked.
    std::string format, matrix, range, primaries, transfer, chroma;
    AVRational sar{0, 1}, rate{0, 1};
};

// Opens a file and reads the tags of its best video stream from the codec parameters. The sample
// aspect ratio and the frame rate come from FFmpeg's guess functions, which weigh what the
// container and the codec each say.
StreamTags Probe(const std::string& path)
{
    StreamTags t;
    AVFormatContext* format = nullptr;
    // A file that cannot be opened is recorded as a test failure and the default tags are
    // returned, so the caller goes on to its own comparisons. FFmpeg frees the context itself when
    // opening fails, so there is nothing to close here.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return t;
    }
    avformat_find_stream_info(format, nullptr);
    const int s = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecParameters& p = *format->streams[s]->codecpar;
    // The libavutil name functions return null for values they do not know, and building a
    // std::string from null is undefined, so null becomes "?".
    const auto name = [](const char* n) { return std::string(n ? n : "?"); };
    t.format = name(av_get_pix_fmt_name(static_cast<AVPixelFormat>(p.format)));
    t.matrix = name(av_color_space_name(p.color_space));
    t.range = name(av_color_range_name(p.color_range));
    t.primaries = name(av_color_primaries_name(p.color_primaries));
    t.transfer = name(av_color_transfer_name(p.color_trc));
    t.chroma = name(av_chroma_location_name(p.chroma_location));
    t.sar = av_guess_sample_aspect_ratio(format, format->streams[s], nullptr);
    t.rate = av_guess_frame_rate(format, format->streams[s], nullptr);
    avformat_close_input(&format);
    return t;
}

// Frame n is grey level 4n: what frame a picture was can be read from any pixel.
const std::string kStamped = "lavfi:color=c=black:size=96x64:rate=30:duration=2,format=rgb24,"
                             "geq=r='4*N':g='4*N':b='4*N',format=rgb24";
// Reverses the 4n grey stamp from one byte in row 10. It holds for full-range pictures, such as
// rgb24, where all three components are equal and it does not matter which one the byte is.
// Rounding absorbs an error of one level: 237 / 4 = 59.25 still reads as frame 59.
int StampOf(const AVFrame& f) { return static_cast<int>(std::lround(f.data[0][f.linesize[0] * 10 + 20] / 4.0)); }

} // namespace

// The refusals are checked in two ways, by the message and by the file's bytes afterwards. An
// output that was opened and then refused would already be truncated, which the message alone
// would not show.
TEST_F(ConvertTest, OutputsAreNeverReplacedUnaskedNorMadeBeforeTheFirstFrame)
{
    const std::string input = Path("same.mkv");
    Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -pix_fmt yuv420p -c:v rawvideo " + Quote(input));
    // The complete content is kept before any run, so that a change of a single byte in the input
    // is noticed later.
    const std::string original = Bytes(input);
    fs::create_symlink(input, m_dir / "link.mkv");
    // The input itself, by any name: refused whatever the flags, the input untouched.
    for (const std::string& output : {input, m_dir.string() + "/./same.mkv", Path("link.mkv")}) {
        // The three outputs are the same path, the same path spelled with "/./", and a symbolic
        // link. Comparing the names as text would catch the first alone. -y is passed to show that
        // permission to overwrite does not extend to the input.
        const Result r = RunTool({"convert", "-y", input, output});
        EXPECT_EQ(r.code, 1) << output;
        EXPECT_NE(r.output.find("is the input '" + input + "' itself; write to another file"), std::string::npos)
            << r.output;
    }
    EXPECT_EQ(Bytes(input), original) << "the input is untouched";

    const std::string output = Path("out.nut");
    std::FILE* f = std::fopen(output.c_str(), "w");
    // A short known text stands in for a file worth keeping. Finding it unchanged shows that the
    // output was neither truncated nor written to.
    std::fputs("precious", f);
    std::fclose(f);
    // This run is not on a terminal, so the command has nobody to ask. It refuses and names the
    // flag that would allow it.
    const Result asked = RunTool({"convert", input, output});
    EXPECT_EQ(asked.code, 1);
    EXPECT_NE(asked.output.find("output '" + output + "' already exists; add -y to overwrite it"), std::string::npos)
        << asked.output;
    const Result never = RunTool({"convert", "-n", input, output});
    EXPECT_EQ(never.code, 1);
    EXPECT_NE(never.output.find("already exists; not overwritten (-n)"), std::string::npos) << never.output;
    EXPECT_EQ(Bytes(output), "precious");
    // On a terminal the question is asked; "n" keeps the file.
    const Result no = Shell("echo n | script -qec " + Quote(Tool() + " convert " + Quote(input) + " " + Quote(output)) +
                            " /dev/null");
    // Here the answer "n" is piped through the pseudo-terminal made by script, so the prompt
    // appears in the captured output; the capital N marks the default.
    EXPECT_NE(no.output.find("File '" + output + "' already exists. Overwrite? [y/N]"), std::string::npos) << no.output;
    EXPECT_EQ(Bytes(output), "precious");
    EXPECT_EQ(RunTool({"convert", "-y", input, output}).code, 0);
    // Two seconds at 25 fps are 50 frames. Decoding them shows that the old text was replaced by a
    // complete file.
    EXPECT_EQ(Decode(output).size(), 50u);

    // A run that fails before its first frame leaves no file, not even a header.
    const Result big = RunTool({"convert", "lavfi:testsrc=size=20000x64:duration=0.1", Path("big.nut")});
    // A width of 20000 is past what the driver takes as a texture, so the failure comes from the
    // GPU side, after the input has been opened and its size is known. That tests that the output
    // is not created until a first picture is ready.
    EXPECT_EQ(big.code, 1);
    EXPECT_NE(big.output.find("talvek-ogl: the picture is 20000x64; this driver takes at most "), std::string::npos)
        << big.output;
    EXPECT_NE(big.output.find("(Opengl does not support textures large than "), std::string::npos) << big.output;
    EXPECT_FALSE(fs::exists(m_dir / "big.nut"));
}

// Commands run through a shell because several cases depend on redirections. Every case is a
// refusal with exit code 1, and the input is compared with its first content after each.
TEST_F(ConvertTest, OutputsNamedAsUrlsOrReachedThroughStandardStreamsAreCheckedAsFiles)
{
    const std::string input = Path("in.mkv");
    Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -pix_fmt yuv420p -c:v rawvideo " + Quote(input));
    const std::string original = Bytes(input);
    struct Case {
        std::string command; // run by the shell
        std::string message;
    };
    // The trailing space lets each case append its arguments directly.
    const std::string tool = Tool() + " convert ";
    // The file protocol and the redirected streams are other ways to reach the input, and the
    // message names the one that was used. The output redirection has to append with ">>": a plain
    // ">" would make the shell empty the input before the command even starts.
    const std::vector<Case> cases = {
        // The file protocol's name for the input: the input itself.
        {tool + Quote(input) + " " + Quote("file:" + input),
         "output 'file:" + input + "' is the input '" + input + "' itself; write to another file"},
        {tool + "-y " + Quote("file:" + input) + " " + Quote(input), "' itself; write to another file"},
        // Standard input is the output file, whatever the flags.
        {tool + "-y - " + Quote(input) + " < " + Quote(input),
         "output '" + input + "' is what standard input reads; write to another file"},
        {tool + "-y pipe:0 " + Quote("file:" + input) + " < " + Quote(input), "is what standard input reads"},
        // Standard output appended to the input.
        {"{ " + tool + Quote(input) + " - -f nut >> " + Quote(input) + "; }",
         "standard output is the input '" + input + "' itself; write to another file"},
        // Another protocol is no local file this command can check.
        {tool + Quote(input) + " " + Quote("cache:file:" + Path("c.nut")),
         "output 'cache:file:" + Path("c.nut") + "' goes through FFmpeg's 'cache' protocol, not to a local file this "
         "command can check; add -y to write to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Result r = Shell(c.command);
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // The comparison is made inside EXPECT_TRUE so that a failure prints the short note and
        // not two whole video files.
        EXPECT_TRUE(Bytes(input) == original) << "the input is untouched";
    }
    // An existing file by its URL is replaced only with -y.
    const std::string kept = Path("kept.nut");
    std::FILE* f = std::fopen(kept.c_str(), "w");
    std::fputs("precious", f);
    std::fclose(f);
    // The same existing-file rule as for a plain path, now through the file protocol: refused
    // without -y and the content kept, then replaced with -y below. The message repeats the name
    // as it was typed.
    const Result asked = RunTool({"convert", input, "file:" + kept});
    EXPECT_EQ(asked.code, 1);
    EXPECT_NE(asked.output.find("output 'file:" + kept + "' already exists; add -y to overwrite it"), std::string::npos)
        << asked.output;
    EXPECT_EQ(Bytes(kept), "precious");
    ASSERT_EQ(RunTool({"convert", "-q", "-y", input, "file:" + kept}).code, 0);
    EXPECT_EQ(Decode(kept).size(), 50u);
}

// The input has 0.4 s at 25 fps, ten pictures, so the pattern stands for p-001.png to p-010.png.
// One file in the middle of that range is put in the way, and each run is judged by which files
// exist around it.
TEST_F(ConvertTest, EveryFileOfAPatternIsHeldToTheOverwriteRule)
{
    const std::string input = Path("in.mkv");
    Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -pix_fmt yuv420p -c:v rawvideo " + Quote(input));
    const std::string pattern = Path("p-%03d.png");
    const auto put = [&](const std::string& name) {
        std::FILE* f = std::fopen(Path(name).c_str(), "w");
        std::fputs("precious", f);
        std::fclose(f);
    };
    // The fifth name is used so that a command looking at the first file alone would start
    // writing, and p-001.png would then give it away.
    put("p-005.png");
    // With and without -n the outcome must be the same here, as neither permits overwriting and no
    // terminal is there to ask.
    for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{{}, {"-n"}}) {
        std::vector<std::string> args = {"convert", input, pattern, "--to", "rgb24"};
        // Inserted after the subcommand, at index 1, so that the flag becomes an option of
        // convert.
        args.insert(args.begin() + 1, flags.begin(), flags.end());
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find("output file '" + Path("p-005.png") + "' of the output '" + pattern + "' already exists"),
                  std::string::npos)
            << r.output;
        EXPECT_FALSE(fs::exists(Path("p-001.png"))) << "checked before the first file is written";
        EXPECT_EQ(Bytes(Path("p-005.png")), "precious");
    }
    // Names the run could not know up front (a stream of unknown length) are
    // checked as each file is opened: the run stops there, the file kept.
    const Result streamed =
        Shell("ffmpeg -v error -i " + Quote(input) + " -f yuv4mpegpipe - | " + Tool() + " convert - " +
              Quote(pattern) + " --to rgb24");
    EXPECT_EQ(streamed.code, 1) << streamed.output;
    EXPECT_NE(streamed.output.find("output file '" + Path("p-005.png") +
                                   "' already exists; not overwritten (add -y to replace it)"),
              std::string::npos)
        << streamed.output;
    // The piped stream does not tell its length, so pictures 1 to 4 are written before the fifth
    // name turns out to be taken. Together with the check below this shows that the run stopped
    // exactly there.
    EXPECT_TRUE(fs::exists(Path("p-004.png")));
    EXPECT_EQ(Bytes(Path("p-005.png")), "precious");
    const Result y = RunTool({"convert", "-q", "-y", input, pattern, "--to", "rgb24"});
    ASSERT_EQ(y.code, 0) << y.output;
    EXPECT_NE(Bytes(Path("p-005.png")), "precious") << "replaced with -y";
    // The tenth and last file exists, so the run with -y went past the one that stopped the
    // others.
    EXPECT_TRUE(fs::exists(Path("p-010.png")));
}

// A range can select nothing even though the input is valid. This must count as a failure and,
// even with -y, leave the old file alone, so the output may not be opened until a first picture
// has arrived.
TEST_F(ConvertTest, ARunThatWritesNoFrameFailsAndLeavesTheOutputAsItWas)
{
    const std::string input = Path("in.mkv");
    Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -pix_fmt yuv420p -c:v rawvideo " + Quote(input));
    const std::string old = Path("old.nut");
    std::FILE* f = std::fopen(old.c_str(), "w");
    std::fputs("precious", f);
    std::fclose(f);
    // Three ways to an empty range: a start after the end of the one-second input, a duration of
    // zero and a frame count of zero. All three must give the same message.
    for (const std::vector<std::string>& range :
         std::vector<std::vector<std::string>>{{"--start", "5"}, {"--duration", "0"}, {"--frames", "0"}}) {
        SCOPED_TRACE(range[0]);
        std::vector<std::string> args = {"convert", "-y", input, old};
        args.insert(args.end(), range.begin(), range.end());
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, 1) << r.output;
        EXPECT_NE(r.output.find("no frame to write: the input '" + input +
                                "' has none in the range asked for (--start, --duration, --frames); '" + old +
                                "' was not written"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(Bytes(old), "precious");
    }
}

// The first half fails the conversion of the very first picture, the second converts rows whose
// stride is no multiple of the pixel size. In both the output file, absent or decoded, is part of
// the check.
TEST_F(ConvertTest, AFailedGpuStepFailsTheRunWithTheFrameAndItsReason)
{
    // A driver on which no program compiles: the first conversion fails.
    const Result r = Shell("MESA_GL_VERSION_OVERRIDE=2.0 MESA_GLSL_VERSION_OVERRIDE=110 " + Tool() +
                           " convert lavfi:testsrc=size=64x48:duration=0.2 " + Quote(Path("x.nut")) + " --to yuv420p");
    // The two environment variables make Mesa report an OpenGL too old for the shaders, which
    // gives a dependable failure without special hardware. The source has few frames because the
    // first already ends the run.
    EXPECT_EQ(r.code, 1);
    // The whole output is compared, not a part, so a second line, a summary or a repeated error
    // would fail the test.
    EXPECT_EQ(r.output, "talvek-ogl: frame 0: Failed to compile any OpenGL shaders\n") << "one line, no summary";
    EXPECT_FALSE(fs::exists(m_dir / "x.nut"));

    // Rows padded to a number of bytes that is not a whole number of pixels
    // (BGR24 of width 330 in AVI: 992 bytes) convert, exactly.
    const std::string avi = Path("bgr.avi");
    Ffmpeg("-f lavfi -i testsrc=size=330x240:rate=25:duration=0.2 -pix_fmt bgr24 -c:v rawvideo " + Quote(avi));
    const Result padded = RunTool({"convert", "-q", avi, Path("bgr.nut")});
    ASSERT_EQ(padded.code, 0) << padded.output;
    const std::vector<FramePtr> in = Decode(avi), out = Decode(Path("bgr.nut"));
    ASSERT_EQ(out.size(), in.size());
    // 330 pixels of 3 bytes are 990, so each row is compared without its padding. Rows are
    // addressed with each frame's own linesize, because the two decoded frames may have different
    // strides.
    for (int y = 0; y < 240; ++y)
        ASSERT_EQ(std::memcmp(out[0]->data[0] + y * out[0]->linesize[0], in[0]->data[0] + y * in[0]->linesize[0], 990), 0)
            << "row " << y;
}

// Four situations are covered: a coded stream that changes size, raw pictures that change size,
// the same change with --size, which makes it acceptable, and a last picture cut short.
TEST_F(ConvertTest, APictureSizeChangeStopsTheRunWithBothSizes)
{
    const std::string a = Path("a.ts"), b = Path("b.ts"), ab = Path("ab.ts");
    Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p " + Quote(a));
    Ffmpeg("-f lavfi -i testsrc=size=96x64:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p " + Quote(b));
    // Transport streams may be joined byte by byte, which gives one stream that turns from 64x48
    // to 96x64 in the middle.
    ASSERT_EQ(Shell("cat " + Quote(a) + " " + Quote(b) + " > " + Quote(ab)).code, 0);
    const Result ts = RunTool({"convert", ab, Path("ab.nut")});
    EXPECT_EQ(ts.code, 1);
    EXPECT_NE(ts.output.find("changes its picture size mid-stream, from 64x48 to 96x64; the output keeps one size"),
              std::string::npos)
        << ts.output;
    // Raw pictures that grow: told apart by their size, not encoded at the first one's.
    const Result raw = RunTool({"convert", "lavfi:testsrc=size=64x48:rate=10:duration=1,scale=w='64+2*n':h=48:eval=frame",
                                Path("grow.nut")});
    // The sizes in the message are those of rgb24 pictures: 64 * 48 * 3 = 9216 bytes for the
    // first, and 66 * 48 * 3 = 9504 for the second, since the graph widens each picture by 2.
    EXPECT_EQ(raw.code, 1);
    EXPECT_NE(raw.output.find("changes its picture size mid-stream (raw pictures of 9216 bytes become 9504)"),
              std::string::npos)
        << raw.output;
    EXPECT_EQ(Decode(Path("grow.nut")).size(), 1u) << "the frame before the change, in a file closed properly";
    // Scaled, a generated source that grows is taken as a stream whose size
    // changes is (the MPEG-TS above with --size, in the next test): every
    // picture at the output's size, each the scaling of the picture as made.
    const std::string graph = "testsrc=size=64x48:rate=10:duration=1,scale=w='64+2*n':h=48:eval=frame";
    const Result scaled = RunTool({"convert", "-q", "lavfi:" + graph, Path("grown.nut"), "--size", "80x60"});
    ASSERT_EQ(scaled.code, 0) << scaled.output;
    const std::vector<FramePtr> grown = Decode(Path("grown.nut"));
    ASSERT_EQ(grown.size(), 10u);
    // Picture 5 as the graph makes it: 74 wide (ffmpeg's own output would be
    // scaled back to the first picture's size).
    Ffmpeg("-f lavfi -i \"testsrc=size=64x48:rate=10:duration=1,select=eq(n\\,5),scale=w=74:h=48\" -frames:v 1 " +
           Quote(Path("five.png")));
    // The picture made separately is scaled by the same command to the same size, so the two
    // results can be compared byte for byte. If picture 5 had been read as 64 wide in the growing
    // stream, the rows would be skewed and differ.
    ASSERT_EQ(RunTool({"convert", "-q", Path("five.png"), Path("five.nut"), "--size", "80x60"}).code, 0);
    const std::vector<FramePtr> five = Decode(Path("five.nut"));
    ASSERT_EQ(five.size(), 1u);
    for (int y = 0; y < 60; ++y)
        ASSERT_EQ(std::memcmp(grown[5]->data[0] + y * grown[5]->linesize[0], five[0]->data[0] + y * five[0]->linesize[0],
                              80 * 3),
                  0)
            << "row " << y;

    // A raw file cut short in its last picture: one damaged frame, the rest converted.
    for (const std::string kind : {"avi", "nut"}) {
        const std::string whole = Path("whole." + kind), cut = Path("cut." + kind);
        Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -pix_fmt yuv420p -c:v rawvideo " + Quote(whole));
        const std::string bytes = Bytes(whole);
        std::FILE* f = std::fopen(cut.c_str(), "wb");
        // A raw yuv420p picture of 64x48 takes 4608 bytes, so dropping 3000 bytes from the end
        // reaches into the last picture and no further. That leaves 24 of the 25 whole, the number
        // expected below.
        std::fwrite(bytes.data(), 1, bytes.size() - 3000, f);
        std::fclose(f);
        const Result r = RunTool({"convert", "-y", cut, Path("cut-out.nut")});
        EXPECT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("warning: the last picture of input '" + cut + "' is cut short ("), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find("; 1 damaged ("), std::string::npos) << r.output;
        EXPECT_EQ(Decode(Path("cut-out.nut")).size(), 24u);
    }
}

// Three kinds of stop: signals during a long conversion, signals while the input is still being
// opened, and a reader that closes the output pipe. Each has its own exit code, and the first must
// leave a finished file.
TEST_F(ConvertTest, SignalsCloseTheOutputAndABrokenPipeIsOneLine)
{
    // Which signal to send, how many times, and the exit code expected: 128 plus the signal's
    // number, so 143 for SIGTERM (15) and 130 for SIGINT (2).
    struct Case {
        int signal, count, code;
    };
    for (const Case c : {Case{SIGTERM, 1, 143}, Case{SIGINT, 2, 130}}) {
        SCOPED_TRACE(c.signal == SIGTERM ? "SIGTERM" : "two SIGINTs");
        const std::string output = Path("long.mkv");
        // The file of the previous round must go first. It is already larger than the size waited
        // for, so the loop below would end at once, and the command would refuse to write over it.
        fs::remove(output);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            freopen("/dev/null", "w", stderr);
            // Sixteen pictures in flight mean that several are between decoding and writing when
            // the signal arrives, which makes closing the file in order harder than with a short
            // queue.
            execl(TALVEK_TOOL, TALVEK_TOOL, "convert", "--in-flight", "16",
                  "lavfi:testsrc2=size=640x360:rate=30:duration=600", output.c_str(), "--to", "nv12",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 600 && (!fs::exists(output) || fs::file_size(output) < 2'000'000); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The signals are sent without a pause, so the second can arrive while the output is still
        // being closed. It must not cut that short.
        for (int i = 0; i < c.count; ++i)
            kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "not killed: the trailer was written";
        EXPECT_EQ(WEXITSTATUS(status), c.code);
        EXPECT_GE(Decode(output).size(), 5u); // the Matroska index is there: decoding fails the test otherwise
        // At this log level ffprobe prints errors and nothing else, so empty output means that it
        // found the file complete.
        const Result probe = Shell("ffprobe -v error " + Quote(output));
        EXPECT_EQ(probe.output, "") << "no damage reported";
    }
    // Stopped while it waits for a FIFO's writer: the stop's exit code, nothing written.
    const std::string fifo = Path("in.fifo");
    // Nobody opens the FIFO for writing, and opening one for reading blocks until somebody does.
    // The command therefore hangs before its first read, and the signal has to get it out of that
    // wait.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const Case c : {Case{SIGTERM, 1, 143}, Case{SIGINT, 1, 130}}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            freopen("/dev/null", "w", stderr);
            execl(TALVEK_TOOL, TALVEK_TOOL, "convert", fifo.c_str(), Path("never.nut").c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Gives the child time to get through exec and reach the blocking open. There is no file
        // to watch for here, as the output must never be created.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.code) << "stopped while opening a FIFO";
        EXPECT_FALSE(fs::exists(Path("never.nut")));
    }

    // The reader goes away after 1000 bytes.
    const std::string errors = Path("errors.txt");
    // bash is called by name because PIPESTATUS is its own: element 0 is the exit code of the
    // conversion, where the pipeline would otherwise report that of head. The command's messages
    // go to a file so that they can be compared exactly.
    const Result pipe = Shell("bash -c " + Quote(Tool() + " convert lavfi:testsrc2=size=320x240:rate=30:duration=20 - -f y4m 2>" +
                                                 Quote(errors) + " | head -c 1000 >/dev/null; exit ${PIPESTATUS[0]}"));
    EXPECT_EQ(pipe.code, 1);
    EXPECT_EQ(Bytes(errors), "talvek-ogl: cannot write output '-': Broken pipe\n");
}

// One fully tagged input goes into several containers, and Probe reads back what each output says
// of itself. What is expected depends on whether the pixels were kept, repacked or computed anew.
TEST_F(ConvertTest, OutputsSayTheirRateAspectAndColourTruly)
{
    const std::string mp4 = Path("clip.mp4"), tagged = Path("tagged.mkv");
    Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=4 -c:v libx264 -pix_fmt yuv420p " + Quote(mp4));
    // The tags are all set to definite values, with a sample aspect of 4:3, so that a dropped tag
    // cannot pass as a default. The sound track becomes stream 1, which the message about dropped
    // streams refers to.
    Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i sine=duration=1 -vf setsar=4/3 -pix_fmt yuv420p"
           " -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv -chroma_sample_location left"
           " -c:v rawvideo -c:a pcm_s16le " + Quote(tagged));
    // YUV4MPEG says the frame rate, not the time base (1/12800 in MP4, 1/1000 in Matroska).
    for (const std::string& in : {mp4, tagged}) {
        ASSERT_EQ(RunTool({"convert", "-q", "-y", in, Path("rate.y4m")}).code, 0);
        // av_cmp_q compares by value and gives 0 for equal fractions, so 25/1 and 50/2 would both
        // pass. The header text is checked as well, because other programs read the rate from
        // there.
        EXPECT_EQ(av_cmp_q(Probe(Path("rate.y4m")).rate, AVRational{25, 1}), 0) << in;
        EXPECT_NE(Bytes(Path("rate.y4m")).find(" F25:1 "), std::string::npos);
    }
    struct Case {
        std::string output;
        std::vector<std::string> options;
        StreamTags want; // "" or 0: not checked
    };
    // In each row the wanted tags follow the order of StreamTags, ending with the sample aspect,
    // which every row sets to 4:3. Empty strings stand where the container has no place for a tag.
    const std::vector<Case> cases = {
        // Untouched pixels keep every tag.
        {"same.mkv", {}, {"yuv420p", "bt709", "tv", "bt709", "bt709", "left", {4, 3}}},
        // A repack: the same samples, the same siting.
        {"nv12.mkv", {"--to", "nv12"}, {"nv12", "bt709", "tv", "bt709", "bt709", "left", {4, 3}}},
        // Chroma made anew is centred; the output's matrix and range are what it was asked for.
        {"422.mkv", {"--to", "yuv422p", "--matrix", "bt2020", "--range", "full"},
         {"yuv422p", "bt2020nc", "pc", "bt709", "bt709", "center", {4, 3}}},
        {"rgba.mkv", {"--to", "rgba"}, {"rgba", "gbr", "pc", "bt709", "bt709", "unspecified", {4, 3}}},
        {"same.y4m", {}, {"yuv420p", "", "tv", "", "", "left", {4, 3}}},
        {"same.nut", {}, {"yuv420p", "", "", "", "", "", {4, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"convert", tagged, Path(c.output)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.output;
        // The audio is carried where the container holds it, and named where not.
        const bool y4m = c.output.find(".y4m") != std::string::npos;
        // An equality between two booleans checks both directions at once: the note must appear
        // for YUV4MPEG and must be absent for the other containers.
        EXPECT_EQ(r.output.find("talvek-ogl: stream 1 (audio, pcm_s16le) dropped: yuv4mpegpipe cannot hold it\n") !=
                      std::string::npos,
                  y4m)
            << r.output;
        const StreamTags got = Probe(Path(c.output));
        for (const auto& [want, have] : {std::pair{c.want.format, got.format}, {c.want.matrix, got.matrix},
                                         {c.want.range, got.range}, {c.want.primaries, got.primaries},
                                         {c.want.transfer, got.transfer}, {c.want.chroma, got.chroma}})
            if (!want.empty()) {
                EXPECT_EQ(have, want);
            }
        EXPECT_EQ(av_cmp_q(got.sar, c.want.sar), 0) << got.sar.num << ":" << got.sar.den;
    }
    // YUV made from RGB below 720 lines is BT.601, limited, centred.
    ASSERT_EQ(RunTool({"convert", "-q", kRgbSource, Path("yuv.mkv"), "--to", "yuv420p"}).code, 0);
    // The source has 359 lines and is RGB, so it brings no YUV matrix of its own and the command
    // has to choose one. smpte170m is FFmpeg's name for a BT.601 matrix.
    const StreamTags made = Probe(Path("yuv.mkv"));
    EXPECT_EQ(made.matrix, "smpte170m");
    EXPECT_EQ(made.range, "tv");
    EXPECT_EQ(made.chroma, "center");

    // Damaged input goes on, and the summary counts the damage.
    const std::string ts = Path("full.ts"), bad = Path("bad.ts");
    Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v libx264 -pix_fmt yuv420p -g 25 " + Quote(ts));
    std::string bytes = Bytes(ts).substr(0, 100000);
    // Bytes 50000 to 52999 are overwritten with one value. That is about 16 transport packets of
    // 188 bytes, all without their sync byte 0x47, so the demuxer and the decoder have to find
    // their way back into the stream.
    std::fill(bytes.begin() + 50000, bytes.begin() + 53000, '\x5a');
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    const Result damaged = RunTool({"convert", bad, Path("bad.nut")});
    EXPECT_EQ(damaged.code, 0) << damaged.output;
    EXPECT_NE(damaged.output.find(" damaged (packets or frames flagged by the demuxer or decoder; -v shows them)"),
              std::string::npos)
        << damaged.output;
}

// The alpha ramp makes every column different, and each plane is compared pixel by pixel with its
// mirrored source. The second half computes the blend by hand with the picture's own alpha.
TEST_F(ConvertTest, FlipsMirrorEveryPlaneExactlyAndOpacityScalesThePicturesAlpha)
{
    // Translucent pictures: an alpha ramp over a test pattern, packed and planar.
    const std::string rgba = "lavfi:testsrc=size=64x48:rate=10:duration=0.2,format=rgba,"
                             "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*4',format=rgba";
    const std::string yuva = rgba + ",format=yuva420p";
    // The packed source has one plane of 4-byte pixels, the planar one four planes of single bytes
    // with chroma at half size. Both go through the same loops, with the sizes worked out per
    // plane.
    for (const std::string& source : {rgba, yuva}) {
        const std::vector<FramePtr> in = Decode(source);
        ASSERT_FALSE(in.empty());
        for (const std::string how : {"h", "v", "hv"}) {
            SCOPED_TRACE(source.substr(source.size() - 8) + " " + how);
            const Result r = RunTool({"convert", "-q", "-y", source, Path("flip.nut"), "--flip", how});
            ASSERT_EQ(r.code, 0) << r.output;
            const std::vector<FramePtr> out = Decode(Path("flip.nut"));
            ASSERT_EQ(out.size(), in.size());
            const AVFrame& a = *in[0];
            const AVFrame& b = *out[0];
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(a.format));
            for (int p = 0; p < PlaneCount(a); ++p) {
                // Applies to the planar source, as the packed one has plane 0 alone. Plane 3 is
                // alpha and has the full size.
                const bool chroma = p == 1 || p == 2;
                const int w = chroma ? AV_CEIL_RSHIFT(a.width, d->log2_chroma_w) : a.width;
                const int h = chroma ? AV_CEIL_RSHIFT(a.height, d->log2_chroma_h) : a.height;
                // A packed pixel must move as a unit of 4 bytes. Mirroring by single bytes would
                // reverse the order of the channels as well.
                const int bpp = p == 0 && (d->flags & AV_PIX_FMT_FLAG_RGB) ? 4 : 1;
                int wrong = 0;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        // The mirror is taken within the plane: a chroma plane is 32 wide, so its
                        // column 0 comes from column 31. The picture's sizes are even, so whole
                        // chroma blocks land on whole blocks and the result can be exact.
                        const int sx = how.find('h') != std::string::npos ? w - 1 - x : x;
                        const int sy = how.find('v') != std::string::npos ? h - 1 - y : y;
                        // Mismatches are counted and reported once per plane, which keeps a
                        // failure readable where thousands of pixels differ.
                        wrong += std::memcmp(b.data[p] + y * b.linesize[p] + x * bpp,
                                             a.data[p] + sy * a.linesize[p] + sx * bpp, bpp) != 0;
                    }
                EXPECT_EQ(wrong, 0) << "plane " << p;
            }
        }
    }
    // Source over black with the picture's alpha times the opacity.
    const std::vector<FramePtr> in = Decode(rgba);
    const Result r = RunTool({"convert", "-q", rgba, Path("over.png"), "--to", "rgba", "--opacity", "0.5"});
    ASSERT_EQ(r.code, 0) << r.output;
    const std::vector<FramePtr> out = Decode(Path("over.png"));
    ASSERT_EQ(out.size(), 1u);
    // The columns chosen have different alpha values, 0, 40, 128 and 252, as the ramp is four
    // times the column. The first must come out black whatever its colour.
    for (const auto& [x, y] : {std::pair{0, 0}, {10, 5}, {32, 20}, {63, 47}}) {
        const uint8_t* s = in[0]->data[0] + y * in[0]->linesize[0] + 4 * x;
        const uint8_t* o = out[0]->data[0] + y * out[0]->linesize[0] + 4 * x;
        // The picture's alpha and the option multiply: at column 32 it is 128 / 255 * 0.5, about
        // 0.25, so a channel of 200 becomes about 50 over black.
        const double alpha = s[3] / 255.0 * 0.5;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(o[c], s[c] * alpha, 1.0) << x << "," << y << " channel " << c;
        EXPECT_EQ(o[3], 255) << "over an opaque background";
    }
}

// Covers the command's outer behaviour: version and help texts, exit codes, standard streams, and
// time ranges. The ranges are checked through the numbers stamped into the pictures.
TEST_F(ConvertTest, ConventionsOfTheVideoToolsPeopleUse)
{
    const Result version = RunTool({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_NE(version.output.find("talvek-ogl 0."), std::string::npos) << version.output;
    EXPECT_NE(version.output.find("OpenGL:     "), std::string::npos) << version.output;
    EXPECT_NE(version.output.find("FFmpeg:     "), std::string::npos) << version.output;
    EXPECT_EQ(RunTool({"-V"}).output, version.output);
    const Result unknown = RunTool({"conver", "a", "b"});
    // Exit code 2 is for a command line that makes no sense, while a run that starts and then
    // fails gives 1.
    EXPECT_EQ(unknown.code, 2);
    EXPECT_EQ(unknown.output, "talvek-ogl: unknown command 'conver'; the commands are info and convert (see --help)\n");
    const Result help = RunTool({"convert", "--help"});
    EXPECT_NE(help.output.find(".mkv with rawvideo stores yuv420p, yuv422p, yuv410p, yuv411p, nv12, rgba"),
              std::string::npos)
        << help.output;
    // -v after the command: the libraries' lines.
    const Result verbose = RunTool({"convert", kRgbSource, "null", "-v"});
    EXPECT_EQ(verbose.code, 0) << verbose.output;
    EXPECT_NE(verbose.output.find("OpenGL driver info: version = "), std::string::npos) << verbose.output;
    // The same run without -v must not contain the driver line, which shows that the option is
    // what brings it out.
    EXPECT_EQ(RunTool({"convert", kRgbSource, "null"}).output.find("OpenGL driver info"), std::string::npos);

    // Standard streams and extensions in any case.
    ASSERT_EQ(RunTool({"convert", "-q", kStamped, Path("stamped.NUT")}).code, 0);
    // The container was chosen from an extension in capitals, and all 60 stamped pictures are
    // there. The ranges and segments below use this file as their input.
    EXPECT_EQ(Decode(Path("stamped.NUT")).size(), 60u);
    // The first "-" reads standard input and the second writes standard output. Through cat the
    // input is a real pipe that cannot seek, and -f names the container that no file extension can
    // tell.
    const Result piped = Shell("cat " + Quote(Path("stamped.NUT")) + " | " + Tool() +
                               " convert -q - - -f y4m --to yuv420p > " + Quote(Path("piped.y4m")));
    ASSERT_EQ(piped.code, 0) << piped.output;
    EXPECT_EQ(Decode(Path("piped.y4m")).size(), 60u);
    // Without -f there is nothing to derive the container from, and the message lists what may be
    // given.
    const Result noKind = RunTool({"convert", kStamped, "-"});
    EXPECT_NE(noKind.output.find("writing to standard output needs --format (-f): y4m, nut, mkv, png, mpegts"),
              std::string::npos);

    // Part of a file: ffmpeg's -ss, -t and -frames:v, in either time syntax.
    struct Range {
        std::vector<std::string> options;
        std::size_t frames;
        int first;
    };
    // At 30 fps a start of 0.5 s is frame 15, which leaves 45 of the 60. One second in, for half a
    // second, gives frames 30 to 44. The last case asks for 100 frames from frame 45 and gets the
    // 15 there are, without an error.
    for (const Range& c : {Range{{"--start", "0.5"}, 45, 15}, Range{{"--start", "00:00:01", "--duration", "0.5"}, 15, 30},
                           Range{{"--frames", "7"}, 7, 0}, Range{{"--start", "1.5", "--frames", "100"}, 15, 45}}) {
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        std::vector<std::string> args = {"convert", "-q", "-y", Path("stamped.NUT"), Path("part.nut")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.output;
        const std::vector<FramePtr> out = Decode(Path("part.nut"));
        ASSERT_EQ(out.size(), c.frames);
        // No --to is given, so the pictures stay rgb24 and the stamp can be read directly. It
        // tells which frame the range really started with, which the count alone would not.
        EXPECT_EQ(StampOf(*out[0]), c.first);
        EXPECT_EQ(out[0]->pts, 0) << "output time starts at 0";
    }
    // The README's recipe: segments by time, joined by the concat demuxer, lose and repeat nothing.
    std::string list;
    // Parts start at 0, 0.7 and 1.4 s and hold 21, 21 and 18 frames. Frame 21 lies exactly on the
    // border at 0.7 s: the start must be included and the end excluded, or it would appear twice
    // or not at all.
    for (int k = 0; k < 3; ++k) {
        const std::string part = Path("part-" + std::to_string(k) + ".nut");
        ASSERT_EQ(RunTool({"convert", "-q", Path("stamped.NUT"), part, "--start", std::to_string(k * 0.7),
                           "--duration", "0.7"})
                      .code,
                  0);
        list += "file '" + part + "'\n";
    }
    std::FILE* parts = std::fopen(Path("parts.txt").c_str(), "w");
    std::fputs(list.c_str(), parts);
    std::fclose(parts);
    // The parts are joined without decoding, so their timestamps and lengths must fit together as
    // they were written. The stamps are then read from the joined file in order.
    Ffmpeg("-f concat -safe 0 -i " + Quote(Path("parts.txt")) + " -c copy " + Quote(Path("joined.nut")));
    const std::vector<FramePtr> joined = Decode(Path("joined.nut"));
    ASSERT_EQ(joined.size(), 60u);
    for (int n = 0; n < 60; ++n)
        EXPECT_EQ(StampOf(*joined[n]), n);

    EXPECT_NE(RunTool({"convert", kStamped, "null", "--start", "1:xx"}).output.find(
                  "--start takes a time as seconds or [HH:]MM:SS[.m], got '1:xx'"),
              std::string::npos);
}

// Cutting in the middle of a group of pictures means decoding from an earlier key frame and
// dropping what lies before the start. The stamps of all parts are collected in one list, where
// each loss or repeat shows.
TEST_F(ConvertTest, SegmentsOfCodedStreamsWithBFramesHoldEveryFrameOnce)
{
    // The split recipe on inputs whose seeks land by key frames: MPEG-2 in a
    // program stream and a transport stream (no index: seeks go by
    // timestamps read off the bytes, and may land after the start), H.264 in
    // MP4 and Matroska; all with B-frames. Every frame once, in order.
    const std::string graph = "color=c=black:size=96x64:rate=30:duration=2,format=rgb24,geq=r='4*N':g='4*N':b='4*N'";
    struct Input {
        std::string name, codec;
    };
    for (const Input& in : {Input{"ps.mpg", "-c:v mpeg2video -q:v 1 -bf 2 -g 15 -f vob"},
                            Input{"ts.ts", "-c:v mpeg2video -q:v 1 -bf 2 -g 15"},
                            Input{"mp4.mp4", "-c:v libx264 -qp 0 -bf 2 -g 15"},
                            Input{"mkv.mkv", "-c:v libx264 -qp 0 -bf 2 -g 15"}}) {
        SCOPED_TRACE(in.name);
        // The encoders run at their finest quality settings so that neighbouring stamps, 4 grey
        // levels apart, can still be told apart after decoding.
        Ffmpeg("-f lavfi -i \"" + graph + "\" -pix_fmt yuv420p " + in.codec + " " + Quote(Path(in.name)));
        std::vector<int> stamps;
        // Seven parts of 0.3 s cover the two seconds. Six of them hold 9 frames and the last, from
        // 1.8 s, holds the remaining 6, together 60. With key frames 15 apart, most parts begin
        // between two of them.
        for (int k = 0; k < 7; ++k) {
            char start[16];
            // One decimal is printed because 3 * 0.3 is slightly below 0.9 in binary; rounding
            // gives the option the exact text a user would type.
            std::snprintf(start, sizeof start, "%.1f", k * 0.3);
            const std::string part = Path("part-" + std::to_string(k) + ".nut");
            // RGB output is requested because StampOf expects full-range grey, while the coded
            // inputs hold limited-range luma.
            const Result r = RunTool({"convert", "-q", "-y", Path(in.name), part, "--to", "rgb24", "--start", start,
                                      "--duration", "0.3"});
            ASSERT_EQ(r.code, 0) << r.output;
            for (const FramePtr& f : Decode(part))
                stamps.push_back(StampOf(*f));
        }
        std::vector<int> every(60);
        // The list 0 to 59 is compared as a whole, so count, order and uniqueness are checked in
        // one step.
        std::iota(every.begin(), every.end(), 0);
        EXPECT_EQ(stamps, every);
    }
}

TEST_F(ConvertTest, OutputsOfOneRateHoldTheTimingOfAVariableRateInput)
{
    // Frames 0-59 a thirtieth of a second apart, then 60-79 three apart: 4.6 s.
    const std::string vfr = Path("vfr.mkv");
    // From frame 60 on the timestamps advance by three slots of the 30 fps grid. Stamps are 3
    // levels apart here, not 4, because frame 79 has to stay below 255: 3 * 79 = 237. The vfr mode
    // keeps ffmpeg from evening out the gaps itself.
    Ffmpeg("-f lavfi -i \"color=c=black:size=96x64:rate=30:duration=3,format=rgb24,geq=r='3*N':g='3*N':b='3*N',"
           "setpts='if(lt(N,60),N,60+(N-60)*3)/(30*TB)'\" -frames:v 80 -pix_fmt yuv444p -c:v ffv1 -fps_mode vfr " + Quote(vfr));
    const auto stampOf = [](const AVFrame& f) {
        return static_cast<int>(std::lround(f.data[0][f.linesize[0] * 10 + 20] / 3.0));
    };
    // YUV4MPEG and a PNG sequence store no time per frame: frames are put on
    // the 30 fps grid, a frame repeated over each gap (as ffmpeg does).
    for (const std::string& name : {std::string("held.y4m"), std::string("held-%03d.png")}) {
        SCOPED_TRACE(name);
        // The y4m output keeps luma and the PNG files hold RGB, so each gets its own --to and its
        // own way to read the stamp back.
        const Result r = RunTool({"convert", "--stats", "-q", vfr, Path(name), "--to", name.find(".png") != std::string::npos ? "rgb24" : "yuv444p"});
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("80 frames in "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("; 38 duplicated and 0 dropped to hold 30 fps (the output stores no time per frame)"),
                  std::string::npos)
            << r.output;
        std::vector<int> shown;
        if (name.find(".png") == std::string::npos) {
            const std::vector<FramePtr> out = Decode(Path(name));
            // Luma in this file is limited range, so 16 is taken off and 219 steps are stretched
            // to 255 before the division by 3. Frame 79 is stored as about 220 and reads back as
            // 79.
            for (const FramePtr& f : out)
                shown.push_back(static_cast<int>(std::lround((f->data[0][f->linesize[0] * 10 + 20] - 16) * 255.0 / 219 / 3)));
        } else {
            // Counts upward until a numbered file is missing, so the number of files found becomes
            // the size checked below. The zeros are added by hand to match the three digits of the
            // pattern.
            for (int i = 1; fs::exists(Path("held-" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + ".png")); ++i)
                shown.push_back(stampOf(*Decode(Path("held-" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") +
                                                      std::to_string(i) + ".png"))[0]));
        }
        ASSERT_EQ(shown.size(), 118u) << "4.6 s at 30 fps";
        // Up to slot 59 slot and frame are the same. Frame 60 + k belongs in slot 60 + 3k, and the
        // two slots before it show it too: slots 61, 62 and 63 all hold frame 61. The 19 gaps of
        // two slots are the 38 duplicates in the summary.
        for (int slot = 0; slot < 118; ++slot)
            ASSERT_EQ(shown[static_cast<std::size_t>(slot)], slot < 60 ? slot : 60 + (slot - 60 + 2) / 3) << "slot " << slot;
    }
    // NUT keeps each frame's time: no repeats.
    ASSERT_EQ(RunTool({"convert", "-q", vfr, Path("timed.nut")}).code, 0);
    EXPECT_EQ(Decode(Path("timed.nut")).size(), 80u);
}

// The field order is checked through ffprobe, as a player would learn it, and for YUV4MPEG in the
// header text as well. Both orders are tested so that a fixed default cannot pass.
TEST_F(ConvertTest, InterlacedPicturesKeepTheirFieldOrderWhereTheContainerStoresIt)
{
    for (const std::string top : {"1", "0"}) {
        const std::string in = Path("field-" + top + ".mpg");
        Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -vf setfield=" + std::string(top == "1" ? "tff" : "bff") +
               " -c:v mpeg2video -flags +ildct+ilme -top " + top + " -pix_fmt yuv420p " + Quote(in));
        // ffprobe's names for the order: "tt" is top field first and "bb" bottom field first. The
        // picture has 48 rows, so a vertical mirror sends row 0 to row 47, from the top field to
        // the bottom one, and the order has to change with it.
        const std::string first = top == "1" ? "tt" : "bb", other = top == "1" ? "bb" : "tt";
        struct Case {
            std::string output;
            std::vector<std::string> options;
            std::string order;
        };
        // A vertical mirror of an even number of rows swaps the fields' rows.
        for (const Case& c : {Case{"f.y4m", {}, first}, Case{"f.mkv", {}, first}, Case{"v.y4m", {"--flip", "v"}, other},
                              Case{"h.mkv", {"--flip", "h"}, first}}) {
            SCOPED_TRACE(in + " to " + c.output);
            std::vector<std::string> args = {"convert", "-q", "-y", in, Path(c.output)};
            args.insert(args.end(), c.options.begin(), c.options.end());
            // All four outputs are made anew in both rounds, so -y is needed, and f.y4m below
            // belongs to the current input.
            ASSERT_EQ(RunTool(args).code, 0);
            EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=field_order -of csv=p=0 " + Quote(Path(c.output))).output,
                      c.order + "\n");
        }
        // The YUV4MPEG header is a line of text at the start of the file, where "It" and "Ib" give
        // the field order. Limiting the search to 64 bytes keeps picture data from matching by
        // chance.
        EXPECT_NE(Bytes(Path("f.y4m")).substr(0, 64).find(top == "1" ? " It " : " Ib "), std::string::npos);
    }
    // Progressive stays so.
    ASSERT_EQ(RunTool({"convert", "-q", "-y", kYuvSource, Path("p.y4m")}).code, 0);
    EXPECT_NE(Bytes(Path("p.y4m")).substr(0, 64).find(" Ip "), std::string::npos);
}

// Reading the outputs back with ffmpeg, not with the command, shows whether the range tag and the
// samples agree. A grey that was stored in full range but tagged limited would come back with
// crushed ends.
TEST_F(ConvertTest, GreyInputsReadAsTheirValuesInAPlayer)
{
    // A ramp X = 0..255 in grey formats, converted to their default output
    // and to others, read back the way a player does (ffmpeg to rgb24, the
    // tags taken): black is 0, white 255, the ramp its values.
    struct Case {
        std::string format, output;
        std::vector<std::string> options;
    };
    for (const Case& c : {Case{"gray", "g.mkv", {"--codec", "ffv1"}}, Case{"gray", "g.y4m", {}},
                          Case{"ya16le", "ya.mkv", {"--codec", "ffv1"}}, Case{"ya16le", "ya.y4m", {"--to", "yuv444p"}},
                          Case{"ya16le", "ya.nut", {"--to", "rgb24"}}, Case{"grayf32le", "f.y4m", {}},
                          Case{"gray16le", "g16.nut", {"--to", "rgba"}}}) {
        SCOPED_TRACE(c.format + " to " + c.output);
        // The picture is 256 wide and each pixel's value is its column, so the expected value at x
        // is x itself. It is converted to the tested format at the end of the graph.
        std::vector<std::string> args = {"convert", "-q", "-y",
                                         "lavfi:color=black:size=256x16:duration=0.04,format=gray,geq=lum='X',format=" +
                                             c.format,
                                         Path(c.output)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.output;
        // Raw rgb24 is written to standard output without any header, so byte 3 * x of the text is
        // the red of pixel x in the first row.
        const std::string rgb = Shell("ffmpeg -v error -i " + Quote(Path(c.output)) +
                                      " -frames:v 1 -f rawvideo -pix_fmt rgb24 -").output;
        ASSERT_GE(rgb.size(), 256u * 3);
        // Both ends and four even steps of 51 between them are enough to reveal a wrong offset or
        // a wrong scale. The cast matters: a plain char may be signed and would turn 204 into a
        // negative number.
        for (const int x : {0, 51, 102, 153, 204, 255})
            EXPECT_NEAR(static_cast<unsigned char>(rgb[3 * static_cast<std::size_t>(x)]), x, 1) << "x " << x;
    }
    // One bit per pixel is read as well: black and white stay so.
    for (const std::string mono : {"monow", "monob"}) {
        // Columns 0 to 31 are black and the rest white. The two formats store opposite bits for
        // white, so reading either with the other's meaning would swap the halves.
        const Result r = RunTool({"convert", "-q", "-y",
                                  "lavfi:color=black:size=64x16:duration=0.04,format=gray,geq=lum='255*gt(X,31)',format=" +
                                      mono,
                                  Path("mono.y4m")});
        ASSERT_EQ(r.code, 0) << r.output;
        const std::string rgb =
            Shell("ffmpeg -v error -i " + Quote(Path("mono.y4m")) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -").output;
        ASSERT_GE(rgb.size(), 64u * 3);
        // Pixel 10 lies in the black half and pixel 50 in the white one, both away from the border
        // at column 32. No tolerance is given at the two ends of the range.
        EXPECT_EQ(static_cast<unsigned char>(rgb[3 * 10]), 0) << mono;
        EXPECT_EQ(static_cast<unsigned char>(rgb[3 * 50]), 255) << mono;
    }
}

// These messages have to suggest a way out, so the tests match the advice itself. The last part
// goes further and checks that the formats it recommends are ones the command accepts.
TEST_F(ConvertTest, FailureMessagesSayWhatTheUserCanDo)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"convert", kRgbSource, Path("no/such/folder/f-%03d.png")},
         "cannot open output '" + Path("no/such/folder/f-%03d.png") + "': No such file or directory"},
        {{"convert", "lavfi:nosuchfilter", Path("x.nut")}, "there is no filter named 'nosuchfilter'"},
        {{"convert", kRgbSource, Path("x.mkv"), "--to", "yuv444p"},
         "matroska cannot store rawvideo in yuv444p for '" + Path("x.mkv") +
             "'; choose --to among: yuv420p, yuv422p, yuv410p, yuv411p, nv12, rgba, or --codec ffv1, or a .nut output"},
    };
    for (const Case& c : cases) {
        const Result r = RunTool(c.args);
        EXPECT_EQ(r.code, 1) << c.message;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(" frames in "), std::string::npos) << "no summary after a failure: " << r.output;
    }
    // An MP4 with its index at the end, read from a pipe.
    const std::string mp4 = Path("late-index.mp4");
    // ffmpeg writes an MP4's index after the pictures by default. From a pipe the command cannot
    // jump to the end to read it, so the file works by name but not through cat.
    Ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25:duration=20 -c:v libx264 -preset ultrafast -pix_fmt yuv420p " +
           Quote(mp4));
    const Result pipe = Shell("cat " + Quote(mp4) + " | " + Tool() + " convert - " + Quote(Path("x.nut")));
    EXPECT_EQ(pipe.code, 1);
    EXPECT_NE(pipe.output.find("an MP4 read from a pipe needs its index (moov) at the start"), std::string::npos)
        << pipe.output;
    // The ffv1 advice names only formats --to takes.
    const Result ffv1 = RunTool({"convert", kRgbSource, Path("x.mkv"), "--codec", "ffv1", "--to", "nv12"});
    const std::size_t at = ffv1.output.find("choose --to among: ");
    ASSERT_NE(at, std::string::npos) << ffv1.output;
    // 19 is the length of the text searched for, "choose --to among: ", so the list starts right
    // at its first name. It is then cut at the end of the line.
    std::string list = ffv1.output.substr(at + 19);
    list = list.substr(0, list.find('\n'));
    // An unknown --to makes the command print the formats it does accept, which gives the
    // reference without repeating the list in the test.
    const std::string targets = RunTool({"convert", kRgbSource, "null", "--to", "x"}).output;
    // Splits the list at ", ". Where no separator is left, find returns npos and the minimum turns
    // that into the end of the text, so the last name is checked too and the loop then ends.
    for (std::size_t i = 0, j; i < list.size(); i = j + 2) {
        j = std::min(list.find(", ", i), list.size());
        const std::string name = list.substr(i, j - i);
        EXPECT_NE(targets.find(name), std::string::npos) << name << " is not a --to format";
    }
}

// The device number is read from the listing and passed back to the command, so the test does not
// depend on how many GPUs the machine has or on their order. It does need a software device.
TEST_F(ConvertTest, TheDevicesAreListedAndOneIsChosenPerProcess)
{
    const Result r = RunTool({"info", "--devices"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("  0: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("software"), std::string::npos) << "llvmpipe's device: " << r.output;
    EXPECT_NE(r.output.find("(none chosen"), std::string::npos) << r.output;
    // The software device, chosen: marked, and a conversion runs on it.
    const std::size_t line = r.output.find(" software");
    // Finds the start of the line that mentions the software device: one past the newline before
    // it, or 0 when it is the first line of the output.
    const std::size_t start = r.output.rfind('\n', line) == std::string::npos ? 0 : r.output.rfind('\n', line) + 1;
    // Each line starts with two characters, blanks or the mark "* " of a chosen device, and then
    // the number. atoi starts after those two and stops at the colon.
    const std::string index = std::to_string(std::atoi(r.output.c_str() + start + 2));
    const Result marked = RunTool({"info", "--devices", "--device", index});
    EXPECT_NE(marked.output.find("* " + index + ": "), std::string::npos) << marked.output;
    const Result converted = RunTool({"convert", "-q", kRgbSource, Path("on.nut"), "--device", index});
    EXPECT_EQ(converted.code, 0) << converted.output;
    EXPECT_EQ(Decode(Path("on.nut")).size(), 3u);
    // One that is not there: said before anything is opened or written.
    for (const std::string& missing : {std::string("99"), std::string("/dev/dri/no-such-node")}) {
        // Tried with a number and with a path, as --device takes both. The output file must not
        // exist afterwards, which places the check ahead of any writing.
        const Result refused = RunTool({"convert", kRgbSource, Path("off.nut"), "--device", missing});
        EXPECT_EQ(refused.code, 1);
        EXPECT_NE(refused.output.find("talvek-ogl: --device " + missing + ": there is no EGL device"), std::string::npos)
            << refused.output;
        EXPECT_NE(refused.output.find("the devices are: "), std::string::npos) << refused.output;
        EXPECT_FALSE(fs::exists(Path("off.nut")));
    }
}

namespace {

// libswscale's RGBA from 4:2:0: chroma up by bilinear interpolation at 16 bits
// (sited as the frame says), then the matrix and range given (SWS_CS_*).
FramePtr RgbaFrom420(const AVFrame& in, int colourspace, int fullRange)
{
    // One swscale pass at unchanged size. It is used twice below, first to bring chroma to full
    // resolution and then to go to RGB, so each pass has a single job.
    const auto convert = [&](const AVFrame& src, AVPixelFormat to, int flags) {
        FramePtr out(av_frame_alloc());
        out->format = to;
        out->width = src.width;
        out->height = src.height;
        av_frame_get_buffer(out.get(), 0);
        // The context is built from options and not with sws_getContext, because the chroma
        // position has to be set before sws_init_context works out the filters.
        SwsContext* sws = sws_alloc_context();
        av_opt_set_int(sws, "srcw", src.width, 0);
        av_opt_set_int(sws, "srch", src.height, 0);
        av_opt_set_int(sws, "src_format", src.format, 0);
        av_opt_set_int(sws, "dstw", src.width, 0);
        av_opt_set_int(sws, "dsth", src.height, 0);
        av_opt_set_int(sws, "dst_format", to, 0);
        av_opt_set_int(sws, "sws_flags", flags, 0);
        // Left-sited chroma lies in line with the left luma column and halfway between two rows,
        // which is what 0 and 128 say. Otherwise swscale's default applies. A reference with the
        // wrong siting would differ by more than the tolerance at colour edges.
        if (in.chroma_location == AVCHROMA_LOC_LEFT) {
            av_opt_set_int(sws, "src_h_chr_pos", 0, 0);
            av_opt_set_int(sws, "src_v_chr_pos", 128, 0);
        }
        EXPECT_GE(sws_init_context(sws, nullptr, nullptr), 0);
        const int* c = sws_getCoefficients(colourspace);
        const bool rgb = av_pix_fmt_desc_get(to)->flags & AV_PIX_FMT_FLAG_RGB;
        // The range of the YUV side is the caller's on input and also on output while the target
        // is still YUV, so the first pass leaves the levels as they are. An RGB target is full
        // range.
        sws_setColorspaceDetails(sws, c, fullRange, c, rgb ? 1 : fullRange, 0, 1 << 16, 1 << 16);
        sws_scale(sws, src.data, src.linesize, 0, src.height, out->data, out->linesize);
        sws_freeContext(sws);
        return out;
    };
    // Copies the structure alone: the plane pointers still belong to the caller's frame, so this
    // copy must not be unreferenced, and changing its format leaves the original as it was.
    AVFrame base = in;
    // The J format has the same planes as yuv420p and means full range. Since the range is passed
    // separately, the plain name is used and the range is given in one place.
    if (base.format == AV_PIX_FMT_YUVJ420P)
        base.format = AV_PIX_FMT_YUV420P;
    // The interpolated chroma is kept at 16 bits, so rounding to 8 bits happens once, at the end
    // of the second pass.
    const FramePtr up = convert(base, AV_PIX_FMT_YUV444P16, SWS_BILINEAR | SWS_ACCURATE_RND);
    return convert(*up, AV_PIX_FMT_RGBA, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT);
}

// Takes two RGBA frames of one size and skips every fourth byte, the alpha, so the result speaks
// of colour alone.
int MaxRgbDiff(const AVFrame& a, const AVFrame& b)
{
    int worst = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < 4 * a.width; ++x)
            if (x % 4 != 3)
                worst = std::max(worst, std::abs(a.data[0][y * a.linesize[0] + x] - b.data[0][y * b.linesize[0] + x]));
    return worst;
}

} // namespace

// Each fixture is encoded so that a different rule decides its matrix or range, and the command's
// RGBA is compared with a reference made with the values that rule should give.
TEST_F(ConvertTest, TheInputsColourDecidesTheConversion)
{
    struct Case {
        std::string name, ffmpeg; // the fixture's encoding
        // The matrix and range the reference uses, in libswscale's constants. They state the
        // expected decision; the command is not told them.
        int colourspace, fullRange;
    };
    const std::vector<Case> cases = {
        // Tagged BT.709 H.264 at 1080p.
        {"hd.mkv", "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=0.08 -c:v libx264 -pix_fmt yuv420p "
                   "-colorspace bt709 -color_primaries bt709 -color_trc bt709", SWS_CS_ITU709, 0},
        // Untagged: BT.709 from 720 lines up, BT.601 below.
        {"hd-untagged.nut", "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=0.08 -pix_fmt yuv420p -c:v rawvideo",
         SWS_CS_ITU709, 0},
        {"sd-untagged.nut", "-f lavfi -i testsrc2=size=640x480:rate=25:duration=0.08 -pix_fmt yuv420p -c:v rawvideo",
         SWS_CS_ITU601, 0},
        // MJPEG's yuvj420p: the same planes, full range.
        {"photo.mkv", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=0.08 -c:v mjpeg -pix_fmt yuvj420p -q:v 2",
         SWS_CS_ITU601, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Path(c.name);
        Ffmpeg(c.ffmpeg + " " + Quote(in));
        const Result r = RunTool({"convert", "-q", in, Path(c.name + ".rgba.nut"), "--to", "rgba"});
        ASSERT_EQ(r.code, 0) << r.output;
        const std::vector<FramePtr> source = Decode(in), out = Decode(Path(c.name + ".rgba.nut"));
        ASSERT_EQ(out.size(), source.size());
        // A wrong matrix or range moves saturated colours by far more than three levels, so this
        // limit leaves room for rounding while it still separates BT.601 from BT.709.
        EXPECT_LE(MaxRgbDiff(*out[0], *RgbaFrom420(*source[0], c.colourspace, c.fullRange)), 3);
    }
    // --in-matrix overrides the convention.
    const Result forced = RunTool({"convert", "-q", Path("sd-untagged.nut"), Path("forced.nut"), "--to", "rgba",
                                   "--in-matrix", "bt709"});
    // The file of the earlier 640x480 case is used again. By its size it would be read as BT.601,
    // so a match with the BT.709 reference shows that the option won.
    ASSERT_EQ(forced.code, 0) << forced.output;
    EXPECT_LE(MaxRgbDiff(*Decode(Path("forced.nut"))[0], *RgbaFrom420(*Decode(Path("sd-untagged.nut"))[0], SWS_CS_ITU709, 0)),
              3);

    // Within YUV the exact path: yuv420p to NV12 is a repack.
    const Result nv12 = RunTool({"convert", "-q", Path("hd-untagged.nut"), Path("hd.nv12.nut"), "--to", "nv12"});
    ASSERT_EQ(nv12.code, 0) << nv12.output;
    // Decode returns a temporary vector, so the first frame is moved out of it to live on; the
    // other frames are freed at the end of the statement.
    const FramePtr planar = std::move(Decode(Path("hd-untagged.nut"))[0]), semi = std::move(Decode(Path("hd.nv12.nut"))[0]);
    int wrong = 0;
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x) {
            wrong += planar->data[0][y * planar->linesize[0] + x] != semi->data[0][y * semi->linesize[0] + x];
            // The chroma planes are half as wide and half as high, so they are visited by the
            // first 640 columns and 360 rows of the luma loop. U and V are then found at bytes 2x
            // and 2x + 1 of the NV12 plane.
            if (x < 640 && y < 360)
                for (int c = 0; c < 2; ++c)
                    wrong += planar->data[1 + c][y * planar->linesize[1 + c] + x] != semi->data[1][y * semi->linesize[1] + 2 * x + c];
        }
    EXPECT_EQ(wrong, 0);
}

// The command is checked by its notice, by the format it hands on and by the picture itself. The
// output has no --to, so it shows the format the CPU step chose.
TEST_F(ConvertTest, FormatsTheLibraryDoesNotHoldAreConvertedOnTheCpuFirst)
{
    struct Case {
        std::string format, notice;
        AVPixelFormat held;
    };
    // Of more than 8 bits, to a held format that keeps every bit.
    for (const Case& c : {Case{"gray14le", "gray14le: converted to yuv420p16le on the CPU", AV_PIX_FMT_YUV420P16LE},
                          Case{"ya8", "ya8: converted to yuva420p on the CPU", AV_PIX_FMT_YUVA420P},
                          Case{"gbrp", "gbrp: converted to rgb24 on the CPU", AV_PIX_FMT_RGB24},
                          Case{"gbrp12le", "gbrp12le: converted to rgb48le on the CPU", AV_PIX_FMT_RGB48LE},
                          Case{"yuv440p10le", "yuv440p10le: converted to yuv444p16le on the CPU", AV_PIX_FMT_YUV444P16LE}}) {
        SCOPED_TRACE(c.format);
        const std::string source = "lavfi:testsrc2=size=96x64:rate=25:duration=0.2,format=" + c.format;
        // Run without -q because the notice and the share of the CPU step in the summary are both
        // part of what is tested.
        const Result r = RunTool({"convert", "-y", source, Path("cpu.nut")});
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("talvek-ogl: " + c.notice + "\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("; CPU pre-conversion "), std::string::npos) << r.output;
        const std::vector<FramePtr> out = Decode(Path("cpu.nut"));
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(out[0]->format, c.held);
        // The picture is the source's, at 8 bits: against libswscale's own conversion.
        // The same range on both sides: grey is full range (libswscale's own convention), the others limited.
        const std::vector<FramePtr> in = Decode(source);
        FramePtr want(av_frame_alloc());
        want->format = c.held;
        want->width = 96;
        want->height = 64;
        av_frame_get_buffer(want.get(), 0);
        // Nearest sampling is enough, as the sizes are equal and luma needs no filter. The
        // reference goes straight from the decoded format to the held one, the same single step
        // the command announces.
        SwsContext* sws = sws_getContext(96, 64, static_cast<AVPixelFormat>(in[0]->format), 96, 64, c.held,
                                         SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
        // rfind with position 0 tests for a prefix, so this is true for gray14le and ya8 and false
        // for the rest. The value is used for both sides, which keeps the range from being changed
        // on the way.
        const int full = c.format.rfind("gray", 0) == 0 || c.format == "ya8";
        const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
        sws_setColorspaceDetails(sws, coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);
        sws_scale(sws, in[0]->data, in[0]->linesize, 0, 64, want->data, want->linesize);
        sws_freeContext(sws);
        EXPECT_LE(Compare(*out[0], *want, 0).max, 1);
    }
}

// Several paths at 10 bits are compared sample by sample: unchanged, into P010, from planar RGB to
// 48-bit RGB, and up from 8 bits. The absence of the CPU notice shows that no conversion took
// place before the GPU.
TEST_F(ConvertTest, TenBitInputsStayTenBitsOnTheGpu)
{
    // No CPU step: the samples reach the GPU as decoded, and come back as they were.
    const std::string source = "lavfi:testsrc2=size=96x64:rate=25:duration=0.2,format=yuv420p10le";
    const Result same = RunTool({"convert", "-y", source, Path("ten.nut")});
    ASSERT_EQ(same.code, 0) << same.output;
    EXPECT_EQ(same.output.find("on the CPU"), std::string::npos) << same.output;
    const std::vector<FramePtr> in = Decode(source), out = Decode(Path("ten.nut"));
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0]->format, AV_PIX_FMT_YUV420P10LE);
    for (int p = 0; p < 3; ++p)
        EXPECT_EQ(Compare(*out[2], *in[2], p).max, 0) << "plane " << p;

    // P010 holds the same samples in the high bits of each word. NUT would
    // tag it as another format: refused there, written raw.
    const Result refused = RunTool({"convert", "-y", Path("ten.nut"), Path("p010.nut"), "--to", "p010le"});
    EXPECT_NE(refused.code, 0);
    EXPECT_NE(refused.output.find("cannot store p010le"), std::string::npos) << refused.output;
    // A .yuv file holds nothing but the pictures one after another, so each sample can be found by
    // arithmetic on the file's bytes without a decoder.
    const Result semi = RunTool({"convert", "-y", Path("ten.nut"), Path("p010.yuv"), "--to", "p010le"});
    ASSERT_EQ(semi.code, 0) << semi.output;
    const std::string raw = Bytes(Path("p010.yuv"));
    // Luma is 96 * 64 words of 2 bytes, 12288 bytes. The chroma plane has 48 * 32 pairs of two
    // words, 6144 bytes. Together 18432 per picture.
    const std::size_t frameBytes = 96 * 64 * 2 + 48 * 32 * 4;
    ASSERT_EQ(raw.size(), 5 * frameBytes);
    // linesize counts bytes, so the row is found before the pointer is cast to 16-bit samples; x
    // then counts samples. Adding the stride after the cast would go twice as far.
    const auto sample = [](const AVFrame& f, int p, int x, int y) {
        return reinterpret_cast<const uint16_t*>(f.data[p] + y * f.linesize[p])[x];
    };
    // Builds a little-endian word from two bytes at an offset within picture 2. The casts to
    // uint8_t keep a byte above 127 from being extended with its sign.
    const auto written = [&](std::size_t at) { return static_cast<unsigned>(static_cast<uint8_t>(raw[2 * frameBytes + at]) | static_cast<uint8_t>(raw[2 * frameBytes + at + 1]) << 8); };
    int wrong = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x) {
            // P010 puts the 10 bits at the top of a 16-bit word, so the value is shifted by 6: a
            // black level of 64 is stored as 4096.
            wrong += written(static_cast<std::size_t>(2 * (y * 96 + x))) != static_cast<unsigned>(sample(*in[2], 0, x, y)) << 6;
            // The chroma plane starts after 96 * 64 * 2 bytes. Each position takes 4 bytes, the U
            // word and then the V word, which is where the 2 * c comes from.
            if (x < 48 && y < 32)
                for (int c = 0; c < 2; ++c)
                    wrong += written(96 * 64 * 2 + static_cast<std::size_t>(4 * (y * 48 + x) + 2 * c)) !=
                             static_cast<unsigned>(sample(*in[2], 1 + c, x, y)) << 6;
        }
    EXPECT_EQ(wrong, 0);

    // Planar RGB (G, B, R planes) reaches the GPU as it is too: into packed
    // RGB each sample at the other depth; into YUV, limited range (an RGB
    // file's full-range tag is RGB's own).
    const std::string gbr = "lavfi:testsrc2=size=96x64:rate=25:duration=0.2,format=gbrp10le";
    const Result planar = RunTool({"convert", "-y", gbr, Path("rgb48.nut"), "--to", "rgb48le"});
    ASSERT_EQ(planar.code, 0) << planar.output;
    EXPECT_EQ(planar.output.find("on the CPU"), std::string::npos) << planar.output;
    const std::vector<FramePtr> planes = Decode(gbr), packed = Decode(Path("rgb48.nut"));
    ASSERT_EQ(packed.size(), 5u);
    wrong = 0;
    // The decoded planes are G, B and R, while the packed output is R, G, B, so red is read from
    // plane 2, green from plane 0 and blue from plane 1.
    const int order[3] = {2, 0, 1};
    // Going from 10 to 16 bits multiplies by 65535 / 1023, about 64.06, so that 1023 becomes
    // 65535. Rounding to the nearest whole number is off by at most half a level, which 0.51
    // allows and a plain shift by 6 would miss.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x)
            for (int c = 0; c < 3; ++c)
                wrong += std::abs(sample(*packed[3], 0, 3 * x + c, y) - sample(*planes[3], order[c], x, y) * 65535.0 / 1023.0) > 0.51;
    EXPECT_EQ(wrong, 0);
    const Result yuv = RunTool({"convert", "-y", gbr, Path("from-gbr.mkv"), "--to", "yuv420p", "--codec", "ffv1"});
    ASSERT_EQ(yuv.code, 0) << yuv.output;
    EXPECT_EQ(Probe(Path("from-gbr.mkv")).range, "tv");

    // 8 bits into 10: the limited range's levels, four times the 8-bit ones.
    const std::string eight = "lavfi:testsrc2=size=96x64:rate=25:duration=0.2";
    const Result up = RunTool({"convert", "-y", eight, Path("up.nut"), "--to", "yuv420p10le"});
    ASSERT_EQ(up.code, 0) << up.output;
    const std::vector<FramePtr> low = Decode(eight), high = Decode(Path("up.nut"));
    ASSERT_EQ(high.size(), 5u);
    wrong = 0;
    // Limited-range levels scale by exactly four from 8 to 10 bits: white at 235 becomes 940. That
    // makes an exact comparison possible, unlike the stretch used for RGB above.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x)
            wrong += sample(*high[1], 0, x, y) != low[1]->data[0][y * low[1]->linesize[0] + x] * 4;
    EXPECT_EQ(wrong, 0);
}

// An HDR10 Matroska file (FFV1, PQ, BT.2020) whose stream carries a
// mastering display of 1000 cd/m^2 and a content light level of MaxCLL 400,
// as the demuxer reads them back: stream side data. Made with the libraries,
// as the ffmpeg command sets neither on a stream.
bool WriteHdr10(const std::string& path, int frames)
{
    // Each step from here on runs just while `ok` holds, and the releases at the end are reached
    // whichever step failed. An early return is used while nothing has been allocated yet.
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "matroska", path.c_str()) < 0)
        return false;
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->width = 64;
    enc->height = 36;
    enc->pix_fmt = AV_PIX_FMT_YUV420P10LE;
    enc->time_base = AVRational{1, 25};
    enc->color_trc = AVCOL_TRC_SMPTE2084;
    enc->color_primaries = AVCOL_PRI_BT2020;
    enc->colorspace = AVCOL_SPC_BT2020_NCL;
    enc->color_range = AVCOL_RANGE_MPEG;
    // Matroska stores the codec's setup data in the file header and not in the packets, so the
    // encoder has to be told before it is opened.
    enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    bool ok = avcodec_open2(enc, codec, nullptr) >= 0;
    AVStream* st = avformat_new_stream(oc, nullptr);
    ok = ok && st && avcodec_parameters_from_context(st->codecpar, enc) >= 0;
    if (ok) {
        // This is a wish: writing the header may replace it with the container's own time base,
        // which is why packets are rescaled when they are written.
        st->time_base = enc->time_base;
        // The side data must be attached before the header is written, because that is where the
        // muxer stores it. The memory belongs to the stream and is freed with the output context.
        auto* display = reinterpret_cast<AVMasteringDisplayMetadata*>(
            av_stream_new_side_data(st, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)));
        auto* level = reinterpret_cast<AVContentLightMetadata*>(
            av_stream_new_side_data(st, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)));
        ok = display && level;
        if (ok) {
            // The x and y of red, green and blue in BT.2020. av_d2q turns them into fractions with
            // terms up to 50000: 0.708 becomes 177/250.
            const double primaries[3][2] = {{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 2; ++j)
                    display->display_primaries[i][j] = av_d2q(primaries[i][j], 50000);
            display->white_point[0] = av_d2q(0.3127, 50000);
            display->white_point[1] = av_d2q(0.3290, 50000);
            display->min_luminance = AVRational{1, 10000};
            display->max_luminance = AVRational{1000, 1};
            // Readers look at these two flags before they use the values, so the numbers above
            // would be ignored without them.
            display->has_primaries = display->has_luminance = 1;
            level->MaxCLL = 400;
            level->MaxFALL = 100;
        }
    }
    ok = ok && avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    frame->format = enc->pix_fmt;
    frame->width = enc->width;
    frame->height = enc->height;
    ok = ok && av_frame_get_buffer(frame, 0) >= 0;
    // An encoder may give no packet or several for one frame, so it is emptied after each. The
    // loop ends when it wants more input, at the end of the stream or after a write error, which
    // it leaves in `ok`.
    const auto drain = [&] {
        while (ok && avcodec_receive_packet(enc, packet) >= 0) {
            av_packet_rescale_ts(packet, enc->time_base, st->time_base);
            packet->stream_index = st->index;
            ok = av_interleaved_write_frame(oc, packet) >= 0;
        }
    };
    // The loop runs once more than there are frames. In that last round a null frame is sent,
    // which makes the encoder hand out what it still holds.
    for (int i = 0; ok && i <= frames; ++i) {
        if (i < frames) {
            // The encoder may keep a reference to the previous picture's buffer. This makes a copy
            // in that case, so that filling in the next picture does not change one still to be
            // coded.
            ok = av_frame_make_writable(frame) >= 0;
            // Luma rises by 13 per column from 64 to 64 + 13 * 63 = 883, inside the 10-bit limited
            // range, and chroma stays at 512, its neutral value. The planes are 64x36 and 32x18.
            for (int p = 0; ok && p < 3; ++p)
                for (int y = 0; y < (p ? 18 : 36); ++y)
                    for (int x = 0; x < (p ? 32 : 64); ++x)
                        reinterpret_cast<uint16_t*>(frame->data[p] + y * frame->linesize[p])[x] =
                            static_cast<uint16_t>(p ? 512 : 64 + 13 * x);
            frame->pts = i;
        }
        ok = ok && avcodec_send_frame(enc, i < frames ? frame : nullptr) >= 0;
        drain();
    }
    ok = ok && av_write_trailer(oc) >= 0;
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&enc);
    // The file is closed before its context is freed. pb is still null when a step before
    // avio_open failed.
    if (oc->pb)
        avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

// A stream's side data of `type`, as the demuxer reads it; empty when there is none.
std::string StreamSideData(const std::string& path, AVPacketSideDataType type)
{
    // A file that does not open and a stream without such data both give an empty string, so
    // callers that need the data check that it is not empty. The first stream alone is looked at.
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return "";
    std::string bytes;
    if (avformat_find_stream_info(ic, nullptr) >= 0 && ic->nb_streams > 0) {
        size_t size = 0;
        // The pointer refers to memory of the open file's context, so the bytes are copied before
        // it is closed below.
        const uint8_t* data = av_stream_get_side_data(ic->streams[0], type, &size);
        if (data)
            bytes.assign(reinterpret_cast<const char*>(data), size);
    }
    avformat_close_input(&ic);
    return bytes;
}

TEST_F(ConvertTest, AnHdrStreamsMasteringAndLightLevelsGoWhereItsLightGoes)
{
    // Kept in 10 bits: the output's stream carries the same mastering display
    // and content light level, in Matroska and in MP4. Into 8 bits: MaxCLL is the tone curve's
    // source peak, and the SDR output carries no HDR metadata.
    const std::string in = Path("hdr10.mkv");
    // The fixture's side data is read back first and must be present. The later checks compare
    // with it, and two empty strings would be equal as well.
    ASSERT_TRUE(WriteHdr10(in, 3));
    const std::string display = StreamSideData(in, AV_PKT_DATA_MASTERING_DISPLAY_METADATA);
    const std::string level = StreamSideData(in, AV_PKT_DATA_CONTENT_LIGHT_LEVEL);
    ASSERT_FALSE(display.empty());
    ASSERT_FALSE(level.empty());
    Result r = RunTool({"convert", "-y", in, Path("kept.mkv"), "--codec", "ffv1"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(StreamSideData(Path("kept.mkv"), AV_PKT_DATA_MASTERING_DISPLAY_METADATA), display);
    EXPECT_EQ(StreamSideData(Path("kept.mkv"), AV_PKT_DATA_CONTENT_LIGHT_LEVEL), level);
    // MP4 too (its mdcv and clli boxes), encoded.
    r = RunTool({"convert", "-y", "-q", in, Path("kept.mp4"), "--codec", "libx265", "--to", "yuv420p10le"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(StreamSideData(Path("kept.mp4"), AV_PKT_DATA_CONTENT_LIGHT_LEVEL), level);
    const std::string mp4Display = StreamSideData(Path("kept.mp4"), AV_PKT_DATA_MASTERING_DISPLAY_METADATA);
    // The bytes are in a string with no alignment promised for the structure, so they are copied
    // into one, after checking that the size fits.
    ASSERT_EQ(mp4Display.size(), sizeof(AVMasteringDisplayMetadata));
    AVMasteringDisplayMetadata m;
    std::memcpy(&m, mp4Display.data(), sizeof m);
    // The MP4 values are compared as numbers and not as bytes, because the container stores them
    // in units of its own and the same value may come back as another fraction.
    EXPECT_EQ(av_q2d(m.max_luminance), 1000.0);
    EXPECT_NEAR(av_q2d(m.display_primaries[0][0]), 0.708, 1e-4);

    r = RunTool({"convert", "-y", in, Path("sdr.mkv"), "--to", "yuv420p", "--codec", "ffv1"});
    ASSERT_EQ(r.code, 0) << r.output;
    // The peak is 400, from MaxCLL, and not the 1000 of the mastering display: the brightest light
    // in the content decides the curve, not what the screen could show.
    EXPECT_NE(r.output.find("tone-mapped to BT.709 SDR (bt2390, peak 400 cd/m²)"), std::string::npos) << r.output;
    // An SDR picture that still carried the old light levels would tell a player to treat it as
    // HDR.
    EXPECT_TRUE(StreamSideData(Path("sdr.mkv"), AV_PKT_DATA_MASTERING_DISPLAY_METADATA).empty());
    EXPECT_TRUE(StreamSideData(Path("sdr.mkv"), AV_PKT_DATA_CONTENT_LIGHT_LEVEL).empty());
}

// Each run is judged by its notice and by the four colour tags of its output, which must change
// together when the picture is tone-mapped and stay together when it is not.
TEST_F(ConvertTest, HdrIntoEightBitsIsToneMappedAndTaggedAsItIs)
{
    // A PQ BT.2020 10-bit input: into 8 bits, SDR BT.709 with a notice and
    // its tags; with --tonemap none, or into 10 bits, the light as it came.
    ASSERT_EQ(Shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=128x72:rate=25:duration=0.2 -vf format=yuv420p10le "
                    "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -c:v ffv1 " +
                    Quote(Path("pq.mkv")))
                  .code,
              0);
    // ffprobe prints one "name=value" line per tag without section headings, so the answer can be
    // compared as one text.
    const auto tags = [](const std::string& path) {
        return Shell("ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt,color_space,color_transfer,"
                     "color_primaries -of default=nw=1 " +
                     Quote(path))
            .output;
    };
    Result r = RunTool({"convert", "-y", Path("pq.mkv"), Path("sdr.mkv"), "--to", "yuv420p"});
    ASSERT_EQ(r.code, 0) << r.output;
    // This input states no light levels, so the curve uses a peak of 1000, unlike the file with
    // MaxCLL 400 in the test before.
    EXPECT_NE(r.output.find("talvek-ogl: smpte2084 BT.2020 tone-mapped to BT.709 SDR (bt2390, peak 1000 cd/m²)\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(tags(Path("sdr.mkv")), "pix_fmt=yuv420p\ncolor_space=bt709\ncolor_transfer=bt709\ncolor_primaries=bt709\n");

    r = RunTool({"convert", "-y", Path("pq.mkv"), Path("hable.png"), "--tonemap", "hable"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("tone-mapped to BT.709 SDR (hable, peak 1000 cd/m²)"), std::string::npos) << r.output;

    r = RunTool({"convert", "-y", Path("pq.mkv"), Path("pq8.mkv"), "--to", "yuv420p", "--tonemap", "none"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("tone-mapped"), std::string::npos) << r.output;
    // With tone mapping turned off the bits are reduced but the light keeps its meaning, so the
    // tags must still say PQ and BT.2020 although the format is now 8-bit.
    EXPECT_EQ(tags(Path("pq8.mkv")),
              "pix_fmt=yuv420p\ncolor_space=bt2020nc\ncolor_transfer=smpte2084\ncolor_primaries=bt2020\n");

    r = RunTool({"convert", "-y", Path("pq.mkv"), Path("pq10.mkv"), "--codec", "ffv1"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("tone-mapped"), std::string::npos) << r.output;
    EXPECT_EQ(tags(Path("pq10.mkv")),
              "pix_fmt=yuv420p10le\ncolor_space=bt2020nc\ncolor_transfer=smpte2084\ncolor_primaries=bt2020\n");

    // Asked for: SDR into HLG, tagged so.
    r = RunTool({"convert", "-y", kRgbSource, Path("hlg.mkv"), "--codec", "ffv1", "--to", "yuv444p10le", "--transfer",
                 "hlg", "--primaries", "bt2020", "--matrix", "bt2020"});
    ASSERT_EQ(r.code, 0) << r.output;
    // arib-std-b67 is FFmpeg's name for the HLG transfer. The source is SDR RGB, so all three
    // colour tags here come from the options.
    EXPECT_EQ(tags(Path("hlg.mkv")),
              "pix_fmt=yuv444p10le\ncolor_space=bt2020nc\ncolor_transfer=arib-std-b67\ncolor_primaries=bt2020\n");
}

// Sizes, aspect and frame count are checked for each container, then the pixels of one output
// against libswscale, then a stream that changes size, and last the sizes that are refused.
TEST_F(ConvertTest, SizeScalesOnTheGpuInEveryContainer)
{
    const std::string source = "lavfi:testsrc2=size=1920x1080:rate=25:duration=0.2,setsar=1";
    struct Case {
        std::string output;
        std::vector<std::string> options;
        int w, h;
        AVRational sar;
        std::size_t frames;
    };
    // The source is 1920x1080. A width of 1280 gives a height of 720, and a height of 359 a width
    // of 638.2, made 638. Squeezing to 1280x1080 needs samples of 3:2 to keep 16:9, since 1280 * 3
    // / 2 = 1920.
    const std::vector<Case> cases = {
        {"a.y4m", {"--size", "1280x720"}, 1280, 720, {1, 1}, 5},
        {"a.nut", {"--size", "1280x-1", "--to", "nv12"}, 1280, 720, {1, 1}, 5},
        {"a.mkv", {"--size", "-1x359", "--to", "yuv420p"}, 638, 359, {1, 1}, 5}, // even width for 4:2:0
        {"a.png", {"--size", "641x359", "--to", "rgba", "--filter", "lanczos"}, 641, 359, {1, 1}, 1},
        {"f-%02d.png", {"--size", "64x64", "--to", "rgb24", "--filter", "area"}, 64, 64, {1, 1}, 5},
        // Another shape: the sample aspect ratio keeps the display aspect, as ffmpeg's scale does.
        {"wide.nut", {"--size", "1280x1080"}, 1280, 1080, {3, 2}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<std::string> args = {"convert", "-q", source, Path(c.output)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.output;
        // For a numbered pattern the first file stands for the rest; that all were written is seen
        // below from the existence of the fifth.
        const std::string first = c.output.find('%') != std::string::npos ? Path("f-01.png") : Path(c.output);
        const StreamTags tags = Probe(first);
        const std::vector<FramePtr> frames = Decode(first);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0]->width, c.w);
        EXPECT_EQ(frames[0]->height, c.h);
        // A PNG file holds one picture, so the frame count and the sample aspect are compared for
        // the video containers alone.
        if (c.output.find(".png") == std::string::npos) {
            EXPECT_EQ(frames.size(), c.frames);
            EXPECT_EQ(av_cmp_q(tags.sar, c.sar), 0) << tags.sar.num << ":" << tags.sar.den;
        } else if (c.frames > 1) {
            EXPECT_TRUE(fs::exists(m_dir / "f-05.png"));
        }
    }
    // The pixels: libswscale's bicubic of the same frame.
    const std::vector<FramePtr> in = Decode(source);
    const std::vector<FramePtr> out = Decode(Path("a.y4m"));
    FramePtr want(av_frame_alloc());
    want->format = AV_PIX_FMT_YUV420P;
    want->width = 1280;
    want->height = 720;
    av_frame_get_buffer(want.get(), 0);
    SwsContext* sws = sws_getContext(1920, 1080, static_cast<AVPixelFormat>(in[0]->format), 1280, 720, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP, nullptr,
                                     nullptr, nullptr);
    sws_scale(sws, in[0]->data, in[0]->linesize, 0, 1080, want->data, want->linesize);
    sws_freeContext(sws);
    for (int p = 0; p < 3; ++p)
        EXPECT_LE(Compare(*out[0], *want, p).mean, 1.0) << "plane " << p;

    // A size change mid-stream is scaled to the output's size, not refused.
    const std::string a = Path("a.ts"), b = Path("b.ts"), ab = Path("ab.ts");
    Ffmpeg("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p " + Quote(a));
    Ffmpeg("-f lavfi -i testsrc=size=96x64:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p " + Quote(b));
    ASSERT_EQ(Shell("cat " + Quote(a) + " " + Quote(b) + " > " + Quote(ab)).code, 0);
    const Result changing = RunTool({"convert", "-q", ab, Path("ab.nut"), "--size", "80x60"});
    ASSERT_EQ(changing.code, 0) << changing.output;
    const std::vector<FramePtr> scaled = Decode(Path("ab.nut"));
    // Ten pictures come from each half of the joined stream. The last one was 96x64, so its width
    // of 80 shows that the second half was scaled and not dropped.
    EXPECT_EQ(scaled.size(), 20u);
    EXPECT_EQ(scaled.back()->width, 80);

    // 4294967297 is 2^32 + 1 and would become 1 in 32 bits, a valid size. For 16384x16384 the
    // limit works out as 16512 * 16512 = 272646144, above 268435455, while 16128 * 16128 =
    // 260112384 for 16000 still fits.
    for (const auto& [args, message] :
         {std::pair{std::vector<std::string>{"--size", "0x5"}, std::string("--size takes WxH with sizes from 1")},
          std::pair{std::vector<std::string>{"--size", "-1x-1"}, std::string("--size takes WxH")},
          std::pair{std::vector<std::string>{"--size", "10x10", "--filter", "sinc"}, std::string("--filter takes nearest")},
          std::pair{std::vector<std::string>{"--size", "99999x10"}, std::string("is larger than this driver's textures")},
          // Numbers that would wrap or overflow: refused, not read as other sizes.
          std::pair{std::vector<std::string>{"--size", "4294967297x16"},
                    std::string("--size takes WxH with sizes from 1 to 1048576 (one of them -1 keeps the aspect "
                                "ratio), got '4294967297x16'")},
          std::pair{std::vector<std::string>{"--size", "-1x2147483647"}, std::string("got '-1x2147483647'")},
          std::pair{std::vector<std::string>{"--size", "16x16junk"}, std::string("got '16x16junk'")},
          // FFmpeg's own frame limit, below the driver's for a large square: said as such.
          std::pair{std::vector<std::string>{"--size", "16384x16384"},
                    std::string("--size 16384x16384 is larger than an FFmpeg frame may be ((width + 128) x (height + "
                                "128) must stay below 268435455; 16000x16000 is about the largest square)")}}) {
        std::vector<std::string> all = {"convert", source, Path("bad.nut")};
        all.insert(all.end(), args.begin(), args.end());
        // The expected exit code is derived from the message: the one that speaks of the driver
        // can be found out just by running and gives 1, all others are wrong values and give 2.
        const Result r = RunTool(all);
        // A value the command can not take is a usage error; the driver's limit is found when it runs.
        EXPECT_EQ(r.code, message.find("driver") == std::string::npos ? 2 : 1) << message;
        EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    }
}

// Every bad value is refused before the input is opened (a missing input is
// not what the command reports) and before the context starts, with exit
// code 2 as for an unknown option.
TEST_F(ConvertTest, BadValuesAreRefusedBeforeAnythingOpens)
{
    // Each row has an option, a bad value and the start of the message expected. They cover
    // numbers, names, sizes, times and colours, which are parsed in different ways but must all be
    // refused at the same early point.
    for (const auto& [option, value, message] :
         {std::tuple{"--flip", "d", "--flip takes h, v or hv, got 'd'"}, {"--size", "12", "--size takes WxH"},
          {"--size", "0x10", "--size takes WxH"}, {"--in-flight", "0", "--in-flight takes 1 to 64 frames, got 0"},
          {"--filter", "box", "--filter takes nearest"}, {"--opacity", "2", "--opacity takes a value from 0 to 1"},
          {"--in-matrix", "bt999", "--in-matrix takes bt601"}, {"--to", "foo", "unsupported --to 'foo'"},
          {"--start", "soon", "--start takes a time"}, {"--background", "red", "--background takes a colour"}}) {
        // -v is passed on purpose: with it, starting a context would print OpenGL lines, so their
        // absence below means something. The input does not exist, so opening it would give
        // another error that names the file.
        const Result r = RunTool({"convert", "-v", Path("missing.mp4"), Path("x.nut"), option, value});
        EXPECT_EQ(r.code, 2) << option << " " << value << ": " << r.output;
        EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("missing.mp4"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("OpenGL"), std::string::npos) << "no context was started: " << r.output;
    }
    EXPECT_FALSE(fs::exists(m_dir / "x.nut"));
}

// A yuv420p picture reaches the GPU with its chroma interleaved (as NV12) where
// that saves work; the output is the same as for the NV12 picture itself, at
// odd and even sizes, with rows bottom-up, flipped, and in other colour.
TEST_F(ConvertTest, AYuv420pInputConvertsAsItsNv12Twin)
{
    struct Case {
        std::string graph; // after the source
        std::vector<std::string> options;
    };
    // The cases vary the target, the matrix and the flips. The vflip filter turns the source
    // upside down by negative strides, so its rows arrive bottom-up in memory.
    const std::vector<Case> cases = {
        {"", {"--to", "rgba"}},
        {",vflip", {"--to", "yuv444p"}},
        {"", {"--to", "yuv422p", "--flip", "hv"}},
        {"", {"--to", "bgr24", "--matrix", "bt709"}},
        {"", {"--to", "nv12"}}, // not interleaved: the controls
        {"", {"--to", "yuv420p"}},
    };
    // 641x359 has chroma blocks that are cut at the right and lower edge, while 64x48 has none.
    for (const std::string size : {"641x359", "64x48"})
        for (const Case& c : cases) {
            SCOPED_TRACE(size + c.graph + " " + c.options[1] + (c.options.size() > 2 ? " " + c.options[2] : ""));
            // The twin's format=nv12 is appended after the whole graph, so both runs start from
            // the same samples and differ just in how chroma is laid out in memory.
            const std::string source = "lavfi:testsrc=size=" + size + ":rate=30:duration=0.1,format=yuv420p" + c.graph;
            std::vector<FramePtr> outputs[2];
            // Round 0 converts the planar source and round 1 its NV12 twin, each into its own
            // file; the number also indexes the decoded results.
            for (int twin = 0; twin < 2; ++twin) {
                std::vector<std::string> args = {"convert", "-q", "-y", source + (twin ? ",format=nv12" : ""),
                                                 Path(twin ? "twin.nut" : "planar.nut")};
                args.insert(args.end(), c.options.begin(), c.options.end());
                const Result r = RunTool(args);
                ASSERT_EQ(r.code, 0) << r.output;
                outputs[twin] = Decode(Path(twin ? "twin.nut" : "planar.nut"));
            }
            ASSERT_EQ(outputs[0].size(), 3u);
            ASSERT_EQ(outputs[1].size(), outputs[0].size());
            for (std::size_t i = 0; i < outputs[0].size(); ++i) {
                const AVFrame &planar = *outputs[0][i], &twin = *outputs[1][i];
                ASSERT_EQ(planar.format, twin.format);
                for (int p = 0; p < PlaneCount(planar); ++p)
                    EXPECT_EQ(Compare(planar, twin, p).max, 0) << "frame " << i << " plane " << p;
                // Equal pixels are not enough: with a different matrix, range or siting tag a
                // player would show the two files differently.
                EXPECT_EQ(planar.colorspace, twin.colorspace);
                EXPECT_EQ(planar.color_range, twin.color_range);
                EXPECT_EQ(planar.chroma_location, twin.chroma_location);
            }
        }
}
