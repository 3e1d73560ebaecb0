#include "Proc/OglManager/OglTask.h"

#include <chrono>
#include <new>
#include <thread>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/Private/SpinPause.h"
#include "Proc/OglManager/Private/TaskQueueEntry.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace Details {

struct TaskOutcome {
    std::atomic<TaskState> state{TaskState::Pending};
    // Written before the state turns Failed.
    std::exception_ptr error;
};

} // namespace Details

void IOglTask::SetState(TaskState state)
{
    // The state changes under the follow mutex, so an outcome made meanwhile
    // either sees the final state (and the error written before it) or is
    // updated here.
    std::lock_guard lock(m_followMutex);
    if (m_outcome) {
        if (state == TaskState::Failed)
            m_outcome->error = m_error;
        m_outcome->state.store(state, std::memory_order_release);
    }
    m_state.store(state, std::memory_order_release);
}

std::shared_ptr<const Details::TaskOutcome> IOglTask::Outcome()
{
    std::lock_guard lock(m_followMutex);
    if (!m_outcome) {
        m_outcome = std::make_shared<Details::TaskOutcome>();
        const TaskState state = GetState();
        if (state == TaskState::Failed)
            m_outcome->error = m_error;
        m_outcome->state.store(state, std::memory_order_release);
    }
    return m_outcome;
}

bool IOglTask::EndedDone(const Details::TaskOutcome& outcome)
{
    return outcome.state.load(std::memory_order_acquire) == TaskState::Done;
}

void IOglTask::Follow(const SP<IOglTask>& earlier)
{
    if (!earlier)
        TALVEK_THROW(std::logic_error("A task can not follow a null task"));
    if (earlier.get() == this)
        TALVEK_THROW(std::logic_error("A task can not follow itself"));
    FollowOutcome(earlier->Outcome());
}

void IOglTask::FollowOutcome(std::shared_ptr<const Details::TaskOutcome> outcome)
{
    std::lock_guard lock(m_followMutex);
    if (m_started || GetState() != TaskState::Pending)
        TALVEK_THROW(std::logic_error("A task must follow earlier tasks before it is executed"));
    m_earlier.push_back(std::move(outcome));
}

TaskState IOglTask::StateAfterEarlierTasks()
{
    std::lock_guard lock(m_followMutex);
    m_started = true;
    TaskState after = TaskState::Pending;
    for (const auto& earlier : m_earlier) {
        const TaskState s = earlier->state.load(std::memory_order_acquire);
        if (s == TaskState::Failed || s == TaskState::Cancelled || s == TaskState::Unsupported) {
            after = s;
            if (s == TaskState::Failed)
                m_error = earlier->error;
            break;
        }
    }
    m_earlier.clear();
    return after;
}

std::exception_ptr IOglTask::GetException() const
{
    std::lock_guard lock(m_mutex);
    return GetState() == TaskState::Failed ? m_error : nullptr;
}

void IOglTask::RethrowIfFailed() const
{
    if (std::exception_ptr e = GetException())
        std::rethrow_exception(e);
}

IOglTask::IOglTask(OglCapability required, SP<TaskTimer> timer)
    : m_requiredCapability(required)
    , m_timer(std::move(timer))
{
    ::new (static_cast<void*>(m_queueEntry)) Private::TaskQueueEntry(this);
}

IOglTask::~IOglTask()
{
    QueueEntry().~TaskQueueEntry();
}

Private::TaskQueueEntry& IOglTask::QueueEntry()
{
    static_assert(sizeof(Private::TaskQueueEntry) <= sizeof(m_queueEntry) &&
                      alignof(Private::TaskQueueEntry) <= alignof(void*),
                  "the task's storage holds its queue entry");
    return *std::launder(reinterpret_cast<Private::TaskQueueEntry*>(m_queueEntry));
}

void IOglTask::Execute(OglCapability capability, const ShaderStorage& storage)
{
    if (!IsOpenGLThread())
        TALVEK_THROW(std::logic_error("OpenGL task must execute in OpenGL thread context"));
    {
        std::unique_lock lock(m_mutex);
        if (!AtLeast(capability, m_requiredCapability)) {
            SetState(TaskState::Unsupported);
            m_condition.notify_all();
            return;
        }
        if (GetState() != TaskState::Pending) {
            m_condition.notify_all();
            return;
        }
        // What the earlier tasks rendered is what this one would work on.
        if (const TaskState after = StateAfterEarlierTasks(); after != TaskState::Pending) {
            SetState(after);
            lock.unlock();
            m_condition.notify_all();
            return;
        }
        try {
            if (m_frame && !m_frame->IsValid())
                m_frame->Allocate(m_pixelFormat, m_frameInfo);
            Run(capability, storage);
        } catch (...) {
            // A waiter must not block for ever on a task that raised; it can
            // get the reason.
            m_error = std::current_exception();
            SetState(TaskState::Failed);
            lock.unlock();
            m_condition.notify_all();
            throw;
        }
        m_frame.reset();
        // Counted before the state turns Done, so a waiter that wakes sees the count.
        if (m_timer)
            m_timer->IncDo(0);
        SetState(TaskState::Done);
    }
    m_condition.notify_all();
}

void IOglTask::AttachFrame(SP<Frame> frame, PixFmt format, const Conf::FrameInfo& info)
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock() || GetState() != TaskState::Pending)
        TALVEK_THROW(std::logic_error("The frame must be attached before the task is executed"));
    m_frame.swap(frame);
    m_pixelFormat = format;
    m_frameInfo = info;
    lock.unlock();
    // The previous frame's reference goes here, outside the task's lock.
}

bool IOglTask::Cancel()
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    const bool cancelled = GetState() == TaskState::Pending;
    if (cancelled) {
        SetState(TaskState::Cancelled);
        std::lock_guard follow(m_followMutex);
        m_earlier.clear();
    }
    lock.unlock();
    m_condition.notify_all();
    if (cancelled)
        OnCancelled();
    return true;
}

bool IOglTask::IsDone() const
{
    std::unique_lock lock(m_mutex, std::try_to_lock);
    return lock.owns_lock() && GetState() == TaskState::Done;
}

void IOglTask::WaitForComplete()
{
    if (IsOpenGLThread()) {
        // Tasks run one at a time on this thread: a pending task can not run
        // while this code runs, and the running task holds its own mutex.
        if (GetState() == TaskState::Pending)
            TALVEK_THROW(std::logic_error("WaitForComplete on the OpenGL thread for a task that has not run would "
                                          "wait for ever"));
    } else {
        // Most tasks finish within microseconds: watching the state for a
        // moment spares a sleep and the worker a wake-up. Bounded, so a long
        // task's waiter ends up sleeping.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (GetState() == TaskState::Pending && std::chrono::steady_clock::now() < giveUp)
            Private::SpinPause();
        // Taken even after the state changed: the worker still holds the
        // mutex for a moment after it, and IsDone() must agree right away.
        std::unique_lock lock(m_mutex);
        m_condition.wait(lock, [this] { return GetState() != TaskState::Pending; });
    }
    if (m_timer)
        m_timer->IncWait(0);
}

FunctionTask::FunctionTask(Function f, OglCapability required, SP<TaskTimer> timer)
    : IOglTask(required, std::move(timer))
    , m_function(std::move(f))
{
}

void FunctionTask::Run(OglCapability capability, const ShaderStorage& storage)
{
    if (m_function)
        m_function(capability, storage);
}

} // namespace Talvek::Ogl
