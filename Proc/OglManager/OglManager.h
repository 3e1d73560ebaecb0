// The process-wide entry point: owns the OpenGL worker (its thread and its one
// context) and the statistics holder; every GPU task is submitted here.
// Thread-safety: every operation may be called from any thread, except that code
// running on the worker thread (a task's Run, a destructor there) may call only
// GetInstance, SetTracker and IsOpenGLThread: the others take the manager's
// mutex, which Deinitialize holds while it waits for the worker thread to end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Proc/OglManager/OglInformation.h"
#include "Proc/OglManager/OglTask.h"
#include "host/CoreTracker.h"

namespace Talvek::Ogl {

class CoreTrackerHolder;
class IOglWorker;

class TALVEK_API OglManager {
public:
    static OglManager& GetInstance();

    OglManager(const OglManager&) = delete;
    OglManager& operator=(const OglManager&) = delete;

    // The EGL device the worker's context is made on from its next start: its
    // index in ListEglDevices(), or its device node's path (a render node
    // such as /dev/dri/renderD128, or its card). Without a choice the default
    // display is used (Mesa's surfaceless platform). Throws std::logic_error
    // naming the choice and the devices there are when there is no such
    // device, and while a worker runs.
    void ChooseDevice(int index);
    void ChooseDevice(const std::string& nodePath);
    // The index chosen, or -1 for the default display.
    int ChosenDevice() const;

    // Starts the worker unless one runs or an earlier start failed; the latter is final.
    void Initialize();
    // Stops the worker (queued tasks are cancelled, the running one finishes) and drops it.
    void Deinitialize();
    bool IsInitialized() const;

    // The running worker's driver information, starting the worker first if
    // needed; empty when there is none.
    std::shared_ptr<const OglInformation> GetInformation();
    OglCapability GetOglVersion();
    std::string GetRenderer();
    uint64_t GetMaximumTextureSize();

    // Queues the task on the worker. Throws std::logic_error for a null task,
    // when no worker runs, or when the worker is stopping. A task's Run may
    // submit: on the worker thread a stopping worker refuses at once.
    void DoBackgroundTask(const SP<IOglTask>& task);
    // Cancels the task if it has not started and removes it from the queue.
    // Throws std::logic_error for a null task.
    void CancelTask(const SP<IOglTask>& task);

    // For destructors and release paths, which may run anywhere (even inside a
    // Deinitialize, while a cancelled task lets go of what it held): act only
    // when a worker is running and not being started or stopped, and return
    // whether it was done. They never wait for the manager's mutex and never throw.
    bool DoBackgroundTaskIfRunning(const SP<IOglTask>& task) noexcept;
    bool CancelTaskIfRunning(const SP<IOglTask>& task) noexcept;

    // Any time, before or after Initialize; events wait until a tracker is set.
    void SetTracker(const SP<Proc::ICoreTracker>& tracker);

    bool IsOpenGLThread() const;

private:
    OglManager();
    ~OglManager();

    void StartWorker();
    static void StopAtExit();
    void StopForExit() noexcept;
    static void GuardMainThreadExit();

    void Publish(IOglWorker* worker);
    template <class F>
    void WithWorker(F&& f);
    template <class F>
    bool WithRunningWorker(F&& f) noexcept;

    std::shared_ptr<CoreTrackerHolder> m_holder;
    // Held across the worker's whole start-up and stop.
    mutable std::mutex m_mutex;
    const bool m_cancelQueuedOnDeinit = true;
    SP<IOglWorker> m_worker;
    bool m_initFailed = false;
    // Submissions reach the running worker without m_mutex: many threads
    // submit, and contending for m_mutex (or for the worker's reference count)
    // there costs more than the submission itself. m_published is set with
    // m_mutex held once the worker runs, and cleared before it is stopped;
    // clearing waits until no submission that read it is still in flight. A
    // submission that finds nothing falls back to m_mutex, and so waits for a
    // start or stop in progress.
    // Read by every submission: on a line of its own, so that it stays in
    // every submitter's cache.
    alignas(64) std::atomic<IOglWorker*> m_published{nullptr};
    // Submissions in flight, counted in slots a thread each (by turns), so
    // that submitters on different threads do not bounce one counter's line.
    struct alignas(64) InFlightSlot {
        std::atomic<int> count{0};
    };
    static constexpr std::size_t s_inFlightSlots = 16;
    InFlightSlot m_inFlight[s_inFlightSlots];
    std::atomic<int>& InFlight() noexcept;
    bool AnyInFlight() const noexcept;
    // The worker Deinitialize is stopping, for code on its own thread: that code
    // must not wait for m_mutex, which is held until the thread has ended.
    std::atomic<IOglWorker*> m_stopping{nullptr};
};

} // namespace Talvek::Ogl
