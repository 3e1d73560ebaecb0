// The manager's lifecycle on a fake context. Every test leaves it uninitialised;
// the permanent failure has its own executable.
#include <gtest/gtest.h>

#include "Proc/OglManager/OglManager.h"
#include "support/FakeContext.h"
#include "support/TestTasks.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::MakeProbe;

namespace {

// The tests drive the one process-wide manager against a fake context, whose record counts the
// contexts created and destroyed. A getter or Initialize starts the worker, tasks then go to it
// through DoBackgroundTask, and Deinitialize stops it. Results a task writes are read only after
// WaitForComplete.
const char* const kNotInitialized = "Ogl Manager not initialized. Internal worker are not present";

class CountingTracker : public RefCounted<Proc::ICoreTracker> {
public:
    // Atomic, so that an event may arrive on another thread than the one reading the count.
    std::atomic<int> events{0};
    void TrackEvent(const std::string& name, const std::map<std::string, std::string>&) override
    {
        if (name == Proc::ICoreTracker::CORE_EVENT_OGL_INFO)
            ++events;
    }
};

class ManagerTest : public testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the worker stops while the fake context
    // is still in place.
    void TearDown() override { manager.Deinitialize(); }
    Testkit::FakeContextScope fake;
    OglManager& manager = OglManager::GetInstance();
};

void ExpectNotInitialized(const std::function<void()>& call)
{
    try {
        call();
        ADD_FAILURE() << "no throw";
    } catch (const std::logic_error& e) {
        // rfind from position 0 is a starts-with test: the message must open with this text and a
        // newline, and whatever follows is left open.
        EXPECT_EQ(std::string(e.what()).rfind(std::string(kNotInitialized) + "\n", 0), 0u) << e.what();
    }
}

} // namespace

TEST_F(ManagerTest, GettersStartTheWorkerLazily)
{
    EXPECT_FALSE(manager.IsInitialized());
    EXPECT_EQ(manager.GetOglVersion(), OglCapability::OpenGL10);
    EXPECT_TRUE(manager.IsInitialized());
    EXPECT_EQ(manager.GetRenderer(), "Fake renderer");
    EXPECT_EQ(manager.GetMaximumTextureSize(), 8192u);
    EXPECT_EQ(manager.GetInformation()->vendor, "Fake vendor");
    EXPECT_EQ(fake.Record().created, 1);
    EXPECT_FALSE(manager.IsOpenGLThread());
}

TEST_F(ManagerTest, DeinitializeAndStartAgain)
{
    manager.Deinitialize(); // nothing to stop
    manager.Initialize();
    manager.Initialize(); // already running
    EXPECT_EQ(fake.Record().created, 1);

    auto task = MakeProbe();
    manager.DoBackgroundTask(task);
    task->WaitForComplete();
    EXPECT_TRUE(task->IsDone());

    manager.Deinitialize();
    manager.Deinitialize(); // stops once
    EXPECT_EQ(fake.Record().destroyed, 1);
    EXPECT_FALSE(manager.IsInitialized());
    ExpectNotInitialized([&] { manager.DoBackgroundTask(MakeProbe()); });
    ExpectNotInitialized([&] { manager.CancelTask(MakeProbe()); });

    EXPECT_EQ(manager.GetRenderer(), "Fake renderer"); // a new worker, a new context
    EXPECT_EQ(fake.Record().created, 2);
    auto again = MakeProbe();
    manager.DoBackgroundTask(again);
    // The task may have run before the cancel reaches it. The wait must return either way, so
    // IsDone is not checked.
    manager.CancelTask(again);
    again->WaitForComplete();
}

TEST_F(ManagerTest, TrackerSetBeforeStartGetsOneEventPerWorker)
{
    // Events of workers that ran before any tracker was set wait for one:
    // a first tracker takes them.
    manager.SetTracker(SP<CountingTracker>(new CountingTracker));
    SP<CountingTracker> tracker(new CountingTracker);
    manager.SetTracker(tracker);
    manager.Initialize();
    manager.Deinitialize();
    manager.Initialize();
    manager.Deinitialize();
    EXPECT_EQ(tracker->events, 2);
    // The manager outlives the test, so the tracker is taken out again and later tests do not
    // report to it.
    manager.SetTracker({});
}

TEST_F(ManagerTest, TaskOnTheWorkerSeesTheGlThread)
{
    manager.Initialize();
    bool seen = false;
    auto task = MakeTask([&](OglCapability, const ShaderStorage&) { seen = OglManager::GetInstance().IsOpenGLThread(); });
    // The task writes to a local through a reference, so the wait below must come before the read
    // and before this scope ends.
    manager.DoBackgroundTask(task);
    task->WaitForComplete();
    EXPECT_TRUE(seen);
}
