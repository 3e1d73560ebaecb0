// Task states, waiting, cancelling and timers, run on a worker with a fake context.
#include <gtest/gtest.h>

#include "Proc/OglManager/MacOglWorker.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "support/FakeContext.h"
#include "support/LogCapture.h"
#include "support/TestTasks.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::Gate;
using Testkit::MakeProbe;
using Testkit::ProbeTask;

namespace {

// Runs probe tasks on a worker whose GL context is faked, then reads their state, run count and
// flags from the test thread. A test pushes a task and waits for it before it reads the result,
// which RunOnWorker does in one step. Where a task has to be seen while it runs, a gate holds it
// inside its body until the test opens it. The worker is made anew for each test and shut down
// after it.
class TaskTest : public testing::Test {
protected:
    void SetUp() override
    {
        worker = MacOglWorker::Create(std::make_shared<CoreTrackerHolder>());
        ASSERT_TRUE(worker);
    }
    void TearDown() override
    {
        // TearDown still runs when the assertion in SetUp has failed, and then there is no worker
        // to stop.
        if (worker)
            worker->Deinitialize(true);
    }
    // Runs through the worker and waits.
    void RunOnWorker(const SP<IOglTask>& task)
    {
        worker->PushTask(task);
        task->WaitForComplete();
    }

    // Stands before the worker so that the fake is in place when SetUp creates it and outlives it
    // on destruction.
    Testkit::FakeContextScope fake{{.capability = OglCapability::OpenGL10}};
    SP<IOglWorker> worker;
};

} // namespace

// The check comes before anything else in Execute: the body has not run and the state is still
// Pending, so the task could still be queued properly.
TEST_F(TaskTest, ExecuteOffTheWorkerThreadIsRefused)
{
    auto task = MakeProbe();
    ShaderStorage storage;
    try {
        task->Execute(OglCapability::OpenGL33Core, storage);
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("OpenGL task must execute in OpenGL thread context\n", 0), 0u);
    }
    EXPECT_EQ(task->runs, 0);
    EXPECT_EQ(task->GetState(), TaskState::Pending);
}

// WaitForComplete may return as soon as the first copy is finished. A further task queued behind
// the second copy makes sure that the worker has got past it before the run count is read.
TEST_F(TaskTest, RunsOnceOnTheGlThreadAndIsDone)
{
    auto task = MakeProbe();
    worker->PushTask(task);
    RunOnWorker(task); // queued twice
    auto after = MakeProbe();
    RunOnWorker(after); // the second copy has been executed by now
    EXPECT_EQ(task->runs, 1);
    EXPECT_TRUE(task->onGlThread);
    EXPECT_TRUE(task->IsDone());
    EXPECT_EQ(task->GetState(), TaskState::Done);
    EXPECT_FALSE(IsOpenGLThread());
}

TEST_F(TaskTest, CapabilityBelowTheRequirementIsUnsupported)
{
    // Requires more than the OpenGL10 that the fake context reports. The wait still has to return,
    // although the body does not run.
    SP<ProbeTask> task(new ProbeTask(OglCapability::OpenGL21Fbo));
    RunOnWorker(task);
    EXPECT_EQ(task->runs, 0);
    EXPECT_EQ(task->GetState(), TaskState::Unsupported);
    EXPECT_FALSE(task->IsDone());
}

TEST_F(TaskTest, CancelBeforeAndAfterRunning)
{
    auto pending = MakeProbe();
    EXPECT_TRUE(pending->Cancel());
    pending->WaitForComplete(); // returns at once
    EXPECT_FALSE(pending->IsDone());
    // A cancelled task may still be pushed. The worker passes over it and the wait returns, as the
    // task had already settled.
    RunOnWorker(pending);
    EXPECT_EQ(pending->runs, 0);
    EXPECT_EQ(pending->GetState(), TaskState::Cancelled);

    auto done = MakeProbe();
    RunOnWorker(done);
    // True does not mean that the task was cancelled, just that it is not running: a finished task
    // keeps its state Done.
    EXPECT_TRUE(done->Cancel());
    EXPECT_EQ(done->GetState(), TaskState::Done);
}

TEST_F(TaskTest, RunningTaskIsBusy)
{
    Gate gate;
    auto task = MakeProbe(&gate);
    worker->PushTask(task);
    // Without this wait the Cancel could reach the task before the worker does, and it would
    // succeed.
    task->started.Wait();
    EXPECT_FALSE(task->Cancel());
    EXPECT_FALSE(task->IsDone());
    gate.Open();
    task->WaitForComplete();
    EXPECT_TRUE(task->IsDone());
}

TEST_F(TaskTest, SeveralThreadsMayWaitForOneTask)
{
    Gate gate;
    auto task = MakeProbe(&gate);
    std::vector<std::thread> waiters;
    // The waiters start before the push, so that several of them can be blocked when the single
    // completion comes. A wake-up of one thread alone would leave a join hanging.
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] { task->WaitForComplete(); });
    worker->PushTask(task);
    gate.Open();
    for (auto& w : waiters)
        w.join();
    EXPECT_TRUE(task->IsDone());
}

TEST_F(TaskTest, RaisingTaskFailsLogsOnceAndTheNextOneRuns)
{
    Testkit::LogCapture log;
    auto bad = MakeProbe();
    bad->body = [] { throw std::runtime_error("broken draw"); };
    auto next = MakeProbe();
    worker->PushTask(bad);
    worker->PushTask(next);
    bad->WaitForComplete(); // must not block for ever
    next->WaitForComplete();
    EXPECT_EQ(bad->GetState(), TaskState::Failed);
    EXPECT_FALSE(bad->IsDone());
    EXPECT_TRUE(next->IsDone());
    EXPECT_EQ(log.Count(google::GLOG_ERROR, "Exception occurred while executing OpenGL task: "), 1);
    const auto errors = log.Texts(google::GLOG_ERROR);
    // One entry must hold both the prefix and the exception's own text; a second entry for the
    // same failure would be an error.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("broken draw"), std::string::npos) << errors[0];
}

TEST_F(TaskTest, NonStandardExceptionIsLoggedAndTheWorkerGoesOn)
{
    Testkit::LogCapture log;
    auto bad = MakeProbe();
    // An int is not a std::exception and has no message to show, so a fixed text is logged
    // instead.
    bad->body = [] { throw 42; };
    RunOnWorker(bad);
    auto next = MakeProbe();
    RunOnWorker(next);
    EXPECT_EQ(bad->GetState(), TaskState::Failed);
    EXPECT_TRUE(next->IsDone());
    EXPECT_EQ(log.Texts(google::GLOG_ERROR),
              std::vector<std::string>{"Unknown exception occurred while executing OpenGL task"});
}

TEST_F(TaskTest, TimerCountsExecutionsAndWaits)
{
    auto timer = TaskTimer::Create("draws");
    EXPECT_EQ(timer->GetName(), "draws");
    // With Unknown as its requirement the task runs even on the fake's low capability.
    SP<ProbeTask> task(new ProbeTask(OglCapability::Unknown, timer));
    RunOnWorker(task);
    TaskTimer::Counters c = timer->GetCounters();
    EXPECT_EQ(c.doCount, 1);
    EXPECT_EQ(c.waitCount, 1);
    EXPECT_EQ(c.doTotal, 0);
    EXPECT_EQ(c.waitTotal, 0);

    timer->IncDo(5);
    timer->IncDo(5);
    timer->IncWait(3);
    c = timer->GetCounters();
    // Each call adds one to its count and its argument to the total: the worker's run and two
    // calls make 3, and 0 + 5 + 5 makes 10.
    EXPECT_EQ(c.doCount, 3);
    EXPECT_EQ(c.doTotal, 10);
    EXPECT_EQ(c.waitTotal, 3);
    timer->LogAndReset();
    c = timer->GetCounters();
    EXPECT_EQ(c.doCount + c.doTotal + c.waitCount + c.waitTotal, 0);
}
