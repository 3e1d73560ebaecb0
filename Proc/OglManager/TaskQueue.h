// The worker's queue of tasks: pushes from any thread without a lock, a
// queue in the order of the pushes, batches taken by the worker thread and run
// without the queue's lock, cancels of queued and taken tasks, a close that
// refuses later pushes, and the handshake by which a worker about to sleep is
// woken by the next push and never misses one.
// Thread-safety: Push, HasPushed and WaitForWork on any thread without a lock;
// Next on the consuming thread only, without the guard; the rest with the
// guard held: the owner's mutex, which is also the one it sleeps on (so that a
// wake-up made with it held can not fall between the mark and the wait).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "Proc/OglManager/OglTask.h"
#include "Proc/OglManager/Private/TaskQueueEntry.h"

namespace Talvek::Ogl {

class TaskQueue {
public:
    // A batch is bounded, so that the guard is never held long for the move.
    static constexpr std::size_t kBatch = 64;

    TaskQueue();
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Queues the task (std::logic_error for a null one). Once closed,
    // std::logic_error "OpenGL Worker is deinitialized" and nothing is queued.
    // True when the consumer is marked sleeping: the caller then wakes it,
    // holding the guard.
    bool Push(const SP<IOglTask>& task);
    // The pushes so far join the queue; every later one is refused.
    void Close();
    // Whether anything was pushed and not collected yet.
    bool HasPushed() const;
    // Watches for a push for up to `watch`, then lets a burst of pushes settle
    // (1 µs of quiet, at most 20 µs), so that it is taken in one go. Spins: for
    // microseconds only.
    void WaitForWork(std::chrono::microseconds watch) const;

    // Moves up to a batch of queued tasks to the taken ones; false when the
    // queue was empty.
    bool Take();
    // The next taken task, marked as the running one instead of the previous;
    // null (and no mark) when the batch is done.
    SP<IOglTask> Next();

    enum class Removal { NotQueued, Removed, Busy };
    // Takes the task out of the queue, or out of the taken tasks that have not
    // started, once it is cancelled: `cancelled` when the caller's Cancel()
    // took, else a Cancel() here. `dropped` gets the queue's reference, to be
    // released once the guard is let go. NotQueued: it is running, has run or
    // was never queued; Busy: another caller holds its lock for a moment, try
    // again (without the guard meanwhile).
    Removal Remove(const SP<IOglTask>& task, bool cancelled, SP<IOglTask>& dropped);
    // Cancels and drops every queued task and every taken one not started;
    // returns those whose lock another caller held, to be cancelled again
    // once it can (see CancelEventually).
    std::vector<SP<IOglTask>> CancelAll();

    // Before the consumer waits on its wake-up: from here on pushers wake it.
    // False (and no mark) when a push came first, to be taken instead.
    bool MarkSleeping();
    void ClearSleeping();

private:
    using Entry = Private::TaskQueueEntry;

    static Entry* Closed();
    void Collect();
    void Append(Entry* newest);

    // The queue, oldest first (guarded): what was collected and not taken yet.
    Entry* m_head = nullptr;
    Entry* m_tail = nullptr;
    // Pushes come in here without any lock, newest first, and the holder of
    // the guard moves them to the queue: producers never wait for each other
    // or for the consumer, nor sleep on a lock whose holder lost its core.
    // Closed() once closed. On a line of its own: pushers write it on every
    // push, and the consumer writes the queue and the batch for every task.
    alignas(64) std::atomic<Entry*> m_pushed{nullptr};
    // True while the consumer sleeps, or is about to: pushers read it on every
    // push (it rarely changes, so the line stays shared).
    std::atomic<bool> m_sleeping{false};
    // The tasks taken in one go. They run in order without the guard, so
    // cancels and wake-ups rarely find it held while the consumer drains.
    // Entries from m_next on have not started; a cancelled one is left empty.
    // Guarded by m_takenMutex, taken after the guard where both are needed.
    alignas(64) std::mutex m_takenMutex;
    std::vector<SP<IOglTask>> m_taken;
    std::size_t m_next = 0;
    // The task being run, or null (m_takenMutex). A task object may be queued
    // twice: while one entry runs, its lock is busy for as long as Run takes,
    // and cancelling the other entry must not wait for that.
    const IOglTask* m_running = nullptr;
};

// Cancels each task, retrying while its lock is briefly held by another caller.
void CancelEventually(const std::vector<SP<IOglTask>>& tasks);

} // namespace Talvek::Ogl
