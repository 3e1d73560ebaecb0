// Host foundation and media types: pixel-format table, plane geometry, plane
// views, host frames, and the throw path.
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include <fstream>
#include <thread>

#include "Proc/OglManager/OglManager.h"
#include "host/AvDataVideo.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

extern "C" {
#include <libavutil/frame.h>
}

using namespace Talvek;

namespace {

// One row holds a host format, the number it must keep, its libavutil counterpart and the
// description expected for it. bytesPerPixel is 1 for the planar rows, NV12 and NV21 included, and
// 3 or 4 for the packed RGB ones.
struct FormatCase {
    PixFmt format;
    int value;
    AVPixelFormat av;
    int bytesPerPixel;
    bool alpha;
    bool rgb;
    int planes;
};

// The loop below checks just what is listed, so a new host format needs a row here to be covered.
// The numbers have gaps, and the tests use one of them, 1, as a format the host does not know.
const FormatCase kFormats[] = {
    {PixFmt::YUV420P, 0, AV_PIX_FMT_YUV420P, 1, false, false, 3},
    {PixFmt::RGB24, 2, AV_PIX_FMT_RGB24, 3, false, true, 1},
    {PixFmt::BGR24, 3, AV_PIX_FMT_BGR24, 3, false, true, 1},
    {PixFmt::YUV422P, 4, AV_PIX_FMT_YUV422P, 1, false, false, 3},
    {PixFmt::YUV444P, 5, AV_PIX_FMT_YUV444P, 1, false, false, 3},
    {PixFmt::YUV410P, 6, AV_PIX_FMT_YUV410P, 1, false, false, 3},
    {PixFmt::YUV411P, 7, AV_PIX_FMT_YUV411P, 1, false, false, 3},
    {PixFmt::NV12, 23, AV_PIX_FMT_NV12, 1, false, false, 2},
    {PixFmt::NV21, 24, AV_PIX_FMT_NV21, 1, false, false, 2},
    {PixFmt::ARGB, 25, AV_PIX_FMT_ARGB, 4, true, true, 1},
    {PixFmt::RGBA, 26, AV_PIX_FMT_RGBA, 4, true, true, 1},
    {PixFmt::ABGR, 27, AV_PIX_FMT_ABGR, 4, true, true, 1},
    {PixFmt::BGRA, 28, AV_PIX_FMT_BGRA, 4, true, true, 1},
    {PixFmt::YUV440P, 31, AV_PIX_FMT_YUV440P, 1, false, false, 3},
    {PixFmt::YUVA420P, 33, AV_PIX_FMT_YUVA420P, 1, true, false, 4},
    {PixFmt::YUVA422P, 80, AV_PIX_FMT_YUVA422P, 1, true, false, 4},
    {PixFmt::YUVA444P, 81, AV_PIX_FMT_YUVA444P, 1, true, false, 4},
};

} // namespace

TEST(PixFmtTest, TableMapsEveryFormatAndDescribesIt)
{
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(static_cast<int>(c.format), c.value);
        EXPECT_EQ(ToAVPixelFormat(c.format), c.av);
        EXPECT_EQ(FromAVPixelFormat(c.av), c.format);
        const PixFmtDescription* d = PixFmtDescription::Find(c.format);
        // Stops the test on a missing description, because the lines after it read through the
        // pointer.
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d, PixFmtDescription::Find(c.format)) << "descriptions last";
        EXPECT_EQ(d->bytesPerPixel, c.bytesPerPixel);
        EXPECT_EQ(d->hasAlpha, c.alpha);
        EXPECT_EQ(d->isRgb, c.rgb);
        EXPECT_EQ(d->planeCount, c.planes);
    }
    // The host's numbers are not libavutil's: a cast would pick the wrong format.
    EXPECT_NE(static_cast<int>(AV_PIX_FMT_YUVA422P), 80);
    // Neither direction throws on a format it cannot map. None and the unlisted number 1 become
    // AV_PIX_FMT_NONE, the description look-up gives null, and GBRP, which libavutil knows, comes
    // back as None.
    EXPECT_EQ(ToAVPixelFormat(PixFmt::None), AV_PIX_FMT_NONE);
    EXPECT_EQ(ToAVPixelFormat(static_cast<PixFmt>(1)), AV_PIX_FMT_NONE);
    EXPECT_EQ(PixFmtDescription::Find(static_cast<PixFmt>(1)), nullptr);
    EXPECT_EQ(FromAVPixelFormat(AV_PIX_FMT_GBRP), PixFmt::None);
}

// A chroma plane must cover an odd last column or row, so its size is the quotient rounded up: 5
// halved is 3, and 5 quartered is 2. YUV411P divides the width alone, YUV440P the height alone,
// and the alpha plane of YUVA420P keeps the full size.
TEST(PixFmtTest, PlaneSizesRoundUp)
{
    struct Case {
        PixFmt format;
        uint8_t plane;
        int width, height, planeWidth, planeHeight;
    } cases[] = {
        {PixFmt::YUV420P, 0, 5, 5, 5, 5},  {PixFmt::YUV420P, 1, 5, 5, 3, 3},  {PixFmt::YUV420P, 2, 5, 5, 3, 3},
        {PixFmt::YUV410P, 1, 5, 5, 2, 2},  {PixFmt::YUV411P, 2, 5, 5, 2, 5},  {PixFmt::YUV440P, 1, 5, 5, 5, 3},
        {PixFmt::YUV422P, 1, 7, 3, 4, 3},  {PixFmt::NV12, 1, 7, 5, 4, 3},      {PixFmt::YUVA420P, 3, 5, 5, 5, 5},
        {PixFmt::RGBA, 0, 7, 5, 7, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.format) << " plane " << int(c.plane));
        const PixFmtDescription* d = PixFmtDescription::Find(c.format);
        EXPECT_EQ(d->GetPlanWidth(c.width, c.plane), c.planeWidth);
        EXPECT_EQ(d->GetPlanHeight(c.height, c.plane), c.planeHeight);
    }
}

TEST(PlaneTest, MakeRevertStartsAtTheLowestRow)
{
    uint8_t rows[3 * 8] = {};
    // Row 0 of the three lies at byte 16 and each next row 8 bytes lower, so the last one starts
    // at 16 - 2 * 8 = 0. The reverted view must begin there, with stride 8.
    const Proc::PlaneConst bottomUp(rows + 16, -8, 3);
    const Proc::PlaneConst r = bottomUp.MakeRevert();
    EXPECT_EQ(r.GetData(), rows);
    EXPECT_EQ(r.GetStride(), 8);
    EXPECT_EQ(r.GetRows(), 3);
    // A view with a positive stride keeps its start: MakeRevert yields a top-down view and does
    // not toggle the direction.
    const Proc::PlaneConst topDown(rows, 8, 3);
    EXPECT_EQ(topDown.MakeRevert().GetData(), rows);
}

TEST(AvDataVideoTest, PaddedRowsAndBottomUpPlanes)
{
    // Ten one-byte luma samples are padded to a 64-byte row, while GetPlaneRowBytes reports the
    // used bytes alone: 10 / 2 = 5 for chroma.
    auto frame = Proc::AvDataVideo::Create(PixFmt::YUV420P, 10, 6, {.rowAlignment = 64, .bottomUp = false});
    EXPECT_EQ(Proc::GetPlanesCount(*frame), 3);
    EXPECT_EQ(frame->GetFrameInfo(), (Conf::FrameInfo{10, 6, 1, 1}));
    const Proc::PlaneConst y = frame->GetPlaneConst(0);
    EXPECT_EQ(y.GetStride(), 64);
    EXPECT_EQ(y.GetRows(), 6);
    EXPECT_EQ(frame->GetPlaneConst(1).GetRows(), 3);
    EXPECT_EQ(frame->GetPlaneRowBytes(1), 5);
    // A plane the format does not have gives a view with null data, not an exception.
    EXPECT_EQ(frame->GetPlaneConst(3).GetData(), nullptr);

    // With alignment 1 a row takes exactly 4 * 4 = 16 bytes. The bottom-up view shows this as
    // stride -16, while data[0] of the AVFrame still points at the lowest address, where the
    // reverted view starts.
    auto flipped = Proc::AvDataVideo::Create(PixFmt::RGBA, 4, 3, {.rowAlignment = 1, .bottomUp = true});
    const Proc::Plane p = flipped->GetPlane(0);
    EXPECT_EQ(p.GetStride(), -16);
    EXPECT_EQ(p.MakeRevert().GetData(), flipped->GetFrame()->data[0]);
}

TEST(AvDataVideoTest, CloneSubframeAndPad)
{
    auto frame = Proc::AvDataVideo::Create(PixFmt::RGBA, 4, 4, {.rowAlignment = 1});
    frame->GetPlane(0).GetData()[0] = 7;
    frame->SetTimeStamp(40);

    auto copy = frame->Clone(CloneMode::Copy);
    EXPECT_NE(copy->GetPlaneConst(0).GetData(), frame->GetPlaneConst(0).GetData());
    EXPECT_EQ(copy->GetPlaneConst(0).GetData()[0], 7);
    EXPECT_EQ(copy->GetTimeStamp(), 40);
    // The reference clone shares the frame's memory and keeps the uncropped origin, from which the
    // address check after Subframe measures.
    auto shared = frame->Clone(CloneMode::Reference);
    EXPECT_EQ(shared->GetPlaneConst(0).GetData(), frame->GetPlaneConst(0).GetData());

    frame->Subframe(1, 1, 2, 2);
    EXPECT_EQ(frame->GetFrameInfo().width, 2);
    // Cropping moves the plane pointer without copying: one row of 16 bytes down and one pixel of
    // 4 bytes across.
    EXPECT_EQ(frame->GetPlaneConst(0).GetData(), shared->GetPlaneConst(0).GetData() + 16 + 4);
    // The rectangle is checked against the current 2x2 frame, not the first 4x4 one, and 1 + 2 = 3
    // no longer fits.
    EXPECT_THROW(frame->Subframe(1, 1, 2, 2), std::logic_error);

    const uint8_t red[4] = {255, 0, 0, 255};
    // The amounts go top, bottom, left, right, so this adds a row above and a column at the right,
    // and 2x2 becomes 3x3. The first pixel now lies in the new row, with red at byte 0 and alpha
    // at byte 3.
    frame->PicturePad(1, 0, 0, 1, red);
    EXPECT_EQ(frame->GetFrameInfo().width, 3);
    EXPECT_EQ(frame->GetFrameInfo().height, 3);
    const uint8_t* top = frame->GetPlaneConst(0).GetData();
    EXPECT_EQ(top[0], 255);
    EXPECT_EQ(top[3], 255);
    EXPECT_THROW(Proc::AvDataVideo::Create(static_cast<PixFmt>(1), 4, 4), Exception);
}

TEST(AvDataVideoTest, WrapSharesTheBuffersOfAnotherFrame)
{
    AVFrame* decoded = av_frame_alloc();
    decoded->format = AV_PIX_FMT_NV12;
    decoded->width = 6;
    decoded->height = 4;
    decoded->pts = 1234;
    ASSERT_EQ(av_frame_get_buffer(decoded, 0), 0);
    decoded->data[1][0] = 77;
    auto wrapped = Proc::AvDataVideo::Wrap(decoded);
    EXPECT_EQ(wrapped->GetPixelFormat(), PixFmt::NV12);
    EXPECT_EQ(wrapped->GetFrameInfo().width, 6);
    EXPECT_EQ(wrapped->GetTimeStamp(), 1234);
    EXPECT_EQ(wrapped->GetPlaneConst(1).GetData(), decoded->data[1]) << "no copy";
    av_frame_free(&decoded); // the wrapper holds a reference of its own
    EXPECT_EQ(wrapped->GetPlaneConst(1).GetData()[0], 77);

    AVFrame* other = av_frame_alloc();
    other->format = AV_PIX_FMT_GBRP;
    other->width = other->height = 4;
    ASSERT_EQ(av_frame_get_buffer(other, 0), 0);
    // This frame has real buffers; it is refused because GBRP has no host format.
    EXPECT_THROW(Proc::AvDataVideo::Wrap(other), Exception);
    other->format = AV_PIX_FMT_YUV420P;
    // av_frame_unref drops the buffers and resets the fields too. Format and size are therefore
    // set again, so that the missing buffers are the one reason left to refuse.
    av_frame_unref(other);
    other->format = AV_PIX_FMT_YUV420P;
    other->width = other->height = 4;
    EXPECT_THROW(Proc::AvDataVideo::Wrap(other), Exception) << "no buffers";
    EXPECT_THROW(Proc::AvDataVideo::Wrap(nullptr), Exception);
    av_frame_free(&other);
}

TEST(AvDataVideoTest, GeometryBeyondWhatCanBeAllocatedIsRefusedWithTheFrameUnchanged)
{
    const uint8_t colour[4] = {10, 20, 30, 255};
    struct PadCase {
        VSize top, bottom, left, right;
    };
    // Each sum wraps around 32 bits or passes what libavutil can address.
    for (const PadCase c : {PadCase{0, 0, 0x80000000u, 0x80000000u}, PadCase{0x80000000u, 0x80000000u, 0, 0},
                            PadCase{0, 0, 0xFFFFFFFFu, 1}, PadCase{0, 0, 0x7FFFFFF0u, 0}, PadCase{0x7FFFFFF0u, 0, 0, 0},
                            PadCase{100000, 0, 100000, 0}}) {
        // In 32 bits 0x80000000 + 0x80000000 is 0, so a wrapped sum would leave the width at 16
        // and look harmless. In the last case each side is a modest 100016, but the area is about
        // ten thousand million pixels.
        auto frame = Proc::AvDataVideo::Create(PixFmt::YUV420P, 16, 16);
        const uint8_t* data = frame->GetPlaneConst(0).GetData();
        // Turns the outcome into text, so that a missing throw is reported like a wrong message.
        // The message is searched, not compared, because a logic_error's text goes on with the
        // call stack.
        const std::string what = [&] {
            try {
                frame->PicturePad(c.top, c.bottom, c.left, c.right, colour);
            } catch (const std::logic_error& e) {
                return std::string(e.what());
            }
            return std::string("no throw");
        }();
        EXPECT_NE(what.find("exceeds the largest frame that can be allocated"), std::string::npos)
            << c.top << " " << c.bottom << " " << c.left << " " << c.right << ": " << what;
        EXPECT_EQ(frame->GetFrameInfo().width, 16);
        EXPECT_EQ(frame->GetFrameInfo().height, 16);
        EXPECT_EQ(frame->GetPlaneConst(0).GetData(), data);
    }
    auto frame = Proc::AvDataVideo::Create(PixFmt::RGBA, 4, 4);
    // The padding itself would fit here; the null colour alone is refused.
    EXPECT_THROW(frame->PicturePad(1, 1, 1, 1, nullptr), std::logic_error);
    EXPECT_EQ(frame->GetFrameInfo().width, 4);

    // Create reports bad geometry as Exception, where PicturePad and Subframe throw
    // std::logic_error. INT32_MAX by 1 is refused as well: at 4 bytes a pixel its single row would
    // pass 32 bits.
    for (const auto& size : {std::pair{-1, 4}, std::pair{4, 0}, std::pair{1 << 30, 1 << 30}, std::pair{INT32_MAX, 1}})
        EXPECT_THROW(Proc::AvDataVideo::Create(PixFmt::RGBA, size.first, size.second), Exception)
            << size.first << "x" << size.second;
    // 0xFFFFFFFF + 2 wraps to 1 in 32 bits, which a check on the plain sum would accept within a
    // width of 4.
    EXPECT_THROW(frame->Subframe(0xFFFFFFFFu, 0, 2, 2), std::logic_error);
    EXPECT_THROW(frame->Subframe(0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu), std::logic_error);

    const PixFmtDescription* yuv = PixFmtDescription::Find(PixFmt::YUV420P);
    EXPECT_THROW(yuv->GetPlanWidth(-1, 1), std::logic_error);
    EXPECT_THROW(yuv->GetPlanHeight(INT32_MIN, 1), std::logic_error);
    // Half of 2147483647 rounded up is 1073741824. Adding 1 before halving in 32-bit arithmetic
    // would overflow.
    EXPECT_EQ(yuv->GetPlanWidth(INT32_MAX, 1), 1 << 30);
}

namespace {

// Kept out of line so that an optimised build still has the frame to name.
[[noreturn]] __attribute__((noinline)) void ThrowFromNamedHostFunction()
{
    TALVEK_THROW(std::logic_error("Something is misused"));
}

} // namespace

TEST(ExceptionTest, LogicErrorCarriesStackAndLocation)
{
    try {
        ThrowFromNamedHostFunction();
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        const std::string what = e.what();
        // The thrower's own text comes first and ends with a newline; the stack that names the
        // function follows it.
        EXPECT_EQ(what.rfind("Something is misused\n", 0), 0u) << what;
        EXPECT_NE(what.find("ThrowFromNamedHostFunction"), std::string::npos) << what;
        // The caught object is both a std::logic_error and a boost::exception, so a cast across
        // the two bases reaches the throw location.
        const auto* boostInfo = dynamic_cast<const boost::exception*>(&e);
        ASSERT_NE(boostInfo, nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_function>(*boostInfo), nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_line>(*boostInfo), nullptr);
    }
}

TEST(ExceptionTest, HostExceptionsCarryTheirInformation)
{
    try {
        TALVEK_THROW(Core::MemoryException("Too large", 1u << 20));
    } catch (const Exception& e) {
        // Unlike a logic_error, a host Exception keeps what() to the bare message and carries the
        // stack apart, as TagCallStack. Callers can thus compare its text exactly.
        EXPECT_STREQ(e.what(), "Too large");
        ASSERT_NE(boost::get_error_info<TagCallStack>(e), nullptr);
        EXPECT_NE(boost::get_error_info<TagCallStack>(e)->Text().find("ExceptionTest_HostExceptionsCarryTheirInformation"), std::string::npos);
        const auto* m = dynamic_cast<const Core::MemoryException*>(&e);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(*boost::get_error_info<Core::MemoryException::TagBlockSize>(*m), 1u << 20);
    }
}

namespace {

long ResidentKiB()
{
    // The kernel gives this value in kB after the label and some blanks, which stol skips: a line
    // with 5120 kB returns 5120. The result is -1 if the line is not found.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// One refused submission on a fresh thread, its message read as a host would log it.
void RefusedSubmissionOnANewThread()
{
    // Each call ends its thread before it returns, so 200 calls run one after another and memory
    // of live threads does not add up. Reading what() is part of the check, since the message
    // includes the stack.
    std::thread([] {
        try {
            Ogl::OglManager::GetInstance().DoBackgroundTask(Ogl::MakeTask([](Ogl::OglCapability, const Ogl::ShaderStorage&) {}));
            ADD_FAILURE() << "no throw";
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find("DoBackgroundTask"), std::string::npos) << e.what();
        }
    }).join();
}

} // namespace

// Turning a stack into text must not keep a symbol table per thread.
TEST(ExceptionTest, ThrowsOnManyThreadsDoNotGrowResidentMemory)
{
    // The first throws pay for what is loaded once per process, so they run before the baseline is
    // taken.
    for (int i = 0; i < 5; ++i)
        RefusedSubmissionOnANewThread();
    const long before = ResidentKiB();
    for (int i = 0; i < 200; ++i)
        RefusedSubmissionOnANewThread();
    // 32 MiB over 200 threads allows about 164 KiB for each, which leaves room for allocator
    // noise.
    EXPECT_LT(ResidentKiB() - before, 32 * 1024) << "KiB grown over 200 threads";
}

TEST(ScopeExitTest, RunsOnceOnEveryExit)
{
    int runs = 0;
    try {
        // This guard runs while the exception unwinds the scope, the second one at a normal end of
        // scope. A guard that fired twice would push the count past 2.
        ScopeExitFunctionWrapper guard([&]() noexcept { ++runs; });
        throw 1;
    } catch (int) {
    }
    { ScopeExitFunctionWrapper guard([&]() noexcept { ++runs; }); }
    EXPECT_EQ(runs, 2);
}
