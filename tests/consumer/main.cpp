/*
 * Runs background tasks on the manager's OpenGL thread and reports through the exit code whether
 * they worked. One task clears and notes its thread; a second uploads a host frame, converts it to
 * RGBA and downloads it into another host frame. The manager must be initialized before the tasks
 * are queued, and each wait comes before main reads what the task wrote.
 */
#include <iostream>

#include <epoxy/gl.h>

#include <Proc/OglManager/DataVideoOGL.h>
#include <Proc/OglManager/Frame.h>
#include <Proc/OglManager/IsOGLFrame.h>
#include <Proc/OglManager/OglManager.h>
#include <host/AvDataVideo.h>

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
    // GL calls in a task, as the README's client makes them.
    SP<IOglTask> task = MakeTask([&](OglCapability, const ShaderStorage&) {
        glClear(GL_COLOR_BUFFER_BIT);
        ran = IsOpenGLThread();
    });
    manager.DoBackgroundTask(task);
    task->WaitForComplete();
    std::cout << "renderer: " << manager.GetRenderer() << "\n";

    // A host frame to the GPU, converted, and back, through the installed headers.
    auto host = Proc::AvDataVideo::Create(PixFmt::YUV420P, 32, 16);
    auto back = Proc::AvDataVideo::Create(PixFmt::RGBA, 32, 16);
    SP<Frame> frame = Frame::Create();
    // The lambda captures frame, host and back by reference, so main must wait for the task before
    // it resets frame or leaves the scope.
    SP<IOglTask> convert = MakeTask([&](OglCapability, const ShaderStorage& storage) {
        frame->Upload(host, storage);
        frame->ConvertToRGBA(storage)->Download(back, storage);
    });
    manager.DoBackgroundTask(convert);
    convert->WaitForComplete();
    SP<DataVideoOGL> gpu = DataVideoOGL::Create(PixFmt::RGBA, Conf::FrameInfo{32, 16, 1, 1});
    const bool isGpu = Proc::IsOGLFrame(SP<Proc::IDataVideo>(gpu)) && GetSupportedPxlFmt().size() == 17;
    frame.reset();
    manager.Deinitialize();
    return ran && task->IsDone() && convert->IsDone() && isGpu ? 0 : 1;
}
