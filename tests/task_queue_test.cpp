// The task queue alone, without a worker: pushes racing the close, cancels
// racing the take, the sleep/wake handshake, the same task queued several
// times. Run under ThreadSanitizer too, where a race or a lost wake-up shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Proc/OglManager/TaskQueue.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// Drives a TaskQueue from several threads and accounts for the tasks afterwards: taken, removed,
// cancelled or refused. A task carries a producer and a number instead of work, so order and
// identity can be read back. Producers push without the guard, while Take, the sleep flag, Close,
// Remove and CancelAll are called with the caller's mutex held. A Push that returns true obliges
// the producer to wake the consumer under the guard. Reference counts then show whether the queue
// still holds a task.
class NumberedTask final : public IOglTask {
public:
    explicit NumberedTask(int producer = 0, int number = 0)
        : producer(producer)
        , number(number)
    {
    }
    const int producer, number;

private:
    void Run(OglCapability, const ShaderStorage&) override {}
};

// The returned pointer is the sole reference to the new task. The checks of GetRefCount against 1
// start from that.
SP<NumberedTask> Task(int producer = 0, int number = 0)
{
    return SP<NumberedTask>(new NumberedTask(producer, number));
}

// A consumer as the worker is one: it takes batches with the guard held, runs
// them without it, and sleeps on the guard's condition when nothing is queued.
class Consumer {
public:
    explicit Consumer(TaskQueue& queue)
        : m_queue(queue)
        , m_thread([this] { Loop(); })
    {
    }
    // Setting m_stop under the guard keeps it from falling between the loop's check of the flag
    // and its wait, where the notify would find nobody waiting. Tasks still queued at that moment
    // are left in the queue. The join has to finish before the members the loop uses are
    // destroyed.
    ~Consumer()
    {
        {
            std::lock_guard lock(guard);
            m_stop = true;
        }
        wake.notify_one();
        m_thread.join();
    }
    // What a producer does after a push that found the consumer asleep.
    void Wake()
    {
        // Loop holds the guard from MarkSleeping until wait releases it, so taking the guard here
        // means the notify cannot arrive in that gap and be lost.
        std::lock_guard lock(guard);
        wake.notify_one();
    }
    // Hands out a copy, so a test can walk the list while the loop may still be appending. The
    // copy holds references of its own.
    std::vector<SP<IOglTask>> Received()
    {
        std::lock_guard lock(m_receivedMutex);
        return m_received;
    }
    std::size_t Count()
    {
        std::lock_guard lock(m_receivedMutex);
        return m_received.size();
    }

    // Public because a test that calls Remove must hold the same mutex under which the loop calls
    // Take.
    std::mutex guard;
    std::condition_variable wake;

private:
    void Loop()
    {
        std::unique_lock lock(guard);
        while (!m_stop) {
            // Take needs the guard and makes a batch available. Next then hands that batch out one
            // task at a time, without the guard, until it returns null, so producers and
            // cancellers are not held up meanwhile.
            if (m_queue.Take()) {
                lock.unlock();
                for (SP<IOglTask> task = m_queue.Next(); task; task = m_queue.Next()) {
                    std::lock_guard received(m_receivedMutex);
                    m_received.push_back(task);
                }
                lock.lock();
            } else if (m_queue.MarkSleeping()) {
                // No predicate is needed: after a spurious wake-up the flag is cleared and both
                // m_stop and Take are tried again.
                wake.wait(lock);
                m_queue.ClearSleeping();
            }
        }
    }

    TaskQueue& m_queue;
    bool m_stop = false;
    std::mutex m_receivedMutex;
    std::vector<SP<IOglTask>> m_received;
    // Declared last because members are built in this order: the thread starts in Loop at once and
    // needs the mutexes, the condition, the flag and the list to exist already.
    std::thread m_thread;
};

// Polls about once a millisecond and gives up after 20 seconds, so a lost wake-up fails the test
// instead of hanging it. The condition is tried before the clock, so it is tested at least once.
bool WaitFor(const std::function<bool()>& done)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done())
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

} // namespace

TEST(TaskQueueTest, EveryPushIsTakenInTheOrderOfItsProducerAndNoWakeUpIsLost)
{
    constexpr int kProducers = 4, kTasks = 3000;
    TaskQueue queue;
    // Declared after the queue, so it is destroyed first and its thread has ended before the queue
    // goes.
    Consumer consumer(queue);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kTasks; ++i) {
                if (queue.Push(Task(p, i)))
                    consumer.Wake();
                // Now and then a pause long enough for the consumer to fall asleep.
                if (i % 500 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (std::thread& t : producers)
        t.join();
    ASSERT_TRUE(WaitFor([&] { return consumer.Count() == std::size_t{kProducers} * kTasks; }))
        << consumer.Count() << " of " << kProducers * kTasks << ": a push was lost or its wake-up was";
    // Starting at -1 makes 0 the first number expected of each producer. After 7 the next must be
    // 8; a repeat, a gap or a swap fails. Order between different producers is left open.
    std::vector<int> last(kProducers, -1);
    for (const SP<IOglTask>& t : consumer.Received()) {
        const auto* task = static_cast<const NumberedTask*>(t.get());
        EXPECT_EQ(task->number, last[static_cast<std::size_t>(task->producer)] + 1) << "producer " << task->producer;
        last[static_cast<std::size_t>(task->producer)] = task->number;
    }
}

TEST(TaskQueueTest, APushRacingTheCloseIsQueuedOrRefusedNeverLost)
{
    for (int round = 0; round < 20; ++round) {
        TaskQueue queue;
        std::mutex guard;
        std::atomic<int> queued{0}, refused{0};
        std::atomic<bool> go{false};
        std::vector<SP<NumberedTask>> tasks;
        for (int i = 0; i < 400; ++i)
            tasks.push_back(Task(0, i));
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&, p] {
                // Holds the producers back until all four exist, so that their pushes overlap.
                while (!go.load())
                    std::this_thread::yield();
                // Steps of four give each producer 100 of the 400 tasks, none shared: producer 1
                // pushes 1, 5, 9 and so on.
                for (int i = p; i < 400; i += 4) {
                    try {
                        // The counter after the push is reached only when Push did not throw, so a
                        // task is counted as queued or as refused, not as both.
                        queue.Push(tasks[static_cast<std::size_t>(i)]);
                        ++queued;
                    } catch (const std::logic_error& e) {
                        EXPECT_EQ(std::string(e.what()).rfind("OpenGL Worker is deinitialized", 0), 0u);
                        ++refused;
                    }
                }
            });
        go = true;
        // The delay runs through 0, 50, 100, 150 and 200 microseconds, so that the close lands at
        // different stages of the pushing.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 5)));
        {
            std::lock_guard lock(guard);
            queue.Close();
        }
        for (std::thread& t : producers)
            t.join();
        EXPECT_EQ(queued + refused, 400);
        // What was queued before the close is all there: cancelled now, the refused untouched.
        std::vector<SP<IOglTask>> busy;
        {
            std::lock_guard lock(guard);
            busy = queue.CancelAll();
        }
        // The list returned is for tasks that are running. No consumer exists here, so it has to
        // be empty.
        EXPECT_TRUE(busy.empty());
        int cancelled = 0;
        for (const SP<NumberedTask>& t : tasks) {
            cancelled += t->GetState() == TaskState::Cancelled;
            // The one reference left is that of the tasks vector, for refused tasks as well: a
            // Push that throws must not keep one.
            EXPECT_EQ(t->GetRefCount(), 1u) << "the queue holds no reference any more";
        }
        EXPECT_EQ(cancelled, queued.load());
        {
            std::lock_guard lock(guard);
            EXPECT_THROW(queue.Push(Task()), std::logic_error);
            EXPECT_FALSE(queue.Take());
        }
    }
}

TEST(TaskQueueTest, ACancelRacingTheTakeEitherRemovesTheTaskOrLetsItBeTaken)
{
    constexpr int kTasks = 4000;
    TaskQueue queue;
    Consumer consumer(queue);
    std::vector<SP<NumberedTask>> tasks;
    for (int i = 0; i < kTasks; ++i)
        tasks.push_back(Task(0, i));
    // Tells the canceller how far the pushes have come. It is stored after the push, so a task is
    // not looked for in the queue before it is there.
    std::atomic<int> pushed{0};
    std::vector<std::atomic<bool>> removed(kTasks);
    std::thread producer([&] {
        for (int i = 0; i < kTasks; ++i) {
            if (queue.Push(tasks[static_cast<std::size_t>(i)]))
                consumer.Wake();
            pushed = i + 1;
        }
    });
    std::thread canceller([&] {
        // Cancels the even numbers alone. The odd ones are the control group and must all reach
        // the consumer.
        for (int i = 0; i < kTasks; i += 2) {
            while (pushed.load() <= i)
                std::this_thread::yield();
            const SP<IOglTask> task = tasks[static_cast<std::size_t>(i)];
            for (;;) {
                const bool cancelled = task->Cancel();
                // Receives the queue's reference to a removed task. Being declared outside the
                // lock's scope, it lets go of that reference after the guard is released.
                SP<IOglTask> dropped;
                TaskQueue::Removal r;
                {
                    std::lock_guard lock(consumer.guard);
                    r = queue.Remove(task, cancelled, dropped);
                }
                if (r == TaskQueue::Removal::Removed)
                    removed[static_cast<std::size_t>(i)] = true;
                // Busy means that the task can be neither removed nor given up yet, so both steps
                // are repeated. Other results end the loop: the task was removed or is no longer
                // there to remove.
                if (r != TaskQueue::Removal::Busy)
                    break;
                std::this_thread::yield();
            }
        }
    });
    producer.join();
    canceller.join();
    // A task that was cancelled but not removed still comes out of Next, so received and removed
    // together must reach 4000.
    ASSERT_TRUE(WaitFor([&] {
        std::size_t gone = 0;
        for (const auto& r : removed)
            gone += r.load();
        return consumer.Count() + gone == std::size_t{kTasks};
    }));
    std::set<int> received;
    for (const SP<IOglTask>& t : consumer.Received())
        EXPECT_TRUE(received.insert(static_cast<const NumberedTask*>(t.get())->number).second) << "taken once";
    int both = 0;
    for (int i = 0; i < kTasks; ++i)
        both += removed[static_cast<std::size_t>(i)] && received.count(i);
    EXPECT_EQ(both, 0) << "a removed task is never taken";
    for (int i = 1; i < kTasks; i += 2)
        EXPECT_TRUE(received.count(i)) << i;
}

TEST(TaskQueueTest, TheSameTaskQueuedSeveralTimesIsTakenAsOftenAndHeldNoLonger)
{
    TaskQueue queue;
    std::mutex guard;
    const SP<NumberedTask> task = Task();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                queue.Push(task);
        });
    for (std::thread& t : producers)
        t.join();
    // One reference for the local pointer and one for each of the 4 x 250 queued entries.
    EXPECT_EQ(task->GetRefCount(), 1u + 1000);
    // One entry at a time goes with a cancel; the task, cancelled, stays queued under the others.
    SP<IOglTask> dropped;
    {
        std::lock_guard lock(guard);
        EXPECT_EQ(queue.Remove(task, false, dropped), TaskQueue::Removal::Removed);
    }
    // Remove moved the entry's reference into dropped, so the count goes down to 1 + 999 only
    // here.
    dropped.reset();
    EXPECT_EQ(task->GetRefCount(), 1u + 999);
    int taken = 0;
    {
        std::lock_guard lock(guard);
        while (queue.Take())
            for (SP<IOglTask> t = queue.Next(); t; t = queue.Next())
                ++taken;
    }
    EXPECT_EQ(taken, 999);
    EXPECT_EQ(task->GetRefCount(), 1u);
    // A queue let go with tasks in it drops its references.
    {
        TaskQueue other;
        other.Push(task);
        other.Push(task);
    }
    EXPECT_EQ(task->GetRefCount(), 1u);
}
