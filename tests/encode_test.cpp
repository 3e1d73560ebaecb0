// The command's encoded outputs, through the built command: the containers
// and encoders people share files in, the encoder's options and format, and
// the refusals that leave no file. Outputs are probed and decoded with FFmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include "support/ToolRun.h"

namespace fs = std::filesystem;
using namespace Talvek::Test;

namespace {

using EncodeTest = ToolTest;

// One second at 25 frames a second, so the tests below expect 25 pictures from it. The "lavfi:"
// prefix is for the tool and Decode; ffmpeg itself takes what follows those six characters.
const std::string kSource = "lavfi:testsrc2=size=640x360:rate=25:duration=1,format=yuv420p";

// What ffprobe says of the first video stream: "codec_name=h264\npix_fmt=...",
// a line per entry (a transport stream lists its streams again in its program).
std::string ProbeVideo(const std::string& path, const std::string& entries)
{
    // ffprobe prints the entries in its own order, not in the order asked: "pix_fmt,width,height"
    // comes back with the width first. Callers have to write their expected text in that printed
    // order.
    const std::string all = Shell("ffprobe -v error -select_streams v:0 -show_entries stream=" + entries +
                                  " -of default=nw=1 " + Quote(path))
                                .output;
    // Finds the end of the n-th line, where n is the number of entries asked for. With
    // "codec_name,pix_fmt" there is one comma, so n is 2 and the text is cut after the second
    // newline, which drops a repeated listing. If there are fewer lines than entries, the whole
    // output is returned, so an error stays visible in the failed comparison.
    std::size_t end = 0;
    for (std::size_t n = std::count(entries.begin(), entries.end(), ',') + 1; n > 0 && end != std::string::npos; --n)
        end = all.find('\n', end + (end ? 1 : 0));
    return end == std::string::npos ? all : all.substr(0, end + 1);
}

// A luma sample on the 8-bit scale, of a picture of any depth.
double Luma(const AVFrame& f, int x, int y)
{
    // comp[0] is the luma only in a YUV or grey format; for an RGB format it would describe the
    // red component. The pictures compared here are YUV.
    const AVComponentDescriptor& c = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f.format))->comp[0];
    if (c.depth <= 8)
        return f.data[0][y * f.linesize[0] + x];
    // linesize counts bytes, so the row offset is added to the byte pointer before the cast; x
    // then steps in whole 16-bit samples.
    const uint16_t v = reinterpret_cast<const uint16_t*>(f.data[0] + y * f.linesize[0])[x];
    // The shift drops padding below the sample's own bits, and the division brings the rest to the
    // 8-bit scale. A 10-bit sample of 940 becomes 940 / 4 = 235. The division is done in double,
    // so the extra precision is kept as a fraction.
    return (v >> c.shift) / static_cast<double>(1 << (c.depth - 8));
}

// The luma's PSNR between two pictures of one size, in dB.
double LumaPsnr(const AVFrame& a, const AVFrame& b)
{
    // Both pictures are read over a's width and height, so b must be at least as large.
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const double d = Luma(a, x, y) - Luma(b, x, y);
            sum += d * d;
        }
    const double mse = sum / (static_cast<double>(a.width) * a.height);
    // Equal pictures have a mean square error of 0 and no finite PSNR, so 99 dB is returned for
    // them. For scale, an error of one step on every sample gives a mean square error of 1, which
    // is about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Gives the PSNR of the worst pair, so one bad or misplaced picture cannot hide in a good average.
// Pictures are paired by index up to the shorter list, and two empty lists give 99; callers
// therefore check the counts first.
double WorstLumaPsnr(const std::vector<FramePtr>& a, const std::vector<FramePtr>& b)
{
    double worst = 99.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::min(worst, LumaPsnr(*a[i], *b[i]));
    return worst;
}

} // namespace

// Encodes the same source once per case, then checks three things: the codec and pixel format that
// ffprobe reports, the number of decoded pictures, and the worst picture's PSNR against the
// source.
TEST_F(EncodeTest, EachContainerGetsItsUsualEncoderAndHoldsEveryFrame)
{
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string codec, format; // as ffprobe names them
        double psnr;               // the least luma PSNR against the source, dB
    };
    // The PSNR limits follow the kind of codec. Lossless and raw outputs have to reach 99, the
    // ceiling of WorstLumaPsnr, while the lossy ones get a lower floor according to their
    // settings. The ProRes case is 10 bits deep and so goes through the 16-bit branch of Luma.
    const std::vector<Case> cases = {
        {"a.mp4", {"--crf", "20"}, "h264", "yuv420p", 38},
        {"a.mov", {"--preset", "ultrafast"}, "h264", "yuv420p", 38},
        {"a.webm", {"--codec-opt", "deadline=realtime", "--codec-opt", "cpu-used=8", "--crf", "30"}, "vp9", "yuv420p", 30},
        {"a.ts", {"--bitrate", "4M"}, "mpeg2video", "yuv420p", 30},
        {"a.avi", {"--bitrate", "4M"}, "mpeg4", "yuv420p", 30},
        {"a.mkv", {"--codec", "libx265", "--preset", "ultrafast", "--codec-opt", "x265-params=log-level=none"}, "hevc", "yuv420p", 35},
        {"a.nut", {"--codec", "ffv1"}, "ffv1", "yuv420p", 99},
        {"a.mkv", {}, "rawvideo", "yuv420p", 99},
        // An encoder of 10-bit samples only: the GPU makes them.
        {"a.mov", {"--codec", "prores_ks"}, "prores", "yuv422p10le", 40},
        // Any muxer by name, whatever the file is called.
        {"a.bin", {"-f", "matroska", "--codec", "libx264"}, "h264", "yuv420p", 38},
    };
    // The source is decoded once, outside the loop, and serves as the reference for every case.
    const std::vector<FramePtr> source = Decode(kSource);
    ASSERT_EQ(source.size(), 25u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.codec);
        // The table uses a.mov and a.mkv more than once, so -y is needed to replace the file of an
        // earlier case.
        std::vector<std::string> args = {"convert", "-y", kSource, Path(c.name)};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Result r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("encoding busy"), std::string::npos) << "the summary says the encoder's share: " << r.output;
        EXPECT_EQ(ProbeVideo(Path(c.name), "codec_name,pix_fmt"), "codec_name=" + c.codec + "\npix_fmt=" + c.format + "\n");
        const std::vector<FramePtr> out = Decode(Path(c.name));
        // This has to be fatal: WorstLumaPsnr stops at the shorter list and would pass over
        // missing pictures at the end.
        ASSERT_EQ(out.size(), source.size()) << "every frame, once";
        EXPECT_GE(WorstLumaPsnr(out, source), c.psnr);
    }
}

// Each option is judged by its effect on the written file, such as key frames, size or the order
// of the boxes, and not by what the tool says about it.
TEST_F(EncodeTest, TheEncodersFormatIsNegotiatedAndItsOptionsTakeEffect)
{
    // An RGB input into H.264: the format that loses least, with a notice.
    const std::string rgb = "lavfi:testsrc=size=641x359:rate=25:duration=0.4";
    // The input is RGB with an odd width and height, 641x359. The expected yuv444p stores chroma
    // for every pixel, so the picture keeps its exact size and needs no chroma subsampling.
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
    // ffprobe writes one line of flags per packet, with a K on key frames, so counting the letter
    // K counts the key frames. With 25 frames and a gop of 5 they fall at least on frames 0, 5,
    // 10, 15 and 20, which makes five.
    const std::string flags =
        Shell("ffprobe -v error -select_streams v -show_entries packet=flags -of csv=p=0 " + Quote(Path("gop.mp4"))).output;
    EXPECT_GE(std::count(flags.begin(), flags.end(), 'K'), 5) << flags;
    // --bitrate: a tenth of the rate, a much smaller file.
    ASSERT_EQ(RunTool({"convert", "-q", kSource, Path("low.mp4"), "--bitrate", "200k"}).code, 0);
    ASSERT_EQ(RunTool({"convert", "-q", kSource, Path("high.mp4"), "--bitrate", "2M"}).code, 0);
    // The two rates differ tenfold, but the test asks only for more than a threefold difference in
    // size. That leaves room for rate control on a one-second clip and for the container's own
    // bytes.
    EXPECT_LT(fs::file_size(Path("low.mp4")) * 3, fs::file_size(Path("high.mp4")));

    // --faststart: the index before the media; without it, after.
    ASSERT_EQ(RunTool({"convert", "-q", kSource, Path("fast.mp4"), "--faststart"}).code, 0);
    // high.mp4 from the bitrate check doubles as the file written without --faststart.
    const std::string fast = Bytes(Path("fast.mp4")), plain = Bytes(Path("high.mp4"));
    // In MP4 the index is the moov box and the media lies in mdat. The first place where each name
    // occurs tells their order, and a reader can start playing before it has the whole file only
    // if moov comes first.
    EXPECT_LT(fast.find("moov"), fast.find("mdat"));
    EXPECT_GT(plain.find("moov"), plain.find("mdat"));
    EXPECT_EQ(Decode(Path("fast.mp4")).size(), 25u);
}

// Three files of the same pictures are compared byte for byte: ffmpeg's, the tool's .yuv file, and
// the tool's standard output redirected by the shell. Anything besides picture data on standard
// output would break the last comparison.
TEST_F(EncodeTest, RawPlanesAreWrittenAsTheyAreWithoutAHeader)
{
    // .yuv, and --format rawvideo to standard output: the bytes ffmpeg writes
    // of the same pictures.
    Ffmpeg("-f lavfi -i " + kSource.substr(6) + " -f rawvideo " + Quote(Path("ffmpeg.yuv")));
    ASSERT_EQ(RunTool({"convert", "-q", kSource, Path("ours.yuv")}).code, 0);
    const Result piped = Shell(Tool() + " convert -q " + Quote(kSource) + " - -f rawvideo > " + Quote(Path("piped.yuv")));
    ASSERT_EQ(piped.code, 0) << piped.output;
    const std::string reference = Bytes(Path("ffmpeg.yuv"));
    // A 4:2:0 picture takes one and a half bytes per pixel: 640 * 360 * 3 / 2 is 345600 bytes,
    // times 25 is 8640000. This also keeps an empty or short reference from being compared.
    ASSERT_EQ(reference.size(), 25u * 640 * 360 * 3 / 2);
    // EXPECT_TRUE on the comparison keeps megabytes of raw bytes out of the failure message, where
    // EXPECT_EQ would print both strings.
    EXPECT_TRUE(Bytes(Path("ours.yuv")) == reference);
    EXPECT_TRUE(Bytes(Path("piped.yuv")) == reference);
}

// Each case must fail with its own exit code and message and leave nothing at the output path. The
// runs go without -y, and since no case creates its file, the repeated name a.mp4 stays free for
// the next one.
TEST_F(EncodeTest, WhatCannotBeWrittenIsRefusedBeforeAnyFileExists)
{
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string message;
        // The default suits requests that are well formed but cannot be met. The cases whose
        // option value cannot be read at all, such as a --gop of -1, expect 2 instead.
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
        {"a.mov", {"--codec", "prores_ks", "--to", "yuv420p"}, "prores_ks cannot store yuv420p"},
        {"a.mkv", {"--faststart", "--codec", "libx264"}, "--faststart is for MP4 and MOV outputs, not matroska"},
        {"a.xyz", {}, "unknown output extension '.xyz'"},
        {"a.mp4", {"-f", "nosuchmuxer"}, "unknown --format 'nosuchmuxer'"},
        {"a.jpg", {}, "picture outputs are PNG"},
        {"a.mp4", {"--codec-opt", "novalue"}, "--codec-opt takes key=value", 2},
        {"a.mp4", {"--gop", "-1"}, "--gop takes a number of frames", 2},
    };
    for (const Case& c : cases) {
        // Several cases share a file name, so the message identifies the failing one in the trace.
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

namespace {

// A clip as people bring them: H.264 with two Opus tracks (English, French),
// SubRip subtitles (German), a font attached, a title and two chapters; four seconds.
std::string MakeClip(const std::string& dir)
{
    // The files all go into the caller's directory, and the returned path is that of the finished
    // clip.
    const std::string meta = dir + "/meta.txt", srt = dir + "/subs.srt", clip = dir + "/clip.mkv";
    // The doubled backslashes reach the shell as \n inside single quotes, and printf turns them
    // into line breaks. The chapter times count in units of 1/1000 s, so END=2000 is two seconds.
    Shell("printf ';FFMETADATA1\\ntitle=A title\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\nEND=2000\\ntitle=One\\n"
          "[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=2000\\nEND=4000\\ntitle=Two\\n' > " +
          Quote(meta));
    // The first subtitle is shown from 0.5 to 1.5 s and the second from 2 to 3 s. The cut test
    // depends on these times: its start at 1.5 s falls between the two.
    Shell("printf '1\\n00:00:00,500 --> 00:00:01,500\\nHello\\n\\n2\\n00:00:02,000 --> 00:00:03,000\\nWorld\\n' > " +
          Quote(srt));
    // The attachment is only copied, so its content does not matter; the mimetype given below is
    // what makes it count as a font.
    const std::string font = dir + "/font.ttf";
    Shell("printf 'not really a font' > " + Quote(font));
    // Inputs are numbered in the order given: 0 video, 1 and 2 the tones, 3 the subtitles, 4 the
    // metadata file. The maps put the video at stream 0 of the clip, the audio at 1 and 2, the
    // subtitles at 3, and the attachment follows as 4; the notices checked below use these
    // numbers. The key frame interval of 25 gives at least one key frame a second.
    Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i sine=frequency=440:duration=4 "
           "-f lavfi -i sine=frequency=880:duration=4 -i " + Quote(srt) + " -i " + Quote(meta) +
           " -map 0 -map 1 -map 2 -map 3 -map_metadata 4 -map_chapters 4 -c:v libx264 -preset ultrafast -g 25 "
           "-c:a libopus -c:s copy -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra "
           "-metadata:s:s:0 language=deu -attach " + Quote(font) + " -metadata:s:t mimetype=application/x-truetype-font " +
           Quote(clip));
    return clip;
}

// The packets of one stream ("0:a:1") as they are, hashed.
std::string PacketsMd5(const std::string& path, const std::string& stream)
{
    // With -c copy nothing is decoded, so equal hashes mean equal packet bytes in the same order.
    // The timestamps are not part of the hash, which is why RelativePts is compared as well.
    return Shell("ffmpeg -v error -i " + Quote(path) + " -map " + stream + " -c copy -f md5 -").output;
}

// The pts of each packet of one stream (ffprobe's "a:1"), from the first.
std::vector<double> RelativePts(const std::string& path, const std::string& stream)
{
    const std::string text = Shell("ffprobe -v error -select_streams " + stream +
                                   " -show_entries packet=pts_time -of csv=p=0 " + Quote(path))
                                 .output;
    std::vector<double> pts;
    for (std::size_t i = 0, j; i < text.size(); i = j + 1) {
        // The end of the text also ends a line, so a last line without a newline is still read.
        // Blank lines are skipped by the test below, since atof would turn them into a false 0.
        j = std::min(text.find('\n', i), text.size());
        if (j > i)
            pts.push_back(std::atof(text.substr(i, j - i).c_str()));
    }
    // ffprobe lists packets in stored order, which with B-frames is not the order of presentation,
    // so the times are sorted first.
    std::sort(pts.begin(), pts.end());
    // Runs from the last element to the first, because the first one is the value being subtracted
    // and must stay intact until the end. 0.50, 0.52, 0.54 becomes 0.04, then 0.02, then 0. A
    // forward loop would zero the first element and leave the others unshifted. An empty list
    // skips the loop.
    for (std::size_t k = pts.size(); k-- > 0;)
        pts[k] -= pts.front();
    return pts;
}

std::string Tags(const std::string& path)
{
    // The compact format prints one line per stream, chapter or container, with its fields joined
    // by "|". A search for "codec_name=opus|tag:language=eng" therefore ties the language to that
    // very stream.
    return Shell("ffprobe -v error -show_entries stream=codec_name:stream_tags=language:format_tags=title "
                 "-show_entries chapter=start_time,end_time:chapter_tags=title -of compact " +
                 Quote(path))
        .output;
}

} // namespace

// The same clip goes through four kinds of output: one that holds all its streams, two that need
// the subtitles converted, one with the streams refused by option, and one that can hold just the
// video. What is lost has to be named in the output, unless the user asked for it.
TEST_F(EncodeTest, TheOtherStreamsAreCarriedAsTheyAreWithTheirNamesAndChapters)
{
    const std::string clip = MakeClip(m_dir.string());
    // Matroska holds them all: every packet as it was, at its time; the video HEVC.
    Result r = RunTool({"convert", clip, Path("out.mkv"), "--codec", "libx265", "--preset", "ultrafast", "--codec-opt",
                        "x265-params=log-level=none"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("dropped"), std::string::npos) << r.output;
    for (const std::string stream : {"0:a:0", "0:a:1", "0:s:0"}) {
        SCOPED_TRACE(stream);
        EXPECT_EQ(PacketsMd5(Path("out.mkv"), stream), PacketsMd5(clip, stream));
        // ffmpeg's -map wants the input's number in front, as in "0:a:1", while ffprobe's
        // selection wants "a:1"; substr(2) removes the "0:".
        const std::vector<double> in = RelativePts(clip, stream.substr(2)), out = RelativePts(Path("out.mkv"), stream.substr(2));
        ASSERT_EQ(out.size(), in.size());
        // Matroska usually stores times in whole milliseconds, so a time may shift by rounding;
        // the tolerance of 1.5 ms allows for that and no more.
        for (std::size_t i = 0; i < in.size(); ++i)
            EXPECT_NEAR(out[i], in[i], 0.0015) << "packet " << i;
    }
    const std::string tags = Tags(Path("out.mkv"));
    for (const std::string want : {"codec_name=hevc", "codec_name=opus|tag:language=eng", "codec_name=opus|tag:language=fra",
                                   "codec_name=subrip|tag:language=deu", "codec_name=ttf", "tag:title=One",
                                   "tag:title=Two", "tag:title=A title"})
        EXPECT_NE(tags.find(want), std::string::npos) << want << " in\n" << tags;
    // Four seconds at 25 frames a second are 100 pictures.
    EXPECT_EQ(Decode(Path("out.mkv")).size(), 100u);

    // MP4 and WebM hold their own text codec: the events are converted, named once.
    for (const auto& [name, codec, extra] :
         {std::tuple{std::string("out.mp4"), std::string("mov_text"), std::vector<std::string>{}},
          std::tuple{std::string("out.webm"), std::string("webvtt"),
                     std::vector<std::string>{"--codec-opt", "deadline=realtime", "--codec-opt", "cpu-used=8"}}}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"convert", clip, Path(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        r = RunTool(args);
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("stream 3 (subtitles, subrip, deu) converted to " + codec), std::string::npos) << r.output;
        EXPECT_EQ(PacketsMd5(Path(name), "0:a:1"), PacketsMd5(clip, "0:a:1"));
        // Converting the track back to SubRip gives one form to search for both text codecs; grep
        // takes out the timing lines and leaves the text.
        const std::string events =
            Shell("ffmpeg -v error -i " + Quote(Path(name)) + " -map 0:s -f srt - | grep -v -- '-->'").output;
        EXPECT_NE(events.find("Hello"), std::string::npos) << events;
        EXPECT_NE(events.find("World"), std::string::npos) << events;
        EXPECT_NE(Tags(Path(name)).find("codec_name=" + codec + "|tag:language=deu"), std::string::npos);
        EXPECT_NE(Tags(Path(name)).find("tag:title=Two"), std::string::npos) << "chapters kept";
        EXPECT_NE(r.output.find("stream 4 (attachment, ttf) dropped: "), std::string::npos) << r.output;
    }

    // Asked to leave them out: left out, without a word.
    r = RunTool({"convert", "-y", clip, Path("out.mkv"), "--no-audio", "--no-subtitles", "--no-data"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(r.output.find("dropped"), std::string::npos) << r.output;
    // The comparison is with the whole output, so one further stream of any type would fail it.
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + Quote(Path("out.mkv"))).output,
              "video\n");
    // A container without them: each named.
    r = RunTool({"convert", clip, Path("out.y4m")});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("stream 1 (audio, opus, eng) dropped: yuv4mpegpipe cannot hold it"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("stream 3 (subtitles, subrip, deu) dropped"), std::string::npos) << r.output;
}

// The span runs from 1.5 to 3.5 s. The clip's key frames are set at most 25 frames apart, so the
// start need not fall on one, and what lies between the preceding key frame and the start must be
// left out of the copied streams too.
TEST_F(EncodeTest, ACutCutsTheCopiedStreamsAsTheVideo)
{
    const std::string clip = MakeClip(m_dir.string());
    const Result r = RunTool({"convert", "-q", clip, Path("cut.mkv"), "--start", "1.5", "--duration", "2", "--codec",
                              "libx264", "--preset", "ultrafast"});
    ASSERT_EQ(r.code, 0) << r.output;
    // Two seconds at 25 frames a second.
    EXPECT_EQ(Decode(Path("cut.mkv")).size(), 50u);
    for (const std::string stream : {"a:0", "a:1"}) {
        const std::vector<double> pts = RelativePts(Path("cut.mkv"), stream);
        ASSERT_FALSE(pts.empty());
        // The times count from the first packet, so the last one plus its own 20 ms is the length
        // of the track. Audio kept from a key frame at 1 s would make it about 2.5 s, well outside
        // the tolerance.
        EXPECT_NEAR(pts.back() + 0.02, 2.0, 0.1) << stream << ": 20 ms packets spanning the two seconds";
    }
    // The subtitle shown from 2 s is there; the one before the start is not
    // (nor the audio between the key frame before the start and the start).
    const std::string events = Shell("ffmpeg -v error -i " + Quote(Path("cut.mkv")) + " -map 0:s -f srt -").output;
    // Hello ends at 1.5 s, exactly where the cut starts, and so has no time left in the span;
    // World lies wholly inside it.
    EXPECT_NE(events.find("World"), std::string::npos) << events;
    EXPECT_EQ(events.find("Hello"), std::string::npos) << events;
    // The chapters, cut to the span (the second began at 2 s of the input,
    // half a second in; the clip's video starts a few milliseconds in).
    const std::string tags = Tags(Path("cut.mkv"));
    EXPECT_NE(tags.find("chapter|start_time=0.000000|end_time="), std::string::npos) << tags;
    const std::size_t two = tags.find("|tag:title=Two");
    ASSERT_NE(two, std::string::npos) << tags;
    // The title comes after the times on its line, so the search goes backwards from the title to
    // the start of the same chapter. "chapter|start_time=" is 19 characters long, which is where
    // atof begins to read.
    const std::size_t at = tags.rfind("chapter|start_time=", two);
    EXPECT_NEAR(std::atof(tags.c_str() + at + 19), 0.5, 0.02) << tags;
    // In the clip this chapter ends at 4 s, past the end of the cut at 3.5 s, so its end is
    // brought back to the length of the output.
    EXPECT_NE(tags.find("end_time=2.000000|tag:title=Two"), std::string::npos) << tags;
}

namespace {

// `in` remuxed into `out` with a display matrix on its video stream: turned
// `degrees` counter-clockwise (the matrix's own sense), mirrored left to
// right first when asked (ffmpeg 5's command line cannot write one).
void WithDisplayMatrix(const std::string& in, const std::string& out, double degrees, bool mirrored)
{
    // The streams are copied packet by packet without decoding, so only the matrix differs. The
    // ASSERT macros need a function returning void and leave just this helper, not the test that
    // called it.
    AVFormatContext* input = nullptr;
    ASSERT_EQ(avformat_open_input(&input, in.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(input, nullptr), 0);
    AVFormatContext* output = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, nullptr, out.c_str()), 0);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream* s = avformat_new_stream(output, nullptr);
        avcodec_parameters_copy(s->codecpar, input->streams[i]->codecpar);
        // A codec tag belongs to the container it came from; 0 lets the output's muxer pick its
        // own.
        s->codecpar->codec_tag = 0;
        s->time_base = input->streams[i]->time_base;
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            // A display matrix is nine 32-bit integers, hence 36 bytes. The side data belongs to
            // the stream and is freed with it.
            auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(s, AV_PKT_DATA_DISPLAYMATRIX, 36));
            // This call fills in the whole matrix, so the flip has to come after it or would be
            // overwritten.
            av_display_rotation_set(matrix, degrees);
            if (mirrored)
                av_display_matrix_flip(matrix, 1, 0);
        }
    }
    av_dict_copy(&output->metadata, input->metadata, 0);
    ASSERT_GE(avio_open(&output->pb, out.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(output, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(input, packet) >= 0) {
        // The time base set on the new stream is only a request, and avformat_write_header may
        // change it. The packets are therefore rescaled to the base the output stream has after
        // the header is written.
        av_packet_rescale_ts(packet, input->streams[packet->stream_index]->time_base,
                             output->streams[packet->stream_index]->time_base);
        // The byte position refers to the input file and means nothing in the new one; -1 marks it
        // as unknown.
        packet->pos = -1;
        // This call takes over the packet's data and leaves the packet blank, so the same one can
        // be passed to av_read_frame again.
        av_interleaved_write_frame(output, packet);
    }
    // The trailer has to be written while the file is still open: it flushes the packets held back
    // for interleaving, and an MP4 gets its index here.
    av_write_trailer(output);
    av_packet_free(&packet);
    avio_closep(&output->pb);
    avformat_free_context(output);
    avformat_close_input(&input);
}

} // namespace

// Checks the turned picture in two ways: the exact size and absence of a matrix in the output, and
// the pixels against ffmpeg, which applies the matrix itself when it decodes.
TEST_F(EncodeTest, APhoneClipComesOutUprightAsFfmpegTurnsIt)
{
    // A landscape recording, shown turned a quarter clockwise.
    Ffmpeg("-f lavfi -i testsrc2=size=640x360:rate=25:duration=1 -f lavfi -i sine=duration=1 -c:v libx264 "
           "-qp 0 -preset ultrafast -c:a aac -metadata title=Phone " + Quote(Path("flat.mp4")));
    WithDisplayMatrix(Path("flat.mp4"), Path("phone.mp4"), -90, false);
    // The stored picture is still 640 wide; the turn exists only in the matrix.
    ASSERT_NE(ProbeVideo(Path("phone.mp4"), "width").find("640"), std::string::npos);
    Result r = RunTool({"convert", Path("phone.mp4"), Path("up.mp4"), "--crf", "20"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(ProbeVideo(Path("up.mp4"), "width,height"), "width=360\nheight=640\n");
    const std::string side = "-show_entries stream_side_data=rotation -of csv=p=0 ";
    // Looking for "90" without a sign finds a quarter turn in either direction.
    EXPECT_EQ(Shell("ffprobe -v error -select_streams v " + side + Quote(Path("up.mp4"))).output.find("90"),
              std::string::npos)
        << "no rotation left";
    EXPECT_EQ(PacketsMd5(Path("up.mp4"), "0:a"), PacketsMd5(Path("phone.mp4"), "0:a"));
    EXPECT_NE(Tags(Path("up.mp4")).find("tag:title=Phone"), std::string::npos);
    // Against ffmpeg's own upright decoding of the input.
    Ffmpeg("-i " + Quote(Path("phone.mp4")) + " -c:v rawvideo -pix_fmt yuv420p " + Quote(Path("ffmpeg.nut")));
    const std::vector<FramePtr> ours = Decode(Path("up.mp4")), theirs = Decode(Path("ffmpeg.nut"));
    ASSERT_EQ(ours.size(), 25u);
    ASSERT_EQ(theirs.size(), 25u);
    // Makes sure that ffmpeg did turn its picture; otherwise the reference would be lying on its
    // side.
    ASSERT_EQ(theirs[0]->width, 360);
    EXPECT_GE(WorstLumaPsnr(ours, theirs), 38.0);

    // --size applies to the upright picture; --no-autorotate keeps the pixels and the matrix.
    ASSERT_EQ(RunTool({"convert", "-q", Path("phone.mp4"), Path("small.mp4"), "--size", "320x-1"}).code, 0);
    // The upright picture is 360x640, so a width of 320 gives 640 * 320 / 360 = 568.9, and the
    // expected height is the even 568. Applied to the stored 640x360 picture, the same option
    // would give 180.
    EXPECT_EQ(ProbeVideo(Path("small.mp4"), "width,height"), "width=320\nheight=568\n");
    ASSERT_EQ(RunTool({"convert", "-q", Path("phone.mp4"), Path("kept.mp4"), "--no-autorotate"}).code, 0);
    EXPECT_EQ(ProbeVideo(Path("kept.mp4"), "width,height"), "width=640\nheight=360\n");
    const std::string kept = Shell("ffprobe -v error -select_streams v " + side + Quote(Path("kept.mp4"))).output;
    EXPECT_NE(kept.find("90"), std::string::npos) << kept;
    EXPECT_EQ(kept, Shell("ffprobe -v error -select_streams v " + side + Quote(Path("phone.mp4"))).output);

    // Every quarter turn and mirror the matrix can say, exactly as ffmpeg's
    // filters turn the pixels (lossless in and out).
    for (const auto& [degrees, mirrored] : {std::pair{90.0, false}, {180.0, false}, {-90.0, true}, {90.0, true},
                                            {180.0, true}, {0.0, true}}) {
        SCOPED_TRACE(std::to_string(degrees) + (mirrored ? " mirrored" : ""));
        WithDisplayMatrix(Path("flat.mp4"), Path("turned.mp4"), degrees, mirrored);
        // The same output name serves each round, hence -y.
        ASSERT_EQ(RunTool({"convert", "-q", "-y", Path("turned.mp4"), Path("ours.nut")}).code, 0);
        Ffmpeg("-i " + Quote(Path("turned.mp4")) + " -c:v rawvideo -pix_fmt yuv420p " + Quote(Path("ffmpeg.nut")));
        const std::vector<FramePtr> a = Decode(Path("ours.nut")), b = Decode(Path("ffmpeg.nut"));
        ASSERT_EQ(a.size(), b.size());
        ASSERT_FALSE(a.empty());
        ASSERT_EQ(a[0]->width, b[0]->width);
        EXPECT_EQ(WorstLumaPsnr(a, b), 99.0) << "every luma sample where ffmpeg puts it";
    }
}

namespace {

// Each frame's pts and checksum, as ffmpeg's framemd5 writes them.
std::vector<std::string> FrameHashes(const std::string& command)
{
    // The error stream is discarded, so that no message can be taken for a frame's line.
    const std::string text = Shell(command + " -f framemd5 - 2>/dev/null").output;
    std::vector<std::string> lines;
    for (std::size_t i = 0, j; i < text.size(); i = j + 1) {
        j = std::min(text.find('\n', i), text.size());
        const std::string line = text.substr(i, j - i);
        if (line.empty() || line[0] == '#')
            continue;
        // stream, dts, pts, duration, size, hash: keep pts and hash.
        std::vector<std::string> fields;
        // The condition a <= size lets the field after the last comma be read; b is then the end
        // of the line and the next a lies beyond it, which ends the loop. A line such as "0, 0, 0,
        // 1, 115200, hash" gives six fields, of which the third and sixth are kept with their
        // leading spaces.
        for (std::size_t a = 0, b; a <= line.size(); a = b + 1) {
            b = std::min(line.find(',', a), line.size());
            fields.push_back(line.substr(a, b - a));
        }
        if (fields.size() >= 6)
            lines.push_back(fields[2] + fields[5]);
    }
    return lines;
}

} // namespace

// A file with uneven frame times goes through three containers, which must keep the times, and
// then through --rate, where the pictures and times must match those of ffmpeg's fps filter.
TEST_F(EncodeTest, TimestampsStayAsTheInputHasThemUnlessARateIsAsked)
{
    // Variable rate: 25 fps for 20 frames, then 12.5.
    const std::string vfr = Path("vfr.mkv");
    // Frame N is shown at N/25 s up to frame 19 and at (2N - 20)/25 s from there on: frame 20 at
    // 0.80 s, frame 21 at 0.88 s, and the last, frame 49, at 3.12 s. Passthrough keeps ffmpeg from
    // repeating or dropping frames to even out the rate.
    Ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -vf \"setpts='if(lt(N,20),N,N*2-20)/25/TB'\" "
           "-c:v libx264 -preset ultrafast -vsync passthrough " + Quote(vfr));
    const std::vector<double> in = RelativePts(vfr, "v");
    ASSERT_EQ(in.size(), 50u);
    for (const std::string name : {"vfr.mp4", "vfr-out.mkv", "vfr.webm"}) {
        SCOPED_TRACE(name);
        std::vector<std::string> args = {"convert", "-q", vfr, Path(name)};
        if (name == std::string("vfr.webm"))
            args.insert(args.end(), {"--codec-opt", "deadline=realtime", "--codec-opt", "cpu-used=8"});
        ASSERT_EQ(RunTool(args).code, 0);
        const std::vector<double> out = RelativePts(Path(name), "v");
        ASSERT_EQ(out.size(), in.size()) << "no frame repeated or dropped";
        for (std::size_t i = 0; i < in.size(); ++i)
            EXPECT_NEAR(out[i], in[i], 0.0015) << "frame " << i;
        const double duration = std::atof(
            Shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + Quote(Path(name))).output.c_str());
        // The last frame starts at 3.12 s. Its own length may be stored as nothing or as up to 80
        // ms, so 3.16 give or take one 40 ms frame accepts ends from 3.12 to 3.20 s, with 1 ms for
        // rounding.
        EXPECT_NEAR(duration, 3.16, 0.04 + 0.001) << "within a frame of the input's";
    }
    // --rate: the pictures ffmpeg's fps filter picks, at the same times.
    for (const std::string rate : {"10", "50", "30000/1001"}) {
        SCOPED_TRACE(rate);
        const Result r = RunTool({"convert", "-y", vfr, Path("rate.nut"), "--rate", rate});
        ASSERT_EQ(r.code, 0) << r.output;
        EXPECT_NE(r.output.find("to hold "), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("(--rate)"), std::string::npos) << r.output;
        const std::vector<std::string> ours = FrameHashes("ffmpeg -v error -i " + Quote(Path("rate.nut")));
        const std::vector<std::string> theirs =
            FrameHashes("ffmpeg -v error -i " + Quote(vfr) + " -vf fps=" + rate + " -pix_fmt yuv420p");
        // Two failed commands would both give an empty list and compare as equal, so the reference
        // must hold something first.
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(ours, theirs);
    }
    const Result bad = RunTool({"convert", vfr, Path("bad.nut"), "--rate", "fast"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.output.find("--rate takes frames per second"), std::string::npos) << bad.output;
}

// Every frame carries its own number in its brightness, so a frame that is lost, doubled or out of
// place after the joining shows at once and by number.
TEST_F(EncodeTest, TheSegmentRecipeJoinsEveryFrameOnceInOrderWithTheSourcesAudio)
{
    if (Shell("command -v parallel").code != 0)
        GTEST_SKIP() << "GNU parallel is not installed (scripts/deps installs it)";
    // Frame n's luma is n + 16 all over; six seconds, three segments of two.
    const std::string source = Path("stamped source.mkv"), joined = Path("joined.mkv");
    // 150 frames give luma from 16 to 165, which fits in 8 bits. Encoding with qp 0 here and again
    // in the segments is lossless, so the numbers come back exactly. The space in the source's
    // name tests the script's quoting.
    Ffmpeg("-f lavfi -i \"color=black:size=160x120:rate=25:duration=6,format=yuv420p,geq=lum='N+16':cb=128:cr=128\" "
           "-f lavfi -i sine=duration=6 -c:v libx264 -qp 0 -g 25 -c:a aac " + Quote(source));
    const Result r = Shell("TALVEK_OGL=" + Tool() + " " + Quote(TALVEK_SOURCE_DIR "/scripts/segments") + " " +
                           Quote(source) + " " + Quote(joined) + " 2 -j 3 -- --codec libx264 --codec-opt qp=0");
    ASSERT_EQ(r.code, 0) << r.output;
    const std::vector<FramePtr> frames = Decode(joined);
    ASSERT_EQ(frames.size(), 150u) << "every frame once";
    // Reads the sample at row 60, column 80, the middle of the 160x120 picture. The check is
    // fatal, so that one lost frame is reported once and not again for each frame after it.
    for (std::size_t n = 0; n < frames.size(); ++n)
        ASSERT_EQ(frames[n]->data[0][frames[n]->linesize[0] * 60 + 80], static_cast<int>(n) + 16) << "frame " << n;
    EXPECT_EQ(PacketsMd5(joined, "0:a"), PacketsMd5(source, "0:a")) << "the audio copied once, as it was";
    // Every segment began with a key frame: the joined stream's key frames
    // include one at each two seconds.
    const std::string keys = Shell("ffprobe -v error -select_streams v -show_entries packet=pts_time,flags -of csv=p=0 " +
                                   Quote(joined) + " | grep K")
                                 .output;
    // The joints of the two-second segments lie at 2 and 4 s, and grep has left only the packets
    // with the key frame flag.
    for (const std::string at : {"2.0", "4.0"})
        EXPECT_NE(keys.find(at), std::string::npos) << keys;
    for (const auto& entry : fs::directory_iterator(m_dir))
        EXPECT_EQ(entry.path().string().find(".parts."), std::string::npos) << "the parts are removed";
    // An existing output is not replaced.
    const std::string before = Bytes(joined);
    // This run leaves out qp=0, so a replaced file would hold different bytes and the comparison
    // at the end would notice.
    const Result again = Shell("TALVEK_OGL=" + Tool() + " " + Quote(TALVEK_SOURCE_DIR "/scripts/segments") + " " +
                               Quote(source) + " " + Quote(joined) + " 2 -j 3 -- --codec libx264");
    EXPECT_EQ(again.code, 1) << again.output;
    EXPECT_NE(again.output.find("exists"), std::string::npos) << again.output;
    EXPECT_TRUE(Bytes(joined) == before);
}

namespace {

// The mean PSNR of two files' pictures, as ffmpeg's psnr filter gives it.
double Psnr(const std::string& a, const std::string& b, const std::string& bFilter = "")
{
    // The second input passes through bFilter first, or through "null", which changes nothing, so
    // that a caller can thin the reference to the frames that the first input holds. The psnr
    // filter reports in ffmpeg's log on standard error, hence 2>&1.
    const std::string text = Shell("ffmpeg -nostdin -i " + Quote(a) + " -i " + Quote(b) + " -lavfi \"[1:v]" +
                                   (bFilter.empty() ? "null" : bFilter) + "[r];[0:v][r]psnr\" -f null - 2>&1")
                                 .output;
    const std::size_t at = text.find("average:");
    // "average:" has 8 characters, and the number follows directly. Without a summary in the log
    // the result is 0.
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + 8);
}

} // namespace

// The limits are relative: the result may be at most 1 dB below bwdif on the same input and, for
// the field output, must beat the untouched woven pictures by more than 1 dB.
TEST_F(EncodeTest, DeinterlacedFieldsComeBackAsWellAsBwdifMakesThem)
{
    // 50 progressive pictures a second, woven two by two into 25 interlaced
    // ones (top field first): the pictures the fields came from are the reference.
    const std::string source = Path("50p.nut"), woven = Path("25i.nut");
    Ffmpeg("-f lavfi -i testsrc2=size=720x576:rate=50:duration=1,format=yuv420p -c:v rawvideo " + Quote(source));
    Ffmpeg("-i " + Quote(source) + " -vf tinterlace=mode=interleave_top -c:v rawvideo " + Quote(woven));

    Result r = RunTool({"convert", woven, Path("fields.mkv"), "--deinterlace", "field"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(Decode(Path("fields.mkv")).size(), 50u) << "a picture per field";
    EXPECT_EQ(ProbeVideo(Path("fields.mkv"), "r_frame_rate,field_order"), "field_order=progressive\nr_frame_rate=50/1\n");
    const std::vector<double> pts = RelativePts(Path("fields.mkv"), "v");
    ASSERT_EQ(pts.size(), 50u);
    // At 50 pictures a second the second one is at 1/50 = 0.02 s and the last at 49/50 = 0.98 s,
    // so each field has a time of its own.
    EXPECT_NEAR(pts[1], 0.02, 0.0015);
    EXPECT_NEAR(pts[49], 0.98, 0.0015);
    Ffmpeg("-i " + Quote(woven) + " -vf bwdif=mode=send_field -c:v rawvideo " + Quote(Path("bwdif.nut")));
    const double ours = Psnr(Path("fields.mkv"), source), bwdif = Psnr(Path("bwdif.nut"), source);
    // The select filter keeps source pictures 0, 2, 4 and so on, 25 of the 50, to pair with the 25
    // woven ones. The backslash keeps the comma inside mod from ending the filter. This score is
    // what leaving the fields woven would give.
    const double woven2 = Psnr(woven, source, "select='not(mod(n\\,2))'");
    EXPECT_GE(ours, bwdif - 1.0) << "ours " << ours << " dB, bwdif " << bwdif << " dB";
    EXPECT_GT(ours, woven2 + 1.0) << "better than the woven pictures (" << woven2 << " dB)";

    // A picture per picture, at the first field's time.
    r = RunTool({"convert", "-q", woven, Path("frames.mkv"), "--deinterlace", "--field-order", "tff"});
    ASSERT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(ProbeVideo(Path("frames.mkv"), "r_frame_rate"), "r_frame_rate=25/1\n");
    Ffmpeg("-i " + Quote(woven) + " -vf bwdif=mode=send_frame -c:v rawvideo " + Quote(Path("bwdif25.nut")));
    // The first field of woven picture k comes from source picture 2k, so the even pictures are
    // the reference for output at the first field's time.
    const double perFrame = Psnr(Path("frames.mkv"), source, "select='not(mod(n\\,2))'");
    EXPECT_GE(perFrame, Psnr(Path("bwdif25.nut"), source, "select='not(mod(n\\,2))'") - 1.0);

    // Each pair is added after a valid --deinterlace field, so the exit code 2 comes from the
    // added value alone.
    for (const auto& [option, value] : {std::pair{"--deinterlace", "weave"}, {"--field-order", "abc"}}) {
        const Result bad = RunTool({"convert", woven, Path("bad.mkv"), "--deinterlace", "field", option, value});
        EXPECT_EQ(bad.code, 2) << bad.output;
    }
}
