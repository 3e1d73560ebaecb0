// Running the built talvek-ogl command and reading what it wrote: shell
// commands with their exit code and output, fixtures made with the ffmpeg
// command, files decoded again with FFmpeg.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace Talvek::Test {

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

struct Result {
    int code = -1;
    std::string output; // stdout and stderr
};

// The text as one shell word.
std::string Quote(const std::string& s);
// A shell command's exit code and its stdout and stderr.
Result Shell(const std::string& command);
// The built command (TALVEK_TOOL) with these arguments.
Result RunTool(const std::vector<std::string>& args);
// The built command, quoted for a shell line.
std::string Tool();
// Makes a fixture with the ffmpeg command; fails the test when it can not.
void Ffmpeg(const std::string& args);
// Every frame of a file, or of "lavfi:GRAPH", decoded.
std::vector<FramePtr> Decode(const std::string& input);
// A file's bytes ("" when it cannot be read).
std::string Bytes(const std::string& path);

// A test with a folder of its own for what the command writes, made empty
// before the test and removed after it.
class ToolTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    std::filesystem::path m_dir;
};

} // namespace Talvek::Test
