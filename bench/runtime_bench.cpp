// The task runtime against a bare worker in the same binary: std::thread, one
// mutex, one condition variable, a deque of reference-counted heap tasks that
// carry their own mutex and condition variable.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Proc/OglManager/OglManager.h"
#include "Ratios.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

class BareTask : public RefCounted<IRefCountable> {
public:
    void Complete()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(m_mutex);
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
            std::lock_guard lock(m_mutex);
            m_stop = true;
            m_cv.notify_one();
        }
        m_thread.join();
    }
    void Push(SP<BareTask> task)
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(task));
        m_cv.notify_one();
    }

private:
    void Loop()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (!m_queue.empty()) {
                SP<BareTask> task = std::move(m_queue.front());
                m_queue.pop_front();
                lock.unlock();
                task->Complete();
                task.reset();
                lock.lock();
            } else if (m_stop) {
                return;
            } else {
                m_cv.wait(lock);
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<SP<BareTask>> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

class EmptyTask final : public IOglTask {
protected:
    void Run(OglCapability, const ShaderStorage&) override {}
};

constexpr int kTasks = 200000;

void BM_RoundTrip_Ogl(benchmark::State& state)
{
    OglManager& manager = OglManager::GetInstance();
    for (auto _ : state) {
        SP<IOglTask> task(new EmptyTask);
        manager.DoBackgroundTask(task);
        task->WaitForComplete();
    }
}

void BM_RoundTrip_Bare(benchmark::State& state)
{
    BareWorker worker;
    for (auto _ : state) {
        SP<BareTask> task(new BareTask);
        worker.Push(task);
        task->Wait();
    }
}

template <class Push, class Wait, class Make>
void PushAndWaitFromThreads(int threads, Make make, Push push, Wait wait)
{
    std::vector<std::thread> pushers;
    for (int t = 0; t < threads; ++t) {
        pushers.emplace_back([&, t] {
            const int count = kTasks / threads + (t < kTasks % threads ? 1 : 0);
            std::vector<decltype(make())> tasks;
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
    for (auto _ : state)
        PushAndWaitFromThreads(
            static_cast<int>(state.range(0)), [] { return SP<IOglTask>(new EmptyTask); },
            [&](const SP<IOglTask>& t) { manager.DoBackgroundTask(t); }, [](const SP<IOglTask>& t) { t->WaitForComplete(); });
    state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_Throughput_Bare(benchmark::State& state)
{
    BareWorker worker;
    for (auto _ : state)
        PushAndWaitFromThreads(
            static_cast<int>(state.range(0)), [] { return SP<BareTask>(new BareTask); },
            [&](const SP<BareTask>& t) { worker.Push(t); }, [](const SP<BareTask>& t) { t->Wait(); });
    state.SetItemsProcessed(state.iterations() * kTasks);
}

BENCHMARK(BM_RoundTrip_Ogl)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RoundTrip_Bare)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);
// Throughput compares the best of the repetitions: on a shared machine the
// fastest run is the one least disturbed by other load.
BENCHMARK(BM_Throughput_Ogl)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ComputeStatistics("min", Bench::Min)->ReportAggregatesOnly(true);
BENCHMARK(BM_Throughput_Bare)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ComputeStatistics("min", Bench::Min)->ReportAggregatesOnly(true);

const bool g_goals = [] {
    using Bench::AddGoal;
    AddGoal({"task_round_trip", "BM_RoundTrip_Ogl/repeats:9/real_time_median", "BM_RoundTrip_Bare/repeats:9/real_time_median", "<=", 1.25});
    AddGoal({"task_throughput_1_thread", "BM_Throughput_Ogl/1/repeats:9/real_time_min", "BM_Throughput_Bare/1/repeats:9/real_time_min",
             ">=", 0.8, true});
    AddGoal({"task_throughput_4_threads", "BM_Throughput_Ogl/4/repeats:9/real_time_min", "BM_Throughput_Bare/4/repeats:9/real_time_min",
             ">=", 0.8, true});
    return true;
}();

} // namespace
