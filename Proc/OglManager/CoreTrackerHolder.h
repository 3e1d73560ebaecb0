// Stands between the worker's statistics events and the host's tracker: events
// recorded before a tracker is set wait, in order, and are delivered when one is.
// Thread-safety: every operation may be called from any thread; the tracker is
// called by one thread at a time, without the holder's mutex held, and may call
// back into the holder.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "host/CoreTracker.h"

namespace Talvek::Ogl {

class CoreTrackerHolder {
public:
    using Params = std::map<std::string, std::string>;

    CoreTrackerHolder() = default;
    CoreTrackerHolder(const CoreTrackerHolder&) = delete;
    CoreTrackerHolder& operator=(const CoreTrackerHolder&) = delete;

    // Replaces the tracker (empty removes it) and delivers what is pending.
    void SetTracker(const SP<Proc::ICoreTracker>& tracker);
    // Records one event and delivers what is pending. An exception of the tracker
    // leaves the event it was delivering at the front and propagates.
    void TrackEvent(const std::string& name, const Params& params);

    std::size_t PendingCount() const;

private:
    void SendStats(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    bool m_delivering = false;
    SP<Proc::ICoreTracker> m_tracker;
    std::deque<std::pair<std::string, Params>> m_pending;
};

} // namespace Talvek::Ogl
