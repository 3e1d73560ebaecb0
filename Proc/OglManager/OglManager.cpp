#include "Proc/OglManager/OglManager.h"

#include <stdexcept>

#include "Proc/OglManager/CoreTrackerHolder.h"
#include "Proc/OglManager/EglDevices.h"
#include "Proc/OglManager/egl/EglDeviceChoice.h"
#include "Proc/OglManager/MacOglWorker.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

#include <cstdlib>

#include <sys/syscall.h>
#include <unistd.h>
#include <thread>

#include <glog/logging.h>

namespace Talvek::Ogl {

OglManager& OglManager::GetInstance()
{
    static OglManager instance;
    return instance;
}

OglManager::OglManager()
    : m_holder(std::make_shared<CoreTrackerHolder>())
{
}

OglManager::~OglManager()
{
    // StopAtExit has normally stopped the worker already; this covers a start
    // that registered no handler.
    StopForExit();
}

void OglManager::StopAtExit()
{
    GetInstance().StopForExit();
}

void OglManager::StopForExit() noexcept
{
    // A worker left running at exit would find the driver's and the runtime's
    // static state destroyed under it. The worker thread cannot stop itself.
    if (Ogl::IsOpenGLThread())
        return;
    try {
        Deinitialize();
    } catch (const std::exception& e) {
        LOG(ERROR) << "Failed to stop the OpenGL worker at exit: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Failed to stop the OpenGL worker at exit: unknown exception";
    }
}

std::atomic<int>& OglManager::InFlight() noexcept
{
    static std::atomic<unsigned> next{0};
    thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % s_inFlightSlots;
    return m_inFlight[slot].count;
}

bool OglManager::AnyInFlight() const noexcept
{
    for (const InFlightSlot& slot : m_inFlight)
        if (slot.count.load() != 0)
            return true;
    return false;
}

void OglManager::Publish(IOglWorker* worker)
{
    m_published.store(worker);
    // seq_cst on both sides, slot by slot: a submission either sees the
    // cleared pointer, or its count is seen here.
    if (!worker)
        while (AnyInFlight())
            std::this_thread::yield();
}

void OglManager::GuardMainThreadExit()
{
    // When main returns, exit() destroys the main thread's thread-local
    // objects before it runs any exit handler or destroys any static object.
    // The driver's compilers make static objects of their own lazily, while
    // tasks run, after the handler below was registered: theirs would run
    // first, under a task still compiling. A thread-local guard of the main
    // thread stops the worker before all of them. (A main thread that ends
    // with pthread_exit stops it then too.)
    struct Guard {
        ~Guard() { StopAtExit(); }
    };
    static thread_local bool checked = false;
    if (checked)
        return;
    checked = true;
    if (static_cast<pid_t>(syscall(SYS_gettid)) != getpid())
        return;
    static thread_local Guard guard;
    (void)guard;
}

void OglManager::StartWorker()
{
    if (m_worker || m_initFailed)
        return;
    GuardMainThreadExit();
    SP<IOglWorker> worker = MacOglWorker::Create(m_holder);
    m_worker = worker;
    if (!m_worker) {
        m_initFailed = true;
        return;
    }
    // Registered once the driver is loaded, so that it runs before the exit
    // handlers the driver registered while the context was made.
    static const bool registered = std::atexit(&OglManager::StopAtExit) == 0;
    (void)registered;
    Publish(m_worker.get());
}

namespace {

std::string DeviceListText()
{
    std::string text;
    for (const EglDevice& d : ListEglDevices())
        text += (text.empty() ? "" : ", ") + std::to_string(d.index) + " " + (d.node.empty() ? "(no device node)" : d.node) +
                (d.software ? " (software)" : "");
    return text.empty() ? "none (this EGL lists no devices)" : text;
}

} // namespace

void OglManager::ChooseDevice(int index)
{
    std::lock_guard lock(m_mutex);
    if (m_worker)
        TALVEK_THROW(std::logic_error("OglManager::ChooseDevice: the worker runs; stop it first (Deinitialize)"));
    const std::vector<EglDevice> devices = ListEglDevices();
    if (index < 0 || index >= static_cast<int>(devices.size()))
        TALVEK_THROW(std::logic_error("there is no EGL device " + std::to_string(index) +
                                           "; the devices are: " + DeviceListText()));
    Private::SetChosenDevice(index);
}

void OglManager::ChooseDevice(const std::string& nodePath)
{
    int found = -1;
    for (const EglDevice& d : ListEglDevices())
        if (!nodePath.empty() && d.node == nodePath)
            found = d.index;
    if (found < 0)
        TALVEK_THROW(std::logic_error("there is no EGL device at '" + nodePath +
                                           "'; the devices are: " + DeviceListText()));
    ChooseDevice(found);
}

int OglManager::ChosenDevice() const
{
    return Private::ChosenDevice().value_or(-1);
}

void OglManager::Initialize()
{
    std::lock_guard lock(m_mutex);
    StartWorker();
}

void OglManager::Deinitialize()
{
    // The stop waits for the task that is running: from inside one, it would
    // wait for itself. Refused before anything changes.
    if (Ogl::IsOpenGLThread())
        TALVEK_THROW(std::logic_error("OglManager::Deinitialize can not be called from an OpenGL task: the stop "
                                      "would wait for the task that calls it"));
    std::lock_guard lock(m_mutex);
    if (!m_worker)
        return;
    // Withdrawn first: submissions from now on wait on m_mutex for the stop,
    // except those from the worker thread, which reach it through m_stopping.
    m_stopping.store(m_worker.get());
    Publish(nullptr);
    ScopeExitFunctionWrapper stopped([this]() noexcept { m_stopping.store(nullptr); });
    m_worker->Deinitialize(m_cancelQueuedOnDeinit);
    m_worker.reset();
}

bool OglManager::IsInitialized() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<bool>(m_worker);
}

std::shared_ptr<const OglInformation> OglManager::GetInformation()
{
    std::lock_guard lock(m_mutex);
    StartWorker();
    return m_worker ? m_worker->GetInformation() : nullptr;
}

OglCapability OglManager::GetOglVersion()
{
    const auto info = GetInformation();
    return info ? info->capability : OglCapability::Unknown;
}

std::string OglManager::GetRenderer()
{
    const auto info = GetInformation();
    return info ? info->renderer : std::string();
}

uint64_t OglManager::GetMaximumTextureSize()
{
    const auto info = GetInformation();
    return info ? static_cast<uint64_t>(info->maxTextureSize) : 0;
}

template <class F>
void OglManager::WithWorker(F&& f)
{
    // seq_cst on both sides: either Publish(nullptr) sees this submission in
    // flight, or the submission sees the cleared pointer.
    std::atomic<int>& inFlight = InFlight();
    inFlight.fetch_add(1);
    if (IOglWorker* published = m_published.load()) {
        ScopeExitFunctionWrapper done([&inFlight]() noexcept { inFlight.fetch_sub(1); });
        f(*published);
        return;
    }
    inFlight.fetch_sub(1);

    if (Ogl::IsOpenGLThread()) {
        // The worker thread runs, so Deinitialize keeps its worker alive until
        // the thread has ended; PushTask there raises the worker's own error.
        if (IOglWorker* stopping = m_stopping.load()) {
            f(*stopping);
            return;
        }
    }
    SP<IOglWorker> worker;
    {
        std::lock_guard lock(m_mutex);
        worker = m_worker;
    }
    if (!worker)
        TALVEK_THROW(std::logic_error("Ogl Manager not initialized. Internal worker are not present"));
    f(*worker);
}

template <class F>
bool OglManager::WithRunningWorker(F&& f) noexcept
{
    std::atomic<int>& inFlight = InFlight();
    inFlight.fetch_add(1);
    ScopeExitFunctionWrapper done([&inFlight]() noexcept { inFlight.fetch_sub(1); });
    IOglWorker* published = m_published.load();
    if (!published)
        return false;
    try {
        f(*published);
        return true;
    } catch (...) {
        return false; // the worker is stopping
    }
}

bool OglManager::DoBackgroundTaskIfRunning(const SP<IOglTask>& task) noexcept
{
    return task && WithRunningWorker([&](IOglWorker& worker) { worker.PushTask(task); });
}

bool OglManager::CancelTaskIfRunning(const SP<IOglTask>& task) noexcept
{
    return task && WithRunningWorker([&](IOglWorker& worker) { worker.CancelTask(task); });
}

void OglManager::DoBackgroundTask(const SP<IOglTask>& task)
{
    if (!task)
        TALVEK_THROW(std::logic_error("OglManager::DoBackgroundTask got a null task"));
    WithWorker([&](IOglWorker& worker) { worker.PushTask(task); });
}

void OglManager::CancelTask(const SP<IOglTask>& task)
{
    if (!task)
        TALVEK_THROW(std::logic_error("OglManager::CancelTask got a null task"));
    WithWorker([&](IOglWorker& worker) { worker.CancelTask(task); });
}

void OglManager::SetTracker(const SP<Proc::ICoreTracker>& tracker)
{
    m_holder->SetTracker(tracker);
}

bool OglManager::IsOpenGLThread() const
{
    return Ogl::IsOpenGLThread();
}

} // namespace Talvek::Ogl
