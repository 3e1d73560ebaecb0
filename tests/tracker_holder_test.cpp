// Statistics events wait for a tracker and reach it in order, once each.
#include <gtest/gtest.h>

#include "Proc/OglManager/CoreTrackerHolder.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// Stands in for a real tracker, so that the tests can see what CoreTrackerHolder delivers, to whom
// and in which order. An event is recorded as its name, a colon and the value of its first
// parameter: "a" with k=1 becomes "a:1", and "c" without parameters becomes "c:". While
// failuresLeft is above zero a call throws before it records anything, so a failed delivery leaves
// no trace in names.
class RecordingTracker : public RefCounted<Proc::ICoreTracker> {
public:
    std::vector<std::string> names;
    int failuresLeft = 0;

    void TrackEvent(const std::string& name, const std::map<std::string, std::string>& params) override
    {
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("tracker down");
        }
        names.push_back(name + ":" + (params.empty() ? "" : params.begin()->second));
    }
};

} // namespace

TEST(CoreTrackerHolderTest, EventsWaitForATrackerInOrder)
{
    CoreTrackerHolder holder;
    holder.TrackEvent("a", {{"k", "1"}});
    holder.TrackEvent("b", {{"k", "2"}});
    EXPECT_EQ(holder.PendingCount(), 2u);
    SP<RecordingTracker> t(new RecordingTracker);
    holder.SetTracker(t);
    EXPECT_EQ(t->names, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(holder.PendingCount(), 0u);

    holder.SetTracker(t); // the same tracker again only delivers what is pending
    EXPECT_EQ(t->names.size(), 2u);

    // An empty pointer detaches the tracker. Later events are kept again and go to whichever
    // tracker is set next, not to the old one.
    holder.SetTracker({});
    holder.TrackEvent("c", {});
    EXPECT_EQ(t->names.size(), 2u);
    SP<RecordingTracker> other(new RecordingTracker);
    holder.SetTracker(other);
    EXPECT_EQ(other->names, std::vector<std::string>{"c:"});
}

TEST(CoreTrackerHolderTest, ThrowingTrackerKeepsTheEventForTheNextCall)
{
    CoreTrackerHolder holder;
    SP<RecordingTracker> t(new RecordingTracker);
    t->failuresLeft = 1;
    holder.SetTracker(t);
    // The exception reaches the caller of TrackEvent, yet the event stays queued: it leaves the
    // queue after a delivery that returned. The next call therefore delivers "first" before
    // "second".
    EXPECT_THROW(holder.TrackEvent("first", {}), std::runtime_error);
    EXPECT_EQ(holder.PendingCount(), 1u);
    holder.TrackEvent("second", {});
    EXPECT_EQ(t->names, (std::vector<std::string>{"first:", "second:"}));

    // A failing SetTracker has already installed the new tracker.
    SP<RecordingTracker> flaky(new RecordingTracker);
    flaky->failuresLeft = 1;
    holder.SetTracker({});
    holder.TrackEvent("third", {});
    EXPECT_THROW(holder.SetTracker(flaky), std::runtime_error);
    // No further SetTracker is needed: the call finds flaky installed and delivers "third" ahead
    // of its own event.
    holder.TrackEvent("fourth", {});
    EXPECT_EQ(flaky->names, (std::vector<std::string>{"third:", "fourth:"}));
}

TEST(CoreTrackerHolderTest, ATrackerMaySetAnotherTrackerFromItsEvent)
{
    CoreTrackerHolder holder;
    SP<RecordingTracker> next(new RecordingTracker);
    // Calls back into the holder from inside a delivery. The holder must therefore not hold a
    // plain lock while it calls a tracker, and must look up the current tracker again for the next
    // event.
    class Handing final : public RefCounted<Proc::ICoreTracker> {
    public:
        Handing(CoreTrackerHolder& h, SP<RecordingTracker> n) : holder(h), next(std::move(n)) {}
        void TrackEvent(const std::string& name, const std::map<std::string, std::string>&) override
        {
            seen.push_back(name);
            holder.SetTracker(next); // hands the rest over
        }
        CoreTrackerHolder& holder;
        SP<RecordingTracker> next;
        std::vector<std::string> seen;
    };
    SP<Handing> first(new Handing(holder, next));
    holder.TrackEvent("a", {{"k", "1"}});
    holder.TrackEvent("b", {{"k", "2"}});
    holder.SetTracker(first);
    // Event "a" counts as delivered to first although the tracker changed during the call, so next
    // must not get it a second time.
    EXPECT_EQ(first->seen, std::vector<std::string>{"a"});
    EXPECT_EQ(next->names, std::vector<std::string>{"b:2"}) << "the rest, in order, to the tracker set meanwhile";
    EXPECT_EQ(holder.PendingCount(), 0u);
}
