// The task runtime against a bare worker in the same binary: std::thread, one
// mutex, one condition variable, a deque of reference-counted heap tasks that
// carry their own mutex and condition variable.
#include <algorithm>
#include <condition_variable>
#include <string>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Proc/OglManager/OglManager.h"
#include "Ratios.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// Measures the cost of handing empty tasks to a worker thread, once through OglManager and once
// through a minimal worker built here. BareWorker takes tasks from a locked queue and completes
// them, and each BareTask wakes its own waiter. The round-trip benchmarks push one task and wait
// for it before the next; the throughput ones push kTasks from one or several threads and wait
// afterwards. Both sides run the same loops, so their medians can be compared by the goals at the
// end.
class BareTask : public RefCounted<IRefCountable> {
public:
    void Complete()
    {
        {
            // Set under the lock, so a waiter cannot test the flag, miss this change and then
            // sleep through the notification.
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        // Called after the lock is released, so a woken waiter does not run straight into a held
        // mutex.
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(m_mutex);
        // Returns at once if the task is already done, and goes back to sleep after a spurious
        // wake-up.
        m_cv.wait(lock, [this] { return m_done; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
};

class BareWorker {
public:
    BareWorker()
        : m_thread([this] { Loop(); })
    {
    }
    ~BareWorker()
    {
        {
            // The flag is changed under the queue's lock, so Loop cannot miss it between its test
            // and its wait.
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_cv.notify_one();
        }
        // Returns only when the queue is empty, because Loop looks at the queue before it looks at
        // m_stop.
        m_thread.join();
    }
    void Push(SP<BareTask> task)
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        // One notification is enough, as there is a single consumer.
        m_cv.notify_one();
    }

private:
    void Loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_queue.empty()) {
                // Moved out before the pop, so the worker holds a reference of its own, which
                // keeps the task and its condition variable alive through Complete even if the
                // waiter lets go first.
                SP<BareTask> task = std::move(m_queue.front());
                m_queue.pop_front();
                // Unlocked while completing, so pushers are not held up.
                lock.unlock();
                task->Complete();
                // Dropped before locking again: if this is the last reference, the task is deleted
                // outside the lock.
                task.reset();
                lock.lock();
            } else if (m_stop) {
                return;
            } else {
                // No predicate is needed, since the loop tests both conditions again after each
                // wake-up.
                m_cv.wait(lock);
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<SP<BareTask>> m_queue;
    bool m_stop = false;
    // Declared last, so the mutex, queue and flag exist before the thread starts to use them.
    std::thread m_thread;
};

// Does no GL work, so what is measured is the handing over alone.
class EmptyTask final : public IOglTask {
protected:
    void Run(OglCapability, const ShaderStorage&) override {}
};

constexpr int kTasks = 200000;

void BM_RoundTrip_Ogl(benchmark::State& state)
{
    OglManager& manager = OglManager::GetInstance();
    Bench::RepetitionTimer timer(state, "BM_RoundTrip_Ogl");
    for (auto _ : state) {
        // The allocation is inside the loop on both sides and counts in both times.
        SP<IOglTask> task(new EmptyTask);
        manager.DoBackgroundTask(task);
        task->WaitForComplete();
    }
}

void BM_RoundTrip_Bare(benchmark::State& state)
{
    // A fresh thread for each repetition, as the other side's worker is.
    BareWorker worker;
    // Constructed after the worker and destroyed before it, so starting and joining the thread lie
    // outside the timer's lifetime.
    Bench::RepetitionTimer timer(state, "BM_RoundTrip_Bare");
    for (auto _ : state) {
        SP<BareTask> task(new BareTask);
        worker.Push(task);
        task->Wait();
    }
}

// Each thread pushes its whole share before it waits for any of it, so the queue can grow long and
// pushing competes with taking. Starting and joining the threads is part of the time.
template <class Push, class Wait, class Make>
void PushAndWaitFromThreads(int threads, Make make, Push push, Wait wait)
{
    std::vector<std::thread> pushers;
    for (int t = 0; t < threads; ++t) {
        pushers.emplace_back([&, t] {
            // The first kTasks % threads threads take one task more, so the sum is exact: with 3
            // threads, 66667 + 66667 + 66666 = 200000.
            const int count = kTasks / threads + (t < kTasks % threads ? 1 : 0);
            std::vector<decltype(make())> tasks;
            // Reserved in advance, so the vector never moves its elements between two pushes.
            tasks.reserve(count);
            for (int i = 0; i < count; ++i) {
                tasks.push_back(make());
                push(tasks.back());
            }
            for (auto& task : tasks)
                wait(task);
        });
    }
    for (auto& p : pushers)
        p.join();
}

void BM_Throughput_Ogl(benchmark::State& state)
{
    OglManager& manager = OglManager::GetInstance();
    // For the argument 4 the name is BM_Throughput_Ogl/4, the spelling the goals use.
    Bench::RepetitionTimer timer(state, "BM_Throughput_Ogl/" + std::to_string(state.range(0)));
    for (auto _ : state)
        PushAndWaitFromThreads(
            static_cast<int>(state.range(0)), [] { return SP<IOglTask>(new EmptyTask); },
            [&](const SP<IOglTask>& t) { manager.DoBackgroundTask(t); }, [](const SP<IOglTask>& t) { t->WaitForComplete(); });
    // Each iteration handles kTasks tasks whatever the number of threads, so the item rates of
    // both arguments can be compared.
    state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_Throughput_Bare(benchmark::State& state)
{
    BareWorker worker;
    Bench::RepetitionTimer timer(state, "BM_Throughput_Bare/" + std::to_string(state.range(0)));
    for (auto _ : state)
        PushAndWaitFromThreads(
            static_cast<int>(state.range(0)), [] { return SP<BareTask>(new BareTask); },
            [&](const SP<BareTask>& t) { worker.Push(t); }, [](const SP<BareTask>& t) { t->Wait(); });
    state.SetItemsProcessed(state.iterations() * kTasks);
}

// Must agree with the "repeats:15" in g_goals, which is part of the result names that it looks up.
constexpr int kRepetitions = 15;
BENCHMARK(BM_RoundTrip_Ogl)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_RoundTrip_Bare)->UseRealTime()->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
// Medians of interleaved repetitions; the spread line shows how far single
// repetitions scatter on a shared machine.
BENCHMARK(BM_Throughput_Ogl)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Throughput_Bare)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

const bool g_goals = [] {
    using Bench::AddGoal;
    const auto median = [](const std::string& name) { return name + "/repeats:15/real_time_median"; };
    // A round trip may take at most half of the bare worker's time.
    AddGoal({"task_round_trip", median("BM_RoundTrip_Ogl"), median("BM_RoundTrip_Bare"), "<=", 0.5, false, 1.0,
             "BM_RoundTrip_Ogl", "BM_RoundTrip_Bare", kRepetitions});
    AddGoal({"task_throughput_1_thread", median("BM_Throughput_Ogl/1"), median("BM_Throughput_Bare/1"), ">=", 1.0, true, 1.0,
             "BM_Throughput_Ogl/1", "BM_Throughput_Bare/1", kRepetitions});
    AddGoal({"task_throughput_4_threads", median("BM_Throughput_Ogl/4"), median("BM_Throughput_Bare/4"), ">=", 1.0, true, 1.0,
             "BM_Throughput_Ogl/4", "BM_Throughput_Bare/4", kRepetitions});
    return true;
}();

} // namespace
