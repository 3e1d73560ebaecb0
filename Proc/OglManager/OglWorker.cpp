#include "Proc/OglManager/OglWorker.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>
#include <glog/logging.h>

#include "Proc/OglManager/Private/SpinPause.h"
#include "Proc/OglManager/Private/TexPool.h"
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

IOglWorker::IOglWorker(std::shared_ptr<CoreTrackerHolder> holder)
    : m_holder(std::move(holder))
{
}

IOglWorker::~IOglWorker() = default;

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

void IOglWorker::PushTask(const SP<IOglTask>& task)
{
    if (!task)
        TALVEK_THROW(std::logic_error("Null OpenGL task can not be queued"));
    std::lock_guard lock(m_mutex);
    if (m_deinitialized)
        TALVEK_THROW(std::logic_error("OpenGL Worker is deinitialized"));
    m_queue.push_back(task);
    // Written only under the mutex: no read-modify-write needed.
    m_pushes.store(m_pushes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    WakeUp();
}

void IOglWorker::CancelTask(const SP<IOglTask>& task)
{
    if (!task)
        TALVEK_THROW(std::logic_error("Null OpenGL task can not be cancelled"));
    for (;;) {
        const bool cancelled = task->Cancel();
        {
            std::lock_guard lock(m_mutex);
            std::lock_guard taken(m_takenMutex);
            // Queued, or taken by the worker and not started yet.
            const auto queued = std::find(m_queue.begin(), m_queue.end(), task);
            const auto notStarted = queued != m_queue.end()
                                        ? m_taken.end()
                                        : std::find(m_taken.begin() + static_cast<std::ptrdiff_t>(m_nextTaken),
                                                    m_taken.end(), task);
            if (queued == m_queue.end() && notStarted == m_taken.end())
                return; // executing, already run, or never queued: Cancel() was all there was to do
            // A task that has not started is not executing, so a busy lock is
            // another caller's brief hold: dropping the task now would leave it
            // pending for ever. The same task object running under another
            // entry ends final, so this entry would not run it again: it goes
            // without waiting.
            if (cancelled || m_running == task.get() || task->Cancel()) {
                if (queued != m_queue.end())
                    m_queue.erase(queued);
                else
                    notStarted->reset();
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
    for (const SP<IOglTask>& task : m_queue)
        cancel(task);
    for (std::size_t i = m_nextTaken; i < m_taken.size(); ++i)
        cancel(m_taken[i]);
    m_queue.clear();
    for (std::size_t i = m_nextTaken; i < m_taken.size(); ++i)
        m_taken[i].reset();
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
    if (m_queue.empty())
        return false;
    // Bounded, so that pushers never wait long for the move.
    constexpr std::size_t kBatch = 64;
    std::lock_guard taken(m_takenMutex);
    m_taken.clear(); // every entry is empty by now: nothing is released here
    m_nextTaken = 0;
    while (!m_queue.empty() && m_taken.size() < kBatch) {
        m_taken.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
    }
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
        m_holder->TrackEvent(Proc::ICoreTracker::CORE_EVENT_OGL_INFO, m_statistics);
}

} // namespace Talvek::Ogl
