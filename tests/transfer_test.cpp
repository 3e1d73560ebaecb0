// Read-back strategies and the texture-format probe on the real context.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <epoxy/gl.h>

#include "Proc/OglManager/Resources/FormatProbe.h"
#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"
#include "Proc/OglManager/Texture.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "support/GlTest.h"
#include "support/LogCapture.h"
#include "host/Exception.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using namespace Talvek::Ogl::Private;
using Testkit::StartsWith;
using Testkit::ThrownMessage;

namespace {

// Writes pixels to textures and reads them back on a live GL context, with the GL calls made
// inside OnGl. The download strategies share one order of calls: MapBuffer takes the destination
// and returns the pointer for Texture::Download, then DownloadData completes the transfer.
// TestTextureFormat uses such a strategy to find out whether a format returns its data unchanged.
// The tests of the start-up probe restart the manager and compare the chosen formats with what was
// logged.
class TransferTest : public Testkit::GlTest {};

} // namespace

TEST_F(TransferTest, BothDownloadStrategiesReadBackWhatWasWritten)
{
    OnGl([] {
        constexpr int w = 16, h = 8;
        std::vector<unsigned char> pixels(w * h * 4);
        // Multiples of 7 modulo 256 run through all byte values before they repeat, so the 512
        // bytes hold each value twice and a shifted row or swapped channel shows up.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<unsigned char>(i * 7);
        Texture t(w, h, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr, GL_UNSIGNED_BYTE);
        Surface surface;
        auto upload = UploadBuffer::Create(OglCapability::OpenGL21Fbo);
        const void* p = upload->UploadData(pixels.data(), pixels.size());
        // At this capability the upload strategy passes the caller's own memory through without a
        // copy.
        EXPECT_EQ(p, pixels.data());
        t.Update(0, static_cast<const unsigned char*>(p));
        upload->DropBuffer(reinterpret_cast<long>(p), pixels.size());

        DownloadBufferDisabled disabled;
        DownloadBufferSimple simple;
        for (DownloadBuffer* strategy : {static_cast<DownloadBuffer*>(&disabled), static_cast<DownloadBuffer*>(&simple)}) {
            std::vector<unsigned char> read(pixels.size());
            void* target = strategy->MapBuffer(read.data(), read.size());
            // The disabled strategy lets GL write straight into the destination. The simple one
            // binds a pack buffer, and with that bound GL takes the pointer as an offset, so null
            // means its first byte. DownloadData then copies from the buffer to the destination.
            EXPECT_EQ(target, strategy == &disabled ? read.data() : nullptr);
            t.Download(0, static_cast<unsigned char*>(target), surface);
            strategy->DownloadData();
            EXPECT_EQ(read, pixels);
        }
        EXPECT_FALSE(simple.IsPending());
        // Starts at -1 so that a query which writes nothing cannot pass for "no buffer bound".
        GLint pack = -1;
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
        EXPECT_EQ(pack, 0) << "the pack buffer went with the transfer";
    });
}

TEST_F(TransferTest, SimpleDownloadErrorsLeaveItIdle)
{
    OnGl([] {
        DownloadBufferSimple simple;
        // Without a MapBuffer before it there is no transfer to finish, and the call throws.
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { simple.DownloadData(); }),
                               "Binding uninitialized object\n"));

        // A buffer of no bytes cannot be mapped: a clear error instead of a copy from null.
        unsigned char sink = 0;
        simple.MapBuffer(&sink, 0);
        EXPECT_TRUE(simple.IsPending());
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { simple.DownloadData(); }),
                               "Failed to map the pixel pack buffer"));
        // The failed transfer is given up, not kept for another try: the object is idle and the
        // pack buffer is unbound.
        EXPECT_FALSE(simple.IsPending());
        GLint pack = -1;
        glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack);
        EXPECT_EQ(pack, 0);
        // Empties GL's error queue of what the failed mapping may have left, so that it is not
        // blamed on later calls.
        while (glGetError() != GL_NO_ERROR) {
        }

        // A second MapBuffer replaces the pending transfer.
        std::vector<unsigned char> first(16), second(16);
        simple.MapBuffer(first.data(), first.size());
        simple.MapBuffer(second.data(), second.size());
        // No texture was read into the buffer, so the bytes copied mean nothing here and the state
        // alone is checked.
        simple.DownloadData();
        EXPECT_FALSE(simple.IsPending());
    });
}

TEST_F(TransferTest, StrategyChoice)
{
    OnGl([] {
        // Runs through the capability values 0 to 6 by number; the choice of upload strategy is
        // the same for them all.
        for (int c = 0; c <= 6; ++c)
            EXPECT_NE(dynamic_cast<UploadBufferDisabled*>(UploadBuffer::Create(static_cast<OglCapability>(c)).get()),
                      nullptr);
        Surface surface;
        auto download = DownloadBuffer::Create(OglCapability::OpenGL21Fbo, surface);
        EXPECT_NE(dynamic_cast<DownloadBufferSimple*>(download.get()), nullptr)
            << "llvmpipe's pack buffers return the data exactly";
    });
}

TEST_F(TransferTest, TestTextureFormatDetectsALossyFormat)
{
    OnGl([] {
        Testkit::LogCapture log;
        DownloadBufferDisabled download;
        Surface surface;
        const std::function<unsigned char()> bytes = RandomByte;
        EXPECT_TRUE(TestTextureFormat<unsigned char>(GL_RGBA, GL_RGBA8, "rgba8 failed", 4, download, surface, bytes));
        // Four bits per channel cannot hold random bytes.
        EXPECT_FALSE(TestTextureFormat<unsigned char>(GL_RGBA, GL_RGBA4, "rgba4 failed", 4, download, surface, bytes));
        EXPECT_EQ(log.Texts(google::GLOG_ERROR), std::vector<std::string>{"rgba4 failed"});
        // One wrong element in 32 400 is enough.
        int n = 0;
        // 0.25 is a power of two and fits a half float exactly, while 0.1 comes back as about
        // 0.09998. The counter puts that value in once, as the 1000th element.
        const std::function<float()> almost = [&] { return ++n == 1000 ? 0.1f : 0.25f; };
        EXPECT_FALSE(TestTextureFormat<float>(GL_RGBA, GL_RGBA16F, "rgba16f lossy", 4, download, surface, almost));
    });
}

TEST_F(TransferTest, StartUpProbeChoseTheModernFormats)
{
    // Started again under the capture: the fixture's start ran the probe unseen.
    OglManager::GetInstance().Deinitialize();
    // The capture has to be in place before Initialize, because the probe runs and logs during the
    // start.
    Testkit::LogCapture log;
    OglManager::GetInstance().Initialize();
    const TextureFormatProbeResult probe = GetTextureFormatProbeResult();
    // Stops the test here if the probe did not run, as its results would say nothing.
    ASSERT_TRUE(probe.ran);
    EXPECT_TRUE(probe.AllPassed()) << probe.PassedCount();
    EXPECT_EQ(probe.tests[0].name, "GL_RED/GL_R8");
    EXPECT_EQ(probe.tests[1].name, "GL_RG/GL_RG8");
    EXPECT_EQ(probe.tests[8].name, "GL_RGBA/GL_RGBA32F_ARB");
    OnGl([] {
        EXPECT_EQ(GetFormatRED(), GL_RED);
        EXPECT_EQ(GetFormatInternalR8(), GL_R8);
        EXPECT_EQ(GetFormatRG(), GL_RG);
        EXPECT_EQ(GetFormatInternalRG8(), GL_RG8);
        EXPECT_TRUE(CheckTextureFormatSupporting());
    });
    // Shows that the capture was listening. Without this the count of 0 on the next line would
    // prove nothing.
    EXPECT_TRUE(log.Contains(google::GLOG_INFO, "OpenGL worker thread started")) << "the capture saw the start";
    EXPECT_EQ(log.Count(google::GLOG_ERROR, "Unable to create texture"), 0) << "no fallback was tried";
}

// Run by ctest with Mesa's own override variables, which take GL_ARB_texture_rg
// away; elsewhere it skips.
TEST(TransferFallbackTest, WithoutRedAndRgTheProbeFallsBackToLuminance)
{
    const char* extensions = std::getenv("MESA_EXTENSION_OVERRIDE");
    // getenv returns null for an unset variable, so that is ruled out before a string is made from
    // it.
    if (!extensions || std::string(extensions).find("-GL_ARB_texture_rg") == std::string::npos)
        GTEST_SKIP() << "needs MESA_EXTENSION_OVERRIDE=-GL_ARB_texture_rg";
    Testkit::LogCapture log;
    OglManager& manager = OglManager::GetInstance();
    // This test has no fixture to start the manager, so it starts and stops it itself.
    manager.Initialize();
    ASSERT_TRUE(manager.IsInitialized());
    // Copied before Deinitialize, so the checks below do not depend on a running manager.
    const TextureFormatProbeResult probe = GetTextureFormatProbeResult();
    manager.Deinitialize();
    // The name recorded is that of the format finally used, so a passed fallback counts as a
    // passed test.
    EXPECT_EQ(probe.tests[0].name, "GL_LUMINANCE/GL_LUMINANCE8");
    EXPECT_TRUE(probe.tests[0].passed);
    EXPECT_EQ(probe.tests[1].name, "GL_LUMINANCE_ALPHA/GL_LUMINANCE8_ALPHA8");
    EXPECT_TRUE(probe.tests[1].passed);
    EXPECT_EQ(probe.formatRED, GL_LUMINANCE);
    EXPECT_EQ(probe.formatInternalRG8, GL_LUMINANCE8_ALPHA8);
    // The first attempt with the modern format is logged as an error even though the fallback then
    // succeeds.
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Unable to create texture with format: GL_RED internalformat: GL_R8"));
    EXPECT_TRUE(log.Contains(google::GLOG_ERROR, "Unable to create texture with format: GL_RG internalformat: GL_RG8"));
}

TEST_F(TransferTest, AFailingTransferIsAFailedFormatTest)
{
    // A read-back whose pack buffer can not be mapped fails this way.
    class FailingDownload final : public DownloadBuffer {
    public:
        // Returns the destination itself, so the read-back goes well and the failure comes at the
        // last step, in DownloadData.
        void* MapBuffer(void* destination, unsigned long) override { return destination; }
        void DownloadData() override { TALVEK_THROW(std::logic_error("Failed to map the pixel pack buffer")); }
    };
    OnGl([] {
        Testkit::LogCapture log;
        FailingDownload download;
        Surface surface;
        const std::function<unsigned char()> bytes = RandomByte;
        // The exception must not escape: it is turned into a plain false, with two log entries,
        // first the caller's message and then the cause.
        EXPECT_FALSE(TestTextureFormat<unsigned char>(GL_RGBA, GL_RGBA8, "rgba8 failed", 4, download, surface, bytes));
        const auto errors = log.Texts(google::GLOG_ERROR);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "rgba8 failed");
        // Compares the beginning alone, because the exception's text goes on after the line break.
        EXPECT_TRUE(StartsWith(errors[1], "The format test failed with: Failed to map the pixel pack buffer\n"));
    });
}
