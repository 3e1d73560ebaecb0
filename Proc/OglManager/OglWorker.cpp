#include "Proc/OglManager/OglWorker.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>
#include <glog/logging.h>

#include "Proc/OglManager/Private/SpinPause.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace {
std::atomic<std::thread::id> g_workerThreadId{};
} // namespace

bool IsOpenGLThread()
{
    const std::thread::id id = g_workerThreadId.load(std::memory_order_acquire);
    return id != std::thread::id() && id == std::this_thread::get_id();
}

std::shared_ptr<const OglInformation> IOglWorker::GetInformation() const
{
    std::lock_guard lock(m_mutex);
    return m_information;
}

std::map<std::string, std::string> IOglWorker::MakeStatistics(const OglInformation& info,
                                                              const TextureFormatProbeResult& probe)
{
    std::map<std::string, std::string> s{
        {"version", info.version},
        {"version_number", info.GetVersionString()},
        {"renderer", info.renderer},
        {"vendor", info.vendor},
        {"capability", info.GetCapabilityString()},
        {"capability_level", std::to_string(static_cast<int>(info.capability))},
        {"max_texture_size", std::to_string(info.maxTextureSize)},
    };
    if (probe.ran) {
        s["texture_format_red"] = GlFormatName(probe.formatRED) + "/" + GlFormatName(probe.formatInternalR8);
        s["texture_format_rg"] = GlFormatName(probe.formatRG) + "/" + GlFormatName(probe.formatInternalRG8);
        std::string failed;
        for (const auto& t : probe.tests)
            if (!t.passed)
                failed += (failed.empty() ? "" : ", ") + t.name;
        s["texture_format_tests_passed"] = std::to_string(probe.PassedCount()) + "/" + std::to_string(probe.tests.size());
        s["texture_format_tests_failed"] = failed.empty() ? "none" : failed;
    }
    return s;
}

namespace {

using Link = Details::TaskQueueLink;

// The task's own entry when it is free, else one from the heap.
Link* EntryFor(IOglTask* task, Link& own)
{
    if (!own.inUse.exchange(true, std::memory_order_acquire))
        return &own;
    return new Link(task, true);
}

// Takes the entry out of use and hands over the queue's reference to its task.
// The entry is read before it is given back: a pusher may reuse it at once.
SP<IOglTask> Unlink(Link* link) noexcept
{
    SP<IOglTask> task(link->task, false);
    if (link->heap)
        delete link;
    else
        link->inUse.store(false, std::memory_order_release);
    return task;
}

} // namespace

IOglWorker::IOglWorker(std::shared_ptr<CoreTrackerHolder> holder)
    : m_holder(std::move(holder))
{
    // Never grows beyond a batch: moving a batch in allocates nothing.
    m_taken.reserve(kBatch);
}

IOglWorker::~IOglWorker()
{
    Link* pushed = m_pushed.exchange(nullptr, std::memory_order_acquire);
    while (pushed && pushed != Closed()) {
        Link* next = pushed->next;
        Unlink(pushed);
        pushed = next;
    }
    while (m_queueHead) {
        Link* next = m_queueHead->next;
        Unlink(m_queueHead);
        m_queueHead = next;
    }
}

Link* IOglWorker::Closed()
{
    static Link closed(nullptr);
    return &closed;
}

void IOglWorker::PushTask(const SP<IOglTask>& task)
{
    if (!task)
        TALVEK_THROW(std::logic_error("Null OpenGL task can not be queued"));
    Link* link = EntryFor(task.get(), task->m_queueLink);
    // The queue's reference, handed back with the entry if the push is refused.
    intrusive_ptr_add_ref(task.get());
    Link* head = m_pushed.load(std::memory_order_relaxed);
    do {
        if (head == Closed()) {
            Unlink(link);
            TALVEK_THROW(std::logic_error("OpenGL Worker is deinitialized"));
        }
        link->next = head;
    } while (!m_pushed.compare_exchange_weak(head, link, std::memory_order_seq_cst, std::memory_order_relaxed));
    // Either the worker sees this push before it sleeps, or this sees it
    // sleeping (both sides are sequentially consistent). It marks itself with
    // the mutex held and keeps it until it waits, so this wake-up can not
    // come in between.
    if (m_sleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(m_mutex);
        WakeUp();
    }
}

void IOglWorker::CollectPushed()
{
    Link* newest = m_pushed.load(std::memory_order_acquire);
    do {
        if (!newest || newest == Closed())
            return;
    } while (!m_pushed.compare_exchange_weak(newest, nullptr, std::memory_order_acquire, std::memory_order_acquire));
    Append(newest);
}

void IOglWorker::ClosePushes()
{
    if (Link* newest = m_pushed.exchange(Closed(), std::memory_order_acquire); newest != Closed())
        Append(newest);
}

void IOglWorker::Append(Link* newest)
{
    // Turned around, they join the queue in the order of their pushes.
    Link* const last = newest;
    Link* oldest = nullptr;
    while (newest) {
        Link* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    if (!oldest)
        return;
    if (m_queueTail)
        m_queueTail->next = oldest;
    else
        m_queueHead = oldest;
    m_queueTail = last;
}

bool IOglWorker::HasPushed() const
{
    const Link* newest = m_pushed.load(std::memory_order_acquire);
    return newest && newest != Closed();
}

bool IOglWorker::MarkSleeping()
{
    m_sleeping.store(true, std::memory_order_seq_cst);
    // Sequentially consistent, as the pusher's side: see PushTask.
    if (const Link* newest = m_pushed.load(std::memory_order_seq_cst); !newest || newest == Closed())
        return true;
    m_sleeping.store(false, std::memory_order_relaxed);
    return false;
}

void IOglWorker::ClearSleeping()
{
    m_sleeping.store(false, std::memory_order_relaxed);
}

void IOglWorker::CancelTask(const SP<IOglTask>& task)
{
    if (!task)
        TALVEK_THROW(std::logic_error("Null OpenGL task can not be cancelled"));
    for (;;) {
        const bool cancelled = task->Cancel();
        SP<IOglTask> dropped; // the entry's reference goes after the locks
        {
            std::lock_guard lock(m_mutex);
            CollectPushed();
            std::lock_guard taken(m_takenMutex);
            // Queued, or taken by the worker and not started yet.
            Link* previous = nullptr;
            Link* queued = m_queueHead;
            while (queued && queued->task != task.get()) {
                previous = queued;
                queued = queued->next;
            }
            const auto notStarted = queued ? m_taken.end()
                                           : std::find(m_taken.begin() + static_cast<std::ptrdiff_t>(m_nextTaken),
                                                       m_taken.end(), task);
            if (!queued && notStarted == m_taken.end())
                return; // executing, already run, or never queued: Cancel() was all there was to do
            // A task that has not started is not executing, so a busy lock is
            // another caller's brief hold: dropping the task now would leave it
            // pending for ever. The same task object running under another
            // entry ends final, so this entry would not run it again: it goes
            // without waiting.
            if (cancelled || m_running == task.get() || task->Cancel()) {
                if (queued) {
                    (previous ? previous->next : m_queueHead) = queued->next;
                    if (m_queueTail == queued)
                        m_queueTail = previous;
                    dropped = Unlink(queued);
                } else {
                    dropped = std::move(*notStarted);
                }
                return;
            }
        }
        std::this_thread::yield();
    }
}

std::vector<SP<IOglTask>> IOglWorker::CancelAllTasks()
{
    std::vector<SP<IOglTask>> busy;
    std::lock_guard taken(m_takenMutex);
    const auto cancel = [&](const SP<IOglTask>& task) {
        if (task && !task->Cancel() && task.get() != m_running)
            busy.push_back(task);
    };
    CollectPushed();
    while (m_queueHead) {
        Link* next = m_queueHead->next;
        cancel(Unlink(m_queueHead));
        m_queueHead = next;
    }
    m_queueTail = nullptr;
    for (std::size_t i = m_nextTaken; i < m_taken.size(); ++i) {
        cancel(m_taken[i]);
        m_taken[i].reset();
    }
    return busy;
}

void CancelEventually(const std::vector<SP<IOglTask>>& tasks)
{
    for (const SP<IOglTask>& task : tasks)
        while (!task->Cancel())
            std::this_thread::yield();
}

bool IOglWorker::TakeQueued()
{
    CollectPushed();
    if (!m_queueHead)
        return false;
    std::lock_guard taken(m_takenMutex);
    m_taken.clear(); // every entry is empty by now: nothing is released here
    m_nextTaken = 0;
    while (m_queueHead && m_taken.size() < kBatch) {
        Link* next = m_queueHead->next;
        m_taken.push_back(Unlink(m_queueHead));
        m_queueHead = next;
    }
    if (!m_queueHead)
        m_queueTail = nullptr;
    return true;
}

SP<IOglTask> IOglWorker::NextTaken()
{
    std::lock_guard taken(m_takenMutex);
    m_running = nullptr;
    while (m_nextTaken < m_taken.size()) {
        SP<IOglTask> task = std::move(m_taken[m_nextTaken++]);
        if (task) {
            m_running = task.get();
            return task;
        }
    }
    return {};
}

void IOglWorker::DoTask(const SP<IOglTask>& task) const
{
    try {
        task->Execute(m_information->capability, m_storage);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Exception occurred while executing OpenGL task: " << boost::diagnostic_information(e);
    } catch (...) {
        // Letting it out of the thread function would end the process.
        LOG(ERROR) << "Unknown exception occurred while executing OpenGL task";
    }
}

void IOglWorker::MakeResources()
{
    g_workerThreadId.store(std::this_thread::get_id(), std::memory_order_release);
    // Frame textures made from here on belong to this context.
    Private::BeginFrameTextures();
    if (!m_information)
        TALVEK_THROW(std::logic_error("OpenGL Worker not initialized"));
    if (AtLeast(m_information->capability, OglCapability::OpenGL21))
        m_storage.Create(m_information->capability);
    Private::CompileAllShaders(m_storage);
}

void IOglWorker::DeleteResources()
{
    if (m_storage.IsValid())
        m_storage.Reset();
    Private::DestroyFramePool();
    g_workerThreadId.store(std::thread::id(), std::memory_order_release);
}

void IOglWorker::SendStatistics()
{
    if (!m_statistics.empty())
        m_holder->Post(Proc::ICoreTracker::CORE_EVENT_OGL_INFO, m_statistics);
}

} // namespace Talvek::Ogl
