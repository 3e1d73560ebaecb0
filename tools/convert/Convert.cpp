#include "convert/Convert.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <climits>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <tuple>
#include <cstdio>
#include <iostream>
#include <memory>

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "convert/ConvertJob.h"
#include "convert/CpuConversion.h"
#include "convert/DisplayTurn.h"
#include "convert/GpuStage.h"
#include "convert/OutputColour.h"
#include "convert/OutputGuard.h"
#include "convert/OutputKind.h"
#include "convert/OutputNames.h"
#include "convert/Pipeline.h"
#include "convert/PixelFormats.h"
#include "convert/Progress.h"
#include "convert/StreamCopy.h"
#include "convert/ToolError.h"
#include "convert/VideoInput.h"
#include "convert/VideoOutput.h"
#include "LibraryLog.h"
#include "host/AvColour.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mastering_display_metadata.h>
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
    // RGB is full range whatever its tag says; the range here is the one a
    // YUV output takes from it: limited, as libswscale makes it.
    const bool rgb = f && (f->flags & AV_PIX_FMT_FLAG_RGB);
    c.range = JpegRangeBase(d.pix_fmt) != AV_PIX_FMT_NONE ? Proc::ColourRange::Full
              : rgb                                        ? Proc::ColourRange::Limited
                  : Proc::RangeFromAv(d.color_range, grey ? Proc::ColourRange::Full : Proc::ColourRange::Limited);
    c.siting = Proc::SitingFromAv(d.chroma_sample_location);
    c.transfer = Proc::TransferFromAv(d.color_trc);
    c.primaries = Proc::PrimariesFromAv(d.color_primaries);
    c.matrix = job.inMatrix.value_or(c.matrix);
    c.range = job.inRange.value_or(c.range);
    return c;
}

// The light levels of an HDR stream, from its side data (the mastering
// display's and the content light level), and that side data as it is.
Proc::LightLevels StreamLight(const VideoInput& input,
                              std::vector<std::pair<AVPacketSideDataType, std::string>>& sideData)
{
    Proc::LightLevels light;
    const AVStream& stream = *input.Container().streams[input.VideoStream()];
    for (const AVPacketSideDataType type : {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, AV_PKT_DATA_CONTENT_LIGHT_LEVEL}) {
        size_t size = 0;
        const uint8_t* data = av_stream_get_side_data(&stream, type, &size);
        if (!data)
            continue;
        sideData.emplace_back(type, std::string(reinterpret_cast<const char*>(data), size));
        if (type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL && size >= sizeof(AVContentLightMetadata))
            light.maxCll = reinterpret_cast<const AVContentLightMetadata*>(data)->MaxCLL;
        if (type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA && size >= sizeof(AVMasteringDisplayMetadata)) {
            const auto* m = reinterpret_cast<const AVMasteringDisplayMetadata*>(data);
            if (m->has_luminance) {
                light.masteringPeak = av_q2d(m->max_luminance);
                light.masteringBlack = av_q2d(m->min_luminance);
            }
        }
    }
    return light;
}

const char* PrimariesName(Proc::ColourPrimaries p)
{
    switch (p) {
    case Proc::ColourPrimaries::BT2020: return "BT.2020";
    case Proc::ColourPrimaries::DCIP3D65: return "DCI-P3 D65";
    case Proc::ColourPrimaries::BT601_525: return "BT.601 525";
    case Proc::ColourPrimaries::BT601_625: return "BT.601 625";
    case Proc::ColourPrimaries::BT709: break;
    }
    return "BT.709";
}

// What the output's light is: the input's, unless --transfer or --primaries
// say otherwise, or HDR goes into 8 bits (SDR BT.709 then, tone-mapped, but
// with --tonemap none), with a notice where it is tone-mapped.
void OutputLight(const ConvertJob& job, GpuSettings& s, std::vector<std::string>& notices)
{
    const bool hdrInto8 = s.inColour.Hdr() && Ogl::GetFrameLayout(s.output).depth <= 8 && !job.keepLight;
    if (hdrInto8) {
        s.outColour.transfer = Proc::ColourTransfer::BT709;
        s.outColour.primaries = Proc::ColourPrimaries::BT709;
        if (!job.matrix && s.outColour.matrix == Proc::ColourMatrix::BT2020)
            s.outColour.matrix = Proc::ColourMatrix::BT709;
    }
    s.outColour.transfer = job.transfer.value_or(s.outColour.transfer);
    s.outColour.primaries = job.primaries.value_or(s.outColour.primaries);
    s.outColour.light = s.outColour.transfer == s.inColour.transfer ? s.inColour.light : Proc::LightLevels{};
    s.tone = job.tone;
    s.dither = job.dither;
    if (s.inColour.Hdr() && !s.outColour.Hdr()) {
        char peak[32];
        std::snprintf(peak, sizeof peak, "%.0f", s.inColour.light.SourcePeak());
        notices.push_back(std::string(av_color_transfer_name(Proc::AvFromTransfer(s.inColour.transfer))) + " " +
                          PrimariesName(s.inColour.primaries) + " tone-mapped to " + PrimariesName(s.outColour.primaries) +
                          " SDR (" + Proc::ToneCurveName(s.tone) + ", peak " + peak + " cd/m²)");
    }
}


// The output's format: --to, else the input's where the output stores it,
// else the one the encoder takes that loses least of it (as ffmpeg picks).
PixFmt OutputFormat(const ConvertJob& job, PixFmt input, std::vector<std::string>& notices)
{
    if (job.to != PixFmt::None)
        return job.to;
    if (IsNullOutput(job.output))
        return input;
    const OutputKind kind = ResolveOutputKind(job.output, job.container, job.codec);
    const PixFmt chosen = kind.Negotiated(input);
    if (chosen == PixFmt::None || chosen == input)
        return input;
    notices.push_back("the output is " + FormatName(chosen) + ": " + kind.codec + " cannot store the input's " +
                      FormatName(input) + " (--to chooses another)");
    return chosen;
}

// The input's display matrix, as the output is to show it: the turn that
// makes the picture upright (ffmpeg's autorotation), or none with the matrix
// carried (--no-autorotate, or a rotation that is not a quarter turn).
Ogl::Orientation DisplayTurn(const ConvertJob& job, const VideoInput& input, std::vector<std::string>& notices,
                             std::optional<std::array<int32_t, 9>>& carried)
{
    const int32_t* m = input.DisplayMatrix();
    if (!m)
        return Ogl::Orientation::Identity;
    int32_t matrix[9];
    std::copy(m, m + 9, matrix);
    const std::optional<Ogl::Orientation> turn = job.autorotate ? OrientationOfDisplayMatrix(matrix) : std::nullopt;
    if (turn)
        return *turn;
    carried.emplace();
    std::copy(matrix, matrix + 9, carried->begin());
    if (job.autorotate) {
        char degrees[32];
        std::snprintf(degrees, sizeof degrees, "%.0f", ClockwiseDegrees(matrix));
        notices.push_back(std::string("the input's rotation of ") + degrees +
                          " degrees is not a quarter turn: the pixels are kept and the output carries the rotation");
    }
    return Ogl::Orientation::Identity;
}

GpuSettings MakeGpuSettings(const ConvertJob& job, const VideoInput& input, std::vector<std::string>& notices,
                            std::optional<std::array<int32_t, 9>>& carriedMatrix)
{
    GpuSettings s;
    s.input = FromAVPixelFormat(NearestHeldFormat(input.Format()));
    s.inColour = InputColour(job, input.Decoder());
    s.outColour = s.inColour;
    s.outColour.matrix = job.matrix.value_or(s.outColour.matrix);
    s.outColour.range = job.range.value_or(s.outColour.range);
    s.width = input.Width();
    s.height = input.Height();
    s.output = OutputFormat(job, s.input, notices);
    std::vector<std::pair<AVPacketSideDataType, std::string>> sideData;
    s.inColour.light = StreamLight(input, sideData);
    OutputLight(job, s, notices);
    // The display's turn first, then --flip, as one orientation: one that
    // swaps the axes is its own step; the others are mirrors of the rest.
    const Ogl::Orientation flip = job.mirror.horizontal && job.mirror.vertical ? Ogl::Orientation::Rotate180
                                  : job.mirror.horizontal                    ? Ogl::Orientation::FlipH
                                  : job.mirror.vertical                      ? Ogl::Orientation::FlipV
                                                                             : Ogl::Orientation::Identity;
    const Ogl::Orientation total = Ogl::Then(DisplayTurn(job, input, notices, carriedMatrix), flip);
    const bool turns = Ogl::SwapsAxes(total);
    Orient(s, total);
    // --size applies to the upright picture.
    std::tie(s.outWidth, s.outHeight) = job.size.For(turns ? s.height : s.width, turns ? s.width : s.height, s.output);
    s.filter = job.filter;
    s.deinterlace = job.deinterlace != ConvertJob::Deinterlace::None;
    s.perField = job.deinterlace == ConvertJob::Deinterlace::PerField;
    s.topFieldFirst = job.topFieldFirst;
    s.compose = job.compose;
    s.opacity = job.opacity;
    s.background = job.background;
    // Into NV12 the worker's own interleave on the read-back stays: the
    // decoding thread is the busier side then.
    s.interleaveChroma =
        !turns && !s.deinterlace && Ogl::ConversionPlan::For(GpuStage::PictureRequest(s))->HostInterleavePays();
    return s;
}

// Frames an output of one rate repeated or dropped to hold it.
struct RateHeld {
    int64_t duplicated = 0, dropped = 0;
    AVRational rate{0, 1};
    bool asked = false; // --rate, not the kind
};

void PrintSummary(const PipelineResult& r, double busySeconds, bool passedThrough, double cpuSeconds, const std::string& output,
                  int64_t damaged, const RateHeld& held)
{
    char line[256];
    const double fps = r.seconds > 0 ? static_cast<double>(r.frames) / r.seconds : 0.0;
    const double busy = r.seconds > 0 ? 100.0 * busySeconds / r.seconds : 0.0;
    std::snprintf(line, sizeof line, "talvek-ogl: %lld %s in %.2f s (%.1f fps), GPU worker busy %.0f%%",
                  static_cast<long long>(r.frames), r.frames == 1 ? "frame" : "frames", r.seconds, fps, busy);
    if (passedThrough)
        std::snprintf(line, sizeof line, "talvek-ogl: %lld %s in %.2f s (%.1f fps), no GPU work (the pictures pass "
                      "through as decoded: same format, size and colour)",
                      static_cast<long long>(r.frames), r.frames == 1 ? "frame" : "frames", r.seconds, fps);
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
    if (r.encodingSeconds > 0 && !IsNullOutput(output)) {
        std::snprintf(line, sizeof line, ", encoding busy %.0f%%", 100.0 * r.encodingSeconds / r.seconds);
        std::cerr << line;
    }
    if (cpuSeconds > 0) {
        std::snprintf(line, sizeof line, "; CPU pre-conversion %.0f%%", r.seconds > 0 ? 100.0 * cpuSeconds / r.seconds : 0.0);
        std::cerr << line;
    }
    if (damaged > 0)
        std::cerr << "; " << damaged << " damaged (packets or frames flagged by the demuxer or decoder; -v shows them)";
    if (held.duplicated > 0 || held.dropped > 0) {
        std::snprintf(line, sizeof line, "; %lld duplicated and %lld dropped to hold %.4g fps (%s)",
                      static_cast<long long>(held.duplicated), static_cast<long long>(held.dropped), av_q2d(held.rate),
                      held.asked ? "--rate" : "the output stores no time per frame");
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

// What a run opened before its first frame: the input, what it asks of the
// GPU, the CPU's pre-conversion, the output and the guard it writes under.
struct Opened {
    std::unique_ptr<VideoInput> input;
    GpuSettings settings;
    std::unique_ptr<CpuConversion> cpu;
    std::unique_ptr<OutputGuard> guard;
    VideoOutput::Settings out;
    std::unique_ptr<VideoOutput> output;
    std::vector<std::string> notices; // for the user, before the first frame
};

// Opens the input and checks the output (nothing is written yet).
Opened Open(const ConvertJob& job)
{
    Opened o;
    o.input = std::make_unique<VideoInput>(job.input, job.time);
    VideoInput& input = *o.input;
    GpuSettings& settings = o.settings;
    std::optional<std::array<int32_t, 9>> carriedMatrix;
    settings = MakeGpuSettings(job, input, o.notices, carriedMatrix);
    // Formats the library does not hold are converted on the CPU first; the
    // range of the luma it writes is what the GPU reads.
    if (const AVPixelFormat held = NearestHeldFormat(input.Format());
        held != input.Format() && JpegRangeBase(input.Format()) == AV_PIX_FMT_NONE) {
        o.cpu = std::make_unique<CpuConversion>(input.Format(), held, input.Width(), input.Height(),
                                                settings.inColour.range == Proc::ColourRange::Full);
        if (!IsRgb(settings.input) && settings.inColour.range == Proc::ColourRange::Full &&
            !o.cpu->WritesFullRangeLuma()) {
            settings.inColour.range = Proc::ColourRange::Limited;
            if (!job.range)
                settings.outColour.range = Proc::ColourRange::Limited;
        }
    }
    // Before anything is written: what the output names, against the input
    // and the overwrite rule (for a pattern, the files this run will write).
    const int64_t known = input.TotalFrames() > 0 ? input.TotalFrames() : -1;
    const int64_t files = job.frames ? (known >= 0 ? std::min(*job.frames, known) : *job.frames) : known;
    OutputGuard::Policy policy;
    policy.overwrite = job.overwrite;
    policy.noOverwrite = job.noOverwrite;
    policy.mayAsk = isatty(STDIN_FILENO) && isatty(STDERR_FILENO) &&
                    ResolveName(job.input, true).kind != ResolvedName::Kind::StandardStream;
    o.guard = std::make_unique<OutputGuard>(job.input, job.output, policy, files);

    VideoOutput::Settings& out = o.out;
    out.path = job.output;
    out.container = job.container;
    out.codec = job.codec;
    out.encoder = job.encoder;
    out.format = settings.output;
    out.width = settings.outWidth;
    out.height = settings.outHeight;
    out.timeBase = input.TimeBase();
    out.frameRate = job.rate.value_or(input.FrameRate());
    // HDR kept as it is keeps its mastering display and content light level.
    std::vector<std::pair<AVPacketSideDataType, std::string>> light;
    StreamLight(input, light);
    if (settings.inColour.Hdr() && settings.outColour.transfer == settings.inColour.transfer)
        out.streamSideData = light;
    // A picture per field: twice the rate, and a time base that holds the half frame.
    if (settings.perField) {
        out.timeBase.den *= 2;
        if (!job.rate)
            out.frameRate = av_mul_q(out.frameRate, AVRational{2, 1});
    }
    out.constantRate = job.rate.has_value();
    out.inputFrameRate = input.FrameRate();
    out.displayMatrix = carriedMatrix;
    // As ffmpeg's scale filter: the picture keeps its display aspect ratio
    // (a turn that swaps the axes turns its pixels' shape too).
    const bool turns = Ogl::SwapsAxes(settings.turn);
    out.sampleAspectRatio = turns ? av_inv_q(input.SampleAspectRatio()) : input.SampleAspectRatio();
    const int64_t uprightWidth = turns ? settings.height : settings.width;
    const int64_t uprightHeight = turns ? settings.width : settings.height;
    if (job.size.Scales()) {
        AVRational sar{};
        av_reduce(&sar.num, &sar.den, int64_t{out.sampleAspectRatio.num} * settings.outHeight * uprightWidth,
                  int64_t{out.sampleAspectRatio.den} * settings.outWidth * uprightHeight, INT32_MAX);
        out.sampleAspectRatio = sar;
        input.AllowSizeChanges();
    }
    out.colour = OutputTags(input.Decoder(), settings);
    out.pictureIndex = job.frame;
    out.guard = o.guard.get();
    o.output = std::make_unique<VideoOutput>(out);
    // The other streams, as far as the output holds them.
    if (!IsNullOutput(job.output)) {
        CopyPlan copy = PlanStreamCopy(input.Container(), input.VideoStream(), o.output->Kind(), job.streams);
        input.CopyStreams(copy.Indices());
        o.output->CopyFrom(input.Container(), input.VideoStream(), copy.streams, input.StartMicroseconds(),
                           job.time.duration);
        o.notices.insert(o.notices.end(), copy.notices.begin(), copy.notices.end());
    }
    return o;
}

// The GPU side of the opened run, within the limits of the context that has started.
std::unique_ptr<GpuStage> Plan(const Opened& o, Ogl::OglManager& manager)
{
    if (!manager.IsInitialized())
        throw ToolError(NoContext());
    const GpuSettings& settings = o.settings;
    const uint64_t largest = manager.GetMaximumTextureSize();
    try {
        if (static_cast<uint64_t>(settings.width) > largest || static_cast<uint64_t>(settings.height) > largest)
            Ogl::DataVideoOGL::Create(settings.input, Conf::FrameInfo{settings.width, settings.height, 1, 1});
        if (static_cast<uint64_t>(settings.outWidth) > largest || static_cast<uint64_t>(settings.outHeight) > largest)
            throw ToolError("--size " + std::to_string(settings.outWidth) + "x" + std::to_string(settings.outHeight) +
                            " is larger than this driver's textures (at most " + std::to_string(largest) + "x" +
                            std::to_string(largest) + ")");
        return std::make_unique<GpuStage>(settings);
    } catch (const Core::MemoryException& e) {
        throw ToolError(TooLarge(e.what(), settings, largest));
    }
}

// What the run did, for its summary.
struct Ran {
    PipelineResult result;
    double busySeconds = 0, cpuSeconds = 0;
    bool passedThrough = false;
    int64_t damaged = 0;
    RateHeld held;
};

// The frames through the pipeline; the output is closed after a failure too,
// so what was written stays readable.
Ran RunPipeline(const ConvertJob& job, Opened& o, GpuStage& gpu, const std::function<void(const std::string&)>& notice)
{
    VideoInput& input = *o.input;
    VideoOutput& output = *o.output;
    const bool single = IsSinglePicture(job.output, job.container);
    const int64_t total =
        single ? 1
               : (job.frames ? std::min(*job.frames, input.TotalFrames() > 0 ? input.TotalFrames() : *job.frames)
                             : input.TotalFrames());
    Progress progress(!job.quiet && isatty(STDERR_FILENO), total);
    Pipeline pipeline(input, gpu, output, job.inFlight, g_signals, job.frames.value_or(-1),
                      [&](const std::string& w) { notice("warning: " + w); }, o.cpu.get());
    Ran ran;
    PipelineResult& result = ran.result;
    result = job.serial ? pipeline.RunSerial(progress) : pipeline.Run(progress);
    progress.Finish();
    ran.busySeconds = gpu.BusySeconds();
    ran.passedThrough = gpu.PassesThrough();
    ran.cpuSeconds = o.cpu ? o.cpu->Seconds() : 0.0;
    ran.damaged = input.Damaged();
    ran.held = {output.Duplicated(), output.Dropped(), o.out.frameRate, job.rate.has_value()};
    try {
        // The copied packets read after the last picture.
        for (PacketPtr& packet : input.TakeCopiedPackets())
            output.WriteCopied(std::move(packet));
    } catch (const ToolError& e) {
        if (result.error.empty())
            result.error = e.what();
    }
    try {
        output.Close();
    } catch (const ToolError& e) {
        if (result.error.empty())
            result.error = e.what();
    }
    if (result.error.empty() && single && result.frames == 0 && !result.interrupted)
        result.error = "input '" + job.input + "' has no frame " + std::to_string(o.out.pictureIndex) + " for " + "'" +
                       job.output + "'";
    // A run that wrote nothing did not do what it was asked, and says why;
    // an existing output is still as it was (nothing is opened before the
    // first frame).
    if (result.error.empty() && result.frames == 0 && !result.interrupted)
        result.error = "no frame to write: the input '" + job.input + "' has none" +
                       (job.LimitsTheRange() ? std::string(" in the range asked for (--start, --duration, --frames)")
                                             : std::string()) +
                       (IsNullOutput(job.output) ? std::string() : "; '" + job.output + "' was not written");
    return ran;
}

// The run: open the input and the output, plan, run, summary.
int Run(const ConvertJob& job)
{
    SignalHandlers signalHandlers;
    std::optional<Ran> ran;
    std::string error;
    const auto notice = [&](const std::string& text) {
        if (!job.quiet)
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
        Opened opened = Open(job);
        starting.get();
        const std::unique_ptr<GpuStage> gpu = Plan(opened, manager);
        for (const std::string& n : opened.input->Notices())
            notice(n);
        if (opened.cpu)
            notice(opened.cpu->Notice());
        for (const std::string& n : opened.notices)
            notice(n);
        ran = RunPipeline(job, opened, *gpu, notice);
        error = ran->result.error;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty() && !ran && g_signals.load() > 0) {
        // Stopped before the run began (while a FIFO waited for its writer,
        // say): what failed is the stop's doing, and the exit says the stop.
        const int sig = g_lastSignal.load();
        notice(std::string(sig == SIGTERM ? "terminated" : "interrupted") + " before the first frame; nothing written");
        return sig == SIGTERM ? 143 : 130;
    }
    if (!error.empty()) {
        std::cerr << "talvek-ogl: " << error << "\n";
        return 1;
    }
    // A summary only when the run did what it was asked (or was stopped).
    if (!job.quiet || job.stats)
        PrintSummary(ran->result, ran->busySeconds, ran->passedThrough, ran->cpuSeconds, job.output, ran->damaged, ran->held);
    if (ran->result.interrupted) {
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
