// The fast paths of task dispatch on a fake context: a waiter that watches
// before it sleeps, a worker that watches before it sleeps, and a queue that
// pushers reach without a lock. What they promise: consistent answers, no lost
// task or wake-up, a reference per queued entry, and no CPU burnt while
// nothing happens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <time.h>

#include "Proc/OglManager/OglManager.h"
#include "support/FakeContext.h"
#include "support/TestTasks.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::MakeProbe;

namespace {

class DispatchTest : public testing::Test {
protected:
    void SetUp() override { manager.Initialize(); }
    void TearDown() override { manager.Deinitialize(); }
    // Stops the manager while a task is held at the gate, which opens a moment later.
    void StopWhileHeld(Testkit::Gate& gate)
    {
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate.Open();
        });
        manager.Deinitialize();
        opener.join();
    }
    Testkit::FakeContextScope fake;
    OglManager& manager = OglManager::GetInstance();
};

double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

TEST_F(DispatchTest, IsDoneAgreesWithWaitForCompleteWhileOthersPush)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 3; ++t)
        pushers.emplace_back([&] {
            while (!stop) {
                // Round trips of their own, so the queue stays short.
                auto t = MakeProbe();
                manager.DoBackgroundTask(t);
                t->WaitForComplete();
            }
        });
    int inconsistent = 0;
    for (int i = 0; i < 10000; ++i) {
        auto task = MakeProbe();
        manager.DoBackgroundTask(task);
        task->WaitForComplete();
        if (!task->IsDone())
            ++inconsistent;
    }
    stop = true;
    for (auto& p : pushers)
        p.join();
    EXPECT_EQ(inconsistent, 0);
}

TEST_F(DispatchTest, AWaiterForALongTaskEndsUpSleeping)
{
    auto task = MakeProbe();
    task->body = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
    manager.DoBackgroundTask(task);
    task->started.Wait();
    const double before = ThreadCpuSeconds();
    task->WaitForComplete();
    EXPECT_TRUE(task->IsDone());
    EXPECT_LT(ThreadCpuSeconds() - before, 0.05) << "CPU seconds of the waiter over the task's second";
}

TEST_F(DispatchTest, AnIdleWorkerBurnsNothing)
{
    auto task = MakeProbe();
    manager.DoBackgroundTask(task);
    task->WaitForComplete();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(ProcessCpuSeconds() - before, 0.02) << "CPU seconds of the process over half a second idle";
}

TEST_F(DispatchTest, BurstsOfPushesAndCancelsLoseNoTaskAndKeepTheOrder)
{
    for (int round = 0; round < 20; ++round) {
        Testkit::Gate gate;
        auto hold = MakeProbe(&gate);
        manager.DoBackgroundTask(hold);
        hold->started.Wait();
        // A burst of a few thousand tasks while the worker is held, then every
        // third one cancelled: the queue grows over many blocks and shrinks again.
        std::mutex mutex;
        std::vector<int> order;
        std::vector<SP<Testkit::ProbeTask>> tasks;
        for (int i = 0; i < 3000; ++i) {
            auto t = MakeProbe();
            t->body = [&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
            };
            tasks.push_back(t);
            manager.DoBackgroundTask(t);
        }
        for (int i = 0; i < 3000; i += 3)
            manager.CancelTask(tasks[i]);
        gate.Open();
        for (auto& t : tasks)
            t->WaitForComplete();
        std::vector<int> expected;
        for (int i = 0; i < 3000; ++i)
            if (i % 3 != 0)
                expected.push_back(i);
        ASSERT_EQ(order, expected) << "round " << round;
        for (int i = 0; i < 3000; i += 3)
            ASSERT_EQ(tasks[i]->GetState(), TaskState::Cancelled);
    }
}

TEST_F(DispatchTest, TasksTheWorkerTookInOneGoCanBeCancelledUntilTheyStart)
{
    // While a first task is held, three more queue up; once it ends, the worker
    // takes all three at once and holds the first of them: the other two are
    // taken but not started.
    Testkit::Gate first, second;
    auto blocker = MakeProbe(&first);
    manager.DoBackgroundTask(blocker);
    blocker->started.Wait();
    auto running = MakeProbe(&second);
    auto cancelled = MakeProbe();
    auto kept = MakeProbe();
    for (const auto& t : {running, cancelled, kept})
        manager.DoBackgroundTask(t);
    first.Open();
    running->started.Wait();

    // A waiter holds the task's lock now and then; the cancel must still win.
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        while (!stop)
            cancelled->IsDone();
    });
    manager.CancelTask(cancelled);
    stop = true;
    waiter.join();
    EXPECT_EQ(cancelled->GetState(), TaskState::Cancelled);
    EXPECT_EQ(cancelled->GetRefCount(), 1u) << "the worker's entry is dropped at once";

    second.Open();
    kept->WaitForComplete();
    EXPECT_EQ(kept->GetState(), TaskState::Done);
    EXPECT_EQ(cancelled->runs, 0);

    // A stop that cancels: what was taken and not started is cancelled too,
    // the running task finishes.
    Testkit::Gate third;
    auto blocker2 = MakeProbe(&third);
    manager.DoBackgroundTask(blocker2);
    blocker2->started.Wait();
    Testkit::Gate fourth;
    auto running2 = MakeProbe(&fourth);
    auto pending = MakeProbe();
    manager.DoBackgroundTask(running2);
    manager.DoBackgroundTask(pending);
    third.Open();
    running2->started.Wait();
    StopWhileHeld(fourth);
    EXPECT_EQ(running2->GetState(), TaskState::Done);
    EXPECT_EQ(pending->GetState(), TaskState::Cancelled);
    EXPECT_EQ(pending->runs, 0);
    manager.Initialize();
}

TEST_F(DispatchTest, APushWhileTheWorkerFallsAsleepWakesIt)
{
    // Pushes spaced a few to a few dozen microseconds apart land before,
    // during and after the worker's watch and its decision to sleep; one whose
    // wake-up is lost would never run.
    std::mt19937 rng(7);
    for (int i = 0; i < 4000; ++i) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 60);
        while (std::chrono::steady_clock::now() < until) {
        }
        auto task = MakeProbe();
        manager.DoBackgroundTask(task);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (task->GetState() == TaskState::Pending && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        ASSERT_EQ(task->GetState(), TaskState::Done) << "push " << i << " never ran";
    }
}

TEST_F(DispatchTest, ATaskQueuedManyTimesHoldsAReferencePerEntryAndRunsOnce)
{
    Testkit::Gate gate;
    auto hold = MakeProbe(&gate);
    manager.DoBackgroundTask(hold);
    hold->started.Wait();
    auto task = MakeProbe();
    auto cancelled = MakeProbe();
    std::vector<SP<Testkit::ProbeTask>> between;
    for (int i = 0; i < 4; ++i) {
        manager.DoBackgroundTask(task);
        manager.DoBackgroundTask(cancelled);
        between.push_back(MakeProbe());
        manager.DoBackgroundTask(between.back());
    }
    EXPECT_EQ(task->GetRefCount(), 5u) << "ours and one per entry";
    manager.CancelTask(cancelled);
    EXPECT_EQ(cancelled->GetRefCount(), 4u) << "the cancel drops one entry";
    gate.Open();
    for (auto& t : between)
        t->WaitForComplete();
    EXPECT_EQ(task->runs, 1);
    EXPECT_EQ(cancelled->runs, 0);
    EXPECT_EQ(task->GetRefCount(), 1u);
    EXPECT_EQ(cancelled->GetRefCount(), 1u);

    // Queued again once its entries are gone, and while it is queued a stop
    // that cancels drops every entry.
    Testkit::Gate second;
    auto hold2 = MakeProbe(&second);
    manager.DoBackgroundTask(hold2);
    hold2->started.Wait();
    auto fresh = MakeProbe();
    manager.DoBackgroundTask(fresh);
    manager.DoBackgroundTask(fresh);
    manager.DoBackgroundTask(task);
    StopWhileHeld(second);
    EXPECT_EQ(fresh->GetState(), TaskState::Cancelled);
    EXPECT_EQ(fresh->GetRefCount(), 1u);
    EXPECT_EQ(task->GetRefCount(), 1u);
    manager.Initialize();
    auto after = MakeProbe();
    manager.DoBackgroundTask(fresh);
    manager.DoBackgroundTask(after);
    after->WaitForComplete();
    EXPECT_EQ(fresh->GetRefCount(), 1u);
    EXPECT_EQ(fresh->runs, 0);
}
