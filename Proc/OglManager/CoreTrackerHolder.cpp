#include "Proc/OglManager/CoreTrackerHolder.h"

#include <thread>

#include <boost/exception/diagnostic_information.hpp>
#include <glog/logging.h>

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

void CoreTrackerHolder::Post(const std::string& name, const Params& params)
{
    std::unique_lock lock(m_mutex);
    m_pending.emplace_back(name, params);
    if (m_delivering || !m_tracker)
        return; // the running delivery takes it, or the next SetTracker does
    // Marked here, so a delivery begun by SetTracker meanwhile leaves it to this one.
    m_delivering = true;
    lock.unlock();
    try {
        std::thread([self = shared_from_this()] {
            std::unique_lock deliveryLock(self->m_mutex);
            self->m_delivering = false;
            try {
                self->SendStats(deliveryLock);
            } catch (const std::exception& e) {
                LOG(ERROR) << "Failed to send OpenGL statistics: " << boost::diagnostic_information(e);
            } catch (...) {
                LOG(ERROR) << "Failed to send OpenGL statistics: unknown exception";
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: delivered here, as TrackEvent does.
        lock.lock();
        m_delivering = false;
        SendStats(lock);
    }
}

bool CoreTrackerHolder::WaitForDeliveries(std::chrono::milliseconds bound)
{
    std::unique_lock lock(m_mutex);
    return m_delivered.wait_for(lock, bound, [this] { return !m_delivering; });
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
            m_delivered.notify_all();
            throw;
        }
        lock.lock();
        m_pending.pop_front();
    }
    m_delivering = false;
    m_delivered.notify_all();
}

} // namespace Talvek::Ogl
