// GPU-resident video data: creation limits, the IDataVideo operations, clones,
// padding through FillTask, the render graph and its destruction, on the real context.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/exception/get_error_info.hpp>
#include <epoxy/gl.h>

#include "Proc/OglManager/DataVideoOGL.h"
#include "Proc/OglManager/IsOGLFrame.h"
#include "host/AvDataVideo.h"
#include "host/Exception.h"
#include "support/GlTest.h"
#include "support/Latch.h"
#include "support/LogCapture.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::StartsWith;
using Testkit::ThrownMessage;

namespace {

class DataVideoOGLTest : public Testkit::GlTest {};

Conf::FrameInfo Info(int w, int h) { return Conf::FrameInfo{w, h, 1, 1}; }

// Records its run in a shared log; a frame is attached when it joins an object.
class Step final : public IOglTask {
public:
    Step(std::string name, std::vector<std::string>* order, std::mutex* mutex)
        : m_name(std::move(name)), m_order(order), m_mutex(mutex)
    {
    }
    SP<Frame> seenFrame;

protected:
    void Run(OglCapability, const ShaderStorage&) override
    {
        seenFrame = m_frame;
        std::lock_guard lock(*m_mutex);
        m_order->push_back(m_name);
    }

private:
    std::string m_name;
    std::vector<std::string>* m_order;
    std::mutex* m_mutex;
};

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

} // namespace

TEST_F(DataVideoOGLTest, CreateStopsAtTheMaximumTextureSize)
{
    const auto maximum = static_cast<int>(OglManager::GetInstance().GetMaximumTextureSize());
    ASSERT_GT(maximum, 0);
    EXPECT_TRUE(DataVideoOGL::Create(PixFmt::RGBA, Info(maximum, maximum)));
    for (const Conf::FrameInfo info : {Info(maximum + 1, 4), Info(4, maximum + 1)}) {
        try {
            DataVideoOGL::Create(PixFmt::RGBA, info);
            ADD_FAILURE() << "no throw";
        } catch (const Core::MemoryException& e) {
            EXPECT_EQ(std::string(e.what()), "Opengl does not support textures large than " + std::to_string(maximum));
            EXPECT_EQ(*boost::get_error_info<Core::MemoryException::TagBlockSize>(e), uint64_t(info.width) * info.height);
        }
    }
    EXPECT_THROW(DataVideoOGL::Create(PixFmt::RGBA, Info(-1, 4)), std::logic_error);
}

TEST_F(DataVideoOGLTest, ValuesOfAFreshObjectTimeCutsClonesAndCopies)
{
    SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::YUV420P, Info(64, 48));
    EXPECT_EQ(v->GetTimeStamp(), INT64_MIN);
    EXPECT_EQ(v->GetDuration(), INT64_MIN);
    EXPECT_EQ(static_cast<int>(v->GetInterlaceMode()), 0);
    v->SetInterlaceMode(InterlaceMode::TopFieldFirst);
    EXPECT_EQ(static_cast<int>(v->GetInterlaceMode()), 0) << "setting has no effect";
    EXPECT_EQ(static_cast<int>(v->GetType()), 1);
    EXPECT_EQ(v->GetPixelFormat(), PixFmt::YUV420P);
    v->SetPixelAspect(4, 3);
    EXPECT_EQ(v->GetFrameInfo(), (Conf::FrameInfo{64, 48, 4, 3}));

    v->SetTimeStamp(100);
    v->SetDuration(50);
    v->CutFromCenter(100, 10); // at the time stamp: from the beginning
    EXPECT_EQ(v->GetTimeStamp(), 110);
    EXPECT_EQ(v->GetDuration(), 40);
    v->CutFromCenter(7, 5); // elsewhere: from the end
    EXPECT_EQ(v->GetTimeStamp(), 110);
    EXPECT_EQ(v->GetDuration(), 35);

    SP<Proc::IDataVideo> copy = v->GetUnusedCopy();
    EXPECT_EQ(copy.get(), static_cast<Proc::IDataVideo*>(v.get()));
    EXPECT_EQ(v->GetRefCount(), 2u);
    copy.reset();

    SP<Proc::IDataVideo> clone = v->Clone(CloneMode::Reference);
    auto* first = dynamic_cast<DataVideoOGL*>(clone.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetParent().get(), v.get());
    EXPECT_EQ(first->GetFrameObject().get(), v->GetFrameObject().get());
    EXPECT_EQ(first->GetTimeStamp(), 110);
    first->SetTimeStamp(500);
    SP<Proc::IDataVideo> second = clone->Clone(CloneMode::Shallow);
    auto* secondClone = dynamic_cast<DataVideoOGL*>(second.get());
    EXPECT_EQ(secondClone->GetParent().get(), v.get()) << "a clone of a clone shares the origin";
    EXPECT_EQ(secondClone->GetFrameObject().get(), v->GetFrameObject().get());
    EXPECT_EQ(secondClone->GetTimeStamp(), 500) << "with the time values of what it was cloned from";
    EXPECT_EQ(v->GetTimeStamp(), 110);

    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { v->Clone(CloneMode::Copy); })),
              "Error: function 'DataVideoOGL::Clone' with parameter cloneData is true does not implemented");
    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { first->AttachTask(MakeTask([](OglCapability, const ShaderStorage&) {})); })),
              "Can't attach tasks to cloned data");
    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { v->AttachTask(nullptr); })), "Can't attach empty task");
    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { first->AddDependency(v); })), "Can't add dependency for cloned data");
    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { v->AddDependency(nullptr); })), "Can't add empty dependency");
}

TEST_F(DataVideoOGLTest, OperationsThatNeedHostPixelsThrow)
{
    SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    const SP<const DataVideoOGL> c = v;
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"virtual Talvek::VSize Talvek::Ogl::DataVideoOGL::GetAlignedWidth() const", [&] { c->GetAlignedWidth(); }},
        {"virtual Talvek::VSize Talvek::Ogl::DataVideoOGL::GetAlignedHeight() const", [&] { c->GetAlignedHeight(); }},
        {"virtual AVFrame &Talvek::Ogl::DataVideoOGL::GetFrame()", [&] { v->GetFrame(); }},
        {"virtual const AVFrame &Talvek::Ogl::DataVideoOGL::GetFrame() const", [&] { c->GetFrame(); }},
        {"virtual void Talvek::Ogl::DataVideoOGL::Subframe(Talvek::VSize, Talvek::VSize, Talvek::VSize, Talvek::VSize)",
         [&] { v->Subframe(0, 0, 1, 1); }},
        {"virtual Proc::Plane Talvek::Ogl::DataVideoOGL::GetPlane(uint8_t)", [&] { v->GetPlane(0); }},
        {"virtual Proc::PlaneConst Talvek::Ogl::DataVideoOGL::GetPlaneConst(uint8_t) const", [&] { c->GetPlaneConst(0); }},
        {"virtual Proc::PlaneConst Talvek::Ogl::DataVideoOGL::GetExtraPlaneConst(Proc::IDataVideo::ExtraPlane) const",
         [&] { c->GetExtraPlaneConst(Proc::IDataVideo::ExtraPlane::Depth); }},
        {"virtual void Talvek::Ogl::DataVideoOGL::SetExtraPlaneConst(Proc::IDataVideo::ExtraPlane, const Proc::PlaneConst &)",
         [&] { v->SetExtraPlaneConst(Proc::IDataVideo::ExtraPlane::Mask, {}); }},
    };
    for (const auto& [text, call] : cases)
        EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>(call)), std::string("Error: function '") + text + "' does not implemented");
}

TEST_F(DataVideoOGLTest, IsOGLFrameTellsGpuDataFromHostFrames)
{
    SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    EXPECT_FALSE(Proc::IsOGLFrame(SP<Proc::IDataVideo>()));
    EXPECT_FALSE(Proc::IsOGLFrame(SP<const Proc::IDataVideo>()));
    EXPECT_FALSE(Proc::IsOGLFrame(SP<Proc::IDataVideo>(Proc::AvDataVideo::Create(PixFmt::RGBA, 4, 4))));
    EXPECT_TRUE(Proc::IsOGLFrame(SP<Proc::IDataVideo>(v)));
    EXPECT_TRUE(Proc::IsOGLFrame(SP<const Proc::IDataVideo>(v)));
    EXPECT_TRUE(Proc::IsOGLFrame(v->Clone(CloneMode::Reference)));
}

TEST_F(DataVideoOGLTest, AWholePicturePaddingFillsTheFrameWithItsColour)
{
    for (const auto& [format, stored] : {std::pair{PixFmt::YUVA420P, PixFmt::RGBA}, std::pair{PixFmt::YUV420P, PixFmt::RGB24}}) {
        SCOPED_TRACE(static_cast<int>(format));
        SP<DataVideoOGL> v = DataVideoOGL::Create(format, Info(6, 4));
        EXPECT_EQ(ThrownMessage<Exception>([&] { v->PicturePad(1, 1, 1, 1, nullptr); }), "Custom padding is not implemented");
        EXPECT_EQ(v->GetTaskCount(), 0u);
        const uint8_t colour[4] = {10, 200, 30, 128};
        v->PicturePad(0, 4, 0, 0, colour);
        EXPECT_EQ(v->GetTaskCount(), 1u);
        v->Execute();
        EXPECT_EQ(v->GetTaskCount(), 0u);
        std::vector<uint8_t> pixels;
        OnGl([&](const ShaderStorage& storage) {
            SP<Frame> frame = v->FrameData();
            ASSERT_EQ(frame->GetPixelFormat(), stored) << "packed RGB, with alpha when the format has it";
            auto host = Proc::AvDataVideo::Create(stored, 6, 4);
            frame->Download(host, storage);
            const int bpp = stored == PixFmt::RGBA ? 4 : 3;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 6 * bpp; ++x)
                    pixels.push_back(host->GetPlaneConst(0).GetData()[y * host->GetPlaneConst(0).GetStride() + x]);
        });
        EXPECT_EQ(v->GetPixelFormat(), format) << "the construction format stays";
        const int bpp = stored == PixFmt::RGBA ? 4 : 3;
        for (std::size_t i = 0; i < pixels.size(); ++i)
            ASSERT_EQ(pixels[i], colour[i % bpp]) << "byte " << i;
        // Huge paddings cover the picture too; their 32-bit sums would wrap.
        v->PicturePad(0x80000000u, 0x80000000u, 0, 0, colour);
        EXPECT_EQ(v->GetTaskCount(), 1u);
        EXPECT_THROW(v->PicturePad(0, 4, 0, 0, nullptr), std::logic_error);
        v->Execute();
    }
    // A FillTask queued without a frame fails instead of reaching for one.
    SP<IOglTask> alone(new FillTask(Proc::Color(1, 2, 3, 4)));
    OglManager::GetInstance().DoBackgroundTask(alone);
    alone->WaitForComplete();
    EXPECT_EQ(alone->GetState(), TaskState::Failed);
}

TEST_F(DataVideoOGLTest, TheGraphRunsDependenciesFirstEachTaskOnce)
{
    std::mutex mutex;
    std::vector<std::string> order;
    const auto step = [&](const char* name) { return SP<Step>(new Step(name, &order, &mutex)); };
    // top depends on left and right; both depend on base.
    SP<DataVideoOGL> base = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    SP<DataVideoOGL> left = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    SP<DataVideoOGL> right = DataVideoOGL::Create(PixFmt::NV12, Info(8, 4));
    SP<DataVideoOGL> top = DataVideoOGL::Create(PixFmt::YUV420P, Info(8, 8));
    auto b = step("base"), l1 = step("left 1"), l2 = step("left 2"), r = step("right"), t = step("top");
    base->AttachTask(b);
    left->AttachTask(l1);
    left->AttachTask(l2);
    right->AttachTask(r);
    top->AttachTask(t);
    left->AddDependency(base);
    right->AddDependency(base);
    top->AddDependency(left);
    top->AddDependency(right);
    // Cycles are refused with the lists unchanged.
    EXPECT_THROW(base->AddDependency(top), std::logic_error);
    EXPECT_THROW(top->AddDependency(top), std::logic_error);
    EXPECT_THROW(base->AddDependency(SP<DataVideoOGL>(dynamic_cast<DataVideoOGL*>(left->Clone(CloneMode::Reference).get()))),
                 std::logic_error)
        << "through a clone of something that depends on it";
    EXPECT_EQ(base->GetDependencyCount(), 0u);
    EXPECT_EQ(top->GetDependencyCount(), 2u);

    SP<Proc::IDataVideo> clone = top->Clone(CloneMode::Reference);
    dynamic_cast<DataVideoOGL*>(clone.get())->Execute(); // executes the origin
    t->WaitForComplete();
    EXPECT_EQ(order, (std::vector<std::string>{"base", "left 1", "left 2", "right", "top"}));
    EXPECT_EQ(top->GetTaskCount(), 0u);
    EXPECT_EQ(top->GetDependencyCount(), 0u);
    EXPECT_EQ(t->seenFrame.get(), top->GetFrameObject().get()) << "the task drew into the object's frame";
    EXPECT_TRUE(t->seenFrame->Compatible(PixFmt::YUV420P, Info(8, 8)));
    t->seenFrame.reset();
    top->Execute(); // nothing left
    EXPECT_EQ(order.size(), 5u);
}

TEST_F(DataVideoOGLTest, DestructionCancelsUnexecutedTasksLastFirst)
{
    OglManager& manager = OglManager::GetInstance();
    Testkit::Gate gate;
    manager.DoBackgroundTask(MakeTask([&](OglCapability, const ShaderStorage&) { gate.Wait(); }));
    std::vector<SP<IOglTask>> tasks;
    {
        SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(MakeTask([](OglCapability, const ShaderStorage&) {}));
            v->AttachTask(tasks.back());
        }
    }
    for (const auto& t : tasks)
        EXPECT_EQ(t->GetState(), TaskState::Cancelled);

    SP<IOglTask> executed = MakeTask([](OglCapability, const ShaderStorage&) {});
    {
        SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
        v->AttachTask(executed);
        v->Execute();
    }
    gate.Open();
    executed->WaitForComplete();
    EXPECT_TRUE(executed->IsDone()) << "an executed object cancels nothing";

    // Without a manager, the tasks are only released, with the verbose line.
    manager.Deinitialize();
    const int verbosity = FLAGS_v;
    FLAGS_v = 20;
    Testkit::LogCapture log;
    {
        SP<DataVideoOGL> v(new DataVideoOGL(PixFmt::RGBA, Info(4, 4), nullptr));
        v->AttachTask(MakeTask([](OglCapability, const ShaderStorage&) {}));
    }
    FLAGS_v = verbosity;
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Cannot cancel tasks of DataVideoOGL because OglManager isn't initiliazed"));
}

TEST_F(DataVideoOGLTest, AFailedExecuteKeepsWhatWasNotSubmitted)
{
    OglManager& manager = OglManager::GetInstance();
    std::mutex mutex;
    std::vector<std::string> order;
    SP<DataVideoOGL> dependency = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    dependency->AttachTask(SP<IOglTask>(new Step("dependency", &order, &mutex)));
    v->AttachTask(SP<IOglTask>(new Step("first", &order, &mutex)));
    v->AttachTask(SP<IOglTask>(new Step("second", &order, &mutex)));
    v->AddDependency(dependency);
    manager.Deinitialize();
    EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { v->Execute(); }),
                           "Ogl Manager not initialized. Internal worker are not present\n"));
    EXPECT_EQ(v->GetDependencyCount(), 1u);
    EXPECT_EQ(v->GetTaskCount(), 2u);
    EXPECT_EQ(dependency->GetTaskCount(), 1u);

    manager.Initialize();
    v->Execute();
    auto last = MakeTask([](OglCapability, const ShaderStorage&) {});
    manager.DoBackgroundTask(last);
    last->WaitForComplete();
    EXPECT_EQ(order, (std::vector<std::string>{"dependency", "first", "second"}));
    EXPECT_EQ(v->GetTaskCount(), 0u);
}
