/*
 * Carries GPU tasks from submitting threads to the one thread that owns the OpenGL context, and
 * sets up and tears down what they need there. PushTask and CancelTask work on the shared queue,
 * while DoTask executes a single task. MakeResources has to come before DoTask and on the same
 * thread, because Execute refuses to run unless IsOpenGLThread recognises the caller.
 * DeleteResources ends that period.
 */
#include "Proc/OglManager/OglWorker.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>
#include <glog/logging.h>

#include "Proc/OglManager/Resources/TexPool.h"
#include "host/Exception.h"

namespace Talvek::Ogl {

namespace {
// A default-constructed id means that no thread is registered; the id is process-wide, so it
// describes one worker at a time.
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

IOglWorker::IOglWorker(std::shared_ptr<CoreTrackerHolder> holder)
    : m_holder(std::move(holder))
{
}

IOglWorker::~IOglWorker() = default;

void IOglWorker::PushTask(const SP<IOglTask>& task)
{
    if (m_queue.Push(task)) {
        std::lock_guard lock(m_mutex);
        WakeUp();
    }
}

void IOglWorker::CancelTask(const SP<IOglTask>& task)
{
    if (!task)
        TALVEK_THROW(std::logic_error("Null OpenGL task can not be cancelled"));
    // Cancel returns false whenever the task's lock is taken, by a running task or just by a brief
    // IsDone from another thread. While Remove reports Busy, the loop therefore yields with
    // m_mutex released and tries both steps again.
    for (;;) {
        const bool cancelled = task->Cancel();
        SP<IOglTask> dropped; // the entry's reference goes after the locks
        {
            std::lock_guard lock(m_mutex);
            if (m_queue.Remove(task, cancelled, dropped) != TaskQueue::Removal::Busy)
                return;
        }
        std::this_thread::yield();
    }
}

void IOglWorker::DoTask(const SP<IOglTask>& task) const
{
    // Execute has already marked the task Failed and woken its waiters before the exception
    // arrives here, so logging is enough; waiters get the reason through GetException.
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
    // Registered before anything else, so code called during the set-up already counts as running
    // on the OpenGL thread.
    g_workerThreadId.store(std::this_thread::get_id(), std::memory_order_release);
    // Frame textures made from here on belong to this context.
    Private::BeginFrameTextures();
    if (!m_information)
        TALVEK_THROW(std::logic_error("OpenGL Worker not initialized"));
    // An OpenGL10 context (1 against 2) skips this, which is why DeleteResources checks IsValid
    // before resetting.
    if (AtLeast(m_information->capability, OglCapability::OpenGL21))
        m_storage.Create(m_information->capability);
    Private::CompileAllShaders(m_storage);
}

void IOglWorker::DeleteResources()
{
    if (m_storage.IsValid())
        m_storage.Reset();
    Private::DestroyFramePool();
    // Cleared last, so that destructors run by the clean-up above still see themselves on the
    // OpenGL thread.
    g_workerThreadId.store(std::thread::id(), std::memory_order_release);
}

void IOglWorker::SendStatistics()
{
    if (!m_statistics.empty())
        m_holder->Post(Proc::ICoreTracker::CORE_EVENT_OGL_INFO, m_statistics);
}

} // namespace Talvek::Ogl
