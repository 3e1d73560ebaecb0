#include "convert/Convert.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "Proc/OglManager/OglManager.h"
#include "convert/GpuStage.h"
#include "convert/Pipeline.h"
#include "convert/PixelFormats.h"
#include "convert/Progress.h"
#include "convert/ToolError.h"
#include "convert/VideoInput.h"
#include "convert/VideoOutput.h"

namespace Talvek::Tool {

namespace {

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnInterrupt(int)
{
    g_interrupted.store(true);
    // A second Ctrl-C ends the process at once.
    std::signal(SIGINT, SIG_DFL);
}

// Restores the previous handler when the command ends.
class InterruptHandler {
public:
    InterruptHandler()
    {
        g_interrupted = false;
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_previous);
    }
    ~InterruptHandler() { sigaction(SIGINT, &m_previous, nullptr); }
    InterruptHandler(const InterruptHandler&) = delete;
    InterruptHandler& operator=(const InterruptHandler&) = delete;

private:
    struct sigaction m_previous {};
};

Proc::Color ParseBackground(const std::string& text)
{
    std::string hex = text.rfind('#', 0) == 0 ? text.substr(1) : text;
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw ToolError("--background takes a colour as RRGGBB, got '" + text + "'");
    const unsigned long v = std::stoul(hex, nullptr, 16);
    return Proc::Color(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 255);
}

GpuSettings MakeGpuSettings(const ConvertOptions& options, const VideoInput& input)
{
    GpuSettings s;
    s.input = FromAVPixelFormat(input.Format());
    s.width = input.Width();
    s.height = input.Height();
    s.output = s.input;
    if (!options.to.empty()) {
        s.output = ParseTarget(options.to);
        if (s.output == PixFmt::None)
            throw ToolError("unsupported --to '" + options.to + "'; choose among: " + TargetList());
    }
    if (options.flip == "h" || options.flip == "hv" || options.flip == "vh")
        s.flipH = true;
    if (options.flip == "v" || options.flip == "hv" || options.flip == "vh")
        s.flipV = true;
    if (!options.flip.empty() && !s.flipH && !s.flipV)
        throw ToolError("--flip takes h, v or hv, got '" + options.flip + "'");
    if (options.opacity || options.background) {
        s.compose = true;
        s.opacity = static_cast<float>(options.opacity.value_or(1.0));
        if (!(s.opacity >= 0.0f && s.opacity <= 1.0f))
            throw ToolError("--opacity takes a value from 0 to 1, got " + std::to_string(*options.opacity));
        s.background = ParseBackground(options.background.value_or("000000"));
    }
    return s;
}

void CheckOptions(const ConvertOptions& options)
{
    // What can be refused before the input is opened.
    if (!options.to.empty() && ParseTarget(options.to) == PixFmt::None)
        throw ToolError("unsupported --to '" + options.to + "'; choose among: " + TargetList());
    if (options.inFlight < 1 || options.inFlight > 64)
        throw ToolError("--in-flight takes 1 to 64 frames, got " + std::to_string(options.inFlight));
    if (options.frame && (*options.frame < 0 || !VideoOutput::IsSinglePicture(options.output)))
        throw ToolError("--frame takes a frame number (from 0) for a single .png output");
    if (options.background)
        ParseBackground(*options.background);
}

void PrintSummary(const PipelineResult& r, double busySeconds, const std::string& output)
{
    char line[256];
    const double fps = r.seconds > 0 ? static_cast<double>(r.frames) / r.seconds : 0.0;
    const double busy = r.seconds > 0 ? 100.0 * busySeconds / r.seconds : 0.0;
    std::snprintf(line, sizeof line, "talvek-ogl: %lld frames in %.2f s (%.1f fps), GPU worker busy %.0f%%",
                  static_cast<long long>(r.frames), r.seconds, fps, busy);
    std::cerr << line;
    if (r.decodeSeconds + r.gpuSeconds + r.encodeSeconds > 0) {
        std::snprintf(line, sizeof line, "; decode %.2f s, GPU %.2f s, encode %.2f s", r.decodeSeconds,
                      r.gpuSeconds, r.encodeSeconds);
        std::cerr << line;
    }
    std::cerr << (VideoOutput::IsNull(output) ? "" : "; output '" + output + "'") << "\n";
}

} // namespace

int RunConvert(const ConvertOptions& options)
{
    InterruptHandler interruptHandler;
    PipelineResult result;
    double busySeconds = 0;
    bool ran = false;
    try {
        CheckOptions(options);
        VideoInput input(options.input);
        const GpuSettings settings = MakeGpuSettings(options, input);

        Ogl::OglManager& manager = Ogl::OglManager::GetInstance();
        manager.Initialize();
        if (!manager.IsInitialized())
            throw ToolError("no OpenGL context could be created (see the log above)");
        GpuStage gpu(settings);

        VideoOutput::Settings out;
        out.path = options.output;
        out.codec = options.codec;
        out.format = settings.output;
        out.width = settings.width;
        out.height = settings.height;
        out.timeBase = input.TimeBase();
        out.frameRate = input.FrameRate();
        out.pictureIndex = options.frame.value_or(0);
        VideoOutput output(out);

        const int64_t total = VideoOutput::IsSinglePicture(options.output) ? 1 : input.TotalFrames();
        Progress progress(!options.quiet && isatty(STDERR_FILENO), total);
        Pipeline pipeline(input, gpu, output, options.inFlight, g_interrupted);
        result = options.serial ? pipeline.RunSerial(progress) : pipeline.Run(progress);
        ran = true;
        progress.Finish();
        busySeconds = gpu.BusySeconds();
        // Closed after a failure too, so what was written stays readable.
        try {
            output.Close();
        } catch (const ToolError& e) {
            if (result.error.empty())
                result.error = e.what();
        }
        if (result.error.empty() && VideoOutput::IsSinglePicture(options.output) && result.frames == 0)
            result.error = "input '" + options.input + "' has no frame " + std::to_string(out.pictureIndex) +
                           " for " + "'" + options.output + "'";
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    if (ran)
        PrintSummary(result, busySeconds, options.output);
    if (!result.error.empty()) {
        std::cerr << "talvek-ogl: " << result.error << "\n";
        return 1;
    }
    if (result.interrupted) {
        std::cerr << "talvek-ogl: interrupted; the output holds the frames written\n";
        return 130;
    }
    return 0;
}

} // namespace Talvek::Tool
