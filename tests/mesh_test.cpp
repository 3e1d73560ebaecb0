// Meshes drawn on the real context.
#include <gtest/gtest.h>

#include <epoxy/gl.h>

#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "support/GlTest.h"
#include "support/Render.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using glm::vec4;

namespace {

// Each test draws a mesh with small shaders into a 4x4 texture and judges it by a single colour:
// green or red where geometry was drawn, the cleared transparent black where nothing was. The
// shapes meant to show span -1 to 1 on both axes and so fill the target. A mesh goes through the
// same steps each time: points are added, Upload hands them to GL, and Draw uses what was uploaded
// last, not what the vectors hold now.
class MeshTest : public Testkit::GlTest {};

constexpr OglCapability kCap = OglCapability::OpenGL21Fbo;

const char* const kColourVertex =
    "\nattribute vec2 vbo_xy;\nattribute vec4 vbo_color;\nvarying vec4 col;\n void main()\n{\n"
    "\tgl_Position = vec4(vbo_xy, 0., 1.);\n\tcol = vbo_color;\n}\n";
const char* const kColourPixel = "\nvarying vec4 col;\n void main()\n{\n\tgl_FragColor = col;\n}\n";
// Has no vbo_color attribute, so a coloured mesh drawn with it has nowhere to bind its colours.
const char* const kPlainVertex =
    "\nattribute vec2 vbo_xy;\n void main()\n{\n\tgl_Position = vec4(vbo_xy, 0., 1.);\n}\n";
const char* const kGreenPixel = "\n void main()\n{\n\tgl_FragColor = vec4(0., 1., 0., 1.);\n}\n";

// kClear must stay equal to the clear colour set in DrawnColour, since it stands for "nothing was
// drawn".
const vec4 kClear(0, 0, 0, 0), kGreen(0, 1, 0, 1), kRed(1, 0, 0, 1);

// Draws into a 4x4 target and returns the colour of every texel if they all agree.
vec4 DrawnColour(const std::function<void()>& draw)
{
    Texture target = Testkit::MakeTarget(4, 4);
    Surface surface;
    surface.Attach(target);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    draw();
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const auto texels = Testkit::ReadRgba(target);
    // A texel that differs fails the test but does not stop it; the first texel is still returned
    // for the caller's own comparison.
    for (const vec4& t : texels)
        EXPECT_EQ(t, texels[0]) << "a uniform colour";
    return texels[0];
}

void AddViewportStrip(Mesh2d& mesh)
{
    // The order suits a triangle strip: the first three points make the lower left triangle, and
    // the fourth closes the square with the two before it.
    for (glm::vec2 p : {glm::vec2(-1, -1), glm::vec2(1, -1), glm::vec2(-1, 1), glm::vec2(1, 1)})
        mesh.AddPoint(p);
}

} // namespace

TEST_F(MeshTest, Mesh2dDrawsWhatWasUploaded)
{
    OnGl([] {
        ShaderProgram green("green", kPlainVertex, kGreenPixel, kCap);
        Mesh2d mesh;
        EXPECT_EQ(DrawnColour([&] { mesh.Draw(GLPrimitive::TriangleStrip, green); }), kClear) << "never uploaded";
        AddViewportStrip(mesh);
        mesh.Upload(GLUsage::DynamicDraw);
        EXPECT_EQ(mesh.UploadedCount(), 4);
        // The upload leaves the mesh's buffer bound.
        GLint buffer = 0;
        // The buffer's name is taken from the binding here so that its contents can be read back
        // at the end.
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &buffer);
        ASSERT_NE(buffer, 0);
        // Copied now because Reserve empties the points.
        const std::vector<glm::vec2> uploaded = mesh.points;
        green.Use();
        EXPECT_EQ(DrawnColour([&] { mesh.Draw(GLPrimitive::TriangleStrip, green); }), kGreen);

        // Reserve drops the points and the uploaded count together, so a draw before the next
        // upload shows nothing although the GL buffer is still filled.
        mesh.Reserve(10);
        EXPECT_EQ(mesh.UploadedCount(), 0);
        EXPECT_TRUE(mesh.points.empty());
        EXPECT_GE(mesh.points.capacity(), 10u);
        EXPECT_EQ(DrawnColour([&] { mesh.Draw(GLPrimitive::TriangleStrip, green); }), kClear) << "nothing until the next upload";
        mesh.Upload(GLUsage::DynamicDraw); // empty: count stays 0, the old contents stay
        EXPECT_EQ(mesh.UploadedCount(), 0);
        std::vector<glm::vec2> stored(uploaded.size());
        glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(buffer));
        GLint size = 0;
        glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
        // Four points of two floats are 32 bytes; a smaller size would mean the empty upload had
        // reallocated the buffer.
        EXPECT_EQ(size, static_cast<GLint>(uploaded.size() * sizeof(glm::vec2)));
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, static_cast<GLsizeiptr>(stored.size() * sizeof(glm::vec2)), stored.data());
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        EXPECT_EQ(stored, uploaded) << "the buffer still holds the earlier points";
    });
}

TEST_F(MeshTest, ColoredMesh2dNeedsAColourPerPoint)
{
    OnGl([] {
        ShaderProgram coloured("coloured", kColourVertex, kColourPixel, kCap);
        ShaderProgram plain("plain", kPlainVertex, kGreenPixel, kCap);
        ColoredMesh2d mesh;
        for (glm::vec2 p : {glm::vec2(-1, -1), glm::vec2(1, -1), glm::vec2(-1, 1), glm::vec2(1, 1)})
            mesh.AddPoint(p, kRed);
        mesh.Upload(GLUsage::StreamDraw);
        coloured.Use();
        EXPECT_EQ(DrawnColour([&] { mesh.Draw(GLPrimitive::TriangleStrip, coloured); }), kRed);
        plain.Use();
        EXPECT_EQ(DrawnColour([&] { mesh.Draw(GLPrimitive::TriangleStrip, plain); }), kGreen)
            << "a program without vbo_color draws the positions";
        // Starts at 1, so a query that wrote nothing would fail the check.
        GLint enabled = 1;
        // The enabled flag is part of GL's vertex array state and not of a program, so one left on
        // would carry over into draws with other programs.
        glGetVertexAttribiv(static_cast<GLuint>(coloured.GetAttributeLocation("vbo_color")), GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        EXPECT_EQ(enabled, GL_FALSE) << "bindings released after the draw";

        mesh.Reserve(3);
        mesh.AddPoint({-1, -1}, kRed);
        mesh.AddPoint({1, -1}, kRed);
        mesh.AddPoint({-1, 1}, kRed);
        // Leaves two colours for three points. Upload still counts three, and it is the draw that
        // shows nothing.
        mesh.colors.pop_back();
        mesh.Upload(GLUsage::StreamDraw);
        EXPECT_EQ(mesh.UploadedCount(), 3);
        coloured.Use();
        EXPECT_EQ(DrawnColour([&] { mesh.Draw(GLPrimitive::Triangles, coloured); }), kClear) << "3 points, 2 colours";
    });
}

TEST_F(MeshTest, Mesh3dAndAttributeLocations)
{
    OnGl([](const ShaderStorage& storage) {
        ShaderProgram& program = storage.MakeShader(ShaderSources<VShader::Id, std::string_view>{
            "MeshTest", VShader::Id::Mesh3d, "\nvarying vec2 TexCoord0;\n void main()\n{\n\tgl_FragColor = vec4(0., TexCoord0.y, 0., 1.);\n}\n"});
        ASSERT_EQ(program.GetName(), "MeshTest");
        // The location given as third argument does not change the answer for a name the program
        // has: Any and 7 agree.
        EXPECT_EQ(GetAttributeLocation(program, "vbo_uv", UserBufferLocation::Any),
                  GetAttributeLocation(program, "vbo_uv", static_cast<UserBufferLocation>(7)));
        EXPECT_EQ(GetAttributeLocation(program, "vbo_norm"), -1) << "declared but unused";

        PackedMesh3d packed;
        // Both texture corners have y = 1, so TexCoord0.y is 1 over the whole quad and the pixel
        // shader gives exactly kGreen.
        packed.AddQuad(glm::vec2(-1, -1), glm::vec2(0, 1), glm::vec2(1, 1), glm::vec2(1, 1));
        Mesh3d mesh(packed, GLUsage::StaticDraw);
        EXPECT_EQ(mesh.IndexCount(), 6u);
        program.Use();
        // The identity leaves the corners at -1 and 1, which fills the target.
        program.Uniform("MVP", glm::mat4(1.f), false);
        EXPECT_EQ(DrawnColour([&] {
                      mesh.Activate();
                      mesh.Draw(program);
                  }),
                  kGreen);
        packed.Clear();
        // Uploading an empty mesh replaces the earlier six indices with none.
        mesh.Upload(packed, GLUsage::StaticDraw);
        EXPECT_EQ(mesh.IndexCount(), 0u);
    });
}
