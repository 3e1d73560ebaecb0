// A manager whose first start failed stays failed for the life of the process.
#include <gtest/gtest.h>

#include "Proc/OglManager/OglManager.h"
#include "support/FakeContext.h"
#include "support/TestTasks.h"

using namespace Talvek;
using namespace Talvek::Ogl;

// The singleton is started twice, first under a fake whose context creation fails, then under one
// where it would work, so a second attempt would show up in the working fake's record.
TEST(ManagerFailedTest, FailedStartIsFinal)
{
    OglManager& manager = OglManager::GetInstance();
    {
        Testkit::FakeContextScope broken({.create = false});
        manager.Initialize(); // returns normally
        EXPECT_FALSE(manager.IsInitialized());
    }
    // The inner block has already ended the failing fake here.
    Testkit::FakeContextScope working;
    manager.Initialize();
    EXPECT_FALSE(manager.IsInitialized());
    EXPECT_EQ(manager.GetMaximumTextureSize(), 0u);
    EXPECT_EQ(manager.GetOglVersion(), OglCapability::Unknown);
    EXPECT_EQ(manager.GetRenderer(), "");
    EXPECT_EQ(manager.GetInformation(), nullptr);
    EXPECT_EQ(working.Record().created, 0) << "no second attempt";
    // The getters above return empty values after the failure, but handing over a task throws.
    EXPECT_THROW(manager.DoBackgroundTask(Testkit::MakeProbe()), std::logic_error);
    manager.Deinitialize();
    EXPECT_FALSE(manager.IsInitialized());
}
