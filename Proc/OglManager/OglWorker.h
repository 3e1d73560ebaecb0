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
    using Link = Details::TaskQueueLink;

    // Called with the worker's mutex held: moves up to a batch of queued tasks
    // to the worker's run list; false when the queue was empty.
    bool TakeQueued();
    // Called with the worker's mutex held: moves what was pushed since to the
    // end of the queue.
    void CollectPushed();
    // Called with the worker's mutex held: collects what was pushed and refuses
    // every later push.
    void ClosePushes();
    // Whether anything was pushed and not collected yet (without the mutex).
    bool HasPushed() const;
    // Called with the worker's mutex held, before it waits on its wake-up:
    // from here on pushers wake it. False (and no mark) when a push came
    // first, so that the worker takes it instead of sleeping.
    bool MarkSleeping();
    void ClearSleeping();
    // Puts a list of pushes, newest first, at the end of the queue.
    void Append(Link* newest);
    // Without the worker's mutex: the next task of the run list, marked as the
    // running one instead of the previous, or null (and no mark) when the list is done.
    SP<IOglTask> NextTaken();
    void DoTask(const SP<IOglTask>& task) const;
    void MakeResources();
    void DeleteResources();
    void SendStatistics();
    // Cancels and drops every queued task; returns those whose lock another
    // caller held, which the caller must cancel again once it can.
    std::vector<SP<IOglTask>> CancelAllTasks();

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
    // The queue, oldest first (guarded by m_mutex): what was collected from
    // m_pushed and not yet taken by the worker.
    Link* m_queueHead = nullptr;
    Link* m_queueTail = nullptr;
    // Pushes come in here without any lock, newest first, and the holder of
    // m_mutex moves them to the queue: producers never wait for each other or
    // for the worker, nor sleep on a lock whose holder lost its core. Closed()
    // once the worker stops. On a line of its own: pushers write it on every
    // push, and the worker writes the queue and the run list for every task.
    static Link* Closed();
    alignas(64) std::atomic<Link*> m_pushed{nullptr};
    // True while the worker sleeps, or is about to, on its wake-up: pushers
    // read it on every push (it rarely changes, so the line stays shared).
    std::atomic<bool> m_sleeping{false};
    // Bounded, so that the worker's mutex is never held long for the move.
    static constexpr std::size_t kBatch = 64;
    // The tasks the worker thread took from the queue in one go. They run in
    // order without the queue's mutex, so cancels and wake-ups rarely find it
    // held while the worker drains. Entries from m_nextTaken on have not
    // started; a cancelled one is left empty. Guarded by m_takenMutex, which
    // is taken after m_mutex where both are needed.
    alignas(64) std::mutex m_takenMutex;
    std::vector<SP<IOglTask>> m_taken;
    std::size_t m_nextTaken = 0;
    // The task the worker thread is executing, or null (guarded by
    // m_takenMutex). A task object may be queued twice: while one entry runs,
    // its lock is busy for as long as Run takes, and cancelling the other
    // entry must not wait for that.
    const IOglTask* m_running = nullptr;
};

// Cancels each task, retrying while its lock is briefly held by another caller.
void CancelEventually(const std::vector<SP<IOglTask>>& tasks);

} // namespace Talvek::Ogl
