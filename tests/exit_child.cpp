// A host that returns from main with the worker still busy: "start" right after
// Initialize(), while the worker builds its programs; "task" while a task
// compiles shaders; "frames" while tasks convert, scale and download frames,
// reading the library's format tables, weight cache, shader texts and texture
// pool as the process's static objects are destroyed. Exit code 0 is the only
// right outcome (under AddressSanitizer, a read of a destroyed table aborts).
#include <atomic>
#include <cstring>

#include <glog/logging.h>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/Shader.h"
#include "host/AvDataVideo.h"

using namespace Talvek;
using namespace Talvek::Ogl;

int main(int argc, char** argv)
{
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_WARNING;
    google::InitGoogleLogging(argv[0]);
    google::InstallFailureSignalHandler();
    const bool frames = argc == 2 && std::strcmp(argv[1], "frames") == 0;
    if (argc != 2 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "task") != 0 && !frames))
        return 2;
    OglManager& manager = OglManager::GetInstance();
    manager.Initialize();
    if (!manager.IsInitialized())
        return 3;
    if (std::strcmp(argv[1], "task") == 0) {
        static std::atomic<bool> started{false};
        manager.DoBackgroundTask(MakeTask([](OglCapability capability, const ShaderStorage&) {
            started = true;
            for (int i = 0; i < 50; ++i) {
                const std::string pixel = "uniform float k;\n void main()\n{\n\tgl_FragColor = vec4(k * " +
                                          std::to_string(i) + ".0);\n}\n";
                ShaderProgram program("exit", "attribute vec4 vbo_xy_uv;\n void main()\n{\n\tgl_Position = vbo_xy_uv;\n}\n",
                                      pixel, capability);
            }
        }));
        while (!started)
            ;
    }
    if (frames) {
        static std::atomic<int> ran{0};
        for (int i = 0; i < 200; ++i)
            manager.DoBackgroundTask(MakeTask([i](OglCapability, const ShaderStorage& storage) {
                const auto host = Proc::AvDataVideo::Create(PixFmt::YUV420P, 64, 48);
                const auto out = Proc::AvDataVideo::Create(PixFmt::RGBA, 64, 48);
                SP<Frame> frame = Frame::Create();
                frame->Upload(host, storage);
                SP<Frame> scaled = Frame::CreateIntermediate(PixFmt::YUV420P, {40 + i % 17, 30, 1, 1});
                frame->ResizeInto(storage, *scaled, ScaleFilter::Lanczos);
                scaled->ConvertTo(storage, PixFmt::NV12);
                frame->DownloadConverted(out, storage, frame->GetColour());
                ++ran;
            }));
        while (ran < 2)
            ;
    }
    return 0;
}
