// Tasks for the runtime tests: they record how they ran and can be held
// running at a gate.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "Proc/OglManager/OglTask.h"
#include "support/Latch.h"

namespace Talvek::Testkit {

class ProbeTask : public Ogl::IOglTask {
public:
    explicit ProbeTask(Ogl::OglCapability required = Ogl::OglCapability::Unknown, SP<Ogl::TaskTimer> timer = {})
        : IOglTask(required, std::move(timer))
    {
    }

    // Run waits here when set; started opens once Run has begun.
    Gate* hold = nullptr;
    Gate started;
    std::function<void()> body;

    std::atomic<int> runs{0};
    std::atomic<bool> onGlThread{false};
    std::thread::id thread;

protected:
    void Run(Ogl::OglCapability, const Ogl::ShaderStorage&) override
    {
        ++runs;
        onGlThread = Ogl::IsOpenGLThread();
        thread = std::this_thread::get_id();
        started.Open();
        if (hold)
            hold->Wait();
        if (body)
            body();
    }
};

inline SP<ProbeTask> MakeProbe(Gate* hold = nullptr)
{
    SP<ProbeTask> t(new ProbeTask());
    t->hold = hold;
    return t;
}

} // namespace Talvek::Testkit
