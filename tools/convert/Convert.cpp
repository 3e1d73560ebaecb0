#include "convert/Convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <csignal>
#include <future>
#include <tuple>
#include <cstdio>
#include <iostream>
#include <memory>

#include "Proc/OglManager/OglManager.h"
#include "convert/ConvertJob.h"
#include "convert/CpuConversion.h"
#include "convert/GpuStage.h"
#include "convert/OutputColour.h"
#include "convert/OutputGuard.h"
#include "convert/OutputNames.h"
#include "convert/Pipeline.h"
#include "convert/PixelFormats.h"
#include "convert/Progress.h"
#include "convert/ToolError.h"
#include "convert/VideoInput.h"
#include "convert/VideoOutput.h"
#include "LibraryLog.h"
#include "host/AvColour.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

namespace Talvek::Tool {

namespace {

// Stop requests so far (SIGINT, SIGTERM), and the last one's number.
std::atomic<int> g_signals{0};
std::atomic<int> g_lastSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int sig)
{
    g_lastSignal.store(sig);
    // The first stops after the frames in flight, the second drops them (the
    // output is still closed properly), the third ends the process at once.
    if (g_signals.fetch_add(1) + 1 >= 3) {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

// Installs the command's handlers and restores the previous ones when it ends.
// A closed standard output is an error of the write (EPIPE), not a signal.
class SignalHandlers {
public:
    SignalHandlers()
    {
        g_signals = 0;
        g_lastSignal = 0;
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_int);
        sigaction(SIGTERM, &action, &m_term);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &m_pipe);
    }
    ~SignalHandlers()
    {
        sigaction(SIGINT, &m_int, nullptr);
        sigaction(SIGTERM, &m_term, nullptr);
        sigaction(SIGPIPE, &m_pipe, nullptr);
    }
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

private:
    struct sigaction m_int {}, m_term {}, m_pipe {};
};

// What the input's numbers mean: its tags; untagged, BT.709 from 720 lines
// up and BT.601 below, limited range (the convention of video players);
// JPEG-range formats are full range; the options override.
Proc::ColourDescription InputColour(const ConvertJob& job, const AVCodecContext& d)
{
    Proc::ColourDescription c;
    // Untagged: BT.709 from 720 rows up, BT.601 below, as players guess.
    c.matrix = Proc::MatrixFromAv(d.colorspace, d.height >= 720 ? Proc::ColourMatrix::BT709 : Proc::ColourMatrix::BT601);
    // Grey without a range tag is full range, as libswscale takes it; yuvj is full whatever its tag.
    const AVPixFmtDescriptor* f = av_pix_fmt_desc_get(d.pix_fmt);
    const bool grey = f && f->nb_components <= 2 && !(f->flags & AV_PIX_FMT_FLAG_RGB);
    c.range = JpegRangeBase(d.pix_fmt) != AV_PIX_FMT_NONE
                  ? Proc::ColourRange::Full
                  : Proc::RangeFromAv(d.color_range, grey ? Proc::ColourRange::Full : Proc::ColourRange::Limited);
    c.siting = Proc::SitingFromAv(d.chroma_sample_location);
    c.matrix = job.inMatrix.value_or(c.matrix);
    c.range = job.inRange.value_or(c.range);
    return c;
}


GpuSettings MakeGpuSettings(const ConvertJob& job, const VideoInput& input)
{
    GpuSettings s;
    s.input = FromAVPixelFormat(NearestHeldFormat(input.Format()));
    s.inColour = InputColour(job, input.Decoder());
    s.outColour = s.inColour;
    s.outColour.matrix = job.matrix.value_or(s.outColour.matrix);
    s.outColour.range = job.range.value_or(s.outColour.range);
    s.width = input.Width();
    s.height = input.Height();
    s.output = job.to == PixFmt::None ? s.input : job.to;
    std::tie(s.outWidth, s.outHeight) = job.size.For(s.width, s.height, s.output);
    s.filter = job.filter;
    s.flipH = job.mirror.horizontal;
    s.flipV = job.mirror.vertical;
    s.compose = job.compose;
    s.opacity = job.opacity;
    s.background = job.background;
    // Into NV12 the worker's own interleave on the read-back stays: the
    // decoding thread is the busier side then.
    s.interleaveChroma = Ogl::ConversionPlan::For(GpuStage::Request(s, s.input, s.width, s.height)).HostInterleavePays();
    return s;
}

// Frames an output of one rate repeated or dropped to hold it.
struct RateHeld {
    int64_t duplicated = 0, dropped = 0;
    AVRational rate{0, 1};
};

void PrintSummary(const PipelineResult& r, double busySeconds, double cpuSeconds, const std::string& output,
                  int64_t damaged, const RateHeld& held)
{
    char line[256];
    const double fps = r.seconds > 0 ? static_cast<double>(r.frames) / r.seconds : 0.0;
    const double busy = r.seconds > 0 ? 100.0 * busySeconds / r.seconds : 0.0;
    std::snprintf(line, sizeof line, "talvek-ogl: %lld %s in %.2f s (%.1f fps), GPU worker busy %.0f%%",
                  static_cast<long long>(r.frames), r.frames == 1 ? "frame" : "frames", r.seconds, fps, busy);
    std::cerr << line;
    if (r.decodeSeconds + r.gpuSeconds + r.encodeSeconds > 0) {
        std::snprintf(line, sizeof line, "; decode %.2f s, GPU %.2f s, encode %.2f s", r.decodeSeconds,
                      r.gpuSeconds, r.encodeSeconds);
        std::cerr << line;
    }
    if (r.decodingSeconds > 0) {
        std::snprintf(line, sizeof line, ", decoding busy %.0f%%", 100.0 * r.decodingSeconds / r.seconds);
        std::cerr << line;
    }
    if (cpuSeconds > 0) {
        std::snprintf(line, sizeof line, "; CPU pre-conversion %.0f%%", r.seconds > 0 ? 100.0 * cpuSeconds / r.seconds : 0.0);
        std::cerr << line;
    }
    if (damaged > 0)
        std::cerr << "; " << damaged << " damaged (packets or frames flagged by the demuxer or decoder; -v shows them)";
    if (held.duplicated > 0 || held.dropped > 0) {
        std::snprintf(line, sizeof line, "; %lld duplicated and %lld dropped to hold %.4g fps (the output stores no "
                      "time per frame)", static_cast<long long>(held.duplicated), static_cast<long long>(held.dropped),
                      av_q2d(held.rate));
        std::cerr << line;
    }
    std::cerr << (IsNullOutput(output) ? "" : "; output '" + output + "'") << "\n";
}

// The library's size limit, with what the user can do about it first.
std::string TooLarge(const std::string& libraryText, const GpuSettings& s, uint64_t largest)
{
    const std::string first = libraryText.substr(0, libraryText.find('\n'));
    return "the picture is " + std::to_string(s.width) + "x" + std::to_string(s.height) +
           "; this driver takes at most " + std::to_string(largest) + "x" + std::to_string(largest) +
           ": scale the input down first (" + first + ")";
}

// The run: open the input and the output, plan, run, summary.
int Run(const ConvertJob& options)
{
    SignalHandlers signalHandlers;
    PipelineResult result;
    double busySeconds = 0, cpuSeconds = 0;
    int64_t damaged = 0;
    RateHeld held;
    bool ran = false;
    const auto notice = [&](const std::string& text) {
        if (!options.quiet)
            std::cerr << "talvek-ogl: " << text << "\n";
    };
    try {
        // The OpenGL context starts while the input and output are opened (it
        // touches no file); it is waited for before the first use, and on the
        // way out of a failure too.
        Ogl::OglManager& manager = Ogl::OglManager::GetInstance();
        // The worker is stopped, and waited for, on every way out of the run,
        // a failure included: tasks of pictures after a failed one may still be
        // queued or running, and must not outlive what they read.
        const ScopeExitFunctionWrapper stopWorker([&manager] { manager.Deinitialize(); });
        std::future<void> starting = std::async(std::launch::async, [&manager] { manager.Initialize(); });
        VideoInput input(options.input, options.time);
        GpuSettings settings = MakeGpuSettings(options, input);
        // Formats the library does not hold are converted on the CPU first; the
        // range of the luma it writes is what the GPU reads.
        std::unique_ptr<CpuConversion> cpu;
        if (const AVPixelFormat held = NearestHeldFormat(input.Format());
            held != input.Format() && JpegRangeBase(input.Format()) == AV_PIX_FMT_NONE) {
            cpu = std::make_unique<CpuConversion>(input.Format(), held, input.Width(), input.Height(),
                                                  settings.inColour.range == Proc::ColourRange::Full);
            if (!IsRgb(settings.input) && settings.inColour.range == Proc::ColourRange::Full &&
                !cpu->WritesFullRangeLuma()) {
                settings.inColour.range = Proc::ColourRange::Limited;
                if (!options.range)
                    settings.outColour.range = Proc::ColourRange::Limited;
            }
        }
        // Before anything is written: what the output names, against the input
        // and the overwrite rule (for a pattern, the files this run will write).
        const int64_t known = input.TotalFrames() > 0 ? input.TotalFrames() : -1;
        const int64_t files = options.frames ? (known >= 0 ? std::min(*options.frames, known) : *options.frames) : known;
        OutputGuard::Policy policy;
        policy.overwrite = options.overwrite;
        policy.noOverwrite = options.noOverwrite;
        policy.mayAsk = isatty(STDIN_FILENO) && isatty(STDERR_FILENO) && ResolveName(options.input, true).kind !=
                                                                             ResolvedName::Kind::StandardStream;
        const OutputGuard guard(options.input, options.output, policy, files);

        VideoOutput::Settings out;
        out.path = options.output;
        out.container = options.container;
        out.codec = options.codec;
        out.format = settings.output;
        out.width = settings.outWidth;
        out.height = settings.outHeight;
        out.timeBase = input.TimeBase();
        out.frameRate = input.FrameRate();
        // As ffmpeg's scale filter: the picture keeps its display aspect ratio.
        out.sampleAspectRatio = input.SampleAspectRatio();
        if (options.size.Scales()) {
            AVRational sar{};
            av_reduce(&sar.num, &sar.den, int64_t{out.sampleAspectRatio.num} * settings.outHeight * settings.width,
                      int64_t{out.sampleAspectRatio.den} * settings.outWidth * settings.height, INT32_MAX);
            out.sampleAspectRatio = sar;
            input.AllowSizeChanges();
        }
        out.colour = OutputTags(input.Decoder(), settings);
        out.pictureIndex = options.frame;
        out.guard = &guard;
        VideoOutput output(out);

        starting.get();
        if (!manager.IsInitialized())
            throw ToolError(NoContext());
        const uint64_t largest = manager.GetMaximumTextureSize();
        std::unique_ptr<GpuStage> gpu;
        try {
            if (static_cast<uint64_t>(settings.width) > largest || static_cast<uint64_t>(settings.height) > largest)
                Ogl::DataVideoOGL::Create(settings.input, Conf::FrameInfo{settings.width, settings.height, 1, 1});
            if (static_cast<uint64_t>(settings.outWidth) > largest || static_cast<uint64_t>(settings.outHeight) > largest)
                throw ToolError("--size " + std::to_string(settings.outWidth) + "x" + std::to_string(settings.outHeight) +
                                " is larger than this driver's textures (at most " + std::to_string(largest) + "x" +
                                std::to_string(largest) + ")");
            gpu = std::make_unique<GpuStage>(settings);
        } catch (const Core::MemoryException& e) {
            throw ToolError(TooLarge(e.what(), settings, largest));
        }

        for (const std::string& n : input.Notices())
            notice(n);
        if (cpu)
            notice(cpu->Notice());

        const int64_t total = IsSinglePicture(options.output, options.container)
                                  ? 1
                                  : (options.frames ? std::min(*options.frames, input.TotalFrames() > 0
                                                                                    ? input.TotalFrames()
                                                                                    : *options.frames)
                                                    : input.TotalFrames());
        Progress progress(!options.quiet && isatty(STDERR_FILENO), total);
        Pipeline pipeline(input, *gpu, output, options.inFlight, g_signals, options.frames.value_or(-1),
                          [&](const std::string& w) { notice("warning: " + w); }, cpu.get());
        result = options.serial ? pipeline.RunSerial(progress) : pipeline.Run(progress);
        ran = true;
        progress.Finish();
        busySeconds = gpu->BusySeconds();
        cpuSeconds = cpu ? cpu->Seconds() : 0.0;
        damaged = input.Damaged();
        held = {output.Duplicated(), output.Dropped(), out.frameRate};
        // Closed after a failure too, so what was written stays readable.
        try {
            output.Close();
        } catch (const ToolError& e) {
            if (result.error.empty())
                result.error = e.what();
        }
        if (result.error.empty() && IsSinglePicture(options.output, options.container) &&
            result.frames == 0 && !result.interrupted)
            result.error = "input '" + options.input + "' has no frame " + std::to_string(out.pictureIndex) +
                           " for " + "'" + options.output + "'";
        // A run that wrote nothing did not do what it was asked, and says why;
        // an existing output is still as it was (nothing is opened before the
        // first frame).
        if (result.error.empty() && result.frames == 0 && !result.interrupted)
            result.error = "no frame to write: the input '" + options.input + "' has none" +
                           (options.LimitsTheRange()
                                ? std::string(" in the range asked for (--start, --duration, --frames)")
                                : std::string()) +
                           (IsNullOutput(options.output) ? std::string()
                                                                : "; '" + options.output + "' was not written");
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    if (!result.error.empty() && !ran && g_signals.load() > 0) {
        // Stopped before the run began (while a FIFO waited for its writer,
        // say): what failed is the stop's doing, and the exit says the stop.
        const int sig = g_lastSignal.load();
        notice(std::string(sig == SIGTERM ? "terminated" : "interrupted") + " before the first frame; nothing written");
        return sig == SIGTERM ? 143 : 130;
    }
    if (!result.error.empty()) {
        std::cerr << "talvek-ogl: " << result.error << "\n";
        return 1;
    }
    // A summary only when the run did what it was asked (or was stopped).
    if (ran && (!options.quiet || options.stats))
        PrintSummary(result, busySeconds, cpuSeconds, options.output, damaged, held);
    if (result.interrupted) {
        const int sig = g_lastSignal.load();
        notice(std::string(sig == SIGTERM ? "terminated" : "interrupted") + "; the output holds the frames written");
        return sig == SIGTERM ? 143 : 130;
    }
    return 0;
}

} // namespace

int RunConvert(const ConvertOptions& options)
{
    // Every value is checked before anything is opened or started.
    ConvertJob job;
    try {
        job = ParseJob(options);
    } catch (const UsageError& e) {
        std::cerr << "talvek-ogl: " << e.what() << "\n";
        return 2;
    }
    return Run(job);
}

} // namespace Talvek::Tool
