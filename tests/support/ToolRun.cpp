/*
 * Runs command lines through the shell and loads what they produce, as decoded frames or raw
 * bytes, for tests to compare. RunTool quotes its arguments and hands them to Shell, which
 * collects output and exit code. The fixture gives a test its own scratch directory.
 */
#include "support/ToolRun.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace Talvek::Test {

std::string Quote(const std::string& s)
{
    std::string q = "'";
    // A single quote can't appear inside single quotes, so it closes the string, adds an escaped
    // quote and reopens: it's becomes 'it'\''s'.
    for (const char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Result Shell(const std::string& command)
{
    Result r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    std::array<char, 4096> buffer{};
    // Reads until end of file before pclose, so the child can't block on a full pipe while being
    // waited for.
    while (const std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe))
        r.output.append(buffer.data(), n);
    const int status = pclose(pipe);
    // An exit with 3 gives 3; a shell ended by a signal has no exit code and gives -1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

Result RunTool(const std::vector<std::string>& args)
{
    std::string command = Quote(TALVEK_TOOL);
    for (const std::string& a : args) {
        command += ' ';
        command += Quote(a);
    }
    return Shell(command);
}

std::vector<FramePtr> Decode(const std::string& input)
{
    // lavfi is an input device of libavdevice, so av_find_input_format finds it only after this
    // registration.
    avdevice_register_all();
    const bool lavfi = input.rfind("lavfi:", 0) == 0;
    AVFormatContext* format = nullptr;
    std::vector<FramePtr> frames;
    // For "lavfi:testsrc" the six characters of the prefix are skipped and "testsrc" is opened as
    // a filter graph.
    if (avformat_open_input(&format, lavfi ? input.c_str() + 6 : input.c_str(),
                            lavfi ? av_find_input_format("lavfi") : nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << input;
        return frames;
    }
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = nullptr;
    const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, format->streams[stream]->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    // One packet may yield no frame or several, so this receives until the decoder reports an
    // error, which includes needing more input and end of stream.
    auto drain = [&] {
        for (;;) {
            FramePtr f(av_frame_alloc());
            if (avcodec_receive_frame(decoder, f.get()) < 0)
                return;
            frames.push_back(std::move(f));
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == stream) {
            EXPECT_GE(avcodec_send_packet(decoder, packet), 0) << input << " decodes";
            drain();
        }
        av_packet_unref(packet);
    }
    // A null packet starts flushing; without it, frames the decoder still holds back for
    // reordering would be missing from the end.
    avcodec_send_packet(decoder, nullptr);
    drain();
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
    return frames;
}


std::string Tool() { return Quote(TALVEK_TOOL); }

void Ffmpeg(const std::string& args)
{
    // The arguments are inserted as shell text, so paths with spaces need Quote first.
    const Result r = Shell("ffmpeg -nostdin -v error -y " + args);
    // A failed ASSERT returns from this function alone; the calling test goes on.
    ASSERT_EQ(r.code, 0) << "ffmpeg " << args << "\n" << r.output;
}

std::string Bytes(const std::string& path)
{
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::array<char, 65536> b{};
        while (const std::size_t n = std::fread(b.data(), 1, b.size(), f))
            s.append(b.data(), n);
        std::fclose(f);
    }
    // A file that can't be opened gives the same empty string as an empty file.
    return s;
}

void ToolTest::SetUp()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps test processes running at the same time apart.
    m_dir = std::filesystem::temp_directory_path() /
            ("talvek-" + std::string(info->test_suite_name()) + "-" + std::to_string(getpid()) + "-" + info->name());
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
}

void ToolTest::TearDown()
{
    std::filesystem::remove_all(m_dir);
}

} // namespace Talvek::Test
