// Runs a benchmark's loop inside one task on the OpenGL worker thread, so the
// GL calls it times run where GL calls belong, without a task round trip per
// iteration. Benchmarks that use it measure real time.
#pragma once

#include <functional>

#include <benchmark/benchmark.h>

#include "Proc/OglManager/OglManager.h"

namespace Talvek::Bench {

inline void OnWorker(benchmark::State& state, const std::function<void(benchmark::State&)>& body)
{
    auto task = Ogl::MakeTask([&](Ogl::OglCapability, const Ogl::ShaderStorage&) { body(state); });
    Ogl::OglManager::GetInstance().DoBackgroundTask(task);
    task->WaitForComplete();
    if (!task->IsDone())
        state.SkipWithError("the task on the worker thread failed");
}

// The same with the storage the task gets, for benchmarks that draw.
inline void OnGl(benchmark::State& state, const std::function<void(const Ogl::ShaderStorage&)>& body)
{
    auto task = Ogl::MakeTask([&](Ogl::OglCapability, const Ogl::ShaderStorage& storage) { body(storage); });
    Ogl::OglManager::GetInstance().DoBackgroundTask(task);
    task->WaitForComplete();
    if (!task->IsDone())
        state.SkipWithError("the task on the worker thread failed");
}

} // namespace Talvek::Bench
