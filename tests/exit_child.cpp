// A host that returns from main with the worker still busy: "start" right after
// Initialize(), while the worker builds its programs; "task" while a task
// compiles shaders. Exit code 0 is the only right outcome.
#include <atomic>
#include <cstring>

#include <glog/logging.h>

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/Shader.h"

using namespace Talvek::Ogl;

int main(int argc, char** argv)
{
    FLAGS_logtostderr = true;
    FLAGS_minloglevel = google::GLOG_WARNING;
    google::InitGoogleLogging(argv[0]);
    if (argc != 2 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "task") != 0))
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
    return 0;
}
