#include "Proc/OglManager/MacOglWorker.h"

#include <chrono>

#include <boost/exception/diagnostic_information.hpp>
#include <glog/logging.h>

#include "Proc/OglManager/OpenGLContext.h"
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
        m_queue.Close();
        m_deinitialized = true;
        if (cancelQueued)
            busy = m_queue.CancelAll();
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
        if (m_queue.Take()) {
            watched = false;
            lock.unlock();
            SP<IOglTask> task = m_queue.Next();
            while (task) {
                DoTask(task);
                SP<IOglTask> done = std::move(task);
                task = m_queue.Next();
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
            m_queue.WaitForWork(std::chrono::microseconds(10));
            lock.lock();
        } else {
            watched = false;
            if (m_queue.MarkSleeping()) {
                m_wakeCondition.wait(lock);
                m_queue.ClearSleeping();
            }
        }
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
