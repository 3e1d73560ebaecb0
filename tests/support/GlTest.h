// Fixture for tests on the real context: starts the manager (skipping with the
// reason when no context can be made) and runs test code on the worker thread.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/ShaderStorage.h"

namespace Talvek::Testkit {

class GlTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs f on the worker thread with the context current; an exception that
    // leaves f fails the test with its message.
    void OnGl(const std::function<void(const Ogl::ShaderStorage&)>& f);
    void OnGl(const std::function<void()>& f);
};

// The message of what f throws as T, or "" when it does not throw.
template <class T = std::exception, class F>
std::string ThrownMessage(F&& f)
{
    try {
        f();
    } catch (const T& e) {
        return e.what();
    }
    return "";
}

inline bool StartsWith(const std::string& s, const std::string& prefix)
{
    return s.rfind(prefix, 0) == 0;
}

} // namespace Talvek::Testkit
