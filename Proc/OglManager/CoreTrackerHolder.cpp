#include "Proc/OglManager/CoreTrackerHolder.h"

namespace Talvek::Ogl {

void CoreTrackerHolder::SetTracker(const SP<Proc::ICoreTracker>& tracker)
{
    std::unique_lock lock(m_mutex);
    m_tracker = tracker;
    SendStats(lock);
}

void CoreTrackerHolder::TrackEvent(const std::string& name, const Params& params)
{
    std::unique_lock lock(m_mutex);
    m_pending.emplace_back(name, params);
    SendStats(lock);
}

std::size_t CoreTrackerHolder::PendingCount() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

void CoreTrackerHolder::SendStats(std::unique_lock<std::mutex>& lock)
{
    // One caller delivers at a time, in order, without the mutex held, so a
    // tracker may call back (set another tracker, record an event); what
    // arrives meanwhile is delivered by the same loop.
    if (m_delivering)
        return;
    m_delivering = true;
    while (m_tracker && !m_pending.empty()) {
        const SP<Proc::ICoreTracker> tracker = m_tracker;
        const auto event = m_pending.front();
        lock.unlock();
        try {
            tracker->TrackEvent(event.first, event.second);
        } catch (...) {
            lock.lock();
            m_delivering = false;
            throw;
        }
        lock.lock();
        m_pending.pop_front();
    }
    m_delivering = false;
}

} // namespace Talvek::Ogl
