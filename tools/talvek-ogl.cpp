// Command-line front end of the library. "info" starts the manager, prints the
// driver information and the context description, runs one task and stops;
// "convert" runs real video through the GPU frame path.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <glog/logging.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/OpenGLContext.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/TextureFormatProbe.h"
#include "DeviceList.h"
#include "LibraryLog.h"
#include "convert/Convert.h"
#include "convert/OutputKind.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// Runs the whole life of the worker once: start, query, one task, stop. Returns 0 only when driver
// information was available and the task reports itself done, so a script can use the exit status
// as a check that OpenGL works here.
int Info()
{
    OglManager& manager = OglManager::GetInstance();
    // Has to come before GetInformation and DoBackgroundTask. Its outcome is not read here; the
    // empty information below is what tells a failed start.
    manager.Initialize();
    const auto info = manager.GetInformation();
    // An empty result means there is no context to describe or to run a task on, so the command
    // ends with status 1 before anything goes to standard output.
    if (!info) {
        std::cerr << "talvek-ogl: " << Tool::NoContext() << "\n";
        return 1;
    }
    // Both variables are filled by the task through references, so they must outlive it, and they
    // hold their results only after WaitForComplete.
    std::string description;
    std::size_t programs = 0;
    // The context belongs to the worker thread, so the context description and the program count
    // are gathered inside a task and carried back as plain values. The capability argument is not
    // needed and stays unnamed.
    const SP<IOglTask> task = MakeTask([&](OglCapability, const ShaderStorage& storage) {
        description = ContextDescription();
        // Storage that is not valid is not asked for its count; the report then reads 0 programs.
        programs = storage.IsValid() ? storage.BuiltinProgramCount() : 0;
    });
    // DoBackgroundTask hands the work over and WaitForComplete blocks this thread until it has
    // ended. Without the wait, the printing below would read description and programs while the
    // worker may still be writing them.
    manager.DoBackgroundTask(task);
    task->WaitForComplete();

    // The capability appears twice, as text and as its enum number in brackets. The 16 in the last
    // line is part of the printed text, not a value asked of the storage, so it has to be kept in
    // step with the set of built-in programs by hand.
    std::cout << "OpenGL version:      " << info->version << "\n"
              << "Version number:      " << info->GetVersionString() << "\n"
              << "Renderer:            " << info->renderer << "\n"
              << "Vendor:              " << info->vendor << "\n"
              << "Capability:          " << info->GetCapabilityString() << " ("
              << static_cast<int>(info->capability) << ")\n"
              << "Max texture size:    " << info->maxTextureSize << "\n"
              << "Context:             " << description << "\n"
              << "Task on worker:      " << (task->IsDone() ? "done" : "not done") << "\n"
              << "Built-in programs:   " << programs << " of 16 compiled\n";
    // The probe's formats and tests are printed only if it ran; otherwise this section is left out
    // entirely and the exit status does not change. A failed format test does not change the
    // status either.
    const TextureFormatProbeResult probe = GetTextureFormatProbeResult();
    if (probe.ran) {
        std::cout << "One-channel format:  " << GlFormatName(probe.formatRED) << "/" << GlFormatName(probe.formatInternalR8)
                  << "\n"
                  << "Two-channel format:  " << GlFormatName(probe.formatRG) << "/" << GlFormatName(probe.formatInternalRG8)
                  << "\n"
                  << "Format tests:        " << probe.PassedCount() << "/" << probe.tests.size() << " passed\n";
        for (const auto& t : probe.tests)
            std::cout << "  " << (t.passed ? "passed  " : "FAILED  ") << t.name << "\n";
    }
    // Stops the manager only after the task has ended and the report is written.
    manager.Deinitialize();
    return task->IsDone() ? 0 : 1;
}

// Unpacks FFmpeg's packed version number: major above bit 16, minor in bits 8 to 15, micro in the
// low 8 bits. For example 0x3B2764 gives 0x3B, 0x27 and 0x64, printed as "59.39.100". The major
// needs no mask because nothing lies above it.
std::string FfmpegVersion(unsigned v)
{
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// Starts the manager just to read the driver's version, without running a task. A machine with no
// usable context still gets the tool and FFmpeg versions and status 0, unlike Info, which treats
// that as a failure.
int Version()
{
    std::cout << "talvek-ogl " << TALVEK_OGL_VERSION << "\n";
    OglManager& manager = OglManager::GetInstance();
    manager.Initialize();
    if (const auto info = manager.GetInformation())
        std::cout << "OpenGL:     " << info->version << ", " << info->renderer << "\n";
    else
        std::cout << "OpenGL:     no context could be created\n";
    manager.Deinitialize();
    // The library versions are asked of the FFmpeg libraries at run time, not taken from the
    // header macros, so they name what is really loaded.
    std::cout << "FFmpeg:     " << av_version_info() << " (libavutil " << FfmpegVersion(avutil_version())
              << ", libavcodec " << FfmpegVersion(avcodec_version()) << ", libavformat "
              << FfmpegVersion(avformat_version()) << ")\n";
    return 0;
}

// The words main accepts in first place. They must match the add_subcommand names below: a
// subcommand added there but not here would be turned away as unknown before the parser sees it.
const char* const kCommands[] = {"info", "convert"};

} // namespace

// Exit statuses: 2 for a command line that cannot be used, 1 for a device or context that fails,
// otherwise what the chosen command returns. The order is fixed: parse, set up logging, choose the
// device, then run, since each step depends on the one before.
int main(int argc, char** argv)
{

    // A first word that is neither an option nor a command is named as such,
    // not taken for a missing command.
    if (argc > 1 && argv[1][0] != '-' &&
        std::none_of(std::begin(kCommands), std::end(kCommands), [&](const char* c) { return std::strcmp(c, argv[1]) == 0; })) {
        // Only the first word is tested here. In "-v foo" the first word is an option, so the
        // stray word is left to the parser, which also ends in status 2.
        std::cerr << "talvek-ogl: unknown command '" << argv[1] << "'; the commands are info and convert (see --help)\n";
        return 2;
    }

    // The explicit name keeps "talvek-ogl" in the help text whatever path the program was started
    // by.
    CLI::App app("talvek-ogl: one OpenGL context on a worker thread, and video frames on it", "talvek-ogl");
    // Zero subcommands are allowed so that --version works alone. A bare call therefore parses
    // without error and is caught at the end of main.
    app.require_subcommand(0, 1);
    bool verbose = false, version = false;
    // The options below are bound to these fields by reference and written during parse. A field
    // whose option is not given keeps the default that ConvertOptions sets.
    Tool::ConvertOptions options;
    app.add_flag("-v,--verbose", verbose, "Log the libraries' own lines too");
    app.add_flag("-q,--quiet", options.quiet, "Errors only: no progress, notices or summary");
    app.add_flag("-V,--version", version, "The versions of talvek-ogl, the OpenGL driver and FFmpeg");
    // Empty means no device was asked for, and the choice is then skipped.
    std::string device;
    app.add_option("--device", device,
                   "The EGL device for the OpenGL context: an index of 'info --devices', or a render node's path "
                   "(default: Mesa's surfaceless platform)");
    CLI::App* info = app.add_subcommand("info", "Start the OpenGL worker, print the driver information, run one task, stop");
    // Lets options of the main program follow the subcommand: "info -v" works like "-v info".
    info->fallthrough();
    bool devices = false;
    info->add_flag("--devices", devices, "List the EGL devices (GPUs and software renderers) instead");

    // The options added to this subcommand are recognised only after the word convert; the general
    // ones, such as --quiet and --device, belong to app and reach it through fallthrough.
    CLI::App* convert = app.add_subcommand("convert", "Convert video through the GPU frame path");
    convert->fallthrough();
    // The list of raw Matroska formats comes from a function, so this part of the help follows the
    // code that decides it.
    convert->footer("INPUT: a file or URL FFmpeg reads, - for standard input, or lavfi:GRAPH\n"
                    "       (e.g. lavfi:testsrc2=size=1280x720:duration=5)\n"
                    "OUTPUT: .y4m, .nut, .mkv, .png (one picture), a pattern such as out-%04d.png, null,\n"
                    "        or - (standard output) with --format\n"
                    ".mkv with rawvideo stores " + Tool::MatroskaRawFormats() +
                    "; .nut stores every format,\n"
                    "        and --codec ffv1 stores every format in either\n"
                    "TIME: seconds (12.5) or [HH:]MM:SS[.m] (01:02:03.5), as ffmpeg's -ss and -t");
    // Positionals are filled in the order they are added, so INPUT must stay ahead of OUTPUT.
    // Being required counts only when convert is given; info and --version run without them.
    convert->add_option("INPUT", options.input, "What to read")->required();
    convert->add_option("OUTPUT", options.output, "Where to write; its extension picks the kind")->required();
    convert->add_option("-f,--format", options.container,
                        "The output kind when the name does not say: y4m, nut, mkv, png, mp4, webm, mpegts, or any "
                        "muxer name");
    // No validator is attached to this option or those after it, so the parser does not hold a
    // value to the names or ranges in its help text. A new format has to be added to this text by
    // hand.
    convert->add_option("--to", options.to,
                        "Output pixel format, any the library holds: yuv420p, rgb24, bgr24, yuv422p, yuv444p, yuv410p, "
                        "yuv411p, nv12, nv21, argb, rgba, abgr, bgra, yuv440p, yuva420p, yuva422p, yuva444p; of 10, "
                        "12 and 16 bits: yuv420p10le, yuv422p10le, yuv444p10le, yuv420p12le, yuv422p12le, yuv444p12le, "
                        "yuv420p16le, yuv444p16le, yuva444p16le, p010le, p016le, rgb48le, rgba64le, x2rgb10le; grey: gray, gray10le, "
                        "gray12le, gray16le (default: the "
                        "input's, or the nearest held format)");
    convert->add_option("--in-matrix", options.inMatrix,
                        "What the input's YUV is: bt601, bt709, bt2020, smpte240m, fcc (default: its tags; untagged, "
                        "bt709 from 720 lines up, bt601 below)");
    convert->add_option("--in-range", options.inRange, "The input's range: limited or full (default: its tags; limited)");
    convert->add_option("--matrix", options.matrix, "The output's YUV matrix (default: the input's)");
    convert->add_option("--range", options.range, "The output's range: limited or full (default: the input's)");
    convert->add_option("--transfer", options.transfer,
                        "The output's transfer: bt709, srgb, linear, smpte2084 (pq), arib-std-b67 (hlg), gamma22, "
                        "gamma28 (default: the input's; SDR bt709 for HDR into 8 bits)");
    convert->add_option("--primaries", options.primaries,
                        "The output's primaries: bt709, bt2020, smpte432 (p3), smpte170m, bt470bg (default: the "
                        "input's; bt709 for HDR into 8 bits)");
    convert->add_option("--tonemap", options.tonemap,
                        "HDR into SDR: bt2390 (default), clip, reinhard, hable, mobius; none keeps the input's "
                        "transfer and primaries");
    convert->add_option("--dither", options.dither,
                        "Where the levels drop (fewer bits, or light worked in float): ordered (default, a 16x16 Bayer "
                        "matrix) or none (to the nearest level)");
    convert->add_option("--size", options.size,
                        "Scale to WxH on the GPU (-1 for one side keeps the aspect ratio, rounded to the output's "
                        "chroma subsampling)");
    convert->add_option("--filter", options.filter,
                        "The scaling filter: nearest, bilinear, bicubic (default, as ffmpeg's), mitchell, catmull-rom, "
                        "lanczos, area");
    convert->add_option("--codec", options.codec,
                        "The video encoder, any of this FFmpeg (libx264, libx265, libvpx-vp9, libsvtav1, ffv1, "
                        "prores_ks, ...; default: the container's, rawvideo for .nut and .mkv)");
    convert->add_option("--crf", options.crf, "The encoder's constant quality (as ffmpeg's -crf)");
    convert->add_option("--bitrate", options.bitrate, "The video bit rate, such as 4M (as ffmpeg's -b:v)");
    convert->add_option("--preset", options.preset, "The encoder's preset (as ffmpeg's -preset)");
    convert->add_option("--gop", options.gop, "Frames from one key frame to the next at most (as ffmpeg's -g)");
    // Repeated uses add up instead of replacing or rejecting one another: "--codec-opt a=1
    // --codec-opt b=2" passes on both pairs.
    convert->add_option("--codec-opt", options.codecOptions,
                        "key=value: any option of the encoder (repeatable; as ffmpeg's -tune, -x264-params, ...)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    convert->add_flag("--no-audio", options.noAudio, "Leave the audio out (as ffmpeg's -an); it is copied otherwise");
    convert->add_flag("--no-subtitles", options.noSubtitles, "Leave the subtitles out (as ffmpeg's -sn)");
    convert->add_flag("--no-autorotate", options.noAutorotate,
                      "Keep the pixels as stored and carry the input's rotation (as ffmpeg's -noautorotate); by "
                      "default the picture is turned upright on the GPU");
    // The value may be left out, so --deinterlace alone is accepted as well as --deinterlace
    // field.
    convert->add_option("--deinterlace", options.deinterlace,
                        "Make interlaced pictures progressive on the GPU: frame (default: a picture per picture, at "
                        "the first field's time) or field (a picture per field, twice the rate)")
        ->expected(0, 1);
    convert->add_option("--field-order", options.fieldOrder, "For --deinterlace: tff or bff (default: the input's tags)");
    convert->add_flag("--no-data", options.noData, "Leave data streams and attachments out");
    convert->add_flag("--faststart", options.faststart, "MP4 and MOV: the index at the front (as -movflags +faststart)");
    convert->add_option("--flip", options.flip, "Mirror the picture: h, v or hv");
    convert->add_option("--opacity", options.opacity, "Compose the picture at this opacity (0 to 1) over the background");
    convert->add_option("--background", options.background, "Background colour RRGGBB for --opacity (default 000000)");
    convert->add_option("--start", options.start, "Start at this time of the input (as ffmpeg's -ss)");
    convert->add_option("--duration", options.duration, "Convert this much of the input (as ffmpeg's -t)");
    convert->add_option("--frames", options.frames, "Write at most this many frames (as ffmpeg's -frames:v)");
    convert->add_option("--rate", options.rate,
                        "A constant frame rate for the output, frames dropped or repeated to hold it (as ffmpeg's -r "
                        "on the output): 30, 29.97, 30000/1001, ntsc, pal; by default the input's timing is kept");
    convert->add_option("--frame", options.frame, "For a single .png: the frame to keep (default 0)");
    convert->add_option("--in-flight", options.inFlight, "Frames between decoding and encoding (default 4)");
    // This flag and the next are independent for the parser; both are simply passed on to the
    // convert code.
    convert->add_flag("-y,--overwrite", options.overwrite, "Replace an existing output without asking");
    convert->add_flag("-n,--no-overwrite", options.noOverwrite, "Never replace an existing output");
    convert->add_flag("--stats", options.stats, "The summary line even with -q");
    convert->add_flag("--serial", options.serial,
                      "Decode, process and encode one frame after the other (the reference for the pipelining gain)");

    try {
        // Throws for --help as well as for mistakes, so the handler below serves both.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help or the error message. Help yields 0 and stays 0; the parser's
        // various error codes are folded into 2, so a missing OUTPUT, for example, ends with 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // The commands say what failed in a line of their own; the libraries' own
    // lines are for --verbose.
    Tool::SetUpLibraryLog(argv[0], verbose);
    // Before anything opens: a device that is not there ends the run here.
    if (!device.empty()) {
        // A device that cannot be chosen is reported by exception; it is turned into one line on
        // standard error and status 1, not 2, as the command line itself was well formed.
        try {
            Tool::ChooseDevice(device);
        } catch (const std::exception& e) {
            std::cerr << "talvek-ogl: " << e.what() << "\n";
            return 1;
        }
    }
    // Comes before the commands, so --version wins when both are given, and after the device
    // choice, so that --device applies to the driver it reports.
    if (version)
        return Version();
    // With --devices the list replaces the report, and Info, with its worker and task, is not run.
    if (app.got_subcommand("info"))
        return devices ? Tool::ListDevices() : Info();
    if (app.got_subcommand("convert"))
        return Tool::RunConvert(options);
    // Reached when parsing succeeded but neither a command nor --version was given, as with no
    // arguments at all or with only -v.
    std::cerr << "talvek-ogl: a command is needed: info or convert (see --help)\n";
    return 2;
}
