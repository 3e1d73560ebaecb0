// The worker thread: order, start and stop protocols, cancelling, statistics.
#include <gtest/gtest.h>

#include <mutex>

#include "Proc/OglManager/MacOglWorker.h"
#include "support/FakeContext.h"
#include "support/LogCapture.h"
#include "support/TestTasks.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::Gate;
using Testkit::MakeProbe;
using Testkit::ProbeTask;

namespace {

std::shared_ptr<CoreTrackerHolder> NewHolder()
{
    return std::make_shared<CoreTrackerHolder>();
}

// Tests compare only the beginning of a message because the library's texts go on after their
// first line. With a start position of 0, rfind tries that one place and does not search the rest.
bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// Keeps each event it is given. TrackEvent may run on the holder's delivery thread, so the list is
// filled under the mutex; fail is read without it and has to be set before the tracker is handed
// to a holder.
class RecordingTracker : public RefCounted<Proc::ICoreTracker> {
public:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
    bool fail = false;
    void TrackEvent(const std::string& name, const std::map<std::string, std::string>& params) override
    {
        // Throws before anything is stored, so a failing tracker's list stays empty.
        if (fail)
            throw std::runtime_error("tracker down");
        std::lock_guard lock(mutex);
        events.emplace_back(name, params);
    }
};

} // namespace

TEST(WorkerTest, TenTasksRunInOrderOneAtATimeOnTheGlThread)
{
    Testkit::FakeContextScope fake;
    SP<IOglWorker> worker = MacOglWorker::Create(NewHolder());
    ASSERT_TRUE(worker);

    std::mutex mutex;
    std::vector<int> order;
    // Counts the bodies being executed at this moment. An increment that returns 2 means another
    // body has not yet reached its decrement.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<SP<ProbeTask>> tasks;
    for (int i = 0; i < 10; ++i) {
        auto t = MakeProbe();
        t->body = [&, i] {
            if (++running > 1)
                overlapped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --running;
        };
        tasks.push_back(t);
        worker->PushTask(t);
    }
    for (auto& t : tasks)
        t->WaitForComplete();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_FALSE(overlapped);
    for (auto& t : tasks) {
        EXPECT_TRUE(t->onGlThread);
        EXPECT_EQ(t->thread, tasks[0]->thread);
    }
    EXPECT_NE(tasks[0]->thread, std::this_thread::get_id());
    worker->Deinitialize(true);
    EXPECT_EQ(fake.Record().finished, 1);
    EXPECT_EQ(fake.Record().destroyed, 1);
    EXPECT_FALSE(fake.Record().glThreadWhileMadeCurrent) << "not the GL thread while the context is made";
    EXPECT_FALSE(fake.Record().glThreadWhileDestroyed) << "no longer the GL thread after its resources went";
}

TEST(WorkerTest, DeinitializeCancelsQueuedAndFinishesTheRunningTask)
{
    Testkit::FakeContextScope fake;
    Testkit::LogCapture log;
    SP<IOglWorker> worker = MacOglWorker::Create(NewHolder());
    ASSERT_TRUE(worker);
    Gate gate;
    auto running = MakeProbe(&gate);
    worker->PushTask(running);
    std::vector<SP<ProbeTask>> queued{MakeProbe(), MakeProbe(), MakeProbe()};
    for (auto& t : queued)
        worker->PushTask(t);
    // Without this wait the first task could still be in the queue when the stop comes, and would
    // be cancelled with the other three.
    running->started.Wait();

    // Deinitialize waits for the running task, and that task waits for the gate. Called on the
    // test's own thread it would never return, because the gate is opened further down.
    std::thread stopper([&] { worker->Deinitialize(true); });
    for (auto& t : queued)
        t->WaitForComplete(); // cancelled while the first one still runs
    gate.Open();
    stopper.join();

    EXPECT_EQ(running->GetState(), TaskState::Done);
    for (auto& t : queued) {
        EXPECT_EQ(t->GetState(), TaskState::Cancelled);
        EXPECT_EQ(t->runs, 0);
    }
    // The whole list is compared, so one extra or repeated INFO line fails the test, as does a
    // different order.
    const auto info = log.Texts(google::GLOG_INFO);
    EXPECT_EQ(info, (std::vector<std::string>{"Starting OpenGL worker thread", "OpenGL worker thread started",
                                              "Stopping OpenGL worker thread", "OpenGL worker thread stopped"}));
    try {
        worker->PushTask(MakeProbe());
        FAIL() << "pushed after Deinitialize";
    } catch (const std::logic_error& e) {
        EXPECT_TRUE(StartsWith(e.what(), "OpenGL Worker is deinitialized\n"));
    }
    worker->Deinitialize(true); // a second stop finds nothing to join
}

// A stop without cancelling still closes the queue to new tasks at once, while those already
// accepted run to the end.
TEST(WorkerTest, DeinitializeWithoutCancellingRunsWhatIsQueued)
{
    Testkit::FakeContextScope fake;
    SP<IOglWorker> worker = MacOglWorker::Create(NewHolder());
    ASSERT_TRUE(worker);
    Gate gate;
    auto first = MakeProbe(&gate);
    worker->PushTask(first);
    std::vector<SP<ProbeTask>> queued{MakeProbe(), MakeProbe()};
    for (auto& t : queued)
        worker->PushTask(t);
    first->started.Wait();

    std::thread stopper([&] { worker->Deinitialize(false); });
    bool refused = false;
    // The moment the stopper thread takes effect is unknown, so probes are pushed until one is
    // refused. If two get in first, queued holds four tasks, and all four have to end as Done.
    while (!refused) {
        auto extra = MakeProbe();
        try {
            worker->PushTask(extra);
            queued.push_back(extra); // pushed before the stop began: runs too
        } catch (const std::logic_error& e) {
            refused = StartsWith(e.what(), "OpenGL Worker is deinitialized");
        }
    }
    // Opened after the refusal, so the stop is known to have begun while the first task was
    // blocking the queue.
    gate.Open();
    stopper.join();
    for (auto& t : queued)
        EXPECT_EQ(t->GetState(), TaskState::Done);
}

TEST(WorkerTest, FailedStartReturnsEmptyAfterTheThreadEnded)
{
    struct Case {
        const char* name;
        Testkit::FakeContextOptions options;
    } cases[] = {
        {"no context", {.create = false}},
        {"not current", {.makeCurrent = false}},
        {"no information", {.information = false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testkit::FakeContextScope fake(c.options);
        Testkit::LogCapture log;
        EXPECT_FALSE(MacOglWorker::Create(NewHolder()));
        // Comparing the two counts suits every case, whether or not a context came into being.
        EXPECT_EQ(fake.Record().created, fake.Record().destroyed) << "context gone before Create returned";
        EXPECT_EQ(log.Texts(google::GLOG_INFO), std::vector<std::string>{"Starting OpenGL worker thread"});
    }
}

TEST(WorkerTest, CancelTaskRemovesOnlyQueuedPendingTasks)
{
    Testkit::FakeContextScope fake;
    SP<IOglWorker> worker = MacOglWorker::Create(NewHolder());
    ASSERT_TRUE(worker);
    Gate gate;
    auto running = MakeProbe(&gate);
    auto queued = MakeProbe();
    auto never = MakeProbe();
    worker->PushTask(running);
    worker->PushTask(queued);
    running->started.Wait();

    worker->CancelTask(running); // executing: unaffected
    worker->CancelTask(queued);
    worker->CancelTask(never); // never pushed: only Cancel()
    EXPECT_EQ(queued->GetState(), TaskState::Cancelled);
    EXPECT_EQ(never->GetState(), TaskState::Cancelled);
    gate.Open();
    running->WaitForComplete();
    EXPECT_EQ(running->GetState(), TaskState::Done);
    // Tasks run in push order, so once this later one has completed, the cancelled one's turn has
    // passed and its run count of 0 is final. It also shows that the worker goes on serving.
    auto after = MakeProbe();
    worker->PushTask(after);
    after->WaitForComplete();
    EXPECT_EQ(queued->runs, 0);
    worker->Deinitialize(true);
}

TEST(WorkerTest, CancelTaskIsNotLostWhileAnotherCallerHoldsTheTask)
{
    // Another thread keeps taking the task's lock briefly (IsDone); a cancel
    // that meets it busy must neither drop the task pending nor let it run.
    Testkit::FakeContextScope fake;
    SP<IOglWorker> worker = MacOglWorker::Create(NewHolder());
    ASSERT_TRUE(worker);
    // Whether the cancel meets the lock held is a matter of timing, hence the many rounds.
    for (int round = 0; round < 200; ++round) {
        Gate gate;
        auto blocker = MakeProbe(&gate);
        auto task = MakeProbe();
        // Pushed first, the blocker keeps the task behind it in the queue until the gate opens,
        // whether or not the blocker has begun.
        worker->PushTask(blocker);
        worker->PushTask(task);
        std::atomic<bool> stop{false};
        std::thread poller([&] {
            while (!stop)
                (void)task->IsDone();
        });
        worker->CancelTask(task);
        stop = true;
        // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
        // std::thread that is still joinable ends the process.
        poller.join();
        gate.Open();
        blocker->WaitForComplete();
        // Would hang if the cancel had left the task pending outside the queue; had it stayed
        // queued, it would have run by now and runs would be 1.
        task->WaitForComplete();
        ASSERT_EQ(task->GetState(), TaskState::Cancelled) << "round " << round;
        ASSERT_EQ(task->runs, 0);
    }
    worker->Deinitialize(true);
}

TEST(WorkerTest, StatisticsEventPerStartedWorker)
{
    Testkit::FakeContextScope fake;
    auto holder = NewHolder();
    SP<RecordingTracker> tracker(new RecordingTracker);
    holder->SetTracker(tracker);
    for (int i = 0; i < 2; ++i) {
        SP<IOglWorker> worker = MacOglWorker::Create(holder);
        ASSERT_TRUE(worker);
        worker->Deinitialize(true);
    }
    // Read without the mutex after both workers have stopped. A fatal assertion, because the next
    // line indexes the list.
    ASSERT_EQ(tracker->events.size(), 2u);
    const auto& [name, params] = tracker->events[0];
    EXPECT_EQ(name, Proc::ICoreTracker::CORE_EVENT_OGL_INFO);
    EXPECT_EQ(params, (std::map<std::string, std::string>{{"version", "2.1 Fake"},
                                                          {"version_number", "2.1"},
                                                          {"renderer", "Fake renderer"},
                                                          {"vendor", "Fake vendor"},
                                                          {"capability", "1.0"},
                                                          {"capability_level", "1"},
                                                          {"max_texture_size", "8192"}}));
}

TEST(WorkerTest, FailingStatisticsAfterStartIsLoggedAndTheWorkerServes)
{
    Testkit::FakeContextScope fake;
    Testkit::LogCapture log;
    auto holder = NewHolder();
    SP<RecordingTracker> tracker(new RecordingTracker);
    // Set before SetTracker, as the delivery reads it on another thread.
    tracker->fail = true;
    holder->SetTracker(tracker);
    SP<IOglWorker> worker = MacOglWorker::Create(holder);
    ASSERT_TRUE(worker);
    auto task = MakeProbe();
    worker->PushTask(task);
    task->WaitForComplete();
    EXPECT_TRUE(task->IsDone());
    // Delivered on the holder's own thread; the stop waits for a quick one.
    worker->Deinitialize(true);
    EXPECT_EQ(log.Count(google::GLOG_ERROR, "Failed to send OpenGL statistics: "), 1);
    EXPECT_EQ(holder->PendingCount(), 1u) << "the event waits for the next delivery";
}

// A task that stops its own worker would make the thread join itself, so the call throws. The
// exception is caught inside the body and its text handed out through message.
TEST(WorkerTest, StoppingFromTheWorkerThreadIsRefused)
{
    Testkit::FakeContextScope fake;
    SP<IOglWorker> worker = MacOglWorker::Create(NewHolder());
    ASSERT_TRUE(worker);
    auto task = MakeProbe();
    std::string message;
    task->body = [&] {
        try {
            worker->Deinitialize(true);
        } catch (const std::logic_error& e) {
            message = e.what();
        }
    };
    worker->PushTask(task);
    task->WaitForComplete();
    EXPECT_TRUE(StartsWith(message, "OpenGL worker can not be stopped from its own thread")) << message;
    // The refused stop must leave the worker able to be stopped from outside.
    worker->Deinitialize(true);
}
