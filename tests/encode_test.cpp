// The command's encoded outputs, through the built command: the containers
// and encoders people share files in, the encoder's options and format, and
// the refusals that leave no file. Outputs are probed and decoded with FFmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "support/ToolRun.h"

namespace fs = std::filesystem;
using namespace Talvek::Test;

namespace {

class EncodeTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("talvek-encode-" + std::to_string(getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    fs::path m_dir;
};

const std::string kSource = "lavfi:testsrc2=size=640x360:rate=25:duration=1,format=yuv420p";

// What ffprobe says of the first video stream: "codec_name=h264\npix_fmt=...",
// a line per entry (a transport stream lists its streams again in its program).
std::string ProbeVideo(const std::string& path, const std::string& entries)
{
    const std::string all = Shell("ffprobe -v error -select_streams v:0 -show_entries stream=" + entries +
                                  " -of default=nw=1 " + Quote(path))
                                .output;
    std::size_t end = 0;
    for (std::size_t n = std::count(entries.begin(), entries.end(), ',') + 1; n > 0 && end != std::string::npos; --n)
        end = all.find('\n', end + (end ? 1 : 0));
    return end == std::string::npos ? all : all.substr(0, end + 1);
}

// The luma's PSNR between two pictures of one size, in dB.
double LumaPsnr(const AVFrame& a, const AVFrame& b)
{
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const double d = a.data[0][y * a.linesize[0] + x] - b.data[0][y * b.linesize[0] + x];
            sum += d * d;
        }
    const double mse = sum / (static_cast<double>(a.width) * a.height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double WorstLumaPsnr(const std::vector<FramePtr>& a, const std::vector<FramePtr>& b)
{
    double worst = 99.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::min(worst, LumaPsnr(*a[i], *b[i]));
    return worst;
}

} // namespace

TEST_F(EncodeTest, EachContainerGetsItsUsualEncoderAndHoldsEveryFrame)
{
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string codec, format; // as ffprobe names them
        double psnr;               // the least luma PSNR against the source, dB
    };
    const std::vector<Case> cases = {
        {"a.mp4", {"--crf", "20"}, "h264", "yuv420p", 38},
        {"a.mov", {"--preset", "ultrafast"}, "h264", "yuv420p", 38},
        {"a.webm", {"--codec-opt", "deadline=realtime", "--codec-opt", "cpu-used=8", "--crf", "30"}, "vp9", "yuv420p", 30},
        {"a.ts", {"--bitrate", "4M"}, "mpeg2video", "yuv420p", 30},
        {"a.avi", {"--bitrate", "4M"}, "mpeg4", "yuv420p", 30},
        {"a.mkv", {"--codec", "libx265", "--preset", "ultrafast", "--codec-opt", "x265-params=log-level=none"}, "hevc", "yuv420p", 35},
        {"a.nut", {"--codec", "ffv1"}, "ffv1", "yuv420p", 99},
        {"a.mkv", {}, "rawvideo", "yuv420p", 99},
        // Any muxer by name, whatever the file is called.
        {"a.bin", {"-f", "matroska", "--codec", "libx264"}, "h264", "yuv420p", 38},
    };
    const std::vector<FramePtr> source = Decode(kSource);
    ASSERT_EQ(source.size(), 25u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.codec);
        std::vector<std::string> args = {"convert", "-y", kSource, Path(c.name)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("encoding busy"), std::string::npos) << "the summary says the encoder's share: " << r.output;
        EXPECT_EQ(ProbeVideo(Path(c.name), "codec_name,pix_fmt"), "codec_name=" + c.codec + "\npix_fmt=" + c.format + "\n");
        const std::vector<FramePtr> out = Decode(Path(c.name));
        ASSERT_EQ(out.size(), source.size()) << "every frame, once";
        EXPECT_GE(WorstLumaPsnr(out, source), c.psnr);
    }
}

TEST_F(EncodeTest, TheEncodersFormatIsNegotiatedAndItsOptionsTakeEffect)
{
    // An RGB input into H.264: the format that loses least, with a notice.
    const std::string rgb = "lavfi:testsrc=size=641x359:rate=25:duration=0.4";
    Result r = RunTool({"convert", rgb, Path("rgb.mp4")});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("the output is yuv444p: libx264 cannot store the input's rgb24"), std::string::npos)
        << r.output;
    EXPECT_EQ(ProbeVideo(Path("rgb.mp4"), "pix_fmt,width,height"), "width=641\nheight=359\npix_fmt=yuv444p\n");
    // Into YUV4MPEG likewise, where --to was once the only way.
    ASSERT_EQ(RunTool({"convert", "-q", rgb, Path("rgb.y4m")}).code, 0);
    EXPECT_EQ(ProbeVideo(Path("rgb.y4m"), "pix_fmt"), "pix_fmt=yuv444p\n");

    // --gop: a key frame at least every 5 frames.
    ASSERT_EQ(RunTool({"convert", "-q", kSource, Path("gop.mp4"), "--gop", "5"}).code, 0);
    const std::string flags =
        Shell("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + Quote(Path("gop.mp4"))).output;
    EXPECT_GE(std::count(flags.begin(), flags.end(), 'K'), 5) << flags;
    // --bitrate: a tenth of the rate, a much smaller file.
    ASSERT_EQ(RunTool({"convert", "-q", kSource, Path("low.mp4"), "--bitrate", "200k"}).code, 0);
    ASSERT_EQ(RunTool({"convert", "-q", kSource, Path("high.mp4"), "--bitrate", "2M"}).code, 0);
    EXPECT_LT(fs::file_size(Path("low.mp4")) * 3, fs::file_size(Path("high.mp4")));

    // --faststart: the index before the media; without it, after.
    ASSERT_EQ(RunTool({"convert", "-q", kSource, Path("fast.mp4"), "--faststart"}).code, 0);
    const std::string fast = Bytes(Path("fast.mp4")), plain = Bytes(Path("high.mp4"));
    EXPECT_LT(fast.find("moov"), fast.find("mdat"));
    EXPECT_GT(plain.find("moov"), plain.find("mdat"));
    EXPECT_EQ(Decode(Path("fast.mp4")).size(), 25u);
}

TEST_F(EncodeTest, RawPlanesAreWrittenAsTheyAreWithoutAHeader)
{
    // .yuv, and --format rawvideo to standard output: the bytes ffmpeg writes
    // of the same pictures.
    Ffmpeg("-f lavfi -i " + kSource.substr(6) + " -f rawvideo " + Quote(Path("ffmpeg.yuv")));
    ASSERT_EQ(RunTool({"convert", "-q", kSource, Path("ours.yuv")}).code, 0);
    const Result piped = Shell(Tool() + " convert -q " + Quote(kSource) + " - -f rawvideo > " + Quote(Path("piped.yuv")));
    ASSERT_EQ(piped.code, 0) << piped.output;
    const std::string reference = Bytes(Path("ffmpeg.yuv"));
    ASSERT_EQ(reference.size(), 25u * 640 * 360 * 3 / 2);
    EXPECT_TRUE(Bytes(Path("ours.yuv")) == reference);
    EXPECT_TRUE(Bytes(Path("piped.yuv")) == reference);
}

TEST_F(EncodeTest, WhatCannotBeWrittenIsRefusedBeforeAnyFileExists)
{
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string message;
        int code = 1;
    };
    const std::vector<Case> cases = {
        {"a.mp4", {"--codec", "ffv1"}, "mp4 cannot hold ffv1 video"},
        {"a.webm", {"--codec", "libx264"}, "webm cannot hold libx264 video"},
        {"a.mp4", {"--codec", "nosuch"}, "unknown codec 'nosuch'"},
        {"a.mp4", {"--codec", "aac"}, "'aac' is not a video encoder"},
        {"a.mp4", {"--codec-opt", "nosuchkey=1"}, "the libx264 encoder has no option 'nosuchkey' (--codec-opt nosuchkey=1)"},
        {"a.mp4", {"--codec", "ffv1", "-f", "matroska", "--crf", "20"}, "the ffv1 encoder has no option 'crf' (--crf 20)"},
        {"a.mp4", {"--preset", "nosuch"}, "cannot open the libx264 encoder for"},
        {"a.mp4", {"--crf", "x"}, "the libx264 encoder's option 'crf' cannot be 'x' (--crf)"},
        {"a.mp4", {"--to", "rgba"}, "libx264 cannot store rgba for"},
        {"a.mov", {"--codec", "prores_ks"}, "choose --to among: none that --to offers (prores_ks takes yuv422p10le"},
        {"a.mkv", {"--faststart", "--codec", "libx264"}, "--faststart is for MP4 and MOV outputs, not matroska"},
        {"a.xyz", {}, "unknown output extension '.xyz'"},
        {"a.mp4", {"-f", "nosuchmuxer"}, "unknown --format 'nosuchmuxer'"},
        {"a.jpg", {}, "picture outputs are PNG"},
        {"a.mp4", {"--codec-opt", "novalue"}, "--codec-opt takes key=value", 2},
        {"a.mp4", {"--gop", "-1"}, "--gop takes a number of frames", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"convert", kSource, Path(c.name)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        EXPECT_EQ(r.code, c.code) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(fs::exists(Path(c.name))) << "no file is left behind";
    }
    // Encoding into nothing is refused by name too.
    const Result null = RunTool({"convert", kSource, "null", "--crf", "20"});
    EXPECT_EQ(null.code, 1);
    EXPECT_NE(null.output.find("--crf needs an output to encode into, not null"), std::string::npos) << null.output;
}
