/*
 * Runs test code as a task of the manager and brings its outcome back to the test's own thread,
 * where the expectations are made.
 */
#include "support/GlTest.h"

#include <boost/exception/diagnostic_information.hpp>

namespace Talvek::Testkit {

void GlTest::SetUp()
{
    Ogl::OglManager::GetInstance().Initialize();
    if (!Ogl::OglManager::GetInstance().IsInitialized())
        GTEST_SKIP() << "no OpenGL context can be made on this machine";
}

void GlTest::TearDown()
{
    Ogl::OglManager::GetInstance().Deinitialize();
}

void GlTest::OnGl(const std::function<void(const Ogl::ShaderStorage&)>& f)
{
    std::string failure;
    // The lambda refers to f and failure on this stack frame, so OnGl must not return until
    // WaitForComplete has seen the task end.
    auto task = Ogl::MakeTask([&](Ogl::OglCapability, const Ogl::ShaderStorage& storage) {
        try {
            f(storage);
        } catch (const std::exception& e) {
            failure = boost::diagnostic_information(e);
        }
    });
    Ogl::OglManager::GetInstance().DoBackgroundTask(task);
    task->WaitForComplete();
    EXPECT_TRUE(task->IsDone());
    EXPECT_EQ(failure, "") << "exception on the worker thread";
}

void GlTest::OnGl(const std::function<void()>& f)
{
    OnGl([&](const Ogl::ShaderStorage&) { f(); });
}

} // namespace Talvek::Testkit
