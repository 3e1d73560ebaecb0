// The installed-style plugin loaded by GStreamer's own tools: gst-inspect-1.0
// documents the element, gst-launch-1.0 pipelines of GStreamer's elements run
// through it, and a driver without what the library needs fails the pipeline
// cleanly with the library's reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/ToolRun.h"

namespace fs = std::filesystem;

namespace {

using Talvek::Test::Result;

// A command with the build's plugin folder and a registry of its own, stderr with stdout.
Result Launch(const std::string& command)
{
    return Talvek::Test::Shell(std::string("GST_PLUGIN_PATH_1_0='") + TALVEK_PLUGIN_DIR + "' GST_REGISTRY_1_0='" +
                               TALVEK_GST_REGISTRY + "' timeout 120 " + command);
}

std::string Bytes(const fs::path& p)
{
    return Talvek::Test::Bytes(p.string());
}

fs::path Dir()
{
    const fs::path d = fs::path(TALVEK_WORK_DIR) / "gst-launch";
    fs::create_directories(d);
    return d;
}

} // namespace

TEST(GstLaunchTest, InspectDocumentsEveryProperty)
{
    const Result r = Launch("gst-inspect-1.0 talvekoglconvert");
    ASSERT_EQ(r.code, 0) << r.output;
    for (const char* want : {"Filter/Converter/Video/Scaler", "filter ", "The resampling filter", "lanczos", "tonemap ",
                             "bt2390", "none", "dither ", "Ordered dithering", "video-direction", "90r", "GstVideoDirection",
                             "I420_10LE", "P010_10LE", "RGBA64_LE"})
        EXPECT_NE(r.output.find(want), std::string::npos) << want;
}

TEST(GstLaunchTest, PipelinesOfGStreamersElementsRunThroughIt)
{
    // I420 to NV12 moves every sample and changes none: GStreamer's own
    // converter gives the same bytes, at an odd size with its strides.
    const fs::path ours = Dir() / "ours.nv12", theirs = Dir() / "theirs.nv12";
    const std::string source = "videotestsrc num-buffers=3 pattern=smpte ! video/x-raw,format=I420,width=317,height=179 ! ";
    const Result a = Launch("gst-launch-1.0 -q " + source + "talvekoglconvert ! video/x-raw,format=NV12 ! filesink location='" +
                         ours.string() + "'");
    ASSERT_EQ(a.code, 0) << a.output;
    const Result b = Launch("gst-launch-1.0 -q " + source + "videoconvert ! video/x-raw,format=NV12 ! filesink location='" +
                         theirs.string() + "'");
    ASSERT_EQ(b.code, 0) << b.output;
    // Rows of 320 bytes, the chroma plane after 180 rows (GStreamer's
    // layout): the samples compared, not the padding.
    const std::string o = Bytes(ours), t = Bytes(theirs);
    ASSERT_EQ(o.size(), 3u * 320 * (180 + 90));
    ASSERT_EQ(t.size(), o.size());
    int wrong = 0;
    for (std::size_t row = 0; row < 3 * (180 + 90); ++row) {
        const std::size_t inPicture = row % (180 + 90);
        const std::size_t bytes = inPicture < 179 ? 317 : inPicture < 180 ? 0 : 318;
        wrong += o.compare(row * 320, bytes, t, row * 320, bytes) != 0;
    }
    EXPECT_EQ(wrong, 0) << "rows that differ";

    // Scaled to a width alone: the height keeps the display aspect; turned, the caps turn.
    const Result scaled = Launch("gst-launch-1.0 -v videotestsrc num-buffers=2 ! video/x-raw,format=I420,width=1920,height=1080 "
                              "! talvekoglconvert ! video/x-raw,width=1280 ! fakesink");
    ASSERT_EQ(scaled.code, 0) << scaled.output;
    EXPECT_NE(scaled.output.find("width=(int)1280, height=(int)720"), std::string::npos) << scaled.output;
    const Result turned = Launch("gst-launch-1.0 -v videotestsrc num-buffers=2 ! video/x-raw,format=NV12,width=640,height=360 "
                              "! talvekoglconvert video-direction=90l ! fakesink");
    ASSERT_EQ(turned.code, 0) << turned.output;
    EXPECT_NE(turned.output.find("width=(int)360, height=(int)640"), std::string::npos) << turned.output;
}

TEST(GstLaunchTest, WithoutAContextThePipelineFailsWithTheLibrarysReason)
{
    // A driver below OpenGL 2.0: the element refuses to start, the pipeline
    // fails at once (never hangs), and says why.
    const Result r = Launch("env MESA_GL_VERSION_OVERRIDE=1.5 gst-launch-1.0 videotestsrc num-buffers=3 ! talvekoglconvert ! "
                         "video/x-raw,format=NV12 ! fakesink");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.code, 124) << "timed out";
    EXPECT_NE(r.output.find("No OpenGL context could be created: The OpenGL driver (version \"1.5"), std::string::npos)
        << r.output;
    // Shaders that do not compile: the first picture that needs one fails the pipeline, with the reason on one line.
    const Result s = Launch("env MESA_GL_VERSION_OVERRIDE=2.0 MESA_GLSL_VERSION_OVERRIDE=110 gst-launch-1.0 videotestsrc "
                         "num-buffers=3 ! video/x-raw,format=RGB ! talvekoglconvert ! video/x-raw,format=I420 ! fakesink");
    EXPECT_NE(s.code, 0);
    EXPECT_NE(s.code, 124) << "timed out";
    EXPECT_NE(s.output.find("The GPU conversion failed: Failed to compile any OpenGL shaders\n"), std::string::npos)
        << s.output;
}
