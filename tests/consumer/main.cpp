#include <iostream>

#include <Proc/OglManager/OglManager.h>

using namespace Talvek;
using namespace Talvek::Ogl;

int main()
{
    OglManager& manager = OglManager::GetInstance();
    manager.Initialize();
    if (!manager.IsInitialized()) {
        std::cerr << "no OpenGL context\n";
        return 1;
    }
    bool ran = false;
    SP<IOglTask> task = MakeTask([&](OglCapability, const ShaderStorage&) { ran = IsOpenGLThread(); });
    manager.DoBackgroundTask(task);
    task->WaitForComplete();
    std::cout << "renderer: " << manager.GetRenderer() << "\n";
    manager.Deinitialize();
    return ran && task->IsDone() ? 0 : 1;
}
