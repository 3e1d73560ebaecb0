// Choosing the EGL device the worker's context is made on: the software
// device chosen by index, refusals of devices that are not there and of a
// choice while the worker runs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Proc/OglManager/EglDevices.h"
#include "Proc/OglManager/OglManager.h"
#include "host/ScopeExit.h"

using namespace Talvek;
using namespace Talvek::Ogl;

// The steps run in a fixed order on the one shared manager: the refusals come while no device is
// chosen, so a refused choice can be seen to leave -1 in place, and the last refusal needs the
// worker running.
TEST(DeviceChoice, TheSoftwareDeviceCarriesTheContextAndMissingOnesAreRefused)
{
    const std::vector<EglDevice> devices = ListEglDevices();
    if (!CanListEglDevices() || devices.empty())
        GTEST_SKIP() << "this EGL lists no devices";
    int software = -1;
    for (const EglDevice& d : devices) {
        // The index equals the position in the list, so devices.size() below is the first index
        // past the end: with two devices, 2 is refused.
        EXPECT_EQ(d.index, &d - devices.data());
        if (d.software && software < 0)
            software = d.index;
    }
    ASSERT_GE(software, 0) << "Mesa lists its software renderer as a device";

    OglManager& manager = OglManager::GetInstance();
    manager.Deinitialize();
    // Runs on every way out, a failed ASSERT included, so the worker is stopped when the test
    // ends.
    const ScopeExitFunctionWrapper stop([&manager] { manager.Deinitialize(); });
    EXPECT_EQ(manager.ChosenDevice(), -1) << "none until one is chosen";
    // Gives the message of a std::logic_error, or an empty text when the choice is accepted; an
    // exception of another type passes through and fails the test.
    const auto refusal = [](const auto& choose) {
        try {
            choose();
        } catch (const std::logic_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    const std::string missing = refusal([&] { manager.ChooseDevice(static_cast<int>(devices.size())); });
    // rfind with position 0 matches only at the start, so this checks a prefix and leaves the rest
    // of the list open.
    EXPECT_EQ(missing.rfind("there is no EGL device " + std::to_string(devices.size()) + "; the devices are: 0 ", 0), 0u)
        << missing;
    EXPECT_EQ(refusal([&] { manager.ChooseDevice(-1); }).rfind("there is no EGL device -1", 0), 0u);
    EXPECT_EQ(refusal([&] { manager.ChooseDevice("/dev/dri/no-such-node"); })
                  .rfind("there is no EGL device at '/dev/dri/no-such-node'", 0),
              0u);
    EXPECT_EQ(manager.ChosenDevice(), -1) << "a refused choice changes nothing";

    manager.ChooseDevice(software);
    EXPECT_EQ(manager.ChosenDevice(), software);
    manager.Initialize();
    ASSERT_TRUE(manager.IsInitialized());
    EXPECT_NE(manager.GetRenderer().find("llvmpipe"), std::string::npos) << manager.GetRenderer();
    EXPECT_GE(manager.GetMaximumTextureSize(), 2048u);
    EXPECT_NE(refusal([&] { manager.ChooseDevice(software); }).find("the worker runs"), std::string::npos)
        << "no choice while a context is made";
}
