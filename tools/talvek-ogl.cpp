// Command-line front end of the library. "info" starts the manager, prints the
// driver information and the context description, runs one task and stops;
// "convert" runs real video through the GPU frame path.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <glog/logging.h>

extern "C" {
#include <libavutil/log.h>
}

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/OpenGLContext.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/TextureFormatProbe.h"
#include "convert/Convert.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

int Info()
{
    OglManager& manager = OglManager::GetInstance();
    manager.Initialize();
    const auto info = manager.GetInformation();
    if (!info) {
        std::cerr << "talvek-ogl: no OpenGL context could be created (see the log above)\n";
        return 1;
    }
    std::string description;
    std::size_t programs = 0;
    const SP<IOglTask> task = MakeTask([&](OglCapability, const ShaderStorage& storage) {
        description = ContextDescription();
        programs = storage.IsValid() ? storage.BuiltinProgramCount() : 0;
    });
    manager.DoBackgroundTask(task);
    task->WaitForComplete();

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
    manager.Deinitialize();
    return task->IsDone() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    FLAGS_logtostderr = true;
    google::InitGoogleLogging(argv[0]);

    CLI::App app("talvek-ogl: one OpenGL context on a worker thread, and video frames on it", "talvek-ogl");
    app.require_subcommand(1);
    bool verbose = false;
    app.add_flag("-v,--verbose", verbose, "Log the library's informational lines too");
    app.add_subcommand("info", "Start the OpenGL worker, print the driver information, run one task, stop");

    Tool::ConvertOptions options;
    CLI::App* convert = app.add_subcommand("convert", "Convert video through the GPU frame path");
    convert->footer("INPUT: a file or URL FFmpeg reads, or lavfi:GRAPH (e.g. lavfi:testsrc2=size=1280x720:duration=5)\n"
                    "OUTPUT: .y4m, .nut, .mkv, .png (one picture), a pattern such as out-%04d.png, or null");
    convert->add_option("INPUT", options.input, "What to read")->required();
    convert->add_option("OUTPUT", options.output, "Where to write; its extension picks the kind")->required();
    convert->add_option("--to", options.to,
                        "Output pixel format: rgba, rgb24, yuv420p, yuv422p, yuv444p, yuv410p, yuv411p, yuv440p, "
                        "yuva420p, yuva422p, yuva444p, nv12 (default: the input's)");
    convert->add_option("--codec", options.codec, "For .nut and .mkv: rawvideo (default) or ffv1 (lossless)");
    convert->add_option("--flip", options.flip, "Mirror the picture: h, v or hv");
    convert->add_option("--opacity", options.opacity, "Compose the picture at this opacity (0 to 1) over the background");
    convert->add_option("--background", options.background, "Background colour RRGGBB for --opacity (default 000000)");
    convert->add_option("--frame", options.frame, "For a single .png: the frame to keep (default 0)");
    convert->add_option("--in-flight", options.inFlight, "Frames between decoding and encoding (default 4)");
    convert->add_flag("-q,--quiet", options.quiet, "No progress line");
    convert->add_flag("--serial", options.serial,
                      "Decode, process and encode one frame after the other (the reference for the pipelining gain)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    // The commands say what failed in a line of their own; the libraries' own
    // lines are for --verbose.
    if (!verbose) {
        FLAGS_minloglevel = google::GLOG_WARNING;
        av_log_set_level(AV_LOG_FATAL);
    }
    if (app.got_subcommand("info"))
        return Info();
    return Tool::RunConvert(options);
}
