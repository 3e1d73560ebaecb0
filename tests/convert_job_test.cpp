// The convert command's options parsed into its job, without a process or a
// context: typed values, the size rule as a function of the input's size,
// and refusals as usage errors.
#include <gtest/gtest.h>

#include <string>
#include <functional>
#include <utility>
#include <vector>

#include "convert/Convert.h"
#include "convert/ConvertJob.h"

using namespace Talvek;
using namespace Talvek::Tool;

namespace {

// Only input and output are set, everything else keeps its default, so a test sees the effect of
// just the fields it adds.
ConvertOptions Options(const std::string& input, const std::string& output)
{
    ConvertOptions o;
    o.input = input;
    o.output = output;
    return o;
}

} // namespace

TEST(ConvertJobTest, OptionsBecomeTypedValues)
{
    ConvertOptions o;
    o.input = "in.mp4";
    o.output = "out.png";
    o.to = "nv12";
    // Only the input's matrix is given here. The output's matrix is a separate optional that has
    // to stay empty, not copy this one.
    o.inMatrix = "bt709";
    o.range = "pc";
    // The -1 passes through parsing unchanged, since the height can't be worked out until the
    // input's size is known.
    o.size = "1280x-1";
    o.filter = "lanczos";
    o.flip = "vh";
    o.background = "#2040ff";
    // Times become whole microseconds: 1 minute and 2.5 seconds is 62.5 s, so 62,500,000, and a
    // bare "3" is 3 s.
    o.start = "01:02.5";
    o.duration = "3";
    // A frame number is accepted here because the output is a single .png; with out.nut the same
    // option is refused.
    o.frame = 7;
    const ConvertJob job = ParseJob(o);
    EXPECT_EQ(job.to, PixFmt::NV12);
    EXPECT_EQ(job.inMatrix, Proc::ColourMatrix::BT709);
    EXPECT_FALSE(job.matrix.has_value());
    EXPECT_EQ(job.range, Proc::ColourRange::Full);
    EXPECT_EQ(job.size.width, 1280);
    EXPECT_EQ(job.size.height, -1);
    EXPECT_EQ(job.filter, Ogl::ScaleFilter::Lanczos);
    EXPECT_TRUE(job.mirror.horizontal && job.mirror.vertical);
    // No opacity was set and it reads as 1, so composing does not depend on the picture being
    // translucent.
    EXPECT_TRUE(job.compose);
    EXPECT_EQ(job.opacity, 1.0f);
    EXPECT_EQ(job.background, (Proc::Color{0x20, 0x40, 0xff, 255}));
    EXPECT_EQ(job.time.start, 62'500'000);
    EXPECT_EQ(job.time.duration, 3'000'000);
    EXPECT_TRUE(job.LimitsTheRange());
    EXPECT_EQ(job.frame, 7);

    const ConvertJob plain = ParseJob(Options("in.mp4", "out.nut"));
    EXPECT_EQ(plain.to, PixFmt::None);
    EXPECT_FALSE(plain.size.Scales());
    EXPECT_FALSE(plain.compose);
    EXPECT_FALSE(plain.LimitsTheRange());
}

TEST(ConvertJobTest, TheSizeRuleIsAFunctionOfTheInputSize)
{
    // Parsing sees only the text; For then gets the input's size and the output format. An
    // exception can therefore come from either step.
    const auto size = [](const std::string& text, int w, int h, PixFmt out) {
        ConvertOptions o = Options("in", "out.nut");
        o.size = text;
        return ParseJob(o).size.For(w, h, out);
    };
    EXPECT_EQ(ParseJob(Options("in", "out.nut")).size.For(640, 360, PixFmt::NV12), (std::pair{640, 360}));
    EXPECT_EQ(size("97x61", 640, 360, PixFmt::NV12), (std::pair{97, 61})) << "as asked, odd or not";
    // A -1 side keeps the aspect ratio, rounded to the output's chroma subsampling.
    EXPECT_EQ(size("101x-1", 640, 360, PixFmt::NV12), (std::pair{101, 56}));
    // 101 * 360 / 640 is 56.81. NV12 halves chroma vertically, so the height goes to the nearest
    // even number, 56; 4:4:4 has no such step and rounds to 57.
    EXPECT_EQ(size("101x-1", 640, 360, PixFmt::YUV444P), (std::pair{101, 57}));
    // 100 * 640 / 360 is 177.78, and 4:1:1 has one chroma sample per four pixels across, so the
    // width becomes 176, the nearest multiple of 4.
    EXPECT_EQ(size("-1x100", 640, 360, PixFmt::YUV411P), (std::pair{176, 100}));
    // The width works out at 1.78 and must be a multiple of 2, so it is 2. The height of 1 was
    // asked for outright and is left odd.
    EXPECT_EQ(size("-1x1", 640, 360, PixFmt::YUV420P), (std::pair{2, 1})) << "never below one sample";
    // A -1 side beyond what an FFmpeg frame may be is found once the input's size is known.
    EXPECT_THROW(size("16000x-1", 100, 1000, PixFmt::RGBA), ToolError);
}

TEST(ConvertJobTest, RefusalsAreUsageErrors)
{
    // Returns the usage error's text, or an empty string when the options parse, which then fails
    // the comparison. An exception of another type is not caught and fails the test.
    const auto refused = [](ConvertOptions o) {
        try {
            ParseJob(o);
        } catch (const UsageError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    ConvertOptions o = Options("in.mp4", "out.nut");
    o.frame = 2;
    EXPECT_EQ(refused(o), "--frame takes a frame number (from 0) for a single .png output");
    // The options are built anew for each case, so the refusal seen belongs to the field just set
    // and not to one left from the case before.
    o = Options("in.mp4", "out.nut");
    o.overwrite = o.noOverwrite = true;
    EXPECT_EQ(refused(o), "-y and -n say opposite things; give one of them");
    o = Options("in.mp4", "out.nut");
    o.frames = -1;
    EXPECT_EQ(refused(o), "--frames takes a number of frames, got -1");
    o = Options("in.mp4", "out.nut");
    o.range = "studio";
    EXPECT_EQ(refused(o), "--range takes limited or full, got 'studio'");
    o = Options("in.mp4", "out.nut");
    // Both sides are given, so this size can be refused while parsing, without an input.
    o.size = "16384x16384";
    EXPECT_NE(refused(o).find("is larger than an FFmpeg frame may be"), std::string::npos);
    o = Options("in.mp4", "out.nut");
    o.opacity = -0.1;
    EXPECT_NE(refused(o).find("--opacity takes a value from 0 to 1"), std::string::npos);
}

TEST(ConvertJobTest, EncoderStreamTimingAndFieldOptions)
{
    ConvertOptions o = Options("in.mkv", "out.mp4");
    o.crf = "20";
    o.bitrate = "4M";
    o.preset = "slow";
    o.gop = 60;
    // Only the first equals sign splits key from value: the second entry gives the key x264-params
    // and the value keyint=60:bframes=2.
    o.codecOptions = {"tune=film", "x264-params=keyint=60:bframes=2"};
    o.faststart = true;
    o.noAudio = true;
    o.noAutorotate = true;
    o.rate = "30000/1001";
    o.deinterlace = "field";
    o.fieldOrder = "bff";
    const ConvertJob job = ParseJob(o);
    // Each option as the AVOption it sets, with the flag that gave it, in order.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"crf", "20"}, {"b", "4M"}, {"preset", "slow"}, {"g", "60"}, {"tune", "film"}, {"x264-params", "keyint=60:bframes=2"}};
    // An assertion that stops the test, because the loop below indexes the parsed options by the
    // expected list's length.
    ASSERT_EQ(job.encoder.options.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(job.encoder.options[i].key, want[i].first);
        EXPECT_EQ(job.encoder.options[i].value, want[i].second);
    }
    // The key is the encoder's name, b, while the flag keeps what the user typed. Text() is built
    // from the flags, so it reads like the command line.
    EXPECT_EQ(job.encoder.options[1].flag, "--bitrate");
    EXPECT_EQ(job.encoder.Text(), "--crf 20 --bitrate 4M --preset slow --gop 60 --codec-opt tune=film "
                                  "--codec-opt x264-params=keyint=60:bframes=2");
    EXPECT_TRUE(job.encoder.faststart);
    EXPECT_FALSE(job.streams.audio);
    EXPECT_TRUE(job.streams.subtitles && job.streams.data);
    EXPECT_FALSE(job.autorotate);
    // Stops the test if the rate is empty, since the next lines dereference it. The rate stays an
    // exact fraction, not a rounded 29.97.
    ASSERT_TRUE(job.rate.has_value());
    EXPECT_EQ(job.rate->num, 30000);
    EXPECT_EQ(job.rate->den, 1001);
    EXPECT_EQ(job.deinterlace, ConvertJob::Deinterlace::PerField);
    // The field order is an optional bool: an empty one does not equal false, so this also proves
    // that bff was recorded and not merely left unset.
    EXPECT_EQ(job.topFieldFirst, false);

    ConvertOptions plain = Options("in.mkv", "out.mp4");
    // An empty string stands for the flag given without a value. That differs from leaving the
    // field alone, which keeps deinterlacing off and makes a field order an error.
    plain.deinterlace = "";
    const ConvertJob frame = ParseJob(plain);
    EXPECT_EQ(frame.deinterlace, ConvertJob::Deinterlace::PerFrame) << "--deinterlace alone: a picture per picture";
    EXPECT_TRUE(frame.autorotate);
    EXPECT_FALSE(frame.topFieldFirst.has_value());

    // Applies one change to fresh options and returns the refusal's text, or an empty string if
    // they were accepted.
    const auto refused = [](const std::function<void(ConvertOptions&)>& set) {
        ConvertOptions o = Options("in.mkv", "out.mp4");
        set(o);
        try {
            ParseJob(o);
        } catch (const UsageError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // The equals sign is there but the key before it is empty, which is refused as well.
    EXPECT_EQ(refused([](ConvertOptions& o) { o.codecOptions = {"=1"}; }),
              "--codec-opt takes key=value (an option of the encoder), got '=1'");
    EXPECT_EQ(refused([](ConvertOptions& o) { o.crf = ""; }), "--crf takes a value");
    EXPECT_NE(refused([](ConvertOptions& o) { o.gop = -2; }).find("--gop takes a number of frames"), std::string::npos);
    // Zero and 5000 test the two ends: a rate has to be above 0 and no more than 1000.
    EXPECT_NE(refused([](ConvertOptions& o) { o.rate = "0"; }).find("--rate takes frames per second"), std::string::npos);
    EXPECT_NE(refused([](ConvertOptions& o) { o.rate = "5000"; }).find("at most 1000"), std::string::npos);
    EXPECT_NE(refused([](ConvertOptions& o) { o.deinterlace = "yadif"; }).find("--deinterlace takes frame"),
              std::string::npos);
    EXPECT_EQ(refused([](ConvertOptions& o) { o.fieldOrder = "tff"; }), "--field-order is for --deinterlace");
    EXPECT_NE(refused([](ConvertOptions& o) {
                  // Deinterlacing is turned on so that the bad value itself is refused, not the
                  // missing --deinterlace as in the case above.
                  o.deinterlace = "frame";
                  o.fieldOrder = "top";
              }).find("--field-order takes tff or bff"),
              std::string::npos);

    // The light: names as ffmpeg writes them, and their aliases.
    ConvertOptions light = Options("in.mkv", "out.mp4");
    light.transfer = "pq";
    light.primaries = "p3";
    light.tonemap = "hable";
    light.dither = "none";
    const ConvertJob lit = ParseJob(light);
    EXPECT_EQ(lit.transfer, Proc::ColourTransfer::PQ);
    EXPECT_EQ(lit.primaries, Proc::ColourPrimaries::DCIP3D65);
    EXPECT_EQ(lit.tone, Proc::ToneCurve::Hable);
    EXPECT_FALSE(lit.dither);
    // The same options are reused with three fields overwritten; dither is still "none" from the
    // first half.
    light.transfer = "arib-std-b67";
    light.primaries = "bt2020";
    // For the tone curve, "none" is a valid choice that sets keepLight, whereas an unknown name
    // such as "aces" is refused.
    light.tonemap = "none";
    const ConvertJob kept = ParseJob(light);
    EXPECT_EQ(kept.transfer, Proc::ColourTransfer::HLG);
    EXPECT_EQ(kept.primaries, Proc::ColourPrimaries::BT2020);
    EXPECT_TRUE(kept.keepLight);
    EXPECT_NE(refused([](ConvertOptions& o) { o.transfer = "st428"; }).find("--transfer takes bt709"), std::string::npos);
    EXPECT_NE(refused([](ConvertOptions& o) { o.primaries = "film"; }).find("--primaries takes bt709"), std::string::npos);
    EXPECT_NE(refused([](ConvertOptions& o) { o.tonemap = "aces"; }).find("--tonemap takes bt2390"), std::string::npos);
    EXPECT_NE(refused([](ConvertOptions& o) { o.dither = "random"; }).find("--dither takes ordered or none"),
              std::string::npos);
}
