// A unit of GPU work: created on any thread, handed to the manager, run once on
// the worker thread with the context current; callers wait for it or cancel it
// before it starts.
// Thread-safety: Execute belongs to the worker thread; Cancel, IsDone, GetState
// and WaitForComplete may be called from any thread, by several at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Proc/OglManager/OglInformation.h"
#include "Proc/OglManager/TaskTimer.h"
#include "host/DataVideo.h"
#include "host/PixFmt.h"
#include "host/RefCount.h"

namespace Talvek::Ogl {

class Frame;
class ShaderStorage;

class IOglTask;
class TaskQueue;
class DataVideoOGL;

namespace Private {
struct TaskQueueEntry;
} // namespace Private

namespace Details {
// What a later task needs to know of an earlier one: how it ended, and why
// when it failed. Held apart from the task, so chains of tasks hold no chains
// of references.
struct TaskOutcome;
} // namespace Details

enum class TaskState : int32_t {
    Pending = 0,
    Done = 1,
    Unsupported = 2, // the context's capability is below the task's requirement
    Cancelled = 3,
    Failed = 4, // Run raised; the worker logged the exception
};

// Whether the calling thread is the OpenGL worker thread.
TALVEK_API bool IsOpenGLThread();

class TALVEK_API IOglTask : public RefCounted<IRefCountable> {
public:
    explicit IOglTask(OglCapability required = OglCapability::Unknown, SP<TaskTimer> timer = {});
    ~IOglTask() override;

    // Worker thread only. Runs the task unless it is no longer pending or the
    // capability is too low; an exception from Run leaves the task Failed and propagates.
    void Execute(OglCapability capability, const ShaderStorage& storage);
    // True when the task's lock could be taken (a pending task is then Cancelled);
    // false when the task is busy, which is how a running task looks.
    bool Cancel();
    // True only when Run completed; false while the task is busy.
    bool IsDone() const;
    // Blocks until the task is no longer pending. On the worker thread, where
    // a pending task can never run meanwhile, throws std::logic_error instead;
    // there a task that is already final returns at once.
    void WaitForComplete();
    // The state as last set; does not wait for a running task.
    TaskState GetState() const { return m_state.load(std::memory_order_acquire); }
    // Once the task is Failed: the first exception its Run raised (or the one
    // of the earlier task it followed, see Follow); null otherwise. Waits for a
    // running task.
    std::exception_ptr GetException() const;
    // Rethrows GetException() when there is one.
    void RethrowIfFailed() const;

    // This task renders on what `earlier` renders: it runs only if `earlier`
    // ended Done, and otherwise ends in `earlier`'s final state (Failed with its
    // exception, Cancelled, Unsupported) without running. `earlier` must reach
    // the worker first. Any thread, before this task is handed to the manager;
    // std::logic_error once it is running or final, or for a null task. Waits
    // for neither task: not for a running `earlier`, nor for a thread that
    // polls this one (IsDone, Cancel) at the same moment.
    void Follow(const SP<IOglTask>& earlier);

    OglCapability GetRequiredCapability() const { return m_requiredCapability; }

    // The frame Run works on, allocated in this format and geometry before Run
    // when it has no storage yet. Any thread; throws std::logic_error "The frame
    // must be attached before the task is executed" once the task is running
    // or final (or its lock is briefly held), with the task unchanged.
    void AttachFrame(SP<Frame> frame, PixFmt format, const Conf::FrameInfo& info);

protected:
    // The work itself, on the worker thread with the context current and the task's mutex held.
    virtual void Run(OglCapability capability, const ShaderStorage& storage) = 0;
    // Called once when Cancel turns the pending task Cancelled, outside its lock.
    virtual void OnCancelled() noexcept {}

private:
    friend class TaskQueue;
    friend class DataVideoOGL;

    void SetState(TaskState state);
    // How this task ends, shared with the tasks that follow it. Never waits
    // for a running task.
    std::shared_ptr<const Details::TaskOutcome> Outcome();
    void FollowOutcome(std::shared_ptr<const Details::TaskOutcome> outcome);
    // Whether an outcome says its task ended Done.
    static bool EndedDone(const Details::TaskOutcome& outcome);
    // The state the earlier tasks leave this one in before it runs: Pending when all are Done.
    TaskState StateAfterEarlierTasks();

protected:
    // Guarded by the task's mutex; Run may read them. The task drops the
    // frame once Run has returned.
    SP<Frame> m_frame;

private:
    const OglCapability m_requiredCapability;
    SP<TaskTimer> m_timer;
    PixFmt m_pixelFormat = PixFmt::None;
    Conf::FrameInfo m_frameInfo{0, 0, 0, 0};
    std::atomic<TaskState> m_state{TaskState::Pending};
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    // Guarded by the mutex; written once, before the state turns Failed.
    std::exception_ptr m_error;
    // Held only for a moment, never across Run (after m_mutex where both are
    // taken): what Follow and Outcome need, so neither waits for a running
    // task or is refused because another thread polls it.
    mutable std::mutex m_followMutex;
    std::shared_ptr<Details::TaskOutcome> m_outcome;
    std::vector<std::shared_ptr<const Details::TaskOutcome>> m_earlier;
    bool m_started = false; // Execute has taken the task: it follows nothing more
    // The task's own entry in the worker's queue, built with the task (its
    // type is the queue's own): a submission allocates nothing.
    alignas(void*) unsigned char m_queueEntry[4 * sizeof(void*)];
    Private::TaskQueueEntry& QueueEntry();
};

// A task that runs a callable.
class TALVEK_API FunctionTask final : public IOglTask {
public:
    using Function = std::function<void(OglCapability, const ShaderStorage&)>;

    explicit FunctionTask(Function f, OglCapability required = OglCapability::Unknown, SP<TaskTimer> timer = {});

protected:
    void Run(OglCapability capability, const ShaderStorage& storage) override;

private:
    Function m_function;
};

inline SP<IOglTask> MakeTask(FunctionTask::Function f, OglCapability required = OglCapability::Unknown)
{
    return SP<IOglTask>(new FunctionTask(std::move(f), required));
}

} // namespace Talvek::Ogl
