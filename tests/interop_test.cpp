// Interop textures over shared surfaces: Vulkan memory (lavapipe) imported into
// the GL context (llvmpipe); pixels written on one side are read on the other.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include "Proc/OglManager/Texture.h"
#include "Proc/OglManager/egl/EglOpenGLContext.h"
#include "Proc/OglManager/interop/IOSurfaceTexture.h"
#include "host/PixelFormatDescription.h"
#include "host/SharedSurfaceAllocator.h"
#include "support/GlTest.h"
#include "support/Latch.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Proc::IO::FourCC;
using Proc::IO::SharedImage;
using SharedSurface = Proc::IO::Surface;
using Proc::IO::Tiling;

namespace {

// lavapipe keeps once-only state that it never frees; when the loader unloads
// it, leak checking finds that state unreachable. Kept loaded, it stays reachable.
[[maybe_unused]] void* const g_keepLavapipe = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);

// In memory the bytes of this format lie in the order R, G, B, A, as Pattern and At assume.
constexpr uint32_t kRgba = FourCC('A', 'B', '2', '4');
// The odd sizes bring out rounding and row padding: half of 333 is 166, and a tight row takes 1332
// bytes.
constexpr uint32_t kWidth = 333, kHeight = 77;

// Leak checks compare two of these counts, so descriptors that stay open for the whole test do not
// matter. The dot test leaves out the entries for the directory and its parent.
int OpenDescriptors()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir))
        count += e->d_name[0] != '.';
    closedir(dir);
    return count - 1; // the directory's own
}

// The texture and memory-object names alive in the current context (the low ones).
std::vector<GLuint> LiveNames()
{
    // Call this on a thread with a current context, and compare a list taken before an operation
    // with one taken after it. A number is listed once even if both a texture and a memory object
    // bear it.
    std::vector<GLuint> live;
    for (GLuint name = 1; name < 512; ++name)
        if (glIsTexture(name) || glIsMemoryObjectEXT(name))
            live.push_back(name);
    return live;
}

std::array<uint8_t, 4> Pattern(uint32_t x, uint32_t y)
{
    // Values wrap at 256, and both coordinates enter, so shifted or swapped rows and columns show
    // up. At (300, 2) the bytes are 2102, 306, 302 and -45 cut to 54, 50, 46 and 211.
    return {static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(y * 3 + x), static_cast<uint8_t>(x ^ y),
            static_cast<uint8_t>(255 - x)};
}

void Fill(SharedImage& image, const std::function<std::array<uint8_t, 4>(uint32_t, uint32_t)>& colour)
{
    // Rows are stepped by the image's pitch, which may be larger than 4 * width. The four-byte
    // copy makes this helper fit for four-byte formats only.
    uint8_t* row = image.Map();
    const SharedSurface& s = image.GetSurface();
    for (uint32_t y = 0; y < s.GetHeight(); ++y, row += image.RowPitch())
        for (uint32_t x = 0; x < s.GetWidth(); ++x)
            std::memcpy(row + 4 * x, colour(x, y).data(), 4);
}

std::array<uint8_t, 4> At(SharedImage& image, uint32_t x, uint32_t y)
{
    // Counts rows from the start of the mapped memory, with no flip, so row 0 here is the row that
    // Fill writes first.
    const uint8_t* p = image.Map() + y * image.RowPitch() + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

// The bound framebuffer's pixels, row 0 at the bottom.
std::vector<uint8_t> ReadBack(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> pixels(4u * width * height);
    // With a pixel pack buffer bound, glReadPixels would take the pointer as an offset into that
    // buffer. Alignment 1 and row length 0 make the rows follow each other without gaps, as the
    // vector's size assumes.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

// Gives each test an allocator whose Vulkan memory comes from the same device and driver as the GL
// context, because GL can import such memory only when both match. OnGl runs a callable on the
// worker thread that owns this context and returns once it is done, so the tests can capture
// locals by reference.
class InteropTest : public Testkit::GlTest {
protected:
    void SetUp() override
    {
        GlTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so it has to be asked for
        // here before the context is used.
        if (IsSkipped())
            return;
        Proc::IO::Uuid device{}, driver{};
        // The identifiers are those of the current context, so they must be read on the GL thread;
        // the allocator itself is then built on the test's thread.
        OnGl([&] { IOSurfaceTexture::GetCurrentContextUuids(device, driver); });
        m_allocator = std::make_unique<Proc::IO::SharedSurfaceAllocator>(device, driver);
    }
    void TearDown() override
    {
        // The allocator goes before the base class takes down its part, the reverse of the order
        // in SetUp.
        m_allocator.reset();
        GlTest::TearDown();
    }

    std::unique_ptr<Proc::IO::SharedSurfaceAllocator> m_allocator;
};

TEST_F(InteropTest, PixelsAreSharedBothWays)
{
    std::unique_ptr<SharedImage> image = m_allocator->Allocate(kRgba, kWidth, kHeight, Tiling::Linear);
    // The driver may pad its rows, so the pitch has a lower bound here and no exact value.
    ASSERT_GE(image->RowPitch(), 4u * kWidth);
    Fill(*image, Pattern);
    std::unique_ptr<SharedImage> other = m_allocator->Allocate(kRgba, kWidth, kHeight, Tiling::Linear);
    Fill(*other, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{200, 100, 50, 255}; });

    OnGl([&](const ShaderStorage& storage) {
        SP<IOSurfaceTexture> texture = IOSurfaceTexture::CreateOGL(image->GetSurface());
        // The smart pointer takes over the reference the object is born with and adds none. A
        // failed ASSERT in this lambda leaves the lambda, not the test.
        ASSERT_EQ(texture->GetRefCount(), 1u);
        EXPECT_EQ(texture->GetWidth(), kWidth);
        EXPECT_EQ(texture->GetHeight(), kHeight);
        Texture target(kWidth, kHeight, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr, GL_UNSIGNED_BYTE);
        // The shader path and the fixed-function path must give the same pixels. The clear at the
        // start of each pass keeps the second from passing on what the first one drew.
        for (const bool fixedFunction : {false, true}) {
            SCOPED_TRACE(fixedFunction ? "DrawTexture" : "Draw");
            storage.FBO().Attach(target);
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            if (fixedFunction)
                texture->DrawTexture();
            else
                texture->Draw(storage, {1, 1});
            const std::vector<uint8_t> pixels = ReadBack(kWidth, kHeight);
            for (uint32_t y = 0; y < kHeight; ++y)
                for (uint32_t x = 0; x < kWidth; ++x)
                    ASSERT_EQ(0, std::memcmp(&pixels[4 * (y * kWidth + x)], Pattern(x, y).data(), 4)) << x << "," << y;
        }
        glUseProgram(0);
        glDisable(InteropTexture::s_target);

        // GL renders into the shared memory: a clear, then a shader draw over the left half.
        SP<IOSurfaceTexture> source = IOSurfaceTexture::CreateOGL(other->GetSurface());
        // The callback draws into the shared memory itself. The viewport limits the source to
        // columns 0 to 165, as 333 / 2 is 166, and the rest keeps the clear colour, whose parts
        // over 255 are stored as 10, 20, 30 and 40.
        texture->BindFrameBuffer([&] {
            glClearColor(10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 40 / 255.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            glViewport(0, 0, kWidth / 2, kHeight);
            source->Draw(storage, {1, 1});
        });
        glFinish(); // the documented wait before the host reads
    });
    // Columns 165 and 166 lie on either side of the edge between draw and clear; the other two
    // points are opposite corners of the image.
    for (const auto& [x, y] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {165, 40}, {166, 40}, {332, 76}}) {
        const std::array<uint8_t, 4> expected = x < kWidth / 2 ? std::array<uint8_t, 4>{200, 100, 50, 255}
                                                               : std::array<uint8_t, 4>{10, 20, 30, 40};
        EXPECT_EQ(At(*image, x, y), expected) << x << "," << y;
    }
}

TEST_F(InteropTest, EveryFormatWithGlKeysReadsAsItsBytesLie)
{
    // One row says how a format lies in memory and how to ask GL for the same bytes back, so that
    // the comparison needs no conversion.
    struct Case {
        uint32_t fourcc;
        int bytes;       // per texel in memory
        GLenum format;   // to read the texture back as the same bytes
        GLenum type;
        int readBytes;   // per texel read back
        uint8_t padding; // what the texture reads in place of a byte that is not stored (0: none)
    };
    for (const Case& c : {Case{kRgba, 4, GL_RGBA, GL_UNSIGNED_BYTE, 4, 0}, Case{FourCC('X', 'B', '2', '4'), 4, GL_RGBA, GL_UNSIGNED_BYTE, 4, 255},
                          Case{FourCC('R', '8', ' ', ' '), 1, GL_RED, GL_UNSIGNED_BYTE, 1, 0},
                          Case{FourCC('G', 'R', '8', '8'), 2, GL_RG, GL_UNSIGNED_BYTE, 2, 0},
                          Case{FourCC('A', 'B', '4', 'H'), 8, GL_RGBA, GL_HALF_FLOAT, 8, 0}}) {
        SCOPED_TRACE(c.fourcc);
        std::unique_ptr<SharedImage> image = m_allocator->Allocate(c.fourcc, 37, 5, Tiling::Linear);
        uint8_t* row = image->Map();
        std::vector<uint8_t> expected;
        for (uint32_t y = 0; y < 5; ++y, row += image->RowPitch())
            for (int x = 0; x < 37 * c.bytes; ++x) {
                // Half floats: keep the exponent byte in the range of ordinary numbers.
                row[x] = static_cast<uint8_t>(c.type == GL_HALF_FLOAT && x % 2 ? 0x30 + (x + y) % 8 : x * 3 + y);
                // For XB24 every fourth byte is not a stored channel. Whatever was written there,
                // the texture must read it as 255, so the expected bytes differ from the memory at
                // that place.
                const bool unused = c.padding && x % 4 == 3;
                expected.push_back(unused ? c.padding : row[x]);
            }
        OnGl([&] {
            SP<IOSurfaceTexture> texture = IOSurfaceTexture::CreateOGL(image->GetSurface());
            std::vector<uint8_t> read(37u * 5u * c.readBytes);
            glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
            // An R8 row is 37 bytes long, and the default alignment of 4 would pad it to 40 on the
            // way back, past the end of the vector.
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glPixelStorei(GL_PACK_ROW_LENGTH, 0);
            glBindTexture(InteropTexture::s_target, texture->GetName());
            glGetTexImage(InteropTexture::s_target, 0, c.format, c.type, read.data());
            glBindTexture(InteropTexture::s_target, 0);
            EXPECT_EQ(read, expected);
        });
    }
}

TEST(InteropQuadTest, TheDrawQuadPutsTexelZeroWhereTheFlipSays)
{
    // Each vertex is four floats, the texel position and then the clip position. Texture
    // coordinates run to 333 and 77, not to 1. The corners go round from texel (0, 0), and the two
    // triangles share the edge between vertices 1 and 3.
    const PackedMesh quad = InteropTexture::MakeDrawQuad(333, 77, {1, 1});
    EXPECT_EQ(quad.indices, (std::vector<uint32_t>{0, 1, 3, 3, 1, 2}));
    EXPECT_EQ(quad.vertices, (std::vector<float>{0, 0, -1, -1, 333, 0, 1, -1, 333, 77, 1, 1, 0, 77, -1, 1}));
    struct Case {
        std::array<int, 2> flip;
        float x, y; // clip position of texel (0, 0)
    };
    // Only the sign of a flip counts: 0 acts like 1, and -5 like -1.
    for (const Case& c : {Case{{1, 1}, -1, -1}, Case{{0, 0}, -1, -1}, Case{{-1, 1}, 1, -1}, Case{{1, -1}, -1, 1},
                          Case{{-5, -2}, 1, 1}}) {
        const PackedMesh m = InteropTexture::MakeDrawQuad(333, 77, c.flip);
        // Floats 2 and 3 are the clip position of the first vertex; 10 and 11 belong to the third,
        // the corner opposite, because 2 * 4 + 2 = 10.
        EXPECT_EQ(m.vertices[2], c.x) << c.flip[0] << "," << c.flip[1];
        EXPECT_EQ(m.vertices[3], c.y) << c.flip[0] << "," << c.flip[1];
        EXPECT_EQ(m.vertices[10], -c.x) << "texel (w, h) opposite";
        EXPECT_EQ(m.vertices[11], -c.y);
    }
}

TEST_F(InteropTest, FlipsFramebufferRestoreAndViewport)
{
    std::unique_ptr<SharedImage> image = m_allocator->Allocate(kRgba, kWidth, kHeight, Tiling::Linear);
    // A single red texel in a blue image shows where the origin went, whichever way the picture is
    // turned.
    Fill(*image, [](uint32_t x, uint32_t y) {
        return x == 0 && y == 0 ? std::array<uint8_t, 4>{255, 0, 0, 255} : std::array<uint8_t, 4>{0, 0, 255, 255};
    });
    OnGl([&](const ShaderStorage& storage) {
        SP<IOSurfaceTexture> texture = IOSurfaceTexture::CreateOGL(image->GetSurface());
        Texture target(kWidth, kHeight, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr, GL_UNSIGNED_BYTE);
        struct Case {
            std::array<int, 2> flip;
            uint32_t x, y; // where texel (0, 0) lands, row 0 at the bottom
        };
        for (const Case& c : {Case{{1, 1}, 0, 0}, Case{{-1, 1}, kWidth - 1, 0}, Case{{1, -1}, 0, kHeight - 1},
                              Case{{-1, -1}, kWidth - 1, kHeight - 1}}) {
            storage.FBO().Attach(target);
            texture->Draw(storage, c.flip);
            const std::vector<uint8_t> pixels = ReadBack(kWidth, kHeight);
            EXPECT_EQ(pixels[4 * (c.y * kWidth + c.x)], 255) << c.flip[0] << "," << c.flip[1];
            // The 333 * 77 = 25641 opaque alphas each give one 255, and each pixel gives one more,
            // in red or in blue, so the total is 51282. A blended or doubled corner texel would
            // change it or fail the check above.
            EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 255), 2 * static_cast<long>(kWidth * kHeight))
                << "red once, blue elsewhere, every alpha opaque";
        }

        storage.FBO().Attach(target);
        GLint before = 0, after = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &before);
        // The earlier framebuffer has to come back even when the callback throws, or the caller's
        // next draws would land in the shared memory.
        EXPECT_THROW(texture->BindFrameBuffer([] { throw std::runtime_error("render failed"); }), std::runtime_error);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &after);
        EXPECT_EQ(after, before);
        // An empty callable throws bad_function_call, and the binding must survive that as well.
        EXPECT_THROW(texture->BindFrameBuffer({}), std::bad_function_call);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &after);
        EXPECT_EQ(after, before);

        // A size unlike the texture's shows that the viewport, unlike the framebuffer binding, is
        // not put back. Code that draws after BindFrameBuffer has to set its own.
        glViewport(0, 0, 8, 8);
        texture->BindFrameBuffer([] {});
        GLint viewport[4] = {};
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(viewport[2], static_cast<GLint>(kWidth)) << "the viewport stays at the texture's size";
        EXPECT_EQ(viewport[3], static_cast<GLint>(kHeight));
    });
}

TEST_F(InteropTest, CreateOGLRefusesInOrderAndLeavesNothingBehind)
{
    // Surfaces made by hand over some memory: the refusals come before any import.
    const int memory = memfd_create("surface", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    SharedSurface::Description d;
    d.memorySize = 4096;
    d.width = 16;
    d.height = 16;
    // Builds a surface that differs from the common description in format and plane count alone,
    // so each refusal has one known cause.
    const auto make = [&](uint32_t fourcc, uint32_t planes) {
        SharedSurface::Description copy = d;
        copy.pixelFormat = fourcc;
        copy.planeCount = planes;
        return SharedSurface(memory, copy);
    };
    // This format is RGB, so it passes the first two checks and fails at the third, for want of
    // OpenGL keys in its description.
    std::unique_ptr<SharedImage> bgra = m_allocator->Allocate(FourCC('A', 'R', '2', '4'), 16, 16, Tiling::Linear);
    const std::vector<std::pair<SharedSurface, std::string>> refusals = {
        {make(FourCC('N', 'V', '1', '2'), 2), "IOSurface must not contain planes"},
        {make(kRgba, 2), "IOSurface must not contain planes"}, // before the format is looked at
        {make(FourCC('Y', 'U', 'Y', 'V'), 0), "IOSurface does not contain RGB"},
        {make(FourCC('?', '?', '?', '?'), 0), "IOSurface does not contain RGB"},
        {bgra->GetSurface(), "IOSurface does not support OpenGL"},
    };
    // The whole text is compared, since the order of the checks shows only in which message comes
    // out.
    for (const auto& [surface, message] : refusals)
        EXPECT_EQ(Testkit::ThrownMessage<Exception>([&] { IOSurfaceTexture::CreateOGL(surface); }), message);
    close(memory);

    // Construction failures: no context on this thread, and memory of another device.
    std::unique_ptr<SharedImage> image = m_allocator->Allocate(kRgba, 16, 16, Tiling::Linear);
    // Counted after the image is made, so its own descriptor is in the baseline.
    const int descriptors = OpenDescriptors();
    // The surface is a good one; the call fails because the test's own thread has no current
    // context.
    EXPECT_EQ(Testkit::ThrownMessage<Exception>([&] { IOSurfaceTexture::CreateOGL(image->GetSurface()); }),
              "No current OpenGL context");
    SharedSurface::Description foreign = image->GetSurface().GetDescription();
    // Inverting a byte makes the identifier differ from the real one whatever its value, while the
    // memory and the layout stay importable.
    foreign.deviceUuid[0] ^= 0xFF;
    const SharedSurface stranger(image->GetSurface().Descriptor(), foreign);
    OnGl([&] {
        // The names belong to a context, so both lists are taken on the worker, around the failed
        // import.
        const std::vector<GLuint> before = LiveNames();
        EXPECT_EQ(Testkit::ThrownMessage<Exception>([&] { IOSurfaceTexture::CreateOGL(stranger); }),
                  "Failed to create OpenGL texture with the specified IOSurface");
        EXPECT_EQ(LiveNames(), before) << "no texture or memory object left";
    });
    EXPECT_EQ(OpenDescriptors(), descriptors + 1) << "only the stranger's own descriptor";
}

TEST_F(InteropTest, AnotherCurrentContextIsRefused)
{
    std::unique_ptr<SharedImage> image = m_allocator->Allocate(kRgba, kWidth, kHeight, Tiling::Linear);
    std::thread host([&] {
        // A host thread with two contexts of its own.
        auto mine = Private::EglOpenGLContext::Create();
        auto other = Private::EglOpenGLContext::Create();
        ASSERT_TRUE(mine && other);
        // Current here means current on this thread, so the whole sequence of switches stays
        // inside one lambda.
        ASSERT_TRUE(mine->MakeCurrent());
        SP<IOSurfaceTexture> texture = IOSurfaceTexture::CreateOGL(image->GetSurface());
        EXPECT_FALSE(texture->IsCreatedOnOglThread());
        const GLuint name = texture->GetName();
        ASSERT_TRUE(other->MakeCurrent());
        const ShaderStorage storage;
        const std::string text = "The texture creation context and the current OpenGL context are different";
        // The first two calls throw Exception, whose text is exact. DrawTexture throws
        // std::logic_error, whose text goes on with the stack, so just its beginning is compared.
        EXPECT_EQ(Testkit::ThrownMessage<Exception>([&] { texture->Draw(storage, {1, 1}); }), text);
        EXPECT_EQ(Testkit::ThrownMessage<Exception>([&] { texture->BindFrameBuffer([] {}); }), text);
        EXPECT_TRUE(Testkit::StartsWith(Testkit::ThrownMessage<std::logic_error>([&] { texture->DrawTexture(); }), text));
        texture.reset(); // destroyed here, in the other context: the name is abandoned
        // A name can be looked up only in its own context, hence the switch back. The test then
        // deletes the abandoned texture by hand, because its wrapper is gone.
        ASSERT_TRUE(mine->MakeCurrent());
        EXPECT_TRUE(glIsTexture(name)) << "not deleted from another context";
        glDeleteTextures(1, &name);

        // Released where it was made, it is deleted there.
        texture = IOSurfaceTexture::CreateOGL(image->GetSurface());
        const GLuint second = texture->GetName();
        texture.reset();
        EXPECT_FALSE(glIsTexture(second));
        // Leaves the thread without a current context before the two contexts are destroyed at the
        // end of the lambda.
        eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    });
    host.join();
}

// Records where and how it was destroyed.
class ProbeTexture final : public InteropTexture {
public:
    struct Record {
        // Filled in by the destructor, so it has to live outside the texture and outlast it.
        std::thread::id thread;
        bool abandoned = false;
        bool destroyed = false;
    };
    explicit ProbeTexture(Record& record)
        : InteropTexture(4, 4)
        , m_record(record)
    {
        m_texture = 1; // stands for a name of the creating context
    }
    ~ProbeTexture() override
    {
        // The state is recorded while the base part still exists and can say whether the context
        // was abandoned. The name is then cleared, because the base destructor ends the process if
        // a descendant leaves one.
        m_record = {std::this_thread::get_id(), ContextAbandoned(), true};
        m_texture = 0;
    }

private:
    Record& m_record;
};

TEST_F(InteropTest, TexturesAreDestroyedWhereTheirContextIs)
{
    std::thread::id worker;
    ProbeTexture::Record record;
    SP<InteropTexture> texture;
    OnGl([&] {
        worker = std::this_thread::get_id();
        // The outer pointer keeps the texture alive past this task, so the test decides where the
        // last reference goes.
        texture.reset(new ProbeTexture(record));
        EXPECT_TRUE(texture->IsCreatedOnOglThread());
    });
    texture.reset(); // off the worker: a task destroys it there
    OnGl([] {});     // runs after that task
    // Reading the record without a lock is sound because the empty task before it has finished on
    // the worker.
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(record.thread, worker);
    EXPECT_FALSE(record.abandoned);

    // Made off the worker: destroyed by whoever drops the last reference.
    record = {};
    // The test's thread is not the worker, so no task is needed: the thread that drops the last
    // reference runs the destructor itself.
    texture.reset(new ProbeTexture(record));
    EXPECT_FALSE(texture->IsCreatedOnOglThread());
    // No context on this thread: refused before any GL call.
    EXPECT_THROW(texture->BindFrameBuffer([] {}), std::logic_error);
    EXPECT_THROW(texture->Draw(ShaderStorage(), {1, 1}), std::logic_error);
    // The join comes before the record is read, as the destructor writes it on that other thread.
    std::thread([&] { texture.reset(); }).join();
    EXPECT_TRUE(record.destroyed);
    EXPECT_NE(record.thread, worker);

    // Made on the worker, released after it stopped: destroyed at once, abandoned, nothing thrown.
    record = {};
    OnGl([&] { texture.reset(new ProbeTexture(record)); });
    // The worker and its context end here while the texture is still referenced, so its deleter
    // has no worker left to go to.
    OglManager::GetInstance().Deinitialize();
    EXPECT_NO_THROW(texture.reset());
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(record.thread, std::this_thread::get_id());
    EXPECT_TRUE(record.abandoned);

    // And a real texture the same way: nothing thrown, its descriptor closed.
    OglManager::GetInstance().Initialize();
    // The allocation comes before the count, so any growth left at the end could come only from
    // the texture's import.
    std::unique_ptr<SharedImage> image = m_allocator->Allocate(kRgba, 8, 8, Tiling::Linear);
    const int descriptors = OpenDescriptors();
    SP<IOSurfaceTexture> real;
    OnGl([&] { real = IOSurfaceTexture::CreateOGL(image->GetSurface()); });
    OglManager::GetInstance().Deinitialize();
    EXPECT_NO_THROW(real.reset());
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(InteropTest, ATextureKeptAcrossRestartsNeverDeletesTheNextContextsTextures)
{
    OglManager& manager = OglManager::GetInstance();
    std::unique_ptr<SharedImage> image = m_allocator->Allocate(kRgba, 8, 8, Tiling::Linear);
    // A new context often gets the handle of the context before the last one
    // back, and always the same texture names: a texture kept across two
    // restarts, a few times over, makes a mix-up certain.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        SP<IOSurfaceTexture> kept;
        OnGl([&] { kept = IOSurfaceTexture::CreateOGL(image->GetSurface()); });
        // Two restarts put the old context two generations back while the texture still holds a
        // name from it.
        for (int restart = 0; restart < 2; ++restart) {
            manager.Deinitialize();
            manager.Initialize();
        }
        ASSERT_TRUE(manager.IsInitialized());
        // 64 new textures take up the low names of the new context, among them most likely the
        // number that the kept texture remembers.
        std::vector<std::unique_ptr<Texture>> live;
        const uint8_t texel[4] = {10, 20, 30, 40};
        OnGl([&] {
            for (int i = 0; i < 64; ++i)
                live.push_back(std::make_unique<Texture>(1, 1, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, texel,
                                                         GL_UNSIGNED_BYTE));
            // In this context the old texture is another context's.
            EXPECT_THROW(kept->DrawTexture(), std::logic_error);
        });
        kept.reset(); // on this thread: its deleter runs on the new worker
        // This task queues behind the deleter, so by now any wrong deletion has happened. The
        // texel is read back as well, to see that the contents are untouched and not just the
        // name.
        OnGl([&] {
            for (const auto& t : live) {
                EXPECT_TRUE(glIsTexture(t->GetName())) << "texture " << t->GetName() << " was deleted";
                uint8_t back[4] = {};
                glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
                glPixelStorei(GL_PACK_ROW_LENGTH, 0);
                glBindTexture(GL_TEXTURE_2D, t->GetName());
                glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, back);
                EXPECT_EQ(std::memcmp(back, texel, 4), 0);
            }
            // Cleared inside the task so that the textures are deleted with their own context
            // current.
            live.clear();
        });
    }
}

TEST_F(InteropTest, ADeleterCancelledAtTheStopStillFreesItsTexture)
{
    OglManager& manager = OglManager::GetInstance();
    std::unique_ptr<SharedImage> image = m_allocator->Allocate(kRgba, 8, 8, Tiling::Linear);
    const int descriptors = OpenDescriptors();
    SP<IOSurfaceTexture> texture;
    OnGl([&] { texture = IOSurfaceTexture::CreateOGL(image->GetSurface()); });
    EXPECT_GT(OpenDescriptors(), descriptors) << "the texture holds a descriptor of its own";
    Testkit::Gate gate;
    // Returns without waiting. The held task keeps the worker busy, so the deleter posted next is
    // still in the queue when the stop begins.
    manager.DoBackgroundTask(MakeTask([&](OglCapability, const ShaderStorage&) { gate.Wait(); }));
    texture.reset(); // its deleter waits behind the held task
    // The gate needs a thread of its own, because this one is inside Deinitialize, which waits for
    // the held task. The 100 ms give Deinitialize time to begin before the worker is let go.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.Open();
    });
    manager.Deinitialize(); // cancels the deleter
    opener.join();
    EXPECT_EQ(OpenDescriptors(), descriptors) << "the cancelled deleter freed the texture and its descriptor";
}

TEST_F(InteropTest, MemoryThatIsNotASharedImageIsRefused)
{
    std::unique_ptr<SharedImage> image = m_allocator->Allocate(kRgba, 64, 64, Tiling::Linear);
    const SharedSurface::Description real = image->GetSurface().GetDescription();
    std::unique_ptr<SharedImage> wide = m_allocator->Allocate(kRgba, 128, 64, Tiling::Linear);
    SharedSurface::Description narrowed = wide->GetSurface().GetDescription();
    narrowed.width = 64; // its rows 512 bytes apart, where the driver lays 64 pixels 256 apart
    int pipes[2] = {-1, -1};
    ASSERT_EQ(pipe(pipes), 0);
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    const int memory = memfd_create("not-exported", MFD_CLOEXEC);
    // Both files get the size of the real memory, so they cannot be refused merely for being too
    // short.
    ASSERT_EQ(ftruncate(memory, static_cast<off_t>(real.memorySize)), 0);
    ASSERT_EQ(ftruncate(fileno(file), static_cast<off_t>(real.memorySize)), 0);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    // Each description is the real one with one property altered, so a refusal points at that
    // property.
    const auto with = [&](const std::function<void(SharedSurface::Description&)>& change) {
        SharedSurface::Description d = real;
        change(d);
        return d;
    };
    struct Case {
        const char* what;
        int fd;
        SharedSurface::Description description;
    };
    const Case cases[] = {
        {"/dev/null", devnull, real},
        {"a regular file", fileno(file), real},
        {"a pipe", pipes[0], real},
        {"a plain memfd", memory, real},
        {"4096x4096 over the memory of 64x64", image->GetSurface().Descriptor(), with([](auto& d) {
             // Tightly laid out this needs 4096 * 4 * 4096 bytes, or 64 MiB, far beyond the memory
             // of a 64x64 image.
             d.width = d.height = 4096;
             d.rowPitch = 4096 * 4;
         })},
        {"AB4H over an 8-bit image", image->GetSurface().Descriptor(),
         with([](auto& d) { d.pixelFormat = FourCC('A', 'B', '4', 'H'); })},
        {"offset at the memory's end less 4", image->GetSurface().Descriptor(),
         with([](auto& d) { d.offset = d.memorySize - 4; })},
        {"a row pitch below the row's pixels", image->GetSurface().Descriptor(), with([](auto& d) { d.rowPitch = 200; })},
        {"rows that wrap 64 bits", image->GetSurface().Descriptor(), with([](auto& d) {
             // 64 rows times 2 to the 62nd is a multiple of 2 to the 64th and wraps to 0, which a
             // size check in plain 64-bit arithmetic would accept.
             d.rowPitch = uint64_t{1} << 62;
         })},
        {"a row pitch the driver does not lay out (128 wide read as 64)", wide->GetSurface().Descriptor(), narrowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The surface is built before the count, so the descriptor it holds appears on both sides
        // of the comparison.
        const SharedSurface surface(c.fd, c.description);
        const int descriptors = OpenDescriptors();
        OnGl([&] {
            const std::vector<GLuint> before = LiveNames();
            EXPECT_EQ(Testkit::ThrownMessage<Exception>([&] { IOSurfaceTexture::CreateOGL(surface); }),
                      "Failed to create OpenGL texture with the specified IOSurface");
            EXPECT_EQ(LiveNames(), before) << "no texture or memory object left";
        });
        EXPECT_EQ(OpenDescriptors(), descriptors) << "no descriptor retained";
    }
    // The real one still imports.
    OnGl([&] { EXPECT_NO_THROW(IOSurfaceTexture::CreateOGL(image->GetSurface())); });
    for (int fd : {pipes[0], pipes[1], memory, devnull})
        close(fd);
    // Closes the descriptor of the temporary file too, which is why that one is absent from the
    // loop above.
    fclose(file);
}

TEST_F(InteropTest, AnImportAwayFromItsMemorysStartIsReadThereOrRefused)
{
    // Rows 2 to 7 of an image, imported as an image of their own. The import
    // passes the offset on; a driver that reads from the memory's start all
    // the same (llvmpipe 22 does) would draw rows 0 to 5: such an import is
    // refused instead.
    std::unique_ptr<SharedImage> image = m_allocator->Allocate(kRgba, 128, 8, Tiling::Linear);
    Fill(*image, Pattern);
    // The memory and its size stay as they are; only the offset and the height change, and 2 + 6
    // rows still end with the image.
    SharedSurface::Description d = image->GetSurface().GetDescription();
    d.offset = 2 * d.rowPitch;
    d.height = 6;
    const SharedSurface lower(image->GetSurface().Descriptor(), d);
    OnGl([&](const ShaderStorage& storage) {
        SP<IOSurfaceTexture> texture;
        try {
            // Two outcomes pass: a refusal with the usual message, or an import whose pixels are
            // right. The return in the handler leaves this task and skips the pixel check.
            texture = IOSurfaceTexture::CreateOGL(lower);
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to create OpenGL texture with the specified IOSurface");
            std::printf("this driver ignores the offset of an import: refused\n");
            return;
        }
        Texture target(128, 6, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr, GL_UNSIGNED_BYTE);
        storage.FBO().Attach(target);
        glViewport(0, 0, 128, 6);
        texture->Draw(storage, {1, 1});
        const std::vector<uint8_t> pixels = ReadBack(128, 6);
        // Row y of the import must be row y + 2 of the image. If the offset were ignored, the
        // first byte at (0, 0) would be 0 and not 2.
        for (uint32_t y = 0; y < 6; ++y)
            for (uint32_t x = 0; x < 128; ++x)
                ASSERT_EQ(0, std::memcmp(&pixels[4 * (y * 128 + x)], Pattern(x, y + 2).data(), 4)) << x << "," << y;
    });
}

// Run by ctest with the memory-object extensions hidden from the context.
class InteropWithoutMemoryObjectsTest : public Testkit::GlTest {};

TEST_F(InteropWithoutMemoryObjectsTest, TheImportIsRefused)
{
    // The description is consistent, with 16 rows of 64 bytes inside 4096, so bad geometry cannot
    // be what causes the refusal.
    const int memory = memfd_create("surface", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(memory, 4096), 0);
    SharedSurface::Description d;
    d.memorySize = 4096;
    d.width = d.height = 16;
    d.rowPitch = 64;
    d.pixelFormat = kRgba;
    const SharedSurface surface(memory, d);
    // The surface keeps a descriptor of its own, so the test's one can be closed before the import
    // is tried.
    close(memory);
    OnGl([&] {
        // In an ordinary run the extension is present and the expectations below would not hold,
        // so the test steps aside.
        if (epoxy_has_gl_extension("GL_EXT_memory_object_fd"))
            GTEST_SKIP() << "the context has GL_EXT_memory_object_fd";
        EXPECT_EQ(Testkit::ThrownMessage<Exception>([&] { IOSurfaceTexture::CreateOGL(surface); }),
                  "Failed to create OpenGL texture with the specified IOSurface");
        Proc::IO::Uuid device{}, driver{};
        EXPECT_THROW(IOSurfaceTexture::GetCurrentContextUuids(device, driver), Exception);
    });
}

TEST(InteropDeathTest, ATextureLeftByTheDescendantEndsTheProcessWithTheReasonLogged)
{
    // Leaves a nonzero name behind, as a descendant does when its destructor forgets to delete the
    // texture. The number is not used with GL.
    struct Careless final : InteropTexture {
        Careless()
            : InteropTexture(1, 1)
        {
            m_texture = 7;
        }
    };
    // The statement runs in a child process, so the abort does not end the test run, and the text
    // is looked for in what the child writes to stderr.
    EXPECT_DEATH({ SP<InteropTexture> t(new Careless); }, "The texture must be deleted in descendant class");
}

TEST(PixelFormatDescriptionTest, TypedLookUpsAndTheFormatsOffered)
{
    using namespace Proc::CV;
    // A look-up succeeds only if the key exists and its value has the type asked for; otherwise it
    // returns false, as the checks below show for both reasons.
    const Dictionary rgba = PixelFormat::shared().GetDescription(kRgba);
    bool rgb = false;
    ASSERT_TRUE(rgba.GetValue(kPixelFormatContainsRGB, rgb));
    EXPECT_TRUE(rgb);
    Number number;
    int32_t value = 0;
    ASSERT_TRUE(rgba.GetValue(kPixelFormatOpenGLInternalFormat, number));
    ASSERT_TRUE(number.GetInt32(value));
    EXPECT_EQ(value, GL_RGBA8);
    EXPECT_FALSE(rgba.GetValue(kPixelFormatOpenGLFormat, rgb)) << "a number is not a bool";
    EXPECT_FALSE(rgba.GetValue("NoSuchKey", number));
    // An unknown code gives an empty dictionary, not an exception.
    EXPECT_TRUE(PixelFormat::shared().GetDescription(0).Empty());
    // GetInt32 converts only without loss: 1.5 has a fraction and 2 to the 40th is too large,
    // while 3.0 is a whole number and passes.
    EXPECT_FALSE(Number(1.5).GetInt32(value));
    EXPECT_FALSE(Number(int64_t{1} << 40).GetInt32(value));
    EXPECT_TRUE(Number(3.0).GetInt32(value));
    for (const uint32_t fourcc : {FourCC('X', 'B', '2', '4'), FourCC('R', '8', ' ', ' '), FourCC('G', 'R', '8', '8'),
                                  FourCC('A', 'B', '4', 'H')})
        EXPECT_TRUE(PixelFormat::shared().GetDescription(fourcc).GetValue(kPixelFormatOpenGLType, number)) << fourcc;
    // The missing key is what makes CreateOGL refuse this format, though it is RGB.
    EXPECT_FALSE(PixelFormat::shared().GetDescription(FourCC('A', 'R', '2', '4')).GetValue(kPixelFormatOpenGLType, number));
}

} // namespace
