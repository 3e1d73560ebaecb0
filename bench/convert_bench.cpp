// The convert command on 300 generated 1080p frames to NV12, discarded: against
// ffmpeg doing the same with libswscale on the CPU, and pipelined against its
// own serial run (decode, GPU work and encode of each frame one after another).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "Commands.h"
#include "Ratios.h"

namespace {

using Talvek::Bench::AsAUser;
using Talvek::Bench::TimeCommand;

// The shorter benchmarks time one shell command per iteration, let the benchmark library take
// medians over repetitions, and are paired up by benchmark name in g_goals. BM_Convert_Rounds
// instead alternates the commands within each round, collects values round by round and hands the
// lists to Talvek::Bench under names put together from job, peer and pin. g_rounds declares those
// same names with their limits during static initialisation, so a renamed job has to be renamed
// there as well. Both kinds report through SetIterationTime and are therefore registered with
// UseManualTime.
const std::string kSource = "testsrc2=size=1920x1080:rate=30:duration=10";

// Times the command from outside, so the figure includes the shell, process start and exit. A
// non-zero exit status ends the benchmark with an error that names the command.
void RunCommand(benchmark::State& state, const std::string& command)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = std::system(AsAUser(command).c_str());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (rc != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
    }
    // The 300 is 30 frames a second for 10 seconds, as kSource asks, and has to follow it. A rate
    // counter is divided by the manual time: one iteration of 2 s shows as 150 fps.
    state.counters["fps"] = benchmark::Counter(300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Convert_Pipelined(benchmark::State& state)
{
    // The single quotes keep the tool's path and the lavfi graph one shell word each. Dropping
    // stderr hides messages only; a failure still shows in the exit status.
    RunCommand(state, std::string("'") + TALVEK_TOOL + "' convert -q 'lavfi:" + kSource + "' null --to nv12 2>/dev/null");
}

void BM_Convert_Serial(benchmark::State& state)
{
    // Has to stay the same as the pipelined command apart from --serial, or the ratio of the two
    // would measure something else too.
    RunCommand(state, std::string("'") + TALVEK_TOOL + "' convert -q --serial 'lavfi:" + kSource + "' null --to nv12 2>/dev/null");
}

// A 10-bit input, converted to 8 bits on the CPU before the GPU: the run's
// time, or the CPU pre-conversion's part of it, as the summary line says them.
void BM_Convert_TenBit(benchmark::State& state, bool cpuPart)
{
    // 2>&1 sends stderr into the pipe as well, so the summary is caught whichever stream it is
    // written to.
    const std::string command = std::string("'") + TALVEK_TOOL + "' convert -q --stats 'lavfi:" + kSource +
                                ",format=yuv420p10le' null --to nv12 2>&1";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        std::string output;
        char buffer[512];
        // Reads to the end before pclose, so the command cannot stall on a full pipe. A line
        // longer than 511 characters comes in pieces, which the appending joins again. With no
        // pipe the loop is skipped and the test below reports the failure.
        while (pipe && fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        const std::size_t seconds = output.find(" frames in "), share = output.find("CPU pre-conversion ");
        // The order matters: pclose runs only on a pipe that was opened, and it both waits for the
        // command and gives its status. Output lacking either phrase counts as a failure, since
        // the offsets below need both positions.
        if (!pipe || pclose(pipe) != 0 || seconds == std::string::npos || share == std::string::npos) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
        // 11 is the length of " frames in ", so atof starts at the number and stops at the first
        // character that cannot belong to it.
        const double total = std::atof(output.c_str() + seconds + 11);
        // 19 is the length of "CPU pre-conversion ". The share is a percentage of the run: 2.5 s
        // with 20% gives 2.5 * 20 / 100 = 0.5 s.
        state.SetIterationTime(cpuPart ? total * std::atof(output.c_str() + share + 19) / 100.0 : total);
    }
}

void BM_Convert_Ffmpeg(benchmark::State& state)
{
    // -nostdin keeps ffmpeg from reading the terminal, and the null muxer drops the frames once
    // they have been converted to nv12.
    RunCommand(state, "ffmpeg -v error -nostdin -f lavfi -i '" + kSource + "' -pix_fmt nv12 -f null -");
}

// g_goals spells this number out as "repeats:3" in the names it looks up, so the two change
// together.
constexpr int kRepetitions = 3;

// The share of the pipelined run its decoder was busy, from the command's
// summary ("decoding busy 96%"); negative when the line does not say.
double DecodingBusyShare(const std::string& summary)
{
    const std::string key = "decoding busy ";
    const std::size_t at = summary.find(key);
    // For "decoding busy 96%" atof reads 96 and the result is 0.96. The -1 cannot be mistaken for
    // an idle decoder, which would give 0.
    return at == std::string::npos ? -1.0 : std::atof(summary.c_str() + at + key.size()) / 100.0;
}

// One row of the comparison, held as text because the fields are pasted into command lines. The
// name becomes part of the published ratio's name and has to match the entries in g_rounds.
struct Job {
    const char* name;
    const char* size; // WxH
    const char* to;   // --to and -pix_fmt
    const char* gstFormat; // GStreamer's name of the output format
    int frames;       // 300 at 1080p; at 4K the same number of pixels
    const char* scaleTo = nullptr; // WxH: scaled (bicubic, as ffmpeg's scale filter and GStreamer's glcolorscale)
};

// A 4K frame has four times the pixels of a 1080p one, hence 300 / 4 = 75 frames. The 768x576 job
// makes up for its small frames with 1000 of them, about 71% of the pixels of a 1080p job.
constexpr Job kJobs[] = {
    {"1080p_nv12", "1920x1080", "nv12", "NV12", 300},
    {"1080p_rgba", "1920x1080", "rgba", "RGBA", 300},
    {"1080p_yuv444p", "1920x1080", "yuv444p", "Y444", 300},
    {"4k_nv12", "3840x2160", "nv12", "NV12", 75},
    {"scale_1080p_to_720p", "1920x1080", "yuv420p", "I420", 300, "1280x720"},
    {"scale_720p_to_1080p", "1280x720", "yuv420p", "I420", 300, "1920x1080"},
    {"scale_576p_to_240p", "768x576", "yuv420p", "I420", 1000, "320x240"},
};
// With GStreamer present a round runs four commands, this tool twice and each peer once, so a job
// takes 28 runs.
constexpr int kRounds = 7;

// The whole command against its peers doing the same job, in interleaved
// rounds (this machine is shared: each round's ratio compares runs made side
// by side): the ffmpeg CLI with libswscale, and GStreamer's GL elements on the
// same driver. `pin`: the CPUs both are held to ("" for all).
void BM_Convert_Rounds(benchmark::State& state, const std::string& pin)
{
    // Ends in a space because it is put straight in front of each command: "0,1" gives "taskset -c
    // 0,1 ".
    const std::string taskset = pin.empty() ? "" : "taskset -c " + pin + " ";
    // The suffix is fixed text, so a pin that is not empty has to name two CPUs for the published
    // name to hold.
    const std::string suffix = pin.empty() ? "" : "_2_cores";
    // Looked up once, before the rounds, since a missing program is reported differently from a
    // pipeline that fails.
    const bool gst = std::system("command -v gst-launch-1.0 >/dev/null 2>&1") == 0;
    for (auto _ : state) {
        for (const Job& job : kJobs) {
            const std::string w = std::string(job.size).substr(0, std::string(job.size).find('x'));
            const std::string h = std::string(job.size).substr(std::string(job.size).find('x') + 1);
            // The source has no duration and would run on for ever; the frame limit in each
            // command is what ends it. Fixing yuv420p gives both programs the same input format
            // for every job.
            const std::string source = "testsrc2=size=" + std::string(job.size) + ":rate=30,format=yuv420p";
            const std::string scaleTo = job.scaleTo ? job.scaleTo : "";
            // "1280x720" splits into 1280 and 720, because ffmpeg and GStreamer take the two apart
            // while --size takes the text whole. Without scaling both parts are empty and go
            // unused.
            const std::string sw = scaleTo.substr(0, scaleTo.find('x'));
            const std::string sh = job.scaleTo ? scaleTo.substr(scaleTo.find('x') + 1) : "";
            const std::string ours = taskset + "'" + TALVEK_TOOL + "' convert -q 'lavfi:" + source + "' null --to " +
                                     job.to + " --frames " + std::to_string(job.frames) +
                                     (job.scaleTo ? " --size " + scaleTo : "");
            const std::string ffmpeg = taskset + "ffmpeg -v error -nostdin -f lavfi -i '" + source + "' -frames:v " +
                                       std::to_string(job.frames) + (job.scaleTo ? " -vf scale=" + sw + ":" + sh : "") +
                                       " -pix_fmt " + job.to + " -f null -";
            // I420 in, converted on the GPU through RGBA (glcolorconvert converts
            // YUV to YUV only that way), read back.
            const std::string toFormat = std::string(job.gstFormat) == "RGBA"
                                             ? ""
                                             : std::string(" ! glcolorconvert ! 'video/x-raw(memory:GLMemory),format=") +
                                                   job.gstFormat + "'";
            // Scaled: through RGBA too, glcolorscale between the conversions.
            const std::string scaled = job.scaleTo ? " ! glcolorscale ! 'video/x-raw(memory:GLMemory),format=RGBA,width=" +
                                                         sw + ",height=" + sh + "'"
                                                   : "";
            // The input is videotestsrc's own pattern, so this ratio also covers the difference
            // between the two generators. The GLMemory caps hold the frames on the GPU between the
            // elements, until gldownload brings them back.
            const std::string gstreamer = taskset + "env GST_GL_WINDOW=egl-device gst-launch-1.0 -q videotestsrc num-buffers=" +
                                          std::to_string(job.frames) + " pattern=smpte ! video/x-raw,format=I420,width=" + w +
                                          ",height=" + h + " ! glupload ! glcolorconvert ! " +
                                          "'video/x-raw(memory:GLMemory),format=RGBA'" + scaled + toFormat +
                                          " ! gldownload ! fakesink";
            std::vector<double> vsFfmpeg, vsGst;
            // Set anew for each job, so a pipeline that fails for one format does not rule out the
            // others.
            bool gstRuns = gst;
            for (int r = 0; r < kRounds; ++r) {
                // The two initialisers run from left to right, so this tool goes first in each
                // round.
                const double a = TimeCommand(ours), b = TimeCommand(ffmpeg);
                // A negative time means the command failed. Failure here ends the whole benchmark,
                // with the remaining jobs, while a GStreamer failure below only costs that
                // comparison.
                if (a < 0 || b < 0) {
                    state.SkipWithError(("failed: " + ours + " or " + ffmpeg).c_str());
                    return;
                }
                // This tool's time over the peer's: 1.2 means 20% slower, and below 1 it is
                // faster.
                vsFfmpeg.push_back(a / b);
                // This tool is timed again right after GStreamer instead of reusing a, which was
                // taken before the ffmpeg run. One failure stops GStreamer for the job's remaining
                // rounds, and the ratios gathered so far are not published.
                if (gstRuns) {
                    const double c = TimeCommand(gstreamer);
                    if (c < 0)
                        gstRuns = false;
                    else
                        vsGst.push_back(TimeCommand(ours) / c);
                }
            }
            // For example "convert_4k_nv12_vs_ffmpeg_2_cores" for the 4K job with a pin.
            Talvek::Bench::AddRoundValues(std::string("convert_") + job.name + "_vs_ffmpeg" + suffix, vsFfmpeg);
            if (gstRuns)
                Talvek::Bench::AddRoundValues(std::string("convert_") + job.name + "_vs_gstreamer_gl" + suffix, vsGst);
            else
                Talvek::Bench::AddRoundNote(std::string("convert_") + job.name + "_vs_gstreamer_gl" + suffix,
                                            gst ? "not available: the GStreamer GL pipeline did not run"
                                                : "not available: no gst-launch-1.0");
        }
        // Pipelined against the serial sum of its stages, interleaved the same
        // way: rgba, where the GPU holds a real share of the run, and nv12,
        // which its decoder bounds (beside the decoder's busy share).
        if (pin.empty()) {
            // These names carry no suffix, so the pinned run must not add to them.
            for (const char* to : {"rgba", "nv12"}) {
                std::vector<double> pipelined, decoding;
                // The common tail of both commands; its opening quote follows directly on the
                // options placed before it.
                const std::string source =
                    std::string("'lavfi:testsrc2=size=1920x1080:rate=30,format=yuv420p' null --to ") + to + " --frames 300";
                for (int r = 0; r < kRounds; ++r) {
                    std::string summary;
                    const double a = TimeCommand(std::string("'") + TALVEK_TOOL + "' convert -q --stats " + source, &summary);
                    const double b = TimeCommand(std::string("'") + TALVEK_TOOL + "' convert -q --serial " + source);
                    pipelined.push_back(a / b);
                    // A round whose summary does not state the share is left out, so this list can
                    // be shorter than the ratios.
                    if (const double share = DecodingBusyShare(summary); share >= 0)
                        decoding.push_back(share);
                }
                Talvek::Bench::AddRoundValues(std::string("convert_pipelined_vs_serial_") + to + "_interleaved", pipelined);
                Talvek::Bench::AddRoundValues(std::string("convert_pipelined_decoding_busy_share_") + to, decoding);
            }
        }
        // A manual-time benchmark has to be given a time. The results have already gone to
        // AddRoundValues, so this second says nothing about speed.
        state.SetIterationTime(1.0);
    }
}

// The lambda runs when the program's static objects are initialised, before main starts a
// benchmark; the bool exists only to trigger it. The names must equal, letter for letter, those
// built in BM_Convert_Rounds. A "<=" entry carries its limit, a "report" entry a 0 in its place.
const bool g_rounds = [] {
    using Talvek::Bench::DeclareRounds;
    DeclareRounds("convert_1080p_nv12_vs_ffmpeg", "<=", 1.2);
    DeclareRounds("convert_1080p_rgba_vs_ffmpeg", "<=", 2.5);
    DeclareRounds("convert_1080p_yuv444p_vs_ffmpeg", "<=", 1.5);
    DeclareRounds("convert_4k_nv12_vs_ffmpeg", "report", 0);
    DeclareRounds("convert_1080p_nv12_vs_gstreamer_gl", "<=", 0.3);
    DeclareRounds("convert_1080p_rgba_vs_gstreamer_gl", "<=", 0.5);
    DeclareRounds("convert_1080p_yuv444p_vs_gstreamer_gl", "report", 0);
    DeclareRounds("convert_4k_nv12_vs_gstreamer_gl", "report", 0);
    DeclareRounds("convert_1080p_nv12_vs_ffmpeg_2_cores", "<=", 1.2);
    DeclareRounds("convert_1080p_rgba_vs_ffmpeg_2_cores", "<=", 4.0);
    DeclareRounds("convert_1080p_yuv444p_vs_ffmpeg_2_cores", "<=", 1.5);
    DeclareRounds("convert_4k_nv12_vs_ffmpeg_2_cores", "report", 0);
    DeclareRounds("convert_1080p_nv12_vs_gstreamer_gl_2_cores", "report", 0);
    DeclareRounds("convert_1080p_rgba_vs_gstreamer_gl_2_cores", "report", 0);
    DeclareRounds("convert_1080p_yuv444p_vs_gstreamer_gl_2_cores", "report", 0);
    DeclareRounds("convert_4k_nv12_vs_gstreamer_gl_2_cores", "report", 0);
    DeclareRounds("convert_scale_1080p_to_720p_vs_ffmpeg", "<=", 2.0);
    DeclareRounds("convert_scale_1080p_to_720p_vs_ffmpeg_2_cores", "<=", 4.0);
    DeclareRounds("convert_scale_1080p_to_720p_vs_gstreamer_gl", "<=", 0.5);
    DeclareRounds("convert_scale_1080p_to_720p_vs_gstreamer_gl_2_cores", "report", 0);
    DeclareRounds("convert_scale_720p_to_1080p_vs_ffmpeg", "<=", 2.0);
    DeclareRounds("convert_scale_720p_to_1080p_vs_ffmpeg_2_cores", "report", 0);
    DeclareRounds("convert_scale_720p_to_1080p_vs_gstreamer_gl", "report", 0);
    DeclareRounds("convert_scale_720p_to_1080p_vs_gstreamer_gl_2_cores", "report", 0);
    DeclareRounds("convert_scale_576p_to_240p_vs_ffmpeg", "<=", 2.0);
    DeclareRounds("convert_scale_576p_to_240p_vs_ffmpeg_2_cores", "report", 0);
    DeclareRounds("convert_scale_576p_to_240p_vs_gstreamer_gl", "report", 0);
    DeclareRounds("convert_scale_576p_to_240p_vs_gstreamer_gl_2_cores", "report", 0);
    // At most 0.8 means the pipelined run may take no more than 80% of the serial run's time.
    DeclareRounds("convert_pipelined_vs_serial_rgba_interleaved", "<=", 0.8);
    DeclareRounds("convert_pipelined_decoding_busy_share_rgba", "report", 0);
    // Near 1 for nv12: the decoder bounds the pipelined run, and the ratio is
    // what its share of the serial run leaves.
    DeclareRounds("convert_pipelined_vs_serial_nv12_interleaved", "report", 0);
    DeclareRounds("convert_pipelined_decoding_busy_share_nv12", "report", 0);
    return true;
}();
// One iteration is enough, as the rounds do the repeating inside it.
BENCHMARK_CAPTURE(BM_Convert_Rounds, all_cores, std::string())->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert_Rounds, two_cores, std::string("0,1"))->Iterations(1)->UseManualTime();
BENCHMARK(BM_Convert_Pipelined)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Convert_Serial)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
// The total and the CPU part are separate benchmarks, so each runs the command itself and takes
// its own median.
BENCHMARK_CAPTURE(BM_Convert_TenBit, total, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_Convert_TenBit, cpu, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Convert_Ffmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

const bool g_goals = [] {
    using Talvek::Bench::AddGoal;
    // The library appends the iteration count, repetitions and aggregate to a benchmark's name.
    // This has to mirror the registrations above: a changed Iterations or Repetitions changes the
    // name to look up.
    const auto median = [](const std::string& name) { return name + "/iterations:1/repeats:3/manual_time_median"; };
    AddGoal({"convert_1080p_nv12_vs_ffmpeg_swscale", median("BM_Convert_Pipelined"), median("BM_Convert_Ffmpeg"), "report", 0});
    AddGoal({"convert_10bit_cpu_preconversion_share", median("BM_Convert_TenBit/cpu"), median("BM_Convert_TenBit/total"),
             "report", 0});
    AddGoal({"convert_pipelined_vs_serial_stages_nv12", median("BM_Convert_Pipelined"), median("BM_Convert_Serial"), "report", 0});
    return true;
}();

} // namespace
