// The worker that owns the OpenGL thread: starts it, wakes it, and stops it.
// Thread-safety: as IOglWorker; the manager is its only client.
#pragma once

#include <condition_variable>
#include <future>
#include <thread>

#include "Proc/OglManager/OglWorker.h"

namespace Talvek::Ogl {

class OpenGLContext;

class MacOglWorker final : public IOglWorker {
public:
    // A running worker, or empty when its thread could not provide a context.
    // Blocks until the thread has reported.
    static SP<IOglWorker> Create(std::shared_ptr<CoreTrackerHolder> holder);
    ~MacOglWorker() override;

    // Stops the thread and returns once it has ended. Not from the worker thread.
    void Deinitialize(bool cancelQueued) override;
    void WakeUp() override;

private:
    explicit MacOglWorker(std::shared_ptr<CoreTrackerHolder> holder);
    bool Initialize();
    void ThreadFunc();
    void Teardown(std::shared_ptr<OpenGLContext>& context) noexcept;

    // Pushers that find the worker asleep notify it: off the run list's lines.
    alignas(64) std::condition_variable m_wakeCondition;
    std::thread m_thread;
    std::promise<bool> m_startPromise;
};

} // namespace Talvek::Ogl
