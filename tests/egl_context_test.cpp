// The real offscreen context (llvmpipe on machines without a GPU).
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include <thread>

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/egl/EglOpenGLContext.h"
#include "support/LogCapture.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// Counts the events and keeps the parameters of the latest one; the event's name is ignored. Each
// new event overwrites params, so the count of one checked at the end of the test also shows that
// the parameters belong to that single event.
class EventTracker : public RefCounted<Proc::ICoreTracker> {
public:
    std::map<std::string, std::string> params;
    int events = 0;
    void TrackEvent(const std::string&, const std::map<std::string, std::string>& p) override
    {
        ++events;
        params = p;
    }
};

} // namespace

TEST(EglContextTest, ManagerStartsOnTheRealContext)
{
    Testkit::LogCapture log;
    OglManager& manager = OglManager::GetInstance();
    SP<EventTracker> tracker(new EventTracker);
    // The tracker goes in before Initialize, so that an event sent during start-up already has a
    // receiver.
    manager.SetTracker(tracker);
    manager.Initialize();
    ASSERT_TRUE(manager.IsInitialized()) << "no EGL context could be made on this machine";
    const auto info = manager.GetInformation();
    EXPECT_EQ(info->capability, OglCapability::OpenGL21Fbo);
    EXPECT_GE(info->maxTextureSize, 4096);
    EXPECT_GE(info->majorVersion, 2u);
    EXPECT_FALSE(info->renderer.empty());

    std::string description;
    GLenum pending = GL_NO_ERROR;
    // The lambda writes to locals of this test by reference. WaitForComplete has to return before
    // they are read below, or the test would race with the task.
    auto task = MakeTask([&](OglCapability, const ShaderStorage&) {
        glEnable(0xFFFF); // a caller's error, pending when the description is asked for
        description = ContextDescription();
        pending = glGetError();
    });
    manager.DoBackgroundTask(task);
    task->WaitForComplete();
    EXPECT_TRUE(task->IsDone());
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with".
    EXPECT_EQ(description.rfind("Profile = Legacy", 0), 0u) << description;
    EXPECT_EQ(pending, static_cast<GLenum>(GL_INVALID_ENUM)) << "the caller's error stays queued";
    EXPECT_EQ(ContextDescription(), "") << "no context is current on this thread";
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Core OpenGL Context: " + description));
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "OpenGL capability = 3"));
    manager.Deinitialize();
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "OpenGL worker thread stopped"));

    // One driver-information event, with what the format probe found.
    EXPECT_EQ(tracker->events, 1);
    EXPECT_EQ(tracker->params["capability"], "2.1 + FBO");
    EXPECT_EQ(tracker->params["renderer"], info->renderer);
    EXPECT_EQ(tracker->params["texture_format_red"], "GL_RED/GL_R8");
    EXPECT_EQ(tracker->params["texture_format_rg"], "GL_RG/GL_RG8");
    EXPECT_EQ(tracker->params["texture_format_tests_passed"], "9/9");
    EXPECT_EQ(tracker->params["texture_format_tests_failed"], "none");
    // The manager comes from GetInstance and outlives this test, so the tracker is detached again
    // here.
    manager.SetTracker({});
}

TEST(EglContextTest, InitializeNeedsTheContextCurrentAndDestructionUnbindsIt)
{
    // EGL's current context belongs to a thread. A thread of its own keeps MakeCurrent from
    // leaving a context bound on the test's main thread.
    std::thread([] {
        auto context = Private::EglOpenGLContext::Create();
        ASSERT_TRUE(context);
        try {
            context->Initialize();
            ADD_FAILURE() << "no throw";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("This OpenGL context is not the current one\n", 0), 0u);
        }
        ASSERT_TRUE(context->MakeCurrent());
        EXPECT_TRUE(context->Initialize());
        EXPECT_NE(eglGetCurrentContext(), EGL_NO_CONTEXT);
        // The context is destroyed while still current, which is the case under test: EGL by
        // itself would leave it bound to this thread.
        context.reset();
        EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    }).join();
}
