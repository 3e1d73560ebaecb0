#include "Proc/OglManager/CoreTrackerHolder.h"

namespace Talvek::Ogl {

void CoreTrackerHolder::SetTracker(const SP<Proc::ICoreTracker>& tracker)
{
    std::lock_guard lock(m_mutex);
    m_tracker = tracker;
    SendStats();
}

void CoreTrackerHolder::TrackEvent(const std::string& name, const Params& params)
{
    std::lock_guard lock(m_mutex);
    m_pending.emplace_back(name, params);
    SendStats();
}

std::size_t CoreTrackerHolder::PendingCount() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

void CoreTrackerHolder::SendStats()
{
    while (m_tracker && !m_pending.empty()) {
        const auto event = m_pending.front();
        m_tracker->TrackEvent(event.first, event.second);
        m_pending.pop_front();
    }
}

} // namespace Talvek::Ogl
