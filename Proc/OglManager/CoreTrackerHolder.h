// Stands between the worker's statistics events and the host's tracker: events
// recorded before a tracker is set wait, in order, and are delivered when one is.
// The worker posts its events (Post): they are delivered on a thread of the
// holder's, so a tracker that blocks holds up neither the worker nor its stop.
// Thread-safety: every operation may be called from any thread; the tracker is
// called by one thread at a time, without the holder's mutex held, and may call
// back into the holder. Hold the holder by a std::shared_ptr (Post needs it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "host/CoreTracker.h"

namespace Talvek::Ogl {

class CoreTrackerHolder : public std::enable_shared_from_this<CoreTrackerHolder> {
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

    // Records one event and has it delivered on a thread of its own; a
    // failure of the tracker is logged there and the event waits for the next
    // delivery. Returns at once.
    void Post(const std::string& name, const Params& params);
    // Waits until no delivery runs, at most `bound`; whether none runs.
    bool WaitForDeliveries(std::chrono::milliseconds bound);

    std::size_t PendingCount() const;

private:
    void SendStats(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    std::condition_variable m_delivered;
    bool m_delivering = false;
    SP<Proc::ICoreTracker> m_tracker;
    std::deque<std::pair<std::string, Params>> m_pending;
};

} // namespace Talvek::Ogl
