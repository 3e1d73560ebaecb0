// Many threads pushing, waiting and cancelling while another stops and restarts
// the manager: every task that was queued ends in a final state, nothing hangs.
#include <gtest/gtest.h>

#include <random>

#include "Proc/OglManager/OglManager.h"
#include "support/FakeContext.h"
#include "support/TestTasks.h"

using namespace Talvek;
using namespace Talvek::Ogl;

TEST(StressTest, PushWaitCancelWhileDeinitializing)
{
    // Declared first so that it is destroyed last: the fake factory stays installed through each
    // restart and the final Deinitialize below.
    Testkit::FakeContextScope fake;
    OglManager& manager = OglManager::GetInstance();
    manager.Initialize();

    constexpr int kThreads = 6;
    constexpr int kTasksPerThread = 400;
    std::atomic<int> queued{0}, refused{0};
    // Sized before the threads start, and thread t appends to accepted[t] alone, so the lists need
    // no lock. The main thread reads them after the joins.
    std::vector<std::vector<SP<Testkit::ProbeTask>>> accepted(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread index gives a thread the same sequence of choices on each
            // run; the interleaving still varies.
            std::mt19937 rng(t);
            for (int i = 0; i < kTasksPerThread; ++i) {
                auto task = Testkit::MakeProbe();
                try {
                    manager.DoBackgroundTask(task);
                } catch (const std::logic_error&) {
                    ++refused; // no worker, or the worker is stopping
                    // A refused task is neither recorded nor waited for, since nothing would ever
                    // finish it.
                    continue;
                }
                ++queued;
                accepted[t].push_back(task);
                switch (rng() % 4) {
                case 0: task->WaitForComplete(); break;
                case 1:
                    try {
                        // CancelTask may throw logic_error here, which is tolerated: the task is
                        // already in accepted, so its final state is still checked below.
                        manager.CancelTask(task);
                    } catch (const std::logic_error&) {
                    }
                    break;
                case 2: (void)task->IsDone(); break;
                default: break;
                }
            }
        });
    }
    std::thread stopper([&] {
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            manager.Deinitialize();
            manager.Initialize();
        }
    });
    for (auto& th : threads)
        th.join();
    stopper.join();
    manager.Deinitialize();

    for (const auto& tasks : accepted) {
        for (const auto& task : tasks) {
            task->WaitForComplete();
            const TaskState s = task->GetState();
            EXPECT_TRUE(s == TaskState::Done || s == TaskState::Cancelled) << static_cast<int>(s);
            EXPECT_LE(task->runs, 1);
            // Ties the counter to the state: a cancelled task must show 0 runs and a finished one
            // exactly 1.
            EXPECT_EQ(task->runs == 1, s == TaskState::Done);
        }
    }
    EXPECT_EQ(queued + refused, kThreads * kTasksPerThread);
    // Without this, a run in which every push was refused would pass with nothing checked.
    EXPECT_GT(queued, 0);
}
