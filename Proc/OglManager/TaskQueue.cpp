#include "Proc/OglManager/TaskQueue.h"

#include <algorithm>
#include <thread>

#include "Proc/OglManager/Private/SpinPause.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace {

using Entry = Private::TaskQueueEntry;

// The task's own entry when it is free, else one from the heap.
Entry* EntryFor(IOglTask* task, Entry& own)
{
    if (!own.inUse.exchange(true, std::memory_order_acquire))
        return &own;
    return new Entry(task, true);
}

// Takes the entry out of use and hands over the queue's reference to its task.
// The entry is read before it is given back: a pusher may reuse it at once.
SP<IOglTask> Unlink(Entry* entry) noexcept
{
    SP<IOglTask> task(entry->task, false);
    if (entry->heap)
        delete entry;
    else
        entry->inUse.store(false, std::memory_order_release);
    return task;
}

} // namespace

TaskQueue::TaskQueue()
{
    // Never grows beyond a batch: taking a batch allocates nothing.
    m_taken.reserve(kBatch);
}

TaskQueue::~TaskQueue()
{
    Entry* pushed = m_pushed.exchange(nullptr, std::memory_order_acquire);
    while (pushed && pushed != Closed()) {
        Entry* next = pushed->next;
        Unlink(pushed);
        pushed = next;
    }
    while (m_head) {
        Entry* next = m_head->next;
        Unlink(m_head);
        m_head = next;
    }
}

TaskQueue::Entry* TaskQueue::Closed()
{
    static Entry closed(nullptr);
    return &closed;
}

bool TaskQueue::Push(const SP<IOglTask>& task)
{
    if (!task)
        TALVEK_THROW(std::logic_error("Null OpenGL task can not be queued"));
    Entry* entry = EntryFor(task.get(), task->QueueEntry());
    // The queue's reference, handed back with the entry if the push is refused.
    intrusive_ptr_add_ref(task.get());
    Entry* head = m_pushed.load(std::memory_order_relaxed);
    do {
        if (head == Closed()) {
            Unlink(entry);
            TALVEK_THROW(std::logic_error("OpenGL Worker is deinitialized"));
        }
        entry->next = head;
    } while (!m_pushed.compare_exchange_weak(head, entry, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Either the consumer sees this push before it sleeps, or this sees it
    // sleeping (both sides are sequentially consistent). It marks itself with
    // the guard held and keeps it until it waits, so the wake-up the caller
    // makes with the guard can not come in between.
    return m_sleeping.load(std::memory_order_seq_cst);
}

void TaskQueue::Collect()
{
    Entry* newest = m_pushed.load(std::memory_order_acquire);
    do {
        if (!newest || newest == Closed())
            return;
    } while (!m_pushed.compare_exchange_weak(newest, nullptr, std::memory_order_acquire, std::memory_order_acquire));
    Append(newest);
}

void TaskQueue::Close()
{
    if (Entry* newest = m_pushed.exchange(Closed(), std::memory_order_acquire); newest != Closed())
        Append(newest);
}

void TaskQueue::Append(Entry* newest)
{
    // Turned around, they join the queue in the order of their pushes.
    Entry* const last = newest;
    Entry* oldest = nullptr;
    while (newest) {
        Entry* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    if (!oldest)
        return;
    if (m_tail)
        m_tail->next = oldest;
    else
        m_head = oldest;
    m_tail = last;
}

bool TaskQueue::HasPushed() const
{
    const Entry* newest = m_pushed.load(std::memory_order_acquire);
    return newest && newest != Closed();
}

void TaskQueue::WaitForWork(std::chrono::microseconds watch) const
{
    using Clock = std::chrono::steady_clock;
    const auto watchEnd = Clock::now() + watch;
    while (!HasPushed() && Clock::now() < watchEnd)
        Private::SpinPause();
    // Pushes that come in a burst are taken in one go: taking each as it
    // arrives would make the pusher and the consumer trade the queue's line
    // on every push. A lone push waits a microsecond more. The wait yields the
    // core's pipeline: where the pushers share this core, spinning hard would
    // only delay the pushes it waits for. Each push changes the newest entry,
    // and no entry is freed before it is collected, so a changed one is a new push.
    const Entry* last = m_pushed.load(std::memory_order_acquire);
    if (!last || last == Closed())
        return;
    const auto giveUp = Clock::now() + std::chrono::microseconds(20);
    auto quiet = Clock::now() + std::chrono::microseconds(1);
    for (;;) {
        const auto now = Clock::now();
        if (now >= quiet || now >= giveUp)
            return;
        if (const Entry* newest = m_pushed.load(std::memory_order_acquire); newest != last) {
            last = newest;
            quiet = now + std::chrono::microseconds(1);
        }
        Private::SpinPause();
    }
}

bool TaskQueue::Take()
{
    Collect();
    if (!m_head)
        return false;
    std::lock_guard taken(m_takenMutex);
    m_taken.clear(); // every entry is empty by now: nothing is released here
    m_next = 0;
    while (m_head && m_taken.size() < kBatch) {
        Entry* next = m_head->next;
        m_taken.push_back(Unlink(m_head));
        m_head = next;
    }
    if (!m_head)
        m_tail = nullptr;
    return true;
}

SP<IOglTask> TaskQueue::Next()
{
    std::lock_guard taken(m_takenMutex);
    m_running = nullptr;
    while (m_next < m_taken.size()) {
        SP<IOglTask> task = std::move(m_taken[m_next++]);
        if (task) {
            m_running = task.get();
            return task;
        }
    }
    return {};
}

TaskQueue::Removal TaskQueue::Remove(const SP<IOglTask>& task, bool cancelled, SP<IOglTask>& dropped)
{
    Collect();
    std::lock_guard taken(m_takenMutex);
    // Queued, or taken and not started yet.
    Entry* previous = nullptr;
    Entry* queued = m_head;
    while (queued && queued->task != task.get()) {
        previous = queued;
        queued = queued->next;
    }
    const auto notStarted =
        queued ? m_taken.end()
               : std::find(m_taken.begin() + static_cast<std::ptrdiff_t>(m_next), m_taken.end(), task);
    if (!queued && notStarted == m_taken.end())
        return Removal::NotQueued;
    // A task that has not started is not executing, so a busy lock is another
    // caller's brief hold: dropping the task now would leave it pending for
    // ever. The same task object running under another entry ends final, so
    // this entry would not run it again: it goes without waiting.
    if (!cancelled && m_running != task.get() && !task->Cancel())
        return Removal::Busy;
    if (queued) {
        (previous ? previous->next : m_head) = queued->next;
        if (m_tail == queued)
            m_tail = previous;
        dropped = Unlink(queued);
    } else {
        dropped = std::move(*notStarted);
    }
    return Removal::Removed;
}

std::vector<SP<IOglTask>> TaskQueue::CancelAll()
{
    std::vector<SP<IOglTask>> busy;
    std::lock_guard taken(m_takenMutex);
    const auto cancel = [&](const SP<IOglTask>& task) {
        if (task && !task->Cancel() && task.get() != m_running)
            busy.push_back(task);
    };
    Collect();
    while (m_head) {
        Entry* next = m_head->next;
        cancel(Unlink(m_head));
        m_head = next;
    }
    m_tail = nullptr;
    for (std::size_t i = m_next; i < m_taken.size(); ++i) {
        cancel(m_taken[i]);
        m_taken[i].reset();
    }
    return busy;
}

bool TaskQueue::MarkSleeping()
{
    m_sleeping.store(true, std::memory_order_seq_cst);
    // Sequentially consistent, as the pusher's side: see Push.
    if (const Entry* newest = m_pushed.load(std::memory_order_seq_cst); !newest || newest == Closed())
        return true;
    m_sleeping.store(false, std::memory_order_relaxed);
    return false;
}

void TaskQueue::ClearSleeping()
{
    m_sleeping.store(false, std::memory_order_relaxed);
}

void CancelEventually(const std::vector<SP<IOglTask>>& tasks)
{
    for (const SP<IOglTask>& task : tasks)
        while (!task->Cancel())
            std::this_thread::yield();
}

} // namespace Talvek::Ogl
