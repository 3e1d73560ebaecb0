// GL error checks, state guards, buffers, textures and surfaces on the real context.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include <epoxy/gl.h>

#include <boost/exception/get_error_info.hpp>

#include "Proc/OglManager/GLBuffer.h"
#include "Proc/OglManager/Shader.h"
#include "Proc/OglManager/OglCheck.h"
#include "Proc/OglManager/State.h"
#include "Proc/OglManager/Texture.h"
#include "support/GlTest.h"
#include "support/LogCapture.h"
#include "host/Exception.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Testkit::StartsWith;
using Testkit::ThrownMessage;

namespace {

// An ASSERT inside a lambda given to OnGl leaves only that lambda, not the test body around it.
// OnGl returns after the lambda has run, so captured locals may be read right after it.
class GlObjectsTest : public Testkit::GlTest {};

GLint Integer(GLenum name)
{
    // GL writes nothing when it rejects a query, so the zero is what callers then see. Object
    // names come back signed, which is why callers cast them before comparing.
    GLint v = 0;
    glGetIntegerv(name, &v);
    return v;
}

void ClearErrors()
{
    // glGetError returns and clears one flag per call, and several can be pending, so a single
    // call might leave one behind. Needs a current context.
    while (glGetError() != GL_NO_ERROR) {
    }
}

} // namespace

TEST_F(GlObjectsTest, BufferLifecycle)
{
    OnGl([] {
        // The glGetError check at the end speaks for this test alone only if no older error is
        // pending here.
        ClearErrors();
        ArrayBuffer buffer;
        EXPECT_FALSE(buffer.IsCreated());
        buffer.Generate();
        const unsigned int name = buffer.GetName();
        buffer.Generate(); // the first name survives
        EXPECT_EQ(buffer.GetName(), name);
        EXPECT_NE(name, 0u);

        // glGenBuffers merely reserves a name; it becomes a buffer object at its first bind. The
        // glIsBuffer check therefore relies on the bind done by this call.
        buffer.AllocateBuffer(nullptr, 64, GLUsage::DynamicDraw);
        EXPECT_TRUE(glIsBuffer(name)) << "a bound name is a buffer object";
        EXPECT_EQ(buffer.GetSize(), 64);
        EXPECT_EQ(static_cast<unsigned>(Integer(GL_ARRAY_BUFFER_BINDING)), name) << "left bound";
        std::array<float, 4> values{1.f, 2.f, 3.f, 4.f};
        // Writes 16 bytes at byte offset 16, inside the 64 allocated. 16 / sizeof(float) = 4,
        // hence mapped + 4 in the comparison below.
        buffer.UpdateBuffer(values.data(), sizeof values, 16);
        EXPECT_EQ(buffer.GetSize(), 64) << "an update keeps the size";
        auto* mapped = static_cast<const float*>(buffer.MapBuffer(GL_READ_ONLY));
        // ASSERT rather than EXPECT, because memcmp would read through a null pointer.
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(std::memcmp(mapped + 4, values.data(), sizeof values), 0);
        buffer.UnmapBuffer();
        buffer.DropBuffer();
        EXPECT_EQ(Integer(GL_ARRAY_BUFFER_BINDING), 0);
        EXPECT_TRUE(glIsBuffer(name)) << "dropping the binding keeps the object";

        ArrayBuffer empty;
        // Name and size must change hands together: buffer ends with 0 and 0, empty with the old
        // name and its 64 bytes.
        buffer.Swap(empty);
        EXPECT_FALSE(buffer.IsCreated());
        EXPECT_EQ(buffer.GetSize(), 0);
        EXPECT_EQ(empty.GetName(), name);
        EXPECT_EQ(empty.GetSize(), 64);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    });
}

TEST_F(GlObjectsTest, BufferOperationsBeforeGenerateThrowWithoutGlCalls)
{
    OnGl([] {
        PixelPackBuffer other;
        other.Generate();
        // Keeps a known non-zero name bound. A call on the empty object that bound name 0 before
        // throwing would show up as a changed binding.
        other.Bind();
        PixelPackBuffer empty;
        const std::function<void()> calls[] = {
            [&] { empty.Bind(); },
            [&] { empty.AllocateBuffer(nullptr, 16, GLUsage::DynamicRead); },
            [&] { empty.UpdateBuffer("abcd", 4, 0); },
            [&] { (void)empty.MapBuffer(GL_READ_ONLY); },
            [&] { empty.UnmapBuffer(); },
        };
        for (const auto& call : calls) {
            // Compares only up to the line feed, so whatever the message carries after it is free
            // to vary.
            EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>(call), "Binding uninitialized object\n"));
            EXPECT_EQ(static_cast<unsigned>(Integer(GL_PIXEL_PACK_BUFFER_BINDING)), other.GetName())
                << "the binding is untouched";
        }
        EXPECT_EQ(empty.GetSize(), 0);
        // While a pixel pack buffer is bound, GL takes the pointers of read-backs as offsets into
        // it, so a leftover binding would break later downloads on this context.
        other.DropBuffer();
    });
}

TEST_F(GlObjectsTest, BindUserBufferAndEnableState)
{
    OnGl([] {
        ArrayBuffer vertices;
        vertices.Generate();
        vertices.AllocateBuffer(nullptr, 32, GLUsage::StreamDraw);
        ArrayBuffer unrelated;
        unrelated.Generate();
        // Allocating left vertices bound. Binding another buffer makes it visible whether the
        // guard below touches the binding.
        unrelated.Bind();
        // Neither GL_TRUE nor GL_FALSE, so a query that wrote nothing fails the comparison.
        GLint enabled = -1;
        {
            // An attribute index of -1 turns the guard into a no-op: the buffer is not bound and
            // attribute 0 stays disabled.
            BindUserBuffer none(vertices, 2, -1);
            EXPECT_EQ(static_cast<unsigned>(Integer(GL_ARRAY_BUFFER_BINDING)), unrelated.GetName());
        }
        glGetVertexAttribiv(0, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        EXPECT_EQ(enabled, GL_FALSE);
        {
            // Four components for attribute 1. The array is enabled for the length of this scope
            // and disabled at its closing brace, but the buffer binding is not put back.
            BindUserBuffer attribute(vertices, 4, 1);
            glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
            EXPECT_EQ(enabled, GL_TRUE);
            GLint size = 0;
            glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_SIZE, &size);
            EXPECT_EQ(size, 4);
        }
        glGetVertexAttribiv(1, GL_VERTEX_ATTRIB_ARRAY_ENABLED, &enabled);
        EXPECT_EQ(enabled, GL_FALSE);
        EXPECT_EQ(static_cast<unsigned>(Integer(GL_ARRAY_BUFFER_BINDING)), vertices.GetName()) << "stays bound";

        // Guards for one capability do not nest: the end of an inner one switches the capability
        // off for the outer scope too.
        glEnable(GL_BLEND);
        { EnableState blend(GL_BLEND); }
        EXPECT_FALSE(glIsEnabled(GL_BLEND)) << "disabled even though it was on before";
    });
}

TEST_F(GlObjectsTest, StateCheckerLogsOnePendingError)
{
    OnGl([] {
        ClearErrors();
        Testkit::LogCapture log;
        { Details::OglStateChecker quiet("nothing wrong"); }
        EXPECT_TRUE(log.Lines().empty());

        // Both errors are raised before the checker exists: it reports what is already pending,
        // not only what happens in its own scope. The code is logged in hexadecimal, so
        // GL_INVALID_ENUM, 0x0500, reads 500.
        glEnable(0xFFFF);          // GL_INVALID_ENUM
        glBindTexture(0xFFFF, 0); // another error; a driver may keep only the first
        { Details::OglStateChecker checker("two bad calls"); }
        // The texts end in a line feed, which glog drops from a message's end.
        EXPECT_EQ(log.Texts(google::GLOG_ERROR), std::vector<std::string>{"OpenGL error in 'two bad calls', code 500"});
        // The checker reported one error. A driver that kept the second would hand it to the next
        // check, which would then blame the wrong call.
        ClearErrors();

        // The macro logs the source text of its argument, so the expected message must match the
        // spelling of the call exactly.
        TALVEK_OGL_CHECK(glEnable(0xFFFF));
        Details::CheckVar(true, "ready");
        Details::CheckVar(false, "program");
        // The capture keeps adding up: entry 0 is the error from the checker above, entry 1 comes
        // from the macro and entry 2 from the false variable. The true one logs nothing.
        const auto errors = log.Texts(google::GLOG_ERROR);
        ASSERT_EQ(errors.size(), 3u);
        EXPECT_EQ(errors[1], "OpenGL error in 'glEnable(0xFFFF)', code 500");
        EXPECT_EQ(errors[2], "OpenGL variable 'program' not initilized");
    });
}

TEST_F(GlObjectsTest, TextureAllocateReallocateAndUse)
{
    OnGl([] {
        Texture empty; // destroyed without a GL call
        // The texture stays bound after construction. The parameter queries below depend on that,
        // since they ask about the bound texture and not about a name.
        Texture t(4, 2, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr, GL_UNSIGNED_BYTE);
        const unsigned int name = t.GetName();
        ASSERT_NE(name, 0u);
        GLint wrap = 0, filter = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap);
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filter);
        EXPECT_EQ(wrap, GL_CLAMP_TO_EDGE);
        EXPECT_EQ(filter, GL_LINEAR);

        // Reallocation replaces the storage under the same name. The getters show the wrapper's
        // record and the level query shows what GL holds; the two have to agree.
        t.Allocate(3, 5, GL_RED, GL_R8, nullptr, GL_UNSIGNED_BYTE);
        EXPECT_EQ(t.GetName(), name);
        EXPECT_EQ(t.GetWidth(), 3);
        EXPECT_EQ(t.GetHeight(), 5);
        EXPECT_EQ(t.GetFormat(), GL_RED);
        EXPECT_EQ(t.GetInternalFormat(), GL_R8);
        GLint w = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        EXPECT_EQ(w, 3);

        glActiveTexture(GL_TEXTURE3);
        // Clears unit 3 so that finding the name there proves Use(-1) did the binding. -1 keeps
        // the active unit, while 1 switches to unit 1 first.
        glBindTexture(GL_TEXTURE_2D, 0);
        t.Use(-1);
        EXPECT_EQ(Integer(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
        EXPECT_EQ(static_cast<unsigned>(Integer(GL_TEXTURE_BINDING_2D)), name);
        t.Use(1);
        EXPECT_EQ(Integer(GL_ACTIVE_TEXTURE), GL_TEXTURE1);
        glActiveTexture(GL_TEXTURE0);

        // Ownership goes with the name: t is left with 0, so just one of the two destructors has a
        // texture to delete.
        Texture moved(std::move(t));
        EXPECT_EQ(t.GetName(), 0u);
        EXPECT_EQ(moved.GetName(), name);
    });
}

TEST_F(GlObjectsTest, UpdateReadsTheFirstWidthTexelsOfEachPaddedRow)
{
    OnGl([] {
        // Each source row holds 3 texels to read and 2 of padding. Row 0 uses bytes 0 to 11, bytes
        // 12 to 19 are skipped, and row 1 starts at byte 20.
        constexpr int width = 3, height = 2, rowLength = 5;
        std::vector<unsigned char> source(rowLength * height * 4);
        // The 40 bytes get the distinct values 0 to 39, so a wrong stride shows as a wrong value:
        // tight[12] has to be 20.
        std::iota(source.begin(), source.end(), 0);
        Texture t(width, height, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr, GL_UNSIGNED_BYTE);
        Surface surface;
        t.Update(rowLength, source.data());
        std::vector<unsigned char> tight(width * height * 4);
        // A row length of 0 means tightly packed, so 3 * 2 * 4 = 24 bytes are written.
        t.Download(0, tight.data(), surface);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width * 4; ++x)
                ASSERT_EQ(tight[y * width * 4 + x], source[y * rowLength * 4 + x]) << "row " << y << " byte " << x;

        // Read back into padded rows too: the padding stays as it was.
        std::vector<unsigned char> padded(rowLength * height * 4, 0xEE);
        // The fill value 0xEE is 238, above any source byte, so padding and data can't be
        // confused. padded[12] is the first padding byte and padded[20] the start of row 1.
        t.Download(rowLength, padded.data(), surface);
        EXPECT_EQ(padded[width * 4], 0xEE);
        EXPECT_EQ(padded[rowLength * 4], source[rowLength * 4]);

        // Fails if the row length of 5 from the earlier upload lingers in the pixel store state:
        // row 1 would then be read from byte 20 instead of 12.
        t.Update(0, tight.data()); // tightly packed again
        std::vector<unsigned char> again(width * height * 4);
        t.Download(0, again.data(), surface);
        EXPECT_EQ(again, tight);
    });
}

TEST_F(GlObjectsTest, TransfersThatWouldPassTheirBufferAreRefused)
{
    OnGl([] {
        // A row length of 64 over a 16x16 texture spans 15 rows of 64 texels
        // and one of 16: far more than a 16x16 buffer holds.
        Texture t(16, 16, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr, GL_UNSIGNED_BYTE);
        Surface surface;
        EXPECT_EQ(t.TransferBytes(0), 16u * 16 * 4);
        // The last row counts only its 16 texels, not the full stride: (960 + 16) * 4 = 3904,
        // where 16 whole strides would give 4096.
        EXPECT_EQ(t.TransferBytes(64), (15u * 64 + 16) * 4);
        std::vector<unsigned char> buffer(16 * 16 * 4, 0x5A);
        // This overload is told the buffer's size, so it can compare the 3904 bytes with the 1024
        // available before any transfer starts.
        EXPECT_TRUE(Testkit::StartsWith(
            ThrownMessage<std::logic_error>([&] { t.Download(64, buffer.data(), buffer.size(), surface); }),
            "Texture::Download with a row length of 64 spans 3904 bytes; the buffer holds 1024\n"));
        EXPECT_TRUE(Testkit::StartsWith(
            ThrownMessage<std::logic_error>([&] { t.Update(64, buffer.data(), buffer.size()); }),
            "Texture::Update with a row length of 64 spans 3904 bytes; the buffer holds 1024\n"));
        // Rows shorter than the texture would overlap: refused in every form.
        for (const auto& transfer : std::vector<std::function<void()>>{
                 [&] { t.Update(8, buffer.data()); }, [&] { t.Download(8, buffer.data(), surface); },
                 [&] { t.Update(8, buffer.data(), buffer.size()); }})
            EXPECT_NE(ThrownMessage<std::logic_error>(transfer).find(
                          "a row length of 8 texels is below the texture's width of 16"),
                      std::string::npos);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0x5A; }))
            << "nothing was read into the buffer";
        // What fits goes through.
        EXPECT_NO_THROW(t.Update(0, buffer.data(), buffer.size()));
        std::vector<unsigned char> back(buffer.size());
        // A row length equal to the width is the same as tight packing. It spans exactly 1024
        // bytes, so this also covers the limit where span and buffer size are equal.
        t.Download(16, back.data(), back.size(), surface);
        EXPECT_EQ(back, buffer);
    });
}

TEST_F(GlObjectsTest, SurfaceAttachAndDepthRules)
{
    OnGl([] {
        // Without a texture the framebuffer and renderbuffer are still created, but binding and
        // the depth calls throw until Attach has been called.
        Surface surface(nullptr);
        EXPECT_NE(surface.GetFramebuffer(), 0u);
        EXPECT_NE(surface.GetRenderbuffer(), 0u);
        EXPECT_EQ(surface.GetTexture(), nullptr);
        for (const auto& call : std::vector<std::function<void()>>{
                 [&] { surface.Bind(); }, [&] { surface.AttachDepth(); }, [&] { surface.DetachDepth(); }})
            EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>(call), "Surface::")) << "no texture attached";

        Texture a(8, 4, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr, GL_UNSIGNED_BYTE);
        Texture b(2, 2, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr, GL_UNSIGNED_BYTE);
        // Attach also binds the framebuffer and sets the viewport to the texture's size. Entry 2
        // of the viewport is its width, 8 for a.
        surface.Attach(a);
        GLint viewport[4];
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(viewport[2], 8);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        surface.AttachDepth();
        EXPECT_TRUE(surface.IsDepthAttached());
        EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
        // The depth buffer was made for the 8x4 texture, so a colour texture may be swapped only
        // after DetachDepth.
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { surface.Attach(b); }),
                               "You forgot to detach renderbuffer\n"));
        EXPECT_EQ(surface.GetTexture(), &b) << "recorded before the check";
        GLint attached = 0;
        // Asks GL rather than the wrapper. After the refused call the two differ: GetTexture gives
        // b while the framebuffer still draws into a.
        glGetFramebufferAttachmentParameteriv(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
        EXPECT_EQ(static_cast<unsigned>(attached), a.GetName()) << "colour attachment unchanged";

        surface.DetachDepth();
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
        surface.Attach(b);
        surface.AttachDepth(); // resized to b
        GLint depthWidth = 0;
        // The query addresses the bound renderbuffer, so it relies on AttachDepth leaving its own
        // one bound.
        glGetRenderbufferParameteriv(GL_RENDERBUFFER, GL_RENDERBUFFER_WIDTH, &depthWidth);
        EXPECT_EQ(depthWidth, 2);
        surface.DetachDepth();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    });
}

TEST_F(GlObjectsTest, WithoutACurrentContextWrappersRefuseAndLeakLoudly)
{
    // This thread has no context; the worker's is current only on the worker.
    const auto refusal = [](const std::function<void()>& call) {
        const std::string what = ThrownMessage<std::logic_error>(call);
        // Keeps the first line of the message. Without a line feed, find returns npos and substr
        // keeps the whole text.
        return what.substr(0, what.find('\n'));
    };
    EXPECT_EQ(refusal([] { Texture t(4, 4, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr, GL_UNSIGNED_BYTE); }),
              "Texture::Allocate needs a current OpenGL context on the calling thread");
    EXPECT_EQ(refusal([] { Surface s; }), "Surface needs a current OpenGL context on the calling thread");
    EXPECT_EQ(refusal([] { ArrayBuffer b; b.Generate(); }),
              "GLBuffer::Generate needs a current OpenGL context on the calling thread");
    // The refusal names VertexShader because the program's constructor reaches that shader before
    // anything else objects.
    EXPECT_EQ(refusal([] { ShaderProgram p("p", "void main()\n{\n}\n", "void main()\n{\n}\n", OglCapability::OpenGL21Fbo); }),
              "VertexShader needs a current OpenGL context on the calling thread");

    // Objects made on the worker and destroyed here make no GL call: their
    // names stay alive, and the log says what was leaked.
    Texture texture;
    // Default construction makes no GL call, so both objects can be declared on this thread and
    // filled on the worker.
    ArrayBuffer buffer;
    OnGl([&] {
        texture.Allocate(512, 512, GL_RGBA, GL_RGBA8, nullptr, GL_UNSIGNED_BYTE);
        buffer.Generate();
        buffer.AllocateBuffer(nullptr, 256, GLUsage::StaticDraw);
    });
    // Read before the objects are emptied below, because a moved-from or swapped-out wrapper
    // reports 0.
    const unsigned int textureName = texture.GetName(), bufferName = buffer.GetName();
    {
        // Each temporary takes over a name and dies at its brace, which fixes the order of the two
        // messages. The target is logged in decimal: 34962 is 0x8892, GL_ARRAY_BUFFER.
        Testkit::LogCapture log;
        { Texture gone(std::move(texture)); }
        { ArrayBuffer gone; gone.Swap(buffer); }
        EXPECT_EQ(log.Texts(google::GLOG_ERROR),
                  (std::vector<std::string>{
                      "Texture " + std::to_string(textureName) + " (512x512) leaked: no OpenGL context is current on the destroying thread",
                      "Buffer object " + std::to_string(bufferName) + " of 256 bytes on target 34962 leaked: no OpenGL context is current on the destroying thread"}));
    }
    OnGl([&] {
        EXPECT_TRUE(glIsTexture(textureName));
        EXPECT_TRUE(glIsBuffer(bufferName));
        // No wrapper owns these names any more, so they are deleted by hand, on the worker where
        // the context is current.
        glDeleteTextures(1, &textureName);
        glDeleteBuffers(1, &bufferName);
    });
}

TEST_F(GlObjectsTest, AllocationsTheDriverCanNotMakeThrow)
{
    OnGl([] {
        ClearErrors();
        const GLint maxSize = Integer(GL_MAX_TEXTURE_SIZE);
        Texture texture(8, 4, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr, GL_UNSIGNED_BYTE);
        struct Case {
            int width, height;
            uint64_t bytes;
        };
        // The limit applies to each side, not to the byte count: 65536x1 needs only 262144 bytes
        // and is still refused. The first two cases count on a limit below 20000, while the third
        // adapts to the driver by going one past it.
        for (const Case c : {Case{20000, 20000, 20000ull * 20000 * 4}, Case{65536, 1, 65536ull * 4},
                             Case{1, maxSize + 1, (maxSize + 1ull) * 4}}) {
            try {
                texture.Allocate(c.width, c.height, GL_RGBA, GL_RGBA8, nullptr, GL_UNSIGNED_BYTE);
                // Reached only when nothing was thrown; an exception of another type passes the
                // catch and leaves the lambda.
                ADD_FAILURE() << c.width << "x" << c.height << " did not throw";
            } catch (const Core::MemoryException& e) {
                EXPECT_EQ(std::string(e.what()), "Texture of " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                                     " exceeds the maximum texture size " + std::to_string(maxSize));
                EXPECT_EQ(*boost::get_error_info<Core::MemoryException::TagBlockSize>(e), c.bytes);
            }
            // A refused allocation must leave the recorded size alone, so the getters keep
            // describing the storage that still exists.
            EXPECT_EQ(texture.GetWidth(), 8);
            EXPECT_EQ(texture.GetHeight(), 4);
        }
        // One negative side at a time, so that width and height are each shown to be checked. This
        // is a logic_error, unlike the MemoryException for sizes that are merely too large.
        for (const auto& size : {std::pair{-1, 4}, std::pair{4, -1}})
            EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] {
                                       texture.Allocate(size.first, size.second, GL_RGBA, GL_RGBA8, nullptr, GL_UNSIGNED_BYTE);
                                   }),
                                   "Texture::Allocate of " + std::to_string(size.first) + "x" + std::to_string(size.second) +
                                       ": a size can not be negative\n"));
        EXPECT_EQ(texture.GetWidth(), 8);

        ArrayBuffer buffer;
        buffer.Generate();
        buffer.AllocateBuffer(nullptr, 64, GLUsage::StaticDraw);
        // 16 * 2^30 = 17179869184 does not fit in 32 bits, so the shift has to start from a 64-bit
        // value.
        const int64_t huge = int64_t{16} << 30;
        try {
            buffer.AllocateBuffer(nullptr, huge, GLUsage::StaticDraw);
            ADD_FAILURE() << "16 GiB did not throw";
        } catch (const Core::MemoryException& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to allocate a buffer object of 17179869184 bytes");
            EXPECT_EQ(*boost::get_error_info<Core::MemoryException::TagBlockSize>(e), static_cast<uint64_t>(huge));
        }
        EXPECT_EQ(buffer.GetSize(), 64);
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { buffer.AllocateBuffer(nullptr, -1, GLUsage::StaticDraw); }),
                               "GLBuffer::AllocateBuffer: a size can not be negative (-1)\n"));
        // The failed 16 GiB request must not leave its GL error pending, or the next state check
        // would report it against an unrelated call.
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "no error of these allocations is left behind";
    });
}
