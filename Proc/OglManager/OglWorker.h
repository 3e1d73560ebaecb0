// The platform-independent part of the OpenGL worker: the task queue, task
// execution, the context's resources and its statistics event.
// Thread-safety: PushTask and CancelTask from any thread; Deinitialize from any
// thread but the worker's own. Lock order: manager, worker, statistics holder.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Proc/OglManager/CoreTrackerHolder.h"
#include "Proc/OglManager/OglInformation.h"
#include "Proc/OglManager/OglTask.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/TaskQueue.h"
#include "Proc/OglManager/TextureFormatProbe.h"

namespace Talvek::Ogl {

class IOglWorker : public RefCounted<IRefCountable> {
public:
    explicit IOglWorker(std::shared_ptr<CoreTrackerHolder> holder);
    ~IOglWorker() override;

    // Both throw std::logic_error for a null task.
    void PushTask(const SP<IOglTask>& task);
    // Cancels the task if it has not started and removes it from the queue.
    void CancelTask(const SP<IOglTask>& task);

    virtual void Deinitialize(bool cancelQueued) = 0;
    // Called with the worker's mutex held.
    virtual void WakeUp() = 0;

    std::shared_ptr<const OglInformation> GetInformation() const;
    // The parameters of the OpenGL-information event: "version" (GL_VERSION),
    // "version_number" (major.minor), "renderer", "vendor", "capability" (its
    // text, such as "2.1 + FBO"), "capability_level" (its number) and
    // "max_texture_size"; after a texture-format probe also "texture_format_red"
    // and "texture_format_rg" (the formats chosen, as "GL_RED/GL_R8"),
    // "texture_format_tests_passed" ("9/9") and "texture_format_tests_failed"
    // (the failed tests' formats, or "none").
    static std::map<std::string, std::string> MakeStatistics(const OglInformation& info,
                                                             const TextureFormatProbeResult& probe);

protected:
    void DoTask(const SP<IOglTask>& task) const;
    void MakeResources();
    void DeleteResources();
    void SendStatistics();

    std::shared_ptr<CoreTrackerHolder> m_holder;
    // On a cache line of its own: callers bump the reference count on every
    // submission, and that must not bounce the line the worker locks.
    alignas(64) mutable std::mutex m_mutex;
    bool m_deinitialized = false;
    std::shared_ptr<OglInformation> m_information;
    std::map<std::string, std::string> m_statistics;
    // What the context's start-up probe found (ran is false on a context without one).
    TextureFormatProbeResult m_probe;
    ShaderStorage m_storage;
    // Guarded by m_mutex where its own comments say "the guard".
    TaskQueue m_queue;
};

} // namespace Talvek::Ogl
