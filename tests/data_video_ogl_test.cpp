// GPU-resident video data: creation limits, the IDataVideo operations, clones,
// padding through FillTask, the render graph and its destruction, on the real context.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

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

// Adds nothing of its own to GlTest and gives the tests below their common suite name.
class DataVideoOGLTest : public Testkit::GlTest {};

// Builds frame information with square pixels: the last two values are the pixel aspect, which
// SetPixelAspect(4, 3) later turns into {w, h, 4, 3}.
Conf::FrameInfo Info(int w, int h) { return Conf::FrameInfo{w, h, 1, 1}; }

// Records its run in a shared log; a frame is attached when it joins an object.
class Step final : public IOglTask {
public:
    // The log and the mutex are borrowed, not owned. They must outlive the moment the task runs,
    // so the tests declare both before the tasks and the objects that hold them.
    Step(std::string name, std::vector<std::string>* order, std::mutex* mutex)
        : m_name(std::move(name)), m_order(order), m_mutex(mutex)
    {
    }
    // Written on the worker without the mutex, so read it after WaitForComplete. It holds a
    // reference to the frame until it is reset.
    SP<Frame> seenFrame;

protected:
    // The mutex guards the log between tasks. The tests read the log without it, after waiting for
    // a task that comes last in the queue.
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

// With no newline, find gives npos and substr returns the whole string; "a\nb" gives "a". The
// tests use it where a message carries further lines after the text they compare.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

} // namespace

TEST_F(DataVideoOGLTest, CreateStopsAtTheMaximumTextureSize)
{
    // A format no frame holds is refused at once, not inside a task later.
    EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([] { DataVideoOGL::Create(PixFmt::None, Info(4, 4)); }),
                           "DataVideoOGL of format -1: not a format a frame can hold"));
    // The limit depends on the driver, so the test asks the manager for it and derives its sizes
    // and the expected message from the answer.
    const auto maximum = static_cast<int>(OglManager::GetInstance().GetMaximumTextureSize());
    ASSERT_GT(maximum, 0);
    // The limit is inclusive: exactly the maximum in both directions is accepted.
    EXPECT_TRUE(DataVideoOGL::Create(PixFmt::RGBA, Info(maximum, maximum)));
    // One side at a time is a single pixel too large, so width and height must each be checked for
    // both rounds to throw.
    for (const Conf::FrameInfo info : {Info(maximum + 1, 4), Info(4, maximum + 1)}) {
        try {
            DataVideoOGL::Create(PixFmt::RGBA, info);
            ADD_FAILURE() << "no throw";
        } catch (const Core::MemoryException& e) {
            EXPECT_EQ(std::string(e.what()), "Opengl does not support textures large than " + std::to_string(maximum));
            // The exception carries the pixel count of the refused frame. Width is widened to 64
            // bits before the multiplication; with a maximum of 16384, for instance, the first
            // round expects 16385 * 4 = 65540.
            EXPECT_EQ(*boost::get_error_info<Core::MemoryException::TagBlockSize>(e), uint64_t(info.width) * info.height);
        }
    }
    // A negative width is a caller's mistake and comes as a logic_error, unlike a size the driver
    // cannot hold, which is a MemoryException.
    EXPECT_THROW(DataVideoOGL::Create(PixFmt::RGBA, Info(-1, 4)), std::logic_error);
}

// One object is carried through all the stages, so the time values expected of the clones result
// from the cuts made before them. Keep the order when adding steps.
TEST_F(DataVideoOGLTest, ValuesOfAFreshObjectTimeCutsClonesAndCopies)
{
    SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::YUV420P, Info(64, 48));
    // INT64_MIN stands for "not set" in both time values.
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
    // The first argument equals the time stamp, so the start moves from 100 to 110 and the
    // duration falls from 50 to 40; the end stays at 150.
    v->CutFromCenter(100, 10); // at the time stamp: from the beginning
    EXPECT_EQ(v->GetTimeStamp(), 110);
    EXPECT_EQ(v->GetDuration(), 40);
    // 7 is not the time stamp 110, so the start stays and the duration falls from 40 to 35, which
    // moves the end from 150 to 145.
    v->CutFromCenter(7, 5); // elsewhere: from the end
    EXPECT_EQ(v->GetTimeStamp(), 110);
    EXPECT_EQ(v->GetDuration(), 35);

    // No copy is made: the same object comes back with one more reference, hence the count of 2
    // for v and copy.
    SP<Proc::IDataVideo> copy = v->GetUnusedCopy();
    EXPECT_EQ(copy.get(), static_cast<Proc::IDataVideo*>(v.get()));
    EXPECT_EQ(v->GetRefCount(), 2u);
    copy.reset();

    SP<Proc::IDataVideo> clone = v->Clone(CloneMode::Reference);
    // A raw pointer that takes no reference; clone keeps the object alive while first is in use.
    auto* first = dynamic_cast<DataVideoOGL*>(clone.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetParent().get(), v.get());
    EXPECT_EQ(first->GetFrameObject().get(), v->GetFrameObject().get());
    EXPECT_EQ(first->GetTimeStamp(), 110);
    // A clone shares the frame but has time values of its own: 500 goes on to the second clone,
    // while the origin still says 110 at the end.
    first->SetTimeStamp(500);
    SP<Proc::IDataVideo> second = clone->Clone(CloneMode::Shallow);
    auto* secondClone = dynamic_cast<DataVideoOGL*>(second.get());
    EXPECT_EQ(secondClone->GetParent().get(), v.get()) << "a clone of a clone shares the origin";
    EXPECT_EQ(secondClone->GetFrameObject().get(), v->GetFrameObject().get());
    EXPECT_EQ(secondClone->GetTimeStamp(), 500) << "with the time values of what it was cloned from";
    EXPECT_EQ(v->GetTimeStamp(), 110);

    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { v->Clone(CloneMode::Copy); })),
              "Error: function 'DataVideoOGL::Clone' with parameter cloneData is true does not implemented");
    // The task itself is valid, so what is refused here is the clone as its target. Tasks and
    // dependencies belong to the origin.
    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { first->AttachTask(MakeTask([](OglCapability, const ShaderStorage&) {})); })),
              "Can't attach tasks to cloned data");
    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { v->AttachTask(nullptr); })), "Can't attach empty task");
    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { first->AddDependency(v); })), "Can't add dependency for cloned data");
    EXPECT_EQ(FirstLine(ThrownMessage<std::logic_error>([&] { v->AddDependency(nullptr); })), "Can't add empty dependency");
}

TEST_F(DataVideoOGLTest, OperationsThatNeedHostPixelsThrow)
{
    SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    // The same object seen as const, so that c->GetFrame() picks the const overload and
    // v->GetFrame() the other one.
    const SP<const DataVideoOGL> c = v;
    // The texts are whole signatures. Renaming a method or changing its parameters, return type,
    // namespace or constness changes the message and needs the matching entry here changed too.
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
    // An empty pointer is a valid argument for both overloads and counts as not being GPU data.
    EXPECT_FALSE(Proc::IsOGLFrame(SP<Proc::IDataVideo>()));
    EXPECT_FALSE(Proc::IsOGLFrame(SP<const Proc::IDataVideo>()));
    EXPECT_FALSE(Proc::IsOGLFrame(SP<Proc::IDataVideo>(Proc::AvDataVideo::Create(PixFmt::RGBA, 4, 4))));
    EXPECT_TRUE(Proc::IsOGLFrame(SP<Proc::IDataVideo>(v)));
    EXPECT_TRUE(Proc::IsOGLFrame(SP<const Proc::IDataVideo>(v)));
    // A clone is recognised like its origin.
    EXPECT_TRUE(Proc::IsOGLFrame(v->Clone(CloneMode::Reference)));
}

TEST_F(DataVideoOGLTest, AWholePicturePaddingFillsTheFrameWithItsColour)
{
    // Each pair gives the format asked for at creation and the packed format the frame really has
    // on the GPU.
    for (const auto& [format, stored] : {std::pair{PixFmt::YUVA420P, PixFmt::RGBA}, std::pair{PixFmt::YUV420P, PixFmt::RGB24}}) {
        SCOPED_TRACE(static_cast<int>(format));
        SP<DataVideoOGL> v = DataVideoOGL::Create(format, Info(6, 4));
        // One pixel on each side of a 6x4 picture would leave a 4x2 middle. Such a padding is
        // refused in the call itself, so no task is queued.
        EXPECT_EQ(ThrownMessage<Exception>([&] { v->PicturePad(1, 1, 1, 1, nullptr); }), "Custom padding is not implemented");
        EXPECT_EQ(v->GetTaskCount(), 0u);
        const uint8_t colour[4] = {10, 200, 30, 128};
        // The first two amounts go along the height: 0 + 4 reaches all 4 rows, so nothing of the
        // picture remains and a plain fill is enough.
        v->PicturePad(0, 4, 0, 0, colour);
        EXPECT_EQ(v->GetTaskCount(), 1u);
        v->Execute();
        EXPECT_EQ(v->GetTaskCount(), 0u);
        std::vector<uint8_t> pixels;
        // The download needs the context and its shader storage, so it runs inside OnGl. The bytes
        // are copied out to be compared afterwards on the test's thread.
        OnGl([&](const ShaderStorage& storage) {
            SP<Frame> frame = v->FrameData();
            ASSERT_EQ(frame->GetPixelFormat(), stored) << "packed RGB, with alpha when the format has it";
            // The host frame has the stored format rather than the construction format, so the
            // bytes come back packed in a single plane.
            auto host = Proc::AvDataVideo::Create(stored, 6, 4);
            frame->Download(host, storage);
            const int bpp = stored == PixFmt::RGBA ? 4 : 3;
            // Rows are addressed by the stride but just 6 * bpp bytes of each are taken, which
            // leaves out any alignment bytes at the row's end. That makes 72 bytes for RGB24 and
            // 96 for RGBA.
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 6 * bpp; ++x)
                    pixels.push_back(host->GetPlaneConst(0).GetData()[y * host->GetPlaneConst(0).GetStride() + x]);
        });
        EXPECT_EQ(v->GetPixelFormat(), format) << "the construction format stays";
        const int bpp = stored == PixFmt::RGBA ? 4 : 3;
        // The collected rows are whole multiples of bpp, so the colour repeats without a break.
        // For RGB24, byte 4 is 4 % 3 = 1 and must be 200; the fourth colour value is used for RGBA
        // alone.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            ASSERT_EQ(pixels[i], colour[i % bpp]) << "byte " << i;
        // Huge paddings cover the picture too; their 32-bit sums would wrap.
        v->PicturePad(0x80000000u, 0x80000000u, 0, 0, colour);
        // 0x80000000 twice is 2^32, which is 0 in 32 bits and would look like no padding at all.
        // The queued task shows that the sum was taken as covering the picture.
        EXPECT_EQ(v->GetTaskCount(), 1u);
        // Covering the whole picture is not enough: a fill also needs a colour.
        EXPECT_THROW(v->PicturePad(0, 4, 0, 0, nullptr), std::logic_error);
        v->Execute();
    }
    // A FillTask queued without a frame fails instead of reaching for one.
    SP<IOglTask> alone(new FillTask(Proc::Color(1, 2, 3, 4)));
    // Given straight to the manager, the task never joins an object, and joining one is what
    // attaches a frame.
    OglManager::GetInstance().DoBackgroundTask(alone);
    // Waiting returns for a failed task as well and does not throw; the state tells how it ended.
    alone->WaitForComplete();
    EXPECT_EQ(alone->GetState(), TaskState::Failed);
}

TEST_F(DataVideoOGLTest, TheGraphRunsDependenciesFirstEachTaskOnce)
{
    std::mutex mutex;
    std::vector<std::string> order;
    // Returns the concrete type, because the test later reads seenFrame from the task.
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
    // The reference count lives in the object, so a new SP made from the raw pointer shares
    // ownership with the temporary clone. The clone stands for left, which already depends on
    // base.
    EXPECT_THROW(base->AddDependency(SP<DataVideoOGL>(dynamic_cast<DataVideoOGL*>(left->Clone(CloneMode::Reference).get()))),
                 std::logic_error)
        << "through a clone of something that depends on it";
    EXPECT_EQ(base->GetDependencyCount(), 0u);
    EXPECT_EQ(top->GetDependencyCount(), 2u);

    // Holds a clone of the top object, so that execution is started through something that has no
    // tasks of its own.
    SP<Proc::IDataVideo> clone = top->Clone(CloneMode::Reference);
    dynamic_cast<DataVideoOGL*>(clone.get())->Execute(); // executes the origin
    t->WaitForComplete();
    // Dependencies go in the order they were added, then the object's own tasks. The walk reaches
    // base through left and empties it, so coming to it again through right adds nothing.
    EXPECT_EQ(order, (std::vector<std::string>{"base", "left 1", "left 2", "right", "top"}));
    // Execute empties both lists, which is why a second call has nothing to submit.
    EXPECT_EQ(top->GetTaskCount(), 0u);
    EXPECT_EQ(top->GetDependencyCount(), 0u);
    EXPECT_EQ(t->seenFrame.get(), top->GetFrameObject().get()) << "the task drew into the object's frame";
    EXPECT_TRUE(t->seenFrame->Compatible(PixFmt::YUV420P, Info(8, 8)));
    t->seenFrame.reset();
    top->Execute(); // nothing left
    EXPECT_EQ(order.size(), 5u);
}

// Covers three ends of an object: with tasks never executed, with a task already handed over, and
// with no manager to cancel through.
TEST_F(DataVideoOGLTest, DestructionCancelsUnexecutedTasksLastFirst)
{
    OglManager& manager = OglManager::GetInstance();
    // Keeps the worker busy while the objects go, so no queued task can run early and hide what
    // destruction does. The blocking task refers to this local, so the gate has to be opened
    // before the test ends.
    Testkit::Gate gate;
    manager.DoBackgroundTask(MakeTask([&](OglCapability, const ShaderStorage&) { gate.Wait(); }));
    // Records the order in which its tasks are cancelled.
    class Cancellable final : public IOglTask {
    public:
        Cancellable(int id, std::vector<int>* order) : m_id(id), m_order(order) {}

    protected:
        void Run(OglCapability, const ShaderStorage&) override {}
        // Called instead of Run, and it must not throw. The log has no mutex; the worker is held
        // at the gate while these entries are written.
        void OnCancelled() noexcept override { m_order->push_back(m_id); }

    private:
        int m_id;
        std::vector<int>* m_order;
    };
    std::vector<int> cancelled;
    // Separate references, so the states can still be read after the object that held the tasks is
    // gone.
    std::vector<SP<IOglTask>> tasks;
    {
        // v is the sole reference, so leaving the block destroys the object and cancels what is
        // still attached.
        SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
        for (int i = 0; i < 3; ++i) {
            tasks.push_back(SP<IOglTask>(new Cancellable(i, &cancelled)));
            v->AttachTask(tasks.back());
        }
    }
    for (const auto& t : tasks)
        EXPECT_EQ(t->GetState(), TaskState::Cancelled);
    EXPECT_EQ(cancelled, (std::vector<int>{2, 1, 0})) << "the last attached first";

    SP<IOglTask> executed = MakeTask([](OglCapability, const ShaderStorage&) {});
    {
        SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
        v->AttachTask(executed);
        // The task moves to the manager's queue. The object then goes while the gate is still
        // shut, so the task outlives it unrun.
        v->Execute();
    }
    gate.Open();
    executed->WaitForComplete();
    EXPECT_TRUE(executed->IsDone()) << "an executed object cancels nothing";

    // Without a manager, the tasks are only released, with the verbose line.
    manager.Deinitialize();
    // The verbosity is global to the process, so it is saved here and put back before the
    // expectation.
    const int verbosity = FLAGS_v;
    FLAGS_v = 20;
    Testkit::LogCapture log;
    {
        // Built with the constructor directly; the third argument is the origin of a clone, and
        // null makes the object an origin itself.
        SP<DataVideoOGL> v(new DataVideoOGL(PixFmt::RGBA, Info(4, 4), nullptr));
        v->AttachTask(MakeTask([](OglCapability, const ShaderStorage&) {}));
    }
    FLAGS_v = verbosity;
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "Cannot cancel tasks of DataVideoOGL because OglManager isn't initiliazed"));
}

// Execute must be repeatable after an error: objects give up tasks and dependencies once these are
// submitted, not before.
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
    // Stopped after the graph is built, so the first submission already fails and nothing of the
    // graph may be lost, not even the dependency's own task.
    manager.Deinitialize();
    EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { v->Execute(); }),
                           "Ogl Manager not initialized. Internal worker are not present\n"));
    EXPECT_EQ(v->GetDependencyCount(), 1u);
    EXPECT_EQ(v->GetTaskCount(), 2u);
    EXPECT_EQ(dependency->GetTaskCount(), 1u);

    manager.Initialize();
    // Nothing is attached again: the second attempt runs on what the failed one left in place.
    v->Execute();
    // A marker queued behind the others. Once it is complete, the three steps before it have run
    // and the log can be read.
    auto last = MakeTask([](OglCapability, const ShaderStorage&) {});
    manager.DoBackgroundTask(last);
    last->WaitForComplete();
    EXPECT_EQ(order, (std::vector<std::string>{"dependency", "first", "second"}));
    EXPECT_EQ(v->GetTaskCount(), 0u);
}

namespace {

// Fails in Run, with its own message.
class Failing final : public IOglTask {
protected:
    // The exception does not leave the worker: the task ends as Failed and keeps it for
    // GetException and RethrowIfFailed.
    void Run(OglCapability, const ShaderStorage&) override { throw std::runtime_error("the upload broke"); }
};

} // namespace

// The same graph is taken through a failed and a cancelled input. What follows the input must end
// in the same state, until a full repaint or a restart of the manager breaks the link.
TEST_F(DataVideoOGLTest, ATaskWhoseInputFailedOrWasCancelledEndsSoWithoutRunning)
{
    OglManager& manager = OglManager::GetInstance();
    std::mutex mutex;
    std::vector<std::string> order;
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled input" : "failed input");
        order.clear();
        SP<DataVideoOGL> source = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
        // Having no tasks, it has nothing that could fail, yet the outcome of source has to reach
        // result through it.
        SP<DataVideoOGL> middle = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4)); // no tasks of its own
        SP<DataVideoOGL> result = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
        Testkit::Gate gate;
        // Holds the worker, so that in the second round the input is still queued when it is
        // cancelled.
        manager.DoBackgroundTask(MakeTask([&](OglCapability, const ShaderStorage&) { gate.Wait(); }));
        SP<IOglTask> input = cancel ? SP<IOglTask>(new Step("input", &order, &mutex)) : SP<IOglTask>(new Failing);
        // Follows the input inside the same object, without a dependency in between.
        SP<IOglTask> same(new Step("same object", &order, &mutex));
        SP<IOglTask> draw(new Step("draw", &order, &mutex)), last(new Step("last", &order, &mutex));
        source->AttachTask(input);
        source->AttachTask(same);
        result->AttachTask(draw);
        result->AttachTask(last);
        middle->AddDependency(source);
        result->AddDependency(middle);
        result->Execute();
        // After Execute, so the links between the tasks exist, and before the gate opens, so the
        // input has not run.
        if (cancel)
            manager.CancelTask(input);
        gate.Open();
        last->WaitForComplete();
        const TaskState expected = cancel ? TaskState::Cancelled : TaskState::Failed;
        for (const SP<IOglTask>& t : {same, draw, last})
            EXPECT_EQ(t->GetState(), expected);
        EXPECT_EQ(order, std::vector<std::string>{}) << "nothing ran over the missing input";
        if (!cancel) {
            // Whoever waits on the last task learns why.
            EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { last->RethrowIfFailed(); }), "the upload broke");
            // The very same exception object is passed along, not a new one with the same text.
            EXPECT_EQ(input->GetException(), last->GetException());
        } else {
            // A cancellation passes on the state alone; there is no exception to go with it.
            EXPECT_EQ(last->GetException(), nullptr);
        }

        // Attached later, a task of the result follows the failure as well;
        // an independent object's task still runs.
        SP<IOglTask> later(new Step("later", &order, &mutex));
        // Its predecessors have already ended, so the outcome must be remembered by the object and
        // not just by tasks still in the queue.
        result->AttachTask(later);
        result->Execute();
        SP<DataVideoOGL> other = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
        SP<IOglTask> fine(new Step("fine", &order, &mutex));
        other->AttachTask(fine);
        other->Execute();
        // fine was submitted after later, so waiting for it also settles the state of later.
        fine->WaitForComplete();
        EXPECT_EQ(later->GetState(), expected);
        EXPECT_EQ(fine->GetState(), TaskState::Done);
        EXPECT_EQ(order, std::vector<std::string>{"fine"});

        // What draws the whole picture anew reads nothing that failed: it
        // runs, and so do the tasks after it.
        const uint8_t grey[4] = {90, 90, 90, 255};
        // 4 + 0 covers the height of 4, so the fill overwrites the whole frame and need not follow
        // the earlier failure.
        result->PicturePad(4, 0, 0, 0, grey);
        SP<IOglTask> afterPad(new Step("after the padding", &order, &mutex));
        result->AttachTask(afterPad);
        result->Execute();
        afterPad->WaitForComplete();
        EXPECT_EQ(afterPad->GetState(), TaskState::Done);

        // A failure does not outlive its context: after a restart the
        // object's next task starts clean.
        SP<IOglTask> failed(new Failing);
        // Leaves source with a failed last task just before the restart, the state that must not
        // carry over.
        source->AttachTask(failed);
        source->Execute();
        failed->WaitForComplete();
        manager.Deinitialize();
        manager.Initialize();
        SP<IOglTask> afterRestart(new Step("after the restart", &order, &mutex));
        source->AttachTask(afterRestart);
        source->Execute();
        afterRestart->WaitForComplete();
        EXPECT_EQ(afterRestart->GetState(), TaskState::Done);
        // The log was not cleared since "fine", so it also proves that later and the tasks of the
        // failed graph never ran.
        EXPECT_EQ(order, (std::vector<std::string>{"fine", "after the padding", "after the restart"}));
    }
}

// Checks that reading a task's state from another thread cannot make the link to its input get
// lost.
TEST_F(DataVideoOGLTest, AGraphPolledFromAnotherThreadStillPassesOnItsFailure)
{
    // Another thread polls the task that is to follow the failed one while
    // the graph is executed: the follow must land all the same.
    OglManager& manager = OglManager::GetInstance();
    int ranOverAFailure = 0;
    // The clash depends on timing, so many rounds are needed to give it a chance to show.
    for (int i = 0; i < 400; ++i) {
        SP<DataVideoOGL> source = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
        SP<DataVideoOGL> result = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
        Testkit::Gate gate;
        // The worker waits until the graph is submitted, so the failure cannot come before draw is
        // linked to it.
        manager.DoBackgroundTask(MakeTask([&](OglCapability, const ShaderStorage&) { gate.Wait(); }));
        source->AttachTask(SP<IOglTask>(new Failing));
        SP<IOglTask> draw = MakeTask([](OglCapability, const ShaderStorage&) {});
        result->AttachTask(draw);
        result->AddDependency(source);
        std::atomic<bool> stop{false}, polling{false};
        std::thread poller([&] {
            // Relaxed order is enough: the flag carries no other data, and join does the
            // synchronising.
            while (!stop.load(std::memory_order_relaxed)) {
                (void)draw->IsDone();
                // Set after the first poll, so Execute starts when the poller is known to be in
                // its loop.
                polling = true;
            }
        });
        while (!polling)
            std::this_thread::yield();
        result->Execute();
        stop = true;
        // Joined before the locals it refers to go out of scope in this round.
        poller.join();
        gate.Open();
        draw->WaitForComplete();
        // Adds 1 for each round where draw ended other than as Failed.
        ranOverAFailure += draw->GetState() != TaskState::Failed;
    }
    EXPECT_EQ(ranOverAFailure, 0) << "graphs whose last task did not take its input's failure";
}

TEST_F(DataVideoOGLTest, AnExecutedTaskThatHoldsItsObjectLetsItGo)
{
    // The way to reach FrameData() from a task is to capture the object: once
    // the task has run, nothing may keep the two alive in a cycle.
    SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    // The capture by value is a second reference to the object, which the object would hold itself
    // if it kept the task.
    SP<IOglTask> task = MakeTask([v](OglCapability, const ShaderStorage&) { v->FrameData(); });
    v->AttachTask(task);
    v->Execute();
    task->WaitForComplete();
    ASSERT_EQ(task->GetState(), TaskState::Done);
    // Gives up the test's own reference, so that what still keeps the task can be seen in the
    // object's count.
    task.reset();
    // The worker lets go of the task a moment after it ran.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The count is polled up to a deadline because no event marks the worker's release. A real
    // cycle would keep it above 1 and end in a failure after 5 seconds rather than a hang.
    while (v->GetRefCount() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(v->GetRefCount(), 1u) << "the object holds its last task, which holds the object";
}

TEST_F(DataVideoOGLTest, ExecuteDoesNotWaitForTheObjectsRunningTask)
{
    SP<DataVideoOGL> v = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    Testkit::Gate gate;
    std::atomic<bool> started{false};
    SP<IOglTask> first = MakeTask([&](OglCapability, const ShaderStorage&) {
        started = true;
        gate.Wait();
    });
    v->AttachTask(first);
    v->Execute();
    // Makes sure the first task is running and not merely queued when the second Execute is
    // called.
    while (!started)
        std::this_thread::yield();
    SP<IOglTask> second = MakeTask([](OglCapability, const ShaderStorage&) {});
    v->AttachTask(second);
    // Run on another thread, so that an Execute that blocks can be noticed instead of hanging the
    // test.
    std::future<void> executing = std::async(std::launch::async, [&] { v->Execute(); });
    const bool returned = executing.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // Opened whatever the outcome, and before get: a blocked Execute could not return otherwise,
    // and the first task still uses the gate.
    gate.Open();
    executing.get();
    EXPECT_TRUE(returned) << "Execute waited for the running task";
    second->WaitForComplete();
    EXPECT_EQ(second->GetState(), TaskState::Done);
}

TEST_F(DataVideoOGLTest, AFailedTaskKeepsItsExceptionForTheCaller)
{
    SP<IOglTask> task = MakeTask([](OglCapability, const ShaderStorage&) { throw std::out_of_range("index 7"); });
    EXPECT_EQ(task->GetException(), nullptr) << "nothing before it ran";
    OglManager::GetInstance().DoBackgroundTask(task);
    task->WaitForComplete();
    ASSERT_EQ(task->GetState(), TaskState::Failed);
    // The exception is expected with its concrete type; a conversion to a base class would lose
    // what the caller may want to catch.
    EXPECT_EQ(ThrownMessage<std::out_of_range>([&] { task->RethrowIfFailed(); }), "index 7") << "its own type and text";
    SP<IOglTask> done = MakeTask([](OglCapability, const ShaderStorage&) {});
    // Follow needs another, existing task and has to be called before the task runs; a task
    // following itself could never start.
    EXPECT_THROW(done->Follow(nullptr), std::logic_error);
    EXPECT_THROW(done->Follow(done), std::logic_error);
    OglManager::GetInstance().DoBackgroundTask(done);
    done->WaitForComplete();
    EXPECT_NO_THROW(done->RethrowIfFailed());
    EXPECT_THROW(done->Follow(task), std::logic_error) << "too late once it ran";
}

TEST_F(DataVideoOGLTest, CycleChecksStayCheapOnSharedAndLongGraphs)
{
    // A lattice: each layer of two depends on both of the layer before. A
    // search that walks shared nodes again doubles with every layer.
    std::vector<SP<DataVideoOGL>> layer{DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4)),
                                        DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4))};
    // Kept apart because layer is replaced in the loop below. The lower layers live on through the
    // dependencies of those above.
    const SP<DataVideoOGL> bottom = layer[0];
    // 59 layers are added, with two choices at each step down: 2^59 paths from a top object to the
    // first layer, but just 120 objects. A search that marks what it has seen ends at once.
    for (int l = 1; l < 60; ++l) {
        std::vector<SP<DataVideoOGL>> next{DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4)),
                                           DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4))};
        for (auto& n : next)
            for (auto& below : layer)
                n->AddDependency(below);
        layer = std::move(next);
    }
    // Closing the lattice into a cycle is still found, from its far end.
    EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { bottom->AddDependency(layer[1]); }),
                           "The dependency would make a cycle: it is this object or depends on it"));
    // And through a clone, which stands for its origin.
    SP<DataVideoOGL> clone(new DataVideoOGL(PixFmt::RGBA, Info(4, 4), layer[0]));
    EXPECT_THROW(bottom->AddDependency(clone), std::logic_error);
    EXPECT_THROW(layer[0]->AddDependency(layer[0]), std::logic_error);

    // Chains of 100,000 in both directions: each link is checked in constant time.
    for (const bool upwards : {false, true}) {
        SP<DataVideoOGL> first = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4)), end = first;
        for (int i = 0; i < 100000; ++i) {
            SP<DataVideoOGL> n(new DataVideoOGL(PixFmt::RGBA, Info(4, 4), nullptr));
            // Upwards, the new object depends on the previous one; otherwise the previous one
            // depends on the new.
            if (upwards)
                n->AddDependency(end);
            else
                end->AddDependency(n);
            end = n;
        }
        // Either way the offered object already depends on the one asked, 100,000 links away, so
        // the search has to get to the far end of the chain.
        EXPECT_THROW(upwards ? first->AddDependency(end) : end->AddDependency(first), std::logic_error);
    }
}

TEST_F(DataVideoOGLTest, DeepGraphsAreDroppedAndExecutedOnASmallStack)
{
    // Never executed: a chain of dependencies, and a chain of clones of clones.
    // Dropped and executed on a thread with a 256 KB stack.
    constexpr int kDepth = 100000;
    SP<DataVideoOGL> chain = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    SP<IOglTask> deepest = MakeTask([](OglCapability, const ShaderStorage&) {});
    // Attached to the object at the very bottom, its state shows later whether the release went
    // all the way down.
    chain->AttachTask(deepest);
    for (int i = 0; i < kDepth; ++i) {
        SP<DataVideoOGL> n(new DataVideoOGL(PixFmt::RGBA, Info(4, 4), nullptr));
        n->AddDependency(chain);
        // The previous top is now held by the new object's dependency alone, so resetting chain
        // sets off the release of the whole chain.
        chain = std::move(n);
    }
    SP<DataVideoOGL> clones = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    // The previous clone is passed as the parent, and the variable then gives up its own reference
    // to it.
    for (int i = 0; i < kDepth; ++i)
        clones = SP<DataVideoOGL>(new DataVideoOGL(PixFmt::RGBA, Info(4, 4), clones));
    SP<DataVideoOGL> executed = DataVideoOGL::Create(PixFmt::RGBA, Info(4, 4));
    for (int i = 0; i < kDepth; ++i) {
        SP<DataVideoOGL> n(new DataVideoOGL(PixFmt::RGBA, Info(4, 4), nullptr));
        n->AddDependency(executed);
        executed = std::move(n);
    }
    SP<IOglTask> top = MakeTask([](OglCapability, const ShaderStorage&) {});
    // The objects below have no tasks, so Execute must pass through 100,000 empty ones and still
    // submit this one.
    executed->AttachTask(top);

    // std::thread has no setting for the stack size, hence pthread here.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 262,144 bytes for 100,000 levels is under 3 bytes a level, so one nested call per level
    // cannot fit; release and execution have to work without deep recursion.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    // Holds pointers to the test's own variables, so the last references are dropped on the small
    // stack and not on this thread.
    struct Work {
        SP<DataVideoOGL>* chain;
        SP<DataVideoOGL>* clones;
        SP<DataVideoOGL>* executed;
    } work{&chain, &clones, &executed};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      auto* w = static_cast<Work*>(arg);
                      w->chain->reset();
                      w->clones->reset();
                      (*w->executed)->Execute();
                      // The object goes right after Execute, while its task may still be queued;
                      // the task is waited for below.
                      w->executed->reset();
                      return nullptr;
                  },
                  &work),
              0);
    // Needed before anything is read, and because work lives on this function's stack.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(deepest->GetState(), TaskState::Cancelled) << "the deepest task was cancelled as its object went";
    top->WaitForComplete();
    EXPECT_TRUE(top->IsDone());
}
