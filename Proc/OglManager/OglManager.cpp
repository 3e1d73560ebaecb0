#include "Proc/OglManager/OglManager.h"

#include "Proc/OglManager/CoreTrackerHolder.h"
#include "Proc/OglManager/MacOglWorker.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

#include <thread>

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
    // At process exit the worker is forgotten, not stopped: its thread may be
    // inside the driver, and joining it from static destruction can hang.
    // A host that wants an orderly stop calls Deinitialize() first.
    m_worker.detach();
}

void OglManager::Publish(IOglWorker* worker)
{
    m_published.store(worker);
    if (!worker)
        while (m_inFlight.load() != 0)
            std::this_thread::yield();
}

void OglManager::StartWorker()
{
    if (m_worker || m_initFailed)
        return;
    SP<IOglWorker> worker = MacOglWorker::Create(m_holder);
    m_worker = worker;
    if (!m_worker)
        m_initFailed = true;
    Publish(m_worker.get());
}

void OglManager::Initialize()
{
    std::lock_guard lock(m_mutex);
    StartWorker();
}

void OglManager::Deinitialize()
{
    std::lock_guard lock(m_mutex);
    if (!m_worker)
        return;
    // Withdrawn first: submissions from now on wait on m_mutex for the stop.
    Publish(nullptr);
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
    m_inFlight.fetch_add(1);
    if (IOglWorker* published = m_published.load()) {
        ScopeExitFunctionWrapper done([this]() noexcept { m_inFlight.fetch_sub(1); });
        f(*published);
        return;
    }
    m_inFlight.fetch_sub(1);

    SP<IOglWorker> worker;
    {
        std::lock_guard lock(m_mutex);
        worker = m_worker;
    }
    if (!worker)
        TALVEK_THROW(std::logic_error("Ogl Manager not initialized. Internal worker are not present"));
    f(*worker);
}

void OglManager::DoBackgroundTask(const SP<IOglTask>& task)
{
    WithWorker([&](IOglWorker& worker) { worker.PushTask(task); });
}

void OglManager::CancelTask(const SP<IOglTask>& task)
{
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
