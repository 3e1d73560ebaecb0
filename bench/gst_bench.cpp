// The GStreamer element against GStreamer's own converters on the same
// driver, whole gst-launch-1.0 pipelines in interleaved rounds: the GL
// elements (glupload ! glcolorconvert [! glcolorscale] ! gldownload) and the
// CPU ones (videoconvert ! videoscale, every thread).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Commands.h"
#include "Ratios.h"

namespace {

using Talvek::Bench::TimeCommand;

// Times shell pipelines for each job and turns the times into ratios. The job's scale target is
// spliced into three gst-launch-1.0 command lines that share one source and one environment
// prefix; TimeCommand runs them in turn for kRounds rounds, and the ratios are stored under names
// built from the job's name. The lambda behind g_rounds declares the same names with their limits
// during static initialisation, so a new job needs its two declarations there as well.
struct Job {
    const char* name;
    const char* scaleTo; // WxH, or null: the source's 1920x1080
};

// Each name becomes the middle of two ratio names, as in gst_1080p_i420_to_nv12_vs_cpu_elements,
// which g_rounds spells out in full.
constexpr Job kJobs[] = {{"1080p_i420_to_nv12", nullptr}, {"1080p_i420_to_720p_nv12", "1280x720"}};
constexpr int kRounds = 5;
constexpr int kFrames = 300;

void BM_GstElement_Rounds(benchmark::State& state)
{
    const bool gst = std::system("command -v gst-launch-1.0 >/dev/null 2>&1") == 0;
    if (!gst) {
        for (const Job& job : kJobs)
            Talvek::Bench::AddRoundNote(std::string("gst_") + job.name + "_vs_gl_elements", "not available: no gst-launch-1.0");
        // The loop still runs, with a placeholder of one second, because under UseManualTime the
        // iteration's length comes from SetIterationTime.
        for (auto _ : state)
            state.SetIterationTime(1.0);
        return;
    }
    // The registry cache goes into a file beside the plugin, apart from the user's own one. All
    // three pipelines get this prefix, so they run in the same environment.
    const std::string env = std::string("env GST_PLUGIN_PATH_1_0='") + TALVEK_PLUGIN_DIR + "' GST_REGISTRY_1_0='" +
                            TALVEK_PLUGIN_DIR + "/bench-registry.bin' GST_GL_WINDOW=egl-device gst-launch-1.0 -q ";
    const std::string source = "videotestsrc num-buffers=" + std::to_string(kFrames) +
                               " pattern=smpte ! video/x-raw,format=I420,width=1920,height=1080 ! ";
    for (auto _ : state) {
        for (const Job& job : kJobs) {
            const std::string size = job.scaleTo ? job.scaleTo : "1920x1080";
            // Splits at the x: "1280x720" gives w = "1280" and h = "720".
            const std::string w = size.substr(0, size.find('x')), h = size.substr(size.find('x') + 1);
            const std::string out = "video/x-raw,format=NV12,width=" + w + ",height=" + h;
            const std::string ours = env + source + "talvekoglconvert ! " + out + " ! fakesink";
            // GStreamer's GL converter goes YUV to YUV through RGBA; glcolorscale scales RGBA.
            const std::string gl = env + source + "glupload ! glcolorconvert ! 'video/x-raw(memory:GLMemory),format=RGBA' ! " +
                                   (job.scaleTo ? "glcolorscale ! 'video/x-raw(memory:GLMemory),format=RGBA,width=" + w +
                                                      ",height=" + h + "' ! "
                                                : std::string()) +
                                   "glcolorconvert ! 'video/x-raw(memory:GLMemory),format=NV12' ! gldownload ! fakesink";
            // With n-threads=0 each element chooses its thread count itself.
            const std::string cpu = env + source + "videoconvert n-threads=0 ! videoscale n-threads=0 ! " + out + " ! fakesink";
            std::vector<double> vsGl, vsCpu;
            bool glRuns = true;
            for (int r = 0; r < kRounds; ++r) {
                const double a = TimeCommand(ours), c = TimeCommand(cpu);
                if (a < 0 || c < 0) {
                    // Either command failing ends the whole benchmark: this job's ratios are
                    // dropped and later jobs do not run, while those already stored stay.
                    state.SkipWithError(("failed: " + ours + " or " + cpu).c_str());
                    return;
                }
                // Time over time, so a value below 1 means that the element was faster.
                vsCpu.push_back(a / c);
                if (glRuns) {
                    // The element is timed again after a GL run, so that each GL ratio comes from
                    // two neighbouring runs. After one failure the GL pipeline is not tried again,
                    // and the job gets a note instead of values.
                    const double b = TimeCommand(gl);
                    if (b < 0)
                        glRuns = false;
                    else
                        vsGl.push_back(TimeCommand(ours) / b);
                }
            }
            Talvek::Bench::AddRoundValues(std::string("gst_") + job.name + "_vs_cpu_elements", vsCpu);
            if (glRuns)
                Talvek::Bench::AddRoundValues(std::string("gst_") + job.name + "_vs_gl_elements", vsGl);
            else
                Talvek::Bench::AddRoundNote(std::string("gst_") + job.name + "_vs_gl_elements",
                                            "not available: the GStreamer GL pipeline did not run");
        }
        state.SetIterationTime(1.0);
    }
}

const bool g_rounds = [] {
    using Talvek::Bench::DeclareRounds;
    // The element may take at most 0.3 of the GL elements' time, and 0.5 when scaling.
    DeclareRounds("gst_1080p_i420_to_nv12_vs_gl_elements", "<=", 0.3);
    DeclareRounds("gst_1080p_i420_to_720p_nv12_vs_gl_elements", "<=", 0.5);
    DeclareRounds("gst_1080p_i420_to_nv12_vs_cpu_elements", "report", 0);
    DeclareRounds("gst_1080p_i420_to_720p_nv12_vs_cpu_elements", "report", 0);
    return true;
}();

} // namespace

// One iteration is enough, as the rounds are inside it; the reported time is a constant and the
// ratios are the result.
BENCHMARK(BM_GstElement_Rounds)->Iterations(1)->UseManualTime();
