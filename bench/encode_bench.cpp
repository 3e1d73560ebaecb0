// The convert command writing the files people share: a 1080p H.264 + AAC MP4
// encoded again with libx264 (veryfast), the audio copied, against ffmpeg
// doing the same; as it is and scaled to 720p, on all cores and on two; and
// deinterlacing against bwdif. In interleaved rounds (whole commands, this
// machine being shared).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "Commands.h"
#include "Ratios.h"

namespace {

// Each benchmark first has ffmpeg make an input file in a temporary directory of its own, outside
// the timed loop. It then lets InterleavedRatios run this tool and ffmpeg in turn on that file,
// and publishes the ratios under names that g_rounds declares before main starts. The encoding
// benchmark does this once at full size and once scaled, with both commands held to the same CPUs
// when a pin is given.
constexpr int kRounds = 7;

using Talvek::Bench::TimeCommand;

void BM_Encode_Rounds(benchmark::State& state, const std::string& pin)
{
    namespace fs = std::filesystem;
    // The process id keeps two benchmark processes running at once out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("talvek-ogl-encode-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Each program has an output of its own, which -y lets it overwrite in every round.
    const std::string in = (dir / "in.mp4").string(), ours = (dir / "ours.mp4").string(),
                      theirs = (dir / "theirs.mp4").string();
    // Makes 300 frames with a sine tone as the audio track. Only the sign of TimeCommand's result
    // matters here: negative means that ffmpeg failed.
    if (TimeCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 -f lavfi -i "
                "sine=duration=10 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac '" + in + "'") < 0) {
        state.SkipWithError("cannot make the input with ffmpeg");
        return;
    }
    const std::string taskset = pin.empty() ? "" : "taskset -c " + pin + " ";
    const std::string suffix = pin.empty() ? "" : "_2_cores";
    for (auto _ : state) {
        for (const bool scaled : {false, true}) {
            // Codec, preset and size have to agree with the peer command below, or the ratio would
            // compare two different encodes.
            const std::string command = taskset + "'" + TALVEK_TOOL + "' convert -q -y '" + in + "' '" + ours +
                                        "' --codec libx264 --preset veryfast" + (scaled ? " --size 1280x720" : "");
            const std::string peer = taskset + "ffmpeg -nostdin -v error -y -i '" + in + "'" +
                                     (scaled ? " -vf scale=1280:720" : "") +
                                     " -c:v libx264 -preset veryfast -c:a copy '" + theirs + "'";
            const std::vector<double> ratios = Talvek::Bench::InterleavedRatios(command, peer, kRounds);
            // An empty list stands for a failed command. The directory is removed here too,
            // because this return skips the removal at the end.
            if (ratios.empty()) {
                state.SkipWithError(("failed: " + command + " or " + peer).c_str());
                fs::remove_all(dir);
                return;
            }
            // For example "encode_1080p_x264_veryfast_to_720p_vs_ffmpeg_2_cores" for the scaled,
            // pinned case.
            Talvek::Bench::AddRoundValues(std::string("encode_1080p_x264_veryfast") + (scaled ? "_to_720p" : "") +
                                              "_vs_ffmpeg" + suffix,
                                          ratios);
        }
        state.SetIterationTime(1.0);
    }
    fs::remove_all(dir);
}

// Deinterlacing SD (720x576, 25 interlaced pictures a second, four seconds)
// into a picture per field, discarded: against ffmpeg's bwdif doing the same.
void BM_Deinterlace_Rounds(benchmark::State& state)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("talvek-ogl-deinterlace-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string woven = (dir / "25i.nut").string();
    // 50 pictures a second for 4 s make 200, which tinterlace weaves in pairs into 100 frames at
    // 25 a second. Storing them as raw video keeps the decoder's share of the timed runs small.
    if (TimeCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=720x576:rate=50:duration=4,format=yuv420p "
                "-vf tinterlace=mode=interleave_top -c:v rawvideo '" + woven + "'") < 0) {
        state.SkipWithError("cannot make the input with ffmpeg");
        return;
    }
    const std::string ours = std::string("'") + TALVEK_TOOL + "' convert -q '" + woven + "' null --deinterlace field";
    // send_field gives a picture per field, so the 100 frames become 200 again, matching
    // --deinterlace field.
    const std::string peer = "ffmpeg -nostdin -v error -i '" + woven + "' -vf bwdif=mode=send_field -f null -";
    for (auto _ : state) {
        const std::vector<double> ratios = Talvek::Bench::InterleavedRatios(ours, peer, kRounds);
        if (ratios.empty())
            state.SkipWithError(("failed: " + ours + " or " + peer).c_str());
        Talvek::Bench::AddRoundValues("deinterlace_576i_per_field_vs_bwdif", ratios);
        state.SetIterationTime(1.0);
    }
    fs::remove_all(dir);
}

// Has to list each name the two benchmarks build. The limit of 1.05 allows this tool 5% more time
// than ffmpeg.
const bool g_rounds = [] {
    using Talvek::Bench::DeclareRounds;
    DeclareRounds("encode_1080p_x264_veryfast_vs_ffmpeg", "<=", 1.05);
    DeclareRounds("encode_1080p_x264_veryfast_to_720p_vs_ffmpeg", "<=", 1.05);
    DeclareRounds("encode_1080p_x264_veryfast_vs_ffmpeg_2_cores", "report", 0);
    DeclareRounds("encode_1080p_x264_veryfast_to_720p_vs_ffmpeg_2_cores", "report", 0);
    DeclareRounds("deinterlace_576i_per_field_vs_bwdif", "report", 0);
    return true;
}();
// The rounds inside the single iteration do the repeating; the manual time is a fixed 1.0 and no
// measurement.
BENCHMARK_CAPTURE(BM_Encode_Rounds, all_cores, std::string())->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Encode_Rounds, two_cores, std::string("0,1"))->Iterations(1)->UseManualTime();
BENCHMARK(BM_Deinterlace_Rounds)->Iterations(1)->UseManualTime();

} // namespace
