#include "Proc/OglManager/MacOglWorker.h"

#include <chrono>

#include <boost/exception/diagnostic_information.hpp>
#include <glog/logging.h>

#include "Proc/OglManager/OpenGLContext.h"
#include "Proc/OglManager/Private/SpinPause.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl {

SP<IOglWorker> MacOglWorker::Create(std::shared_ptr<CoreTrackerHolder> holder)
{
    SP<MacOglWorker> worker(new MacOglWorker(std::move(holder)));
    if (worker->Initialize())
        return worker;
    return {};
}

MacOglWorker::MacOglWorker(std::shared_ptr<CoreTrackerHolder> holder)
    : IOglWorker(std::move(holder))
{
}

MacOglWorker::~MacOglWorker()
{
    try {
        Deinitialize(true);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to stop OpenGL worker: " << e.what();
    }
}

bool MacOglWorker::Initialize()
{
    std::future<bool> started = m_startPromise.get_future();
    m_thread = std::thread([this] { ThreadFunc(); });
    if (started.get())
        return true;
    Deinitialize(true);
    return false;
}

void MacOglWorker::WakeUp()
{
    m_wakeCondition.notify_one();
}

void MacOglWorker::Deinitialize(bool cancelQueued)
{
    std::thread thread;
    std::vector<SP<IOglTask>> busy;
    {
        std::lock_guard lock(m_mutex);
        // Joining itself would deadlock the worker thread.
        if (m_thread.get_id() == std::this_thread::get_id())
            TALVEK_THROW(std::logic_error("OpenGL worker can not be stopped from its own thread"));
        ClosePushes();
        m_deinitialized = true;
        if (cancelQueued)
            busy = CancelAllTasks();
        thread = std::move(m_thread);
        m_wakeCondition.notify_one();
    }
    // Out of the queue they can no longer run, so only a brief hold of another
    // caller keeps them busy; their waiters need not wait for the running task.
    CancelEventually(busy);
    if (thread.joinable())
        thread.join();
    // The start-up event is delivered on a thread of the holder's: a tracker
    // that is quick has it by the time the stop returns; one that blocks
    // holds the stop up for a second at most.
    m_holder->WaitForDeliveries(std::chrono::seconds(1));
}

void MacOglWorker::ThreadFunc()
{
    std::unique_lock lock(m_mutex);
    LOG(INFO) << "Starting OpenGL worker thread";

    std::shared_ptr<OpenGLContext> context;
    bool ok = false;
    try {
        context = OpenGLContext::Create();
        if (context && context->MakeCurrent()) {
            if (auto info = context->Initialize()) {
                m_information = std::move(info);
                m_probe = GetTextureFormatProbeResult();
                ok = true;
            }
        }
    } catch (const std::exception& e) {
        // The creating thread waits on the promise: it must be set whatever happens.
        LOG(ERROR) << "Failed to create OpenGL context: " << boost::diagnostic_information(e);
    } catch (...) {
        LOG(ERROR) << "Failed to create OpenGL context: unknown exception";
    }
    m_startPromise.set_value(ok);
    if (!ok) {
        context.reset();
        return;
    }

    // Start-up was already reported as successful: a failure here is logged and
    // the worker serves tasks with what it has (an empty storage at worst).
    try {
        MakeResources();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to create OpenGL worker resources: " << boost::diagnostic_information(e);
    } catch (...) {
        LOG(ERROR) << "Failed to create OpenGL worker resources: unknown exception";
    }
    m_statistics = MakeStatistics(*m_information, m_probe);
    // Posted: the holder delivers it on a thread of its own, so a tracker that
    // blocks holds nothing up; without the worker's mutex all the same, for
    // the delivery made here when no thread can be had (a tracker may submit
    // a task). Events stay in order: the holder queues them.
    lock.unlock();
    try {
        SendStatistics();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to send OpenGL statistics: " << boost::diagnostic_information(e);
    } catch (...) {
        LOG(ERROR) << "Failed to send OpenGL statistics: unknown exception";
    }
    lock.lock();

    ScopeExitFunctionWrapper teardown([this, share = context]() mutable noexcept { Teardown(share); });
    LOG(INFO) << "OpenGL worker thread started";

    bool watched = false;
    for (;;) {
        if (TakeQueued()) {
            watched = false;
            lock.unlock();
            SP<IOglTask> task = NextTaken();
            while (task) {
                DoTask(task);
                SP<IOglTask> done = std::move(task);
                task = NextTaken();
                // Dropped outside any mutex (the last reference may run a
                // destructor that calls back into the worker), and only once
                // it no longer counts as the running task.
                done.reset();
            }
            lock.lock();
        } else if (m_deinitialized) {
            break;
        } else if (!watched) {
            // Work often follows work within microseconds: watch for a push
            // for a moment before sleeping, which spares the pushers a wake-up
            // call and the next task the latency of one. Bounded, so an idle
            // worker burns nothing.
            watched = true;
            lock.unlock();
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
            while (!HasPushed() && std::chrono::steady_clock::now() < giveUp)
                Private::SpinPause();
            SettleBurst();
            lock.lock();
        } else {
            watched = false;
            if (MarkSleeping()) {
                m_wakeCondition.wait(lock);
                ClearSleeping();
            }
        }
    }
}

void MacOglWorker::SettleBurst() const
{
    // Pushes that come in a burst are taken in one go: taking each as it
    // arrives would make the pusher and the worker trade the queue's line on
    // every push. A lone push waits a microsecond more. The wait yields: where
    // the pushers share this core, spinning would only delay the pushes it
    // waits for. Each push changes the newest entry, and no entry is freed
    // before it is collected, so a changed one is a new push.
    const Link* last = m_pushed.load(std::memory_order_acquire);
    if (!last || last == Closed())
        return;
    using Clock = std::chrono::steady_clock;
    const auto giveUp = Clock::now() + std::chrono::microseconds(20);
    auto quiet = Clock::now() + std::chrono::microseconds(1);
    for (;;) {
        const auto now = Clock::now();
        if (now >= quiet || now >= giveUp)
            return;
        if (const Link* newest = m_pushed.load(std::memory_order_acquire); newest != last) {
            last = newest;
            quiet = now + std::chrono::microseconds(1);
        }
        Private::SpinPause();
    }
}

void MacOglWorker::Teardown(std::shared_ptr<OpenGLContext>& context) noexcept
{
    LOG(INFO) << "Stopping OpenGL worker thread";
    try {
        context->FinishCurrent();
        DeleteResources();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to release OpenGL worker resources: " << boost::diagnostic_information(e);
    } catch (...) {
        LOG(ERROR) << "Failed to release OpenGL worker resources: unknown exception";
    }
    LOG(INFO) << "OpenGL worker thread stopped";
    context.reset();
}

} // namespace Talvek::Ogl
