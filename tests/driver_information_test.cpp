// Reading the driver information, with the driver replaced by a table.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <cmath>

#include "Proc/OglManager/DriverInformation.h"
#include "Proc/OglManager/Resources/FormatProbe.h"
#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "support/LogCapture.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// Answers from its public fields, which a test sets before the read, and records the calls it
// gets, so a test can check both the result and the order of the questions.
class TableQuery : public Details::IDriverQuery {
public:
    std::optional<std::string> version, renderer = "R", vendor = "V";
    int maxTextureSize = 16384;
    int probes = 0;
    std::vector<std::string> order;

    const char* GetString(unsigned int name) override
    {
        // A name other than the two compared here gets the vendor. An unset field gives a null
        // pointer, which is not the same as an empty text, and the pointer stays good only while
        // the field is unchanged.
        const std::optional<std::string>& s = name == 0x1F02 ? version : name == 0x1F01 ? renderer : vendor;
        return s ? s->c_str() : nullptr;
    }
    int GetInteger(unsigned int name) override
    {
        // The limit is the one integer the reader may ask for; another name fails the test from in
        // here.
        EXPECT_EQ(name, 0x0D33u);
        order.push_back("max");
        return maxTextureSize;
    }
    void ProbeTextureFormats() override
    {
        ++probes;
        order.push_back("probe");
    }
};

} // namespace

TEST(DriverInformationTest, VersionTexts)
{
    // The rows fix the parsing rules. Leading blanks and a plus sign are accepted, a minus sign is
    // not. A missing or unreadable minor number counts as 0, so "2.x" gives 2.0, but one that is
    // too large refuses the whole text, as "3.99999999999" shows. An empty or blank text is 0.0,
    // while words with no number where the version should be are refused.
    struct Case {
        const char* text;
        bool ok;
        uint64_t major, minor;
    } cases[] = {
        {"2.1 NVIDIA-10.4.2 310.41.35f01", true, 2, 1},
        {"4.5 (Compatibility Profile) Mesa 22.3.6", true, 4, 5},
        {"4.6.0 NVIDIA 535.0", true, 4, 6},
        {"OpenGL ES 3.0 Mesa 22", true, 3, 0},
        {"OpenGL ES-CM 1.1", true, 1, 1},
        {"OpenGL ES-CL 1.0", true, 1, 0},
        {"3", true, 3, 0},
        {"", true, 0, 0},
        {"   ", true, 0, 0},
        {"Mesa 22.3", false, 0, 0},
        {"OpenGL ES GLSL 3.0", false, 0, 0},
        {"  4.5 Mesa", true, 4, 5},
        {"2147483647.2147483647", true, 2147483647, 2147483647},
        {"99999999999.1", false, 0, 0},
        {"3.99999999999", false, 0, 0},
        {"-1.-1", false, 0, 0},
        {"2.-1", false, 0, 0},
        {"+2.1", true, 2, 1},
        {"2.x", true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TableQuery q;
        q.version = c.text;
        const auto info = Details::ReadDriverInformation(q);
        ASSERT_EQ(static_cast<bool>(info), c.ok);
        if (!c.ok)
            continue;
        // Reached only for accepted texts, since a refused one leaves info null.
        EXPECT_EQ(info->majorVersion, c.major);
        EXPECT_EQ(info->minorVersion, c.minor);
        EXPECT_EQ(info->version, c.text) << "the full text is kept";
        // The same capability is expected for each accepted version, from 0.0 to 4.6: it does not
        // follow the number.
        EXPECT_EQ(info->capability, OglCapability::OpenGL21Fbo);
    }
}

TEST(DriverInformationTest, NoVersionGivesNothingAndLogsNothing)
{
    Testkit::LogCapture log;
    TableQuery q;
    // The version is still unset here, so the reader gets a null pointer; the second call gets a
    // text without a number. Both must end before the probe, hence the count of 0 below.
    EXPECT_EQ(Details::ReadDriverInformation(q), nullptr);
    q.version = "Unknown driver";
    EXPECT_EQ(Details::ReadDriverInformation(q), nullptr);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(q.probes, 0);
}

TEST(DriverInformationTest, LogLinesFallbacksAndProbeOrder)
{
    Testkit::LogCapture log;
    TableQuery q;
    q.version = "2.1 Fake";
    q.renderer.reset();
    q.vendor.reset();
    const auto info = Details::ReadDriverInformation(q);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->renderer, "null");
    // The vendor's fallback ends in a blank, unlike the renderer's, and the blank shows again in
    // the log line expected below.
    EXPECT_EQ(info->vendor, "null ");
    EXPECT_EQ(info->GetVersionString(), "2.1");
    EXPECT_EQ(info->GetCapabilityString(), "2.1 + FBO");
    EXPECT_EQ(info->maxTextureSize, 16384);
    // The whole list is compared, so an extra, missing or reordered info line fails. The 3 is the
    // numeric value of the capability whose text is "2.1 + FBO".
    EXPECT_EQ(log.Texts(google::GLOG_INFO),
              (std::vector<std::string>{"OpenGL driver info: version = \"2.1 Fake\" renderer = \"null\" vendor = \"null \"",
                                        "OpenGL capability = 3",
                                        "Videocard supports max texture rectangle size: 16384 x 16384"}));
    EXPECT_TRUE(log.Texts(google::GLOG_ERROR).empty());
    // The formats are probed before the size limit is read, each exactly once.
    EXPECT_EQ(q.order, (std::vector<std::string>{"probe", "max"}));
}

TEST(DriverInformationTest, SmallTextureLimitIsAlsoAnError)
{
    // The sizes sit on both sides of the limit: 4096 is logged as information only, 4095 and 2048
    // as an error too.
    for (int size : {4096, 4095, 2048}) {
        SCOPED_TRACE(size);
        Testkit::LogCapture log;
        TableQuery q;
        q.version = "2.1";
        q.maxTextureSize = size;
        ASSERT_TRUE(Details::ReadDriverInformation(q)) << "initialisation still succeeds";
        const std::string line = "Videocard supports max texture rectangle size: " + std::to_string(size) + " x " +
                                 std::to_string(size);
        EXPECT_TRUE(log.Contains(google::GLOG_INFO, line));
        // The error repeats the information line word for word, so one text serves both checks.
        EXPECT_EQ(log.Contains(google::GLOG_ERROR, line), size < 4096);
    }
}

TEST(OglInformationTest, Strings)
{
    // 7 and -1 lie just outside the named values 1 to 6 and must fall back to "Unknown", as 0
    // does.
    const std::pair<int, const char*> capabilities[] = {
        {0, "Unknown"}, {1, "1.0"}, {2, "2.1"}, {3, "2.1 + FBO"}, {4, "3.2 Compatibility Profile"},
        {5, "3.2 Core Profile"}, {6, "3.3 Core Profile"}, {7, "Unknown"}, {-1, "Unknown"},
    };
    for (const auto& [value, text] : capabilities)
        EXPECT_EQ(GetCapabilityString(static_cast<OglCapability>(value)), text) << value;
    OglInformation info;
    EXPECT_EQ(info.GetVersionString(), "0.0");
    info.majorVersion = 2;
    info.minorVersion = 1;
    EXPECT_EQ(info.GetVersionString(), "2.1");
}

TEST(TextureFormatsTest, InitialValuesBeforeAnyProbe)
{
    EXPECT_EQ(GetFormatRED(), 0x1903);
    EXPECT_EQ(GetFormatInternalR8(), 0x8229);
    EXPECT_EQ(GetFormatRG(), 0x8227);
    EXPECT_EQ(GetFormatInternalRG8(), 0x822B);
    // The values above hold only while no probe has run in this process. TableQuery merely counts
    // its probes, so the tests that use it leave them alone.
    EXPECT_FALSE(GetTextureFormatProbeResult().ran);
}

TEST(TextureFormatsTest, ProbeValueGenerators)
{
    for (int i = 0; i < 10000; ++i) {
        const float h = Private::HalfFloatExactValue();
        ASSERT_GE(h, 0.f);
        ASSERT_LT(h, 0.5f);
        // A 16-bit float has 11 significant bits: scaled by 2^14 every value is a whole number below 2048 * 4.
        const float scaled = h * 16384.f;
        // Passes only for multiples of 1/16384: 0.25 becomes 4096. Scaling by a power of two is
        // exact in a float here, so rounding cannot upset the comparison.
        ASSERT_EQ(scaled, std::floor(scaled)) << h;
        const float u = Private::UnitValue();
        ASSERT_GE(u, 0.f);
        // 1 itself is allowed here, whereas the half-float value must stay below its upper bound.
        ASSERT_LE(u, 1.f);
    }
}
