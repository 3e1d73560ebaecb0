// Compiling, linking, reports and uniforms of programs on the real context.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include "Proc/OglManager/Shader.h"
#include "support/GlTest.h"
#include "support/LogCapture.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::StartsWith;
using Testkit::ThrownMessage;

namespace {

// These tests build shader programs from source text inside callbacks passed to OnGl, then check
// the result in two ways: by asking OpenGL directly about the handle, and by comparing the
// messages a LogCapture collected. The two sources at the top serve as the working pair, and the
// failing cases swap in a broken stage. A capture has to exist before the action whose messages it
// should hold, so its position in each test decides what is counted.
class ShaderProgramTest : public Testkit::GlTest {};

// With this capability the translated source starts with "#version 120", as the numbered report in
// the compile failure test shows.
constexpr OglCapability kCap = OglCapability::OpenGL21Fbo;

// The raw string begins with a line break, so its first line is empty. One attribute carries both
// pairs: xy is the texture coordinate and zw the position.
const char* const kVertex = R"(
attribute vec4 vbo_xy_uv;
varying vec2 TexCoord0;
 void main()
{
	gl_Position = vec4(vbo_xy_uv.zw, 0., 1.);
	TexCoord0 = vbo_xy_uv.xy;
}
)";

// Every uniform feeds the output colour, because a linker may drop unused ones and their lookup
// would then give -1. Reading weights[2] keeps the array active up to its last element.
const char* const kPixel = R"(
varying vec2 TexCoord0;
uniform vec4 colour;
uniform float scale;
uniform vec2 offsets[1];
uniform mat3 m3;
uniform float weights[3];
 void main()
{
	gl_FragColor = colour * scale + vec4(offsets[0], m3[1][2] + weights[2], 0.);
}
)";

// Reads the value back from the driver rather than from the wrapper. The count is in floats and
// must cover the whole uniform, 4 for a vec4 or 9 for a mat3, since glGetUniformfv writes all
// components without knowing the buffer size. For an array it returns one element only.
std::vector<float> UniformValue(const ShaderProgram& p, const char* name, int count)
{
    std::vector<float> v(static_cast<std::size_t>(count));
    glGetUniformfv(p.GetHandle(), glGetUniformLocation(p.GetHandle(), name), v.data());
    return v;
}

} // namespace

TEST_F(ShaderProgramTest, SuccessfulBuildLogsNothingAndIsCurrent)
{
    OnGl([] {
        Testkit::LogCapture log;
        ShaderProgram p("good", kVertex, kPixel, kCap);
        EXPECT_TRUE(p.IsValid());
        EXPECT_EQ(p.GetName(), "good");
        GLint current = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        // Use() was not called, so it is the constructor that leaves the program current.
        EXPECT_EQ(static_cast<unsigned>(current), p.GetHandle());
        // Starts at -1 so that a failed query cannot pass for zero attached shaders.
        GLint attached = -1;
        glGetProgramiv(p.GetHandle(), GL_ATTACHED_SHADERS, &attached);
        EXPECT_EQ(attached, 0) << "shaders are detached once linked";
        EXPECT_TRUE(log.Lines().empty());
        EXPECT_GE(p.GetAttributeLocation("vbo_xy_uv"), 0);
        EXPECT_EQ(p.GetAttributeLocation("vbo_missing"), -1);
    });
}

TEST_F(ShaderProgramTest, CompileFailureIsOneReport)
{
    OnGl([] {
        Testkit::LogCapture log;
        // The empty name is deliberate: the report must show the placeholder 'Unknown shader
        // program' instead.
        ShaderProgram p("", kVertex, "\nvarying vec2 TexCoord0;\n void main()\n{\n\tgl_FragColor = undefinedThing;\n}\n",
                        kCap);
        EXPECT_FALSE(p.IsValid());
        const auto errors = log.Texts(google::GLOG_ERROR);
        // ASSERT leaves the lambda on a mismatch, which protects the errors[0] access below.
        ASSERT_EQ(errors.size(), 1u);
        const std::string& report = errors[0];
        EXPECT_TRUE(StartsWith(report, "Try to create shader program 'Unknown shader program'\n"
                                       "Error compiling 'pixel' shader\nErrors:\n"))
            << report;
        EXPECT_NE(report.find("undefinedThing"), std::string::npos) << "the driver's log";
        EXPECT_NE(report.find("\n1  #version 120 \n2  \n3  varying vec2 TexCoord0;\n"), std::string::npos)
            << "the numbered translated source";
        EXPECT_NE(report.find("6  \tgl_FragColor = undefinedThing;\n"), std::string::npos);
        EXPECT_EQ(report.find("Error compiling 'vertex'"), std::string::npos);

        // A fresh capture is needed because the first one already holds a report.
        Testkit::LogCapture second;
        ShaderProgram both("both", "\n void main() { broken }\n", "\n void main() { broken }\n", kCap);
        const auto all = second.Texts(google::GLOG_ERROR);
        ASSERT_EQ(all.size(), 1u) << "both stages in one report";
        EXPECT_NE(all[0].find("Error compiling 'vertex' shader"), std::string::npos);
        EXPECT_NE(all[0].find("Error compiling 'pixel' shader"), std::string::npos) << "both stages are reported";
        // A source without a main function makes the constructor throw instead of yielding an
        // invalid program.
        EXPECT_THROW(ShaderProgram("no main", kVertex, "void mian() {}", kCap), std::out_of_range);
    });
}

TEST_F(ShaderProgramTest, ALongReportReachesTheLogWhole)
{
    OnGl([] {
        std::string text = "\nvarying vec2 TexCoord0;\n";
        for (int i = 0; i < 3000; ++i)
            text += "float unused" + std::to_string(i) + " = 1.0; // a line of filler to make the report long\n";
        text += " void main()\n{\n\tgl_FragColor = undefinedAtTheEnd;\n}\n";
        Testkit::LogCapture log;
        { ShaderProgram p("long", kVertex, text, kCap); }
        const auto errors = log.Texts(google::GLOG_ERROR);
        ASSERT_GT(errors.size(), 1u);
        std::string whole = errors[0];
        // The first part has no marker. Later ones count from 1, so index 1 must say "part 2 of"
        // the total; the marker is cut off before joining to restore the unbroken text.
        for (std::size_t i = 1; i < errors.size(); ++i) {
            const std::string marker = "(report continued, part " + std::to_string(i + 1) + " of " +
                                       std::to_string(errors.size()) + ")\n";
            ASSERT_TRUE(StartsWith(errors[i], marker)) << errors[i].substr(0, 80);
            EXPECT_LT(errors[i].size(), 29000u);
            whole += errors[i].substr(marker.size());
        }
        // The last numbered lines of the source close the report.
        EXPECT_NE(whole.find("3006\tgl_FragColor = undefinedAtTheEnd;\n3007}\n"), std::string::npos)
            << whole.substr(whole.size() - 200);
        // Differing first and last positions prove that the name occurs at least twice.
        EXPECT_NE(whole.find("undefinedAtTheEnd"), whole.rfind("undefinedAtTheEnd")) << "driver log and source";
    });
}

TEST_F(ShaderProgramTest, UniformNamesMustNotBeNull)
{
    OnGl([] {
        ShaderProgram p("named", kVertex, kPixel, kCap);
        ASSERT_TRUE(p.IsValid());
        // Only the start is compared, since the exception text goes on after the line break.
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { p.Uniform(nullptr, 1.0f); }),
                               "Shader program 'named': a uniform needs a name, got null\n"));
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { (void)p.GetAttributeLocation(nullptr); }),
                               "Shader program 'named': an attribute needs a name, got null\n"));
    });
}

TEST_F(ShaderProgramTest, ProgramWhoseStagesDoNotLinkIsInvalid)
{
    OnGl([] {
        Testkit::LogCapture log;
        // Compiles, but calls a function that no stage defines: only the link fails.
        ShaderProgram p("unlinked", kVertex,
                        "\nvarying vec2 TexCoord0;\nvec4 nowhere();\n void main()\n{\n\tgl_FragColor = nowhere();\n}\n",
                        kCap);
        EXPECT_FALSE(p.IsValid());
        EXPECT_EQ(p.GetHandle(), 0u);
        const auto errors = log.Texts(google::GLOG_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("Failed to link shader program, link status is false\nErrors:\n"), std::string::npos)
            << errors[0];
        EXPECT_EQ(errors[0].find("Error compiling"), std::string::npos);

        // Using an invalid program logs an error and does not throw. The capture is still the
        // same, so the count rises from 1 to 2.
        p.Use();
        const auto afterUse = log.Texts(google::GLOG_ERROR);
        ASSERT_EQ(afterUse.size(), 2u);
        EXPECT_EQ(afterUse[1], "You try to use invalid state shader program: 'unlinked'.");
        EXPECT_EQ(p.GetUniform("colour"), -1);
        EXPECT_EQ(log.Texts(google::GLOG_ERROR).size(), 2u) << "an invalid program logs no missing uniform";
    });
}

TEST_F(ShaderProgramTest, MissingUniformsAreReportedOncePerName)
{
    OnGl([] {
        ShaderProgram p("uniforms", kVertex, kPixel, kCap);
        // Created after the program so that only messages from the lookups are counted.
        Testkit::LogCapture log;
        EXPECT_GE(p.GetUniform("colour"), 0);
        EXPECT_EQ(p.GetUniform("absent"), -1);
        EXPECT_EQ(p.GetUniform("absent"), -1);
        EXPECT_EQ(p.GetUniform("gl_thing"), -1);
        EXPECT_EQ(p.GetUniform("two words"), -1);
        EXPECT_EQ(p.GetUniform("gl_ both"), -1);
        EXPECT_FALSE(p.UniformExists("absent"));
        EXPECT_TRUE(p.UniformExists("scale"));
        const std::string head = "Error in shader program 'uniforms'\n";
        // Comparing the whole list also fixes the order and rules out extras: eight lookups leave
        // four messages. The name 'gl_ both' breaks both naming rules and gets both hints in one
        // message.
        EXPECT_EQ(log.Texts(google::GLOG_ERROR),
                  (std::vector<std::string>{
                      head + "    No uniform named 'absent', or uniform was optimized out.",
                      head + "    No uniform named 'gl_thing', or uniform was optimized out.\n"
                             "        Uniform name gl_thing starts with the reserved prefix 'gl_'.",
                      head + "    No uniform named 'two words', or uniform was optimized out.\n"
                             "        Uniform name two words contains space symbols.",
                      head + "    No uniform named 'gl_ both', or uniform was optimized out.\n"
                             "        Uniform name gl_ both starts with the reserved prefix 'gl_'.\n"
                             "        Uniform name gl_ both contains space symbols.",
                  }));
    });
}

TEST_F(ShaderProgramTest, UniformSetters)
{
    OnGl([] {
        ShaderProgram p("setters", kVertex, kPixel, kCap);
        p.Use();
        p.Uniform("colour", Proc::Color(255, 0, 128, 255));
        // Colour bytes are divided by 255, so 128 arrives as 128 / 255.
        EXPECT_EQ(UniformValue(p, "colour", 4), (std::vector<float>{1.f, 0.f, 128 / 255.f, 1.f}));
        p.Uniform("scale", 0.1);
        // The double is narrowed to float, hence the cast on the expected side.
        EXPECT_EQ(UniformValue(p, "scale", 1)[0], static_cast<float>(0.1));
        p.Uniform("colour", 0.25, 0.5, 0.75, 1.0);
        EXPECT_EQ(UniformValue(p, "colour", 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.f}));
        p.Uniform("colour", glm::vec4(4, 3, 2, 1));
        EXPECT_EQ(UniformValue(p, "colour", 4), (std::vector<float>{4, 3, 2, 1}));
        p.Uniform("offsets", glm::vec2(7, 8));
        EXPECT_EQ(UniformValue(p, "offsets", 2), (std::vector<float>{7, 8}));
        glm::mat3 m(1.f);
        // glm indexes column first, so this is column 1, row 2. Read back column by column it sits
        // at 1 * 3 + 2 = 5, and after transposing at 2 * 3 + 1 = 7.
        m[1][2] = 5.f;
        p.Uniform("m3", m, false);
        EXPECT_EQ(UniformValue(p, "m3", 9)[5], 5.f);
        p.Uniform("m3", m, true);
        EXPECT_EQ(UniformValue(p, "m3", 9)[7], 5.f) << "transposed";
        p.Uniform("weights", std::vector<float>{1.f, 2.f, 3.f});
        float w2 = 0;
        // Asks for the last element by its own name, which shows that the whole vector was
        // uploaded and not just weights[0].
        glGetUniformfv(p.GetHandle(), glGetUniformLocation(p.GetHandle(), "weights[2]"), &w2);
        EXPECT_EQ(w2, 3.f);
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { p.Uniform("m3", glm::mat4x3(1.f), false); }),
                               "Do not use, don't work on Intel GMA/HD\n"));
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    });
}

TEST_F(ShaderProgramTest, MovesAndShaders)
{
    OnGl([] {
        ShaderProgram a("moved", kVertex, kPixel, kCap);
        const unsigned int handle = a.GetHandle();
        ShaderProgram b(std::move(a));
        // The source is inspected after the move on purpose: it must have given up both handle and
        // name.
        EXPECT_FALSE(a.IsValid());
        EXPECT_EQ(a.GetName(), "");
        EXPECT_EQ(b.GetHandle(), handle);
        ShaderProgram c("other", kVertex, kPixel, kCap);
        const unsigned int other = c.GetHandle();
        // Constructing c made it current, and glIsProgram would stay true for a program that is
        // merely flagged.
        glUseProgram(0); // a current program is only flagged for deletion
        c = std::move(b);
        EXPECT_FALSE(glIsProgram(other)) << "the target's program is deleted";
        EXPECT_EQ(c.GetName(), "moved");

        LogBuffer log;
        VertexShader vs(kVertex, kCap, log);
        EXPECT_TRUE(vs.IsValid());
        VertexShader moved(std::move(vs));
        EXPECT_FALSE(vs.IsValid());
        EXPECT_TRUE(moved.IsValid());
        // This overload takes a compiled vertex shader together with pixel source text.
        ShaderProgram fromShader("from shader", moved, kPixel, kCap);
        EXPECT_TRUE(fromShader.IsValid());
        EXPECT_TRUE(moved.IsValid()) << "the vertex shader outlives the link";

        // Starts from handle 0 and becomes valid through Compile, whose source here brings its own
        // version line.
        Shader raw(ShaderType::Pixel, 0u);
        EXPECT_EQ(raw.Compile("#version 120\nvoid main() { gl_FragColor = vec4(1.); }\n"), GL_TRUE);
        EXPECT_TRUE(raw.IsValid());
        log.ClearReportFlag();
    });
}
