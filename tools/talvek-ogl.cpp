// Command-line front end of the library. "info" starts the manager, prints the
// driver information and the context description, runs one task and stops.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <glog/logging.h>

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/OpenGLContext.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/TextureFormatProbe.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

int Usage()
{
    std::cerr << "usage: talvek-ogl info\n"
                 "  info   start the OpenGL worker, print the driver information, run one task, stop\n";
    return 2;
}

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
    if (argc < 2)
        return Usage();
    if (std::strcmp(argv[1], "info") == 0)
        return Info();
    return Usage();
}
