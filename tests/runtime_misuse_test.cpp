// The runtime under misuse on a fake context: null tasks, waits and
// submissions from the worker thread, a tracker that submits, a task object
// queued twice. Each case used to hang, spin or crash; none may.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <sys/resource.h>

#include "Proc/OglManager/OglManager.h"
#include "support/FakeContext.h"
#include "support/TestTasks.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::Gate;
using Testkit::MakeProbe;

namespace {

// Runs f on a thread of its own; a call that does not return in time fails the
// test and ends the process, since a deadlocked runtime can not be torn down.
void ReturnsWithin(std::chrono::seconds limit, const char* what, std::function<void()> f)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    std::thread([f = std::move(f), done] {
        try {
            f();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(1);
    }
    result.get();
}

std::string LogicErrorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::logic_error& e) {
        const std::string what = e.what();
        return what.substr(0, what.find('\n'));
    }
    return "";
}

class RuntimeMisuseTest : public testing::Test {
protected:
    void TearDown() override
    {
        ReturnsWithin(std::chrono::seconds(20), "Deinitialize", [this] { manager.Deinitialize(); });
        manager.SetTracker({});
    }
    Testkit::FakeContextScope fake;
    OglManager& manager = OglManager::GetInstance();
};

} // namespace

TEST_F(RuntimeMisuseTest, NullTasksAreRefusedAndTheWorkerGoesOn)
{
    manager.Initialize();
    EXPECT_EQ(LogicErrorOf([&] { manager.DoBackgroundTask(nullptr); }), "OglManager::DoBackgroundTask got a null task");
    EXPECT_EQ(LogicErrorOf([&] { manager.CancelTask(nullptr); }), "OglManager::CancelTask got a null task");
    auto task = MakeProbe();
    manager.DoBackgroundTask(task);
    ReturnsWithin(std::chrono::seconds(20), "a task queued after a refused null", [&] { task->WaitForComplete(); });
    EXPECT_TRUE(task->IsDone());
}

TEST_F(RuntimeMisuseTest, WaitingOnTheWorkerThreadRaisesInsteadOfHanging)
{
    manager.Initialize();
    auto finished = MakeProbe();
    manager.DoBackgroundTask(finished);
    finished->WaitForComplete();

    auto queued = MakeProbe(); // runs after the waiter
    std::string waitQueued, waitSelf, waitFinished = "not run";
    SP<Testkit::ProbeTask> waiter = MakeProbe();
    waiter->body = [&] {
        waitQueued = LogicErrorOf([&] { queued->WaitForComplete(); });
        waitSelf = LogicErrorOf([&] { waiter->WaitForComplete(); });
        waitFinished = LogicErrorOf([&] { finished->WaitForComplete(); });
    };
    manager.DoBackgroundTask(waiter);
    manager.DoBackgroundTask(queued);
    ReturnsWithin(std::chrono::seconds(20), "a task that waits on the worker thread", [&] { waiter->WaitForComplete(); });
    const std::string expected = "WaitForComplete on the OpenGL thread for a task that has not run would wait for ever";
    EXPECT_EQ(waitQueued, expected);
    EXPECT_EQ(waitSelf, expected);
    EXPECT_EQ(waitFinished, "");
    EXPECT_TRUE(waiter->IsDone());
}

TEST_F(RuntimeMisuseTest, SubmittingFromRunChainsAndMeetsAStoppingWorkerWithItsError)
{
    manager.Initialize();
    auto chained = MakeProbe();
    auto first = MakeProbe();
    first->body = [&] { manager.DoBackgroundTask(chained); };
    manager.DoBackgroundTask(first);
    ReturnsWithin(std::chrono::seconds(20), "a chained task", [&] { chained->WaitForComplete(); });
    EXPECT_TRUE(chained->IsDone());

    // The task keeps submitting while another thread stops the manager; the
    // stopping worker must refuse it at once instead of leaving it waiting
    // for the manager's mutex, which the stop holds until the thread ends.
    std::string refusal;
    std::atomic<bool> running{false};
    auto submitter = MakeProbe();
    submitter->body = [&] {
        running = true;
        for (int i = 0; i < 20000 && refusal.empty(); ++i) {
            refusal = LogicErrorOf([&] { manager.DoBackgroundTask(MakeProbe()); });
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    manager.DoBackgroundTask(submitter);
    while (!running)
        std::this_thread::yield();
    ReturnsWithin(std::chrono::seconds(20), "Deinitialize while a task submits", [&] { manager.Deinitialize(); });
    EXPECT_EQ(refusal, "OpenGL Worker is deinitialized");
    EXPECT_TRUE(submitter->IsDone());
}

namespace {

class SubmittingTracker : public RefCounted<Proc::ICoreTracker> {
public:
    SP<Testkit::ProbeTask> task = MakeProbe();
    std::thread::id setter = std::this_thread::get_id();
    void TrackEvent(const std::string&, const std::map<std::string, std::string>&) override
    {
        // Events of earlier workers, held until a tracker came, arrive on the
        // thread that sets it; the start-up event on another.
        if (std::this_thread::get_id() != setter)
            OglManager::GetInstance().DoBackgroundTask(task);
    }
};

// Blocks in its event until let go.
class BlockingTracker : public RefCounted<Proc::ICoreTracker> {
public:
    Gate release;
    std::atomic<int> events{0};
    void TrackEvent(const std::string&, const std::map<std::string, std::string>&) override
    {
        ++events;
        release.Wait();
    }
};

} // namespace

TEST_F(RuntimeMisuseTest, ATrackerMaySubmitFromTheStartUpEvent)
{
    SP<SubmittingTracker> tracker(new SubmittingTracker);
    manager.SetTracker(tracker);
    manager.Initialize();
    ReturnsWithin(std::chrono::seconds(20), "the tracker's task", [&] { tracker->task->WaitForComplete(); });
    EXPECT_TRUE(tracker->task->IsDone());
    EXPECT_TRUE(tracker->task->onGlThread);
}

TEST_F(RuntimeMisuseTest, ATrackerThatBlocksHoldsUpNeitherTheWorkerNorItsStop)
{
    // The first tracker takes what earlier workers left; the blocking one is
    // called only by the start-up event.
    manager.SetTracker(SP<Proc::ICoreTracker>(new SubmittingTracker));
    SP<BlockingTracker> tracker(new BlockingTracker);
    manager.SetTracker(tracker);
    manager.Initialize();
    auto task = MakeProbe();
    ReturnsWithin(std::chrono::seconds(10), "a task while the tracker blocks", [&] {
        manager.DoBackgroundTask(task);
        task->WaitForComplete();
    });
    EXPECT_TRUE(task->IsDone());
    ReturnsWithin(std::chrono::seconds(10), "Deinitialize while the tracker blocks", [&] { manager.Deinitialize(); });
    EXPECT_EQ(tracker->events.load(), 1);
    tracker->release.Open();
    manager.SetTracker({});
}

TEST_F(RuntimeMisuseTest, CancellingATaskQueuedTwiceNeverWaitsForItsRun)
{
    manager.Initialize();
    Gate hold;
    auto task = MakeProbe(&hold);
    manager.DoBackgroundTask(task);
    manager.DoBackgroundTask(task);
    task->started.Wait();

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    ReturnsWithin(std::chrono::seconds(5), "CancelTask of a running task queued again", [&] { manager.CancelTask(task); });
    // The second entry is still there for a stop to meet: it must not spin either.
    manager.DoBackgroundTask(task);
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        hold.Open();
    });
    ReturnsWithin(std::chrono::seconds(20), "Deinitialize with the running task queued again", [&] { manager.Deinitialize(); });
    opener.join();
    getrusage(RUSAGE_SELF, &after);
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
    EXPECT_LT(cpu, 0.2) << "CPU seconds spent while the task ran for 0.3 s";
    EXPECT_EQ(task->runs, 1);
    EXPECT_TRUE(task->IsDone());
}

TEST_F(RuntimeMisuseTest, DeinitializeFromATaskIsRefusedAndChangesNothing)
{
    manager.Initialize();
    std::string refusal;
    SP<Testkit::ProbeTask> stopper = MakeProbe();
    stopper->body = [&] { refusal = LogicErrorOf([&] { manager.Deinitialize(); }); };
    manager.DoBackgroundTask(stopper);
    ReturnsWithin(std::chrono::seconds(20), "Deinitialize from a task", [&] { stopper->WaitForComplete(); });
    EXPECT_EQ(refusal, "OglManager::Deinitialize can not be called from an OpenGL task: the stop would wait for the "
                       "task that calls it");
    // The worker is still published: submissions and release paths reach it.
    EXPECT_TRUE(manager.IsInitialized());
    auto after = MakeProbe();
    EXPECT_TRUE(manager.DoBackgroundTaskIfRunning(after));
    ReturnsWithin(std::chrono::seconds(20), "a task after the refusal", [&] { after->WaitForComplete(); });
    EXPECT_TRUE(after->IsDone());
}
