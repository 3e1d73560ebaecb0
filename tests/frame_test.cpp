// GPU frames on the real context: the round trip of every format and layout,
// the texture pool, frames released on other threads or after the context
// they were made in, frames attached to tasks, and the transfer errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <epoxy/gl.h>

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "host/AvDataVideo.h"
#include "support/GlTest.h"
#include "support/Latch.h"
#include "support/LogCapture.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Private::g_pool;
using Testkit::StartsWith;
using Testkit::ThrownMessage;

namespace {

// Adds nothing to the base fixture but a suite name. GL calls in the tests go inside OnGl bodies,
// and the tests read results right after OnGl returns, so they rely on the body having finished by
// then. Frames, the texture pool and the OglManager are shared with other tests, which is why many
// bodies begin or end by clearing the pool.
class FrameTest : public Testkit::GlTest {};

enum class Layout { Tight, Padded, BottomUp };
const char* Name(Layout l) { return l == Layout::Tight ? "tight" : l == Layout::Padded ? "padded" : "bottom-up"; }

// Bottom-up frames get the 64-byte alignment too, so that layout tests flipped rows and row
// padding together. Only the tight layout has an alignment of 1.
SP<Proc::AvDataVideo> HostFrame(PixFmt format, int width, int height, Layout layout)
{
    Proc::AvDataVideo::Options options;
    options.rowAlignment = layout == Layout::Tight ? 1 : 64;
    options.bottomUp = layout == Layout::BottomUp;
    return Proc::AvDataVideo::Create(format, width, height, options);
}

int PlaneCount(const Proc::IDataVideo& video) { return Proc::GetPlanesCount(video); }

// A value that differs in every plane, row and byte; seed tells pictures apart.
uint8_t Pattern(int plane, int row, int byte, int seed) { return static_cast<uint8_t>(plane * 71 + row * 13 + byte * 7 + seed * 29 + 1); }

// Writes only the visible bytes of each row and leaves the padding alone. Mismatch walks the
// planes the same way, so the two must stay in step. For example, plane 1, row 2, byte 3 with seed
// 1 gets 71 + 26 + 21 + 29 + 1 = 148; larger sums wrap at 256.
void Fill(Proc::AvDataVideo& video, int seed)
{
    for (int p = 0; p < PlaneCount(video); ++p) {
        const Proc::Plane plane = video.GetPlane(static_cast<uint8_t>(p));
        const int bytes = video.GetPlaneRowBytes(static_cast<uint8_t>(p));
        // The row index is 64-bit and the stride signed, so a negative stride steps backwards from
        // GetData() without a special case.
        for (int64_t r = 0; r < plane.GetRows(); ++r)
            for (int b = 0; b < bytes; ++b)
                plane.GetData()[r * plane.GetStride() + b] = Pattern(p, static_cast<int>(r), b, seed);
    }
}

// The first visible byte that differs from the pattern, or "" when all match.
std::string Mismatch(const Proc::AvDataVideo& video, int seed)
{
    for (int p = 0; p < PlaneCount(video); ++p) {
        const Proc::PlaneConst plane = video.GetPlaneConst(static_cast<uint8_t>(p));
        const int bytes = video.GetPlaneRowBytes(static_cast<uint8_t>(p));
        for (int64_t r = 0; r < plane.GetRows(); ++r)
            for (int b = 0; b < bytes; ++b) {
                const uint8_t got = plane.GetData()[r * plane.GetStride() + b];
                const uint8_t want = Pattern(p, static_cast<int>(r), b, seed);
                // Stops at the first difference and names its place, so a failed comparison with
                // "" prints where the picture went wrong instead of just that it did.
                if (got != want)
                    return "plane " + std::to_string(p) + " row " + std::to_string(r) + " byte " + std::to_string(b) +
                           ": " + std::to_string(got) + " instead of " + std::to_string(want);
            }
    }
    return "";
}

// The GL names identify the textures themselves, in plane order. Comparing two lists tells whether
// a frame kept, swapped or shared its textures. Each plane below GetPlaneCount() must have a
// texture, since the pointer is used unchecked.
std::vector<unsigned int> Names(const Frame& frame)
{
    std::vector<unsigned int> names;
    for (unsigned int p = 0; p < frame.GetPlaneCount(); ++p)
        names.push_back(frame.GetTexture(p)->GetName());
    return names;
}

// The aspect defaults to 1:1. It is part of the frame info, so two infos of equal size but
// different aspect do not count as the same.
Conf::FrameInfo Info(int width, int height, int num = 1, int den = 1)
{
    return Conf::FrameInfo{width, height, num, den};
}

} // namespace

TEST_F(FrameTest, EveryFormatAndLayoutRoundTripsBitExact)
{
    OnGl([](const ShaderStorage& storage) {
        const Layout layouts[] = {Layout::Tight, Layout::Padded, Layout::BottomUp};
        // The second size, 37x23, is odd both ways: subsampled planes have to round, and a tight
        // RGB24 row is 37 x 3 = 111 bytes, not a multiple of GL's default row alignment of 4. A
        // transfer that left the alignment at its default would shear the picture.
        for (PixFmt format : GetSupportedPxlFmt())
            for (const auto& [w, h] : {std::pair{64, 48}, std::pair{37, 23}})
                for (Layout in : layouts) {
                    // A picture of its own per layout, into a fresh frame: an
                    // upload that skipped this layout would leave nothing to find.
                    const int seed = w + 3 * static_cast<int>(in);
                    auto source = HostFrame(format, w, h, in);
                    Fill(*source, seed);
                    SP<Frame> frame = Frame::Create();
                    frame->Upload(source, storage);
                    // One upload is read back six times, three layouts by two routes, each time
                    // into a new host frame. Pixels left by an earlier download therefore cannot
                    // pass for the result of this one.
                    for (Layout out : layouts)
                        for (Frame::ReadBack route : {Frame::ReadBack::Storage, Frame::ReadBack::Direct}) {
                            auto target = HostFrame(format, w, h, out);
                            frame->Download(target, storage, route);
                            EXPECT_EQ(Mismatch(*target, seed), "")
                                << "format " << static_cast<int>(format) << " " << w << "x" << h << " from "
                                << Name(in) << " into " << Name(out)
                                << (route == Frame::ReadBack::Direct ? ", read back directly" : "");
                        }
                }
        // GL holds an error flag until it is read, so one check after the loops covers calls whose
        // error nobody has read in between.
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    });
}

TEST_F(FrameTest, TheTableAndThePlanesOfEachLayout)
{
    // The vector comparison checks the order as well as the content. The list has 17 entries, the
    // 17u of the next check, and the value 1 is absent, which is why the tests use it as the
    // unsupported format.
    const std::vector<int> expected{0, 2, 3, 4, 5, 6, 7, 23, 24, 25, 26, 27, 28, 31, 33, 80, 81};
    std::vector<int> supported;
    for (PixFmt f : GetSupportedPxlFmt())
        supported.push_back(static_cast<int>(f));
    EXPECT_EQ(supported, expected);
    // Beside them, the formats of more than 8 bits a sample.
    EXPECT_EQ(Frame::Action::g_actions.size(), 17u + GetAddedPxlFmt().size());
    // Only the start of the text is compared, up to and including the line break, so whatever
    // follows the first line may change without breaking the test.
    EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([] { Frame::Action::GetAction(static_cast<PixFmt>(1)); }),
                           "Unsupported frame type passed\n"));
    // ARGB and BGRA are handled in different places. BGRA is transferred as GL_BGRA, so GL itself
    // reorders the channels and the plain RGBA shader fits. ARGB is transferred as GL_RGBA with
    // its bytes in the wrong channels, so it needs a shader of its own. Changing the transfer
    // format in the table below means changing the shader too.
    EXPECT_EQ(Frame::Action::GetAction(PixFmt::ARGB).shader, PixelFormatShader::ARGB);
    EXPECT_EQ(Frame::Action::GetAction(PixFmt::BGRA).shader, PixelFormatShader::RGBA);
    EXPECT_EQ(Frame::Action::GetAction(PixFmt::NV21).shader, PixelFormatShader::NV21);
    EXPECT_EQ(Channals<PixFmt::BGR24>(), GL_BGR);

    OnGl([] {
        struct Case {
            PixFmt format;
            std::vector<std::array<int, 4>> planes; // width, height, format, internal format
        } cases[] = {
            {PixFmt::RGB24, {{1920, 1080, GL_RGB, GL_RGB8}}},
            {PixFmt::ARGB, {{1920, 1080, GL_RGBA, GL_RGBA8}}},
            {PixFmt::BGRA, {{1920, 1080, GL_BGRA, GL_RGBA8}}},
            {PixFmt::YUV420P, {{1920, 1080, GL_RED, GL_R8}, {960, 540, GL_RED, GL_R8}, {960, 540, GL_RED, GL_R8}}},
            {PixFmt::YUVA420P,
             {{1920, 1080, GL_RED, GL_R8}, {960, 540, GL_RED, GL_R8}, {960, 540, GL_RED, GL_R8}, {1920, 1080, GL_RED, GL_R8}}},
            {PixFmt::NV12, {{1920, 1080, GL_RED, GL_R8}, {960, 540, GL_RG, GL_RG8}}},
        };
        for (const Case& c : cases) {
            SP<Frame> frame = Frame::CreateIntermediate(c.format, Info(1920, 1080));
            // The plane count has to match before the loop below indexes by it. A failed ASSERT
            // returns from this lambda, which also skips the remaining cases.
            ASSERT_EQ(frame->GetPlaneCount(), c.planes.size()) << static_cast<int>(c.format);
            for (unsigned int p = 0; p < c.planes.size(); ++p) {
                const Texture* t = frame->GetTexture(p);
                EXPECT_EQ((std::array<int, 4>{t->GetWidth(), t->GetHeight(), t->GetFormat(), t->GetInternalFormat()}),
                          c.planes[p])
                    << "format " << static_cast<int>(c.format) << " plane " << p;
                EXPECT_EQ(t->GetType(), GL_UNSIGNED_BYTE);
            }
            EXPECT_TRUE(frame->IsValid());
        }

        // A frame that was never allocated answers its queries with null, zero or PixFmt::None
        // instead of throwing. Only a call that needs a format and size to work from, such as
        // AllocateIntermediate, throws.
        SP<Frame> empty = Frame::Create();
        EXPECT_FALSE(empty->IsValid());
        EXPECT_EQ(empty->GetPixelFormat(), PixFmt::None);
        EXPECT_EQ(empty->GetFirstTexture(), nullptr);
        EXPECT_EQ(empty->GetTexture(0), nullptr);
        EXPECT_EQ(empty->UseTextures(0), 0u);
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { empty->AllocateIntermediate(); }),
                               "It is impossible to allocate a new frame from an invalid one\n"));
        SP<Frame> yuv = Frame::CreateIntermediate(PixFmt::YUV420P, Info(16, 8));
        EXPECT_EQ(yuv->GetTexture(3), nullptr);
        // The argument is the first texture unit and the result is the number of planes bound.
        // Three planes starting at unit 2 take units 2, 3 and 4, so plane 2 is looked for on unit
        // 4 below.
        EXPECT_EQ(yuv->UseTextures(2), 3u);
        GLint bound = 0;
        // GL_TEXTURE_BINDING_2D reports on the active unit, so unit 4 must be selected before the
        // query. Unit 0 is selected again afterwards because the active unit is context state that
        // later calls would inherit.
        glActiveTexture(GL_TEXTURE4);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(static_cast<unsigned>(bound), yuv->GetTexture(2)->GetName()) << "plane 2 on unit 2 + 2";
        glActiveTexture(GL_TEXTURE0);
        // The new frame takes the format and info of the old one but has textures of its own; its
        // pixels are not compared here.
        SP<Frame> copy = yuv->AllocateIntermediate();
        EXPECT_TRUE(copy->Compatible(PixFmt::YUV420P, Info(16, 8)));
        EXPECT_NE(Names(*copy), Names(*yuv));
        // The format has to be looked up before the old textures are let go, or the Compatible
        // check after this would fail.
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { yuv->Allocate(static_cast<PixFmt>(1), Info(4, 4)); }),
                               "Unsupported frame type passed\n"));
        EXPECT_TRUE(yuv->Compatible(PixFmt::YUV420P, Info(16, 8))) << "a refused format leaves the frame as it was";
    });
}

TEST_F(FrameTest, ThePoolGivesTexturesBackBySizeAndFormatFirstInFirstOut)
{
    OnGl([] {
        // The pool is global and may hold textures from earlier tests. The exact counts and the
        // order checked below hold only from an empty pool.
        g_pool.Clear();
        SP<Frame> a = Frame::Create();
        a->Allocate(PixFmt::YUV420P, Info(64, 48));
        const auto first = Names(*a);
        a->Allocate(PixFmt::YUV420P, Info(64, 48));
        EXPECT_EQ(Names(*a), first) << "the same format and info keep the textures";
        EXPECT_EQ(g_pool.GetCount(), 0u);

        // Reset gives all three planes back: one of 64x48 and two of 32x24, so 3072 + 1536 = 4608
        // pooled pixels.
        a->Reset();
        EXPECT_EQ(a->GetPixelFormat(), PixFmt::None);
        EXPECT_EQ(a->GetPlaneCount(), 0u);
        EXPECT_EQ(g_pool.GetCount(), 3u);
        EXPECT_EQ(g_pool.GetPooledPixels(), 64u * 48 + 2 * 32 * 24);
        SP<Frame> b = Frame::Create();
        b->Allocate(PixFmt::YUV420P, Info(64, 48));
        // The two chroma planes have the same size and format, so only the queue order tells them
        // apart. A pool that handed out the newest match first would swap them and fail here.
        EXPECT_EQ(Names(*b), first) << "the second frame gets the first one's textures in plane order";
        EXPECT_EQ(g_pool.GetCount(), 0u);

        // A pixel-aspect change alone reallocates: with a spare of the same size
        // at the front of the queue, the frame takes the spare.
        SP<Frame> spare = Frame::CreateIntermediate(PixFmt::RGBA, Info(32, 16));
        const unsigned int spareName = spare->GetFirstTexture()->GetName();
        // The spare goes back before c is created, so c finds a texture of its size waiting and
        // takes it instead of making a new one.
        spare->Reset();
        SP<Frame> c = Frame::CreateIntermediate(PixFmt::RGBA, Info(32, 16));
        const unsigned int own = c->GetFirstTexture()->GetName();
        EXPECT_EQ(own, spareName) << "a hit";
        // The pool is empty at this point, since c took its only texture. This frame therefore
        // gets a texture different from c's, and resetting it leaves that one as the single spare.
        SP<Frame> d = Frame::CreateIntermediate(PixFmt::RGBA, Info(32, 16));
        d->Reset(); // one spare in the pool again
        const unsigned int spare2 = g_pool.Peek(0)->GetName();
        // The size and format stay the same and only the aspect goes from 1:1 to 4:3. Without the
        // spare in the queue, a frame that gave its texture back before asking for another could
        // receive the same name again, and the reallocation would not show.
        c->Allocate(PixFmt::RGBA, Info(32, 16, 4, 3));
        EXPECT_EQ(c->GetFirstTexture()->GetName(), spare2);
        EXPECT_EQ(c->GetFrameInfo().aspectNum, 4);
        EXPECT_EQ(g_pool.Peek(0)->GetName(), own) << "its own texture went to the back";
        g_pool.Clear();
        // The name was in the pool when it was cleared, so this shows that Clear deletes the GL
        // textures and does not merely forget them.
        EXPECT_FALSE(glIsTexture(own));
    });
}

TEST_F(FrameTest, AMissPastTheLimitClearsThePoolAndAHitDeletesNothing)
{
    OnGl([] {
        g_pool.Clear();
        // Six 4096x4096 single-channel textures: 100,663,296 pooled pixels.
        std::vector<Texture*> taken;
        // All six are taken before the first is given back. A texture returned in between would
        // satisfy the next request, and the pool would end up with one texture instead of six.
        for (int i = 0; i < 6; ++i)
            taken.push_back(g_pool.GetTex(4096, 4096, GL_RED, GL_R8));
        std::vector<unsigned int> names;
        for (Texture* t : taken) {
            names.push_back(t->GetName());
            Private::GiveBack(t);
        }
        // The limit checks below depend on this exact sum, so the body stops here if it is off.
        ASSERT_EQ(g_pool.GetPooledPixels(), 100663296u);
        // The request is the same size as a pooled texture. A hit has to skip the limit check:
        // 100,663,296 plus another 16,777,216 pixels would be past the limit and would clear the
        // pool.
        Texture* hit = g_pool.GetTex(4096, 4096, GL_RED, GL_R8);
        EXPECT_EQ(hit->GetName(), names[0]) << "first in, first out";
        Private::GiveBack(hit);
        for (unsigned int n : names)
            EXPECT_TRUE(glIsTexture(n)) << "a hit deletes nothing";

        // 100,663,296 + 2048 x 2048 = 104,857,600: just below the limit.
        Texture* below = g_pool.GetTex(2048, 2048, GL_RED, GL_R8);
        // No pooled texture is 2048x2048, so this was a miss, and a miss adds the requested pixels
        // to the pooled ones before comparing. The sum stays under the limit and all six textures
        // remain.
        EXPECT_EQ(g_pool.GetCount(), 6u);
        Private::GiveBack(below);
        // Now 104,857,600 pooled: one more pixel reaches 104,857,601.
        Texture* past = g_pool.GetTex(1, 1, GL_RED, GL_R8);
        // The 1x1 request was a miss with seven textures pooled. It tipped the sum over the limit,
        // and the whole pool was emptied, not just enough of it to make room.
        EXPECT_EQ(g_pool.GetCount(), 0u);
        EXPECT_EQ(g_pool.GetPooledPixels(), 0u);
        for (unsigned int n : names)
            EXPECT_FALSE(glIsTexture(n)) << "every pooled texture was deleted first";
        // The new texture must not be caught by the clearing that its own request set off.
        EXPECT_TRUE(glIsTexture(past->GetName()));
        Private::GiveBack(past);
        g_pool.Clear();
    });
}

TEST_F(FrameTest, UploadAndDownloadErrors)
{
    OnGl([](const ShaderStorage& storage) {
        SP<Frame> frame = Frame::Create();
        auto host = HostFrame(PixFmt::RGBA, 8, 4, Layout::Padded);
        // The frame has not been given a picture yet. The host frame is a proper one, so the empty
        // source is the only thing to refuse.
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { frame->Download(host, storage); }),
                               "Trying to download empty frame\n"));
        Fill(*host, 3);
        frame->Upload(host, storage);
        const auto names = Names(*frame);
        EXPECT_TRUE(frame->Compatible(PixFmt::RGBA, Info(8, 4)));

        // Each target differs from the frame in one respect: channel order, height, then width.
        // BGRA has as many bytes a pixel as RGBA, so a check by byte size alone would let the
        // first one through.
        for (auto other : {HostFrame(PixFmt::BGRA, 8, 4, Layout::Padded), HostFrame(PixFmt::RGBA, 8, 5, Layout::Padded),
                           HostFrame(PixFmt::RGBA, 7, 4, Layout::Padded)})
            EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { frame->Download(other, storage); }),
                                   "mismatch size or pixel format of Frame and destination IDataVideo\n"));
        EXPECT_EQ(Names(*frame), names) << "a refused download leaves the frame's textures";

        // Another pixel aspect: accepted on download, a reallocation on upload.
        auto wide = HostFrame(PixFmt::RGBA, 8, 4, Layout::Tight);
        wide->SetPixelAspect(16, 9);
        frame->Download(wide, storage);
        EXPECT_EQ(Mismatch(*wide, 3), "");
        // By now wide holds the downloaded picture and a 16:9 aspect. The frame was 1:1, so it
        // takes over the new info here.
        frame->Upload(wide, storage);
        EXPECT_EQ(frame->GetFrameInfo().aspectNum, 16);
        EXPECT_EQ(frame->GetFrameInfo().aspectDen, 9);

        // A null source empties the frame instead of throwing. The info goes back to all zeros,
        // with an aspect of 0:0 and not the 1:1 that Info gives by default.
        frame->Upload(nullptr, storage);
        EXPECT_FALSE(frame->IsValid());
        EXPECT_EQ(frame->GetPixelFormat(), PixFmt::None);
        EXPECT_EQ(frame->GetFrameInfo(), Info(0, 0, 0, 0));
        EXPECT_EQ(frame->GetPlaneCount(), 0u);
        g_pool.Clear();
    });
}

namespace {

// A host frame whose plane views a test chooses: the pixels of an AvDataVideo
// with one plane's rows, stride or pointer replaced.
class ViewVideo final : public RefCounted<Proc::IDataVideo> {
public:
    // The view keeps a reference to the wrapped frame, so the pixels live as long as the view. The
    // rows and stride given here replace those of the chosen plane unconditionally; to leave one
    // unchanged, pass the plane's own value.
    ViewVideo(SP<Proc::AvDataVideo> video, uint8_t plane, int64_t rows, int64_t stride, bool nullData = false)
        : m_video(std::move(video)), m_plane(plane), m_rows(rows), m_stride(stride), m_nullData(nullData)
    {
    }
    long long GetDuration() const override { return 0; }
    void SetDuration(long long) override {}
    long long GetTimeStamp() const override { return 0; }
    void SetTimeStamp(long long) override {}
    void CutFromBegin(long long) override {}
    void CutFromCenter(long long, long long) override {}
    void CutFromEnd(long long) override {}
    Proc::MediaType GetType() const override { return Proc::MediaType::Video; }
    // Size and format are passed on unchanged, so a transfer gets past the checks on those and
    // meets the contradiction only in the plane view.
    Conf::FrameInfo GetFrameInfo() const override { return m_video->GetFrameInfo(); }
    VSize GetAlignedWidth() const override { return m_video->GetAlignedWidth(); }
    VSize GetAlignedHeight() const override { return m_video->GetAlignedHeight(); }
    PixFmt GetPixelFormat() const override { return m_video->GetPixelFormat(); }
    InterlaceMode GetInterlaceMode() const override { return InterlaceMode::Progressive; }
    void SetInterlaceMode(InterlaceMode) override {}
    // The AVFrame is the wrapped one, without the replaced values. Code that took its stride from
    // here instead of from GetPlane would not see what the test has set.
    AVFrame* GetFrame() override { return m_video->GetFrame(); }
    const AVFrame* GetFrame() const override { return m_video->GetFrame(); }
    void SetPixelAspect(int, int) override {}
    Proc::Plane GetPlane(uint8_t i) override
    {
        const Proc::Plane p = m_video->GetPlane(i);
        // Only the chosen plane is replaced. GetPlaneConst below applies the same rule, so the
        // writable and read-only views agree, whichever of them a transfer uses.
        return i == m_plane ? Proc::Plane(m_nullData ? nullptr : p.GetData(), m_stride, m_rows) : p;
    }
    Proc::PlaneConst GetPlaneConst(uint8_t i) const override
    {
        const Proc::PlaneConst p = m_video->GetPlaneConst(i);
        return i == m_plane ? Proc::PlaneConst(m_nullData ? nullptr : p.GetData(), m_stride, m_rows) : p;
    }
    Proc::PlaneConst GetExtraPlaneConst(ExtraPlane) const override { return {}; }
    void SetExtraPlaneConst(ExtraPlane, const Proc::PlaneConst&) override {}
    // Copies are not supported: these two return an empty pointer, and the timing and cropping
    // calls above and below do nothing. A test that needs them must use an AvDataVideo.
    SP<Proc::IDataVideo> GetUnusedCopy() const override { return {}; }
    SP<Proc::IDataVideo> Clone(CloneMode) const override { return {}; }
    void Subframe(VSize, VSize, VSize, VSize) override {}
    void PicturePad(VSize, VSize, VSize, VSize, const uint8_t*) override {}

private:
    SP<Proc::AvDataVideo> m_video;
    uint8_t m_plane;
    int64_t m_rows, m_stride;
    bool m_nullData;
};

} // namespace

namespace {

// Every byte of a host frame's planes, gaps between rows included.
std::vector<std::vector<uint8_t>> Snapshot(Proc::AvDataVideo& video)
{
    std::vector<std::vector<uint8_t>> planes;
    for (int p = 0; p < PlaneCount(video); ++p) {
        const Proc::PlaneConst plane = video.GetPlaneConst(static_cast<uint8_t>(p));
        // The range runs forward from the first row over whole strides, including the one after
        // the last row. It therefore needs a positive stride and a frame that owns its full
        // buffer; a cropped view could run past the end.
        planes.emplace_back(plane.GetData(), plane.GetData() + plane.GetRows() * plane.GetStride());
    }
    return planes;
}

} // namespace

TEST_F(FrameTest, DownloadIntoACroppedHostFrameWritesTheCropOnly)
{
    struct Case {
        PixFmt format;
        int width, height;
        VSize x, y, w, h;
    };
    // In the general case, a 32x32 crop sits at (16, 16) in a 64x64 frame, leaving a margin of 16
    // pixels on each side. In the last case an RGBA row is 4096 bytes and the crop begins at byte
    // 4000, so its 96 bytes end exactly with the row. Reading or writing a full stride from the
    // start of the last row would run 4000 bytes past the buffer.
    std::vector<Case> cases;
    for (PixFmt format : GetSupportedPxlFmt())
        cases.push_back({format, 64, 64, 16, 16, 32, 32});
    // The crop ends at the buffer's last pixel: a whole stride after its last row is past the end.
    cases.push_back({PixFmt::RGBA, 1024, 64, 1000, 32, 24, 32});
    OnGl([&](const ShaderStorage& storage) {
        for (const Case& c : cases)
            for (Frame::ReadBack route : {Frame::ReadBack::Storage, Frame::ReadBack::Direct}) {
                SCOPED_TRACE("format " + std::to_string(static_cast<int>(c.format)) + " " + std::to_string(c.width) +
                             (route == Frame::ReadBack::Direct ? ", read back directly" : ""));
                auto whole = HostFrame(c.format, c.width, c.height, Layout::Padded);
                Fill(*whole, 1);
                // Taken before the download as the reference for the bytes that must not change.
                const auto before = Snapshot(*whole);
                // The clone refers to the same pixels, so Subframe narrows only the view while a
                // download into it shows up in the whole frame. The pointer subtraction further
                // down also depends on both sharing one buffer.
                SP<Proc::IDataVideo> view = whole->Clone(CloneMode::Reference);
                view->Subframe(c.x, c.y, c.w, c.h);
                auto& crop = static_cast<Proc::AvDataVideo&>(*view);

                auto picture = HostFrame(c.format, static_cast<int>(c.w), static_cast<int>(c.h), Layout::Tight);
                Fill(*picture, 2);
                SP<Frame> frame = Frame::Create();
                frame->Upload(picture, storage);
                frame->Download(view, storage, route);
                EXPECT_EQ(Mismatch(crop, 2), "") << "the crop holds the frame";

                // Outside the crop's rows of pixels, nothing changed.
                const auto after = Snapshot(*whole);
                for (int p = 0; p < PlaneCount(*whole); ++p) {
                    const uint8_t* base = whole->GetPlaneConst(static_cast<uint8_t>(p)).GetData();
                    const Proc::PlaneConst inside = crop.GetPlaneConst(static_cast<uint8_t>(p));
                    const int bytes = crop.GetPlaneRowBytes(static_cast<uint8_t>(p));
                    // One flag for each byte of the whole plane, set where the crop may write.
                    // With RGBA at 64x64 the stride is 256, so the crop starts at 16 x 256 + 16 x
                    // 4 = 4160 and its first row marks bytes 4160 to 4287.
                    std::vector<bool> mine(after[p].size(), false);
                    for (int64_t r = 0; r < inside.GetRows(); ++r)
                        for (int b = 0; b < bytes; ++b)
                            mine[static_cast<std::size_t>(inside.GetData() - base + r * inside.GetStride() + b)] = true;
                    // Counting first gives one failure for the plane instead of one for each stray
                    // byte.
                    std::size_t changed = 0;
                    for (std::size_t i = 0; i < after[p].size(); ++i)
                        changed += !mine[i] && after[p][i] != before[p][i];
                    EXPECT_EQ(changed, 0u) << "bytes changed outside the crop in plane " << p;
                }
            }
        g_pool.Clear();
    });
}

TEST_F(FrameTest, ARowOfAHugeStrideTransfersItsPixelsOnly)
{
    OnGl([](const ShaderStorage& storage) {
        auto video = HostFrame(PixFmt::RGBA, 8, 1, Layout::Tight);
        Fill(*video, 4);
        // One row: its stride says nothing, and must not size the transfer (4 GiB here).
        const int64_t stride = (int64_t{1} << 32) + 64;
        // The view points at the real 32 bytes of the row and only claims a larger stride. A
        // transfer sized by stride times rows would read far beyond them.
        SP<Proc::IDataVideo> view(new ViewVideo(video, 0, 1, stride));
        SP<Frame> frame = Frame::Create();
        frame->Upload(view, storage);
        auto back = HostFrame(PixFmt::RGBA, 8, 1, Layout::Tight);
        SP<Proc::IDataVideo> backView(new ViewVideo(back, 0, 1, stride));
        frame->Download(backView, storage);
        // The check reads the wrapped frame, because the download wrote through the view into its
        // pixels.
        EXPECT_EQ(Mismatch(*back, 4), "");
        // Several rows that far apart are more than GL's row length can say.
        auto tall = HostFrame(PixFmt::RGBA, 8, 2, Layout::Tight);
        // The stride, 2^40 bytes, divides evenly by 4, so the whole-pixel rule is met and only the
        // range is at fault: 2^38 pixels do not fit the 32-bit integer GL takes for a row length.
        // The refusal must come before a pixel is touched, since the second row lies 1 TiB past
        // the buffer.
        SP<Proc::IDataVideo> tallView(new ViewVideo(tall, 0, 2, int64_t{1} << 40));
        EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { frame->Upload(tallView, storage); }),
                               "A host plane stride of 1099511627776 bytes is beyond what OpenGL can transfer"));
        g_pool.Clear();
    });
}

TEST_F(FrameTest, PlaneViewsThatDoNotCoverTheirTextureAreRefusedBeforeAnyTransfer)
{
    OnGl([](const ShaderStorage& storage) {
        // The frames are 32x24. A YUV420P chroma plane needs 12 rows of 16 bytes, so 11 rows are
        // too few, although its padded stride is 64. An RGBA row needs 128 bytes, so 124 is one
        // pixel short, and a negative stride is judged by its magnitude. An RGB24 row needs 96
        // bytes, so 130 is long enough but no multiple of 3; 33 for NV12 fails in the same way on
        // 2-byte pixels.
        struct Case {
            PixFmt format;
            uint8_t plane;
            int64_t rows, stride; // 0: the plane's own
            const char* message;
            // Set only for the case without pixel data, where rows and stride are good and the
            // pointer is the one fault. The INT64_MIN case after it has no positive counterpart in
            // 64 bits, so its magnitude cannot be formed; the message prints the signed value.
            bool nullData = false;
        } cases[] = {
            {PixFmt::YUV420P, 1, 11, 0, "Plane 1 of the host frame has 11 rows of 64 bytes; its texture needs 12 rows of 16 bytes"},
            {PixFmt::RGBA, 0, 0, 124, "Plane 0 of the host frame has 24 rows of 124 bytes; its texture needs 24 rows of 128 bytes"},
            {PixFmt::RGBA, 0, 0, -124, "Plane 0 of the host frame has 24 rows of 124 bytes; its texture needs 24 rows of 128 bytes"},
            {PixFmt::RGB24, 0, 0, 130, "Plane 0 of the host frame has a stride of 130 bytes, not a whole number of 3-byte pixels"},
            {PixFmt::NV12, 1, 0, 33, "Plane 1 of the host frame has a stride of 33 bytes, not a whole number of 2-byte pixels"},
            {PixFmt::YUV444P, 2, 0, 0, "Plane 2 of the host frame has no pixel data", true},
            {PixFmt::RGBA, 0, 0, INT64_MIN, "Plane 0 of the host frame has a stride of -9223372036854775808 bytes"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.message);
            auto video = HostFrame(c.format, 32, 24, Layout::Padded);
            Fill(*video, 1);
            // Supplies the real rows and stride wherever a case holds 0. Zero is taken by that
            // meaning, so a plane of no rows or no stride cannot be written as a case here.
            const Proc::PlaneConst own = video->GetPlaneConst(c.plane);
            SP<Proc::IDataVideo> view(new ViewVideo(video, c.plane, c.rows ? c.rows : own.GetRows(),
                                                    c.stride ? c.stride : own.GetStride(), c.nullData));
            // Upload: refused before the frame changes.
            SP<Frame> frame = Frame::CreateIntermediate(PixFmt::BGRA, Info(4, 4));
            const auto names = Names(*frame);
            const std::string up = ThrownMessage<std::logic_error>([&] { frame->Upload(view, storage); });
            // Compares the whole first line of the message. If nothing was thrown or there is no
            // line break, substr keeps the text as it is and the comparison still reports it.
            EXPECT_EQ(up.substr(0, up.find('\n')), c.message);
            EXPECT_TRUE(frame->Compatible(PixFmt::BGRA, Info(4, 4)));
            // The names would differ if the upload had reallocated before checking the planes. The
            // frame started as a 4x4 BGRA one, unlike the cases, so a change of format or size
            // would show as well.
            EXPECT_EQ(Names(*frame), names);
            // Download: refused before the host frame is written.
            SP<Frame> source = Frame::CreateIntermediate(c.format, Info(32, 24));
            const std::string down = ThrownMessage<std::logic_error>([&] { source->Download(view, storage); });
            EXPECT_EQ(down.substr(0, down.find('\n')), c.message);
            EXPECT_EQ(Mismatch(*video, 1), "") << "the host frame is untouched";
        }
        g_pool.Clear();
    });
}

TEST_F(FrameTest, TheLastReleaseOnAHostThreadIsDeferredToTheWorker)
{
    OglManager& manager = OglManager::GetInstance();
    // The second frame has a width of 0: it holds a texture and yet is not valid. Its release has
    // to depend on the textures it holds and not on IsValid, or that texture would not reach the
    // pool.
    for (const Conf::FrameInfo info : {Info(64, 48), Info(0, 48)}) {
        SCOPED_TRACE(info.width);
        SP<Frame> frame = Frame::Create();
        OnGl([&] {
            g_pool.Clear();
            frame->Allocate(PixFmt::RGBA, info);
        });
        EXPECT_EQ(frame->IsValid(), info.width != 0) << "a frame holding textures, valid or not";
        Testkit::Gate gate;
        // 99 is neither of the expected counts, so a task that did not run cannot pass as one that
        // did.
        std::size_t beforeDeleter = 99, afterDeleter = 99;
        auto hold = MakeTask([&](OglCapability, const ShaderStorage&) { gate.Wait(); });
        auto before = MakeTask([&](OglCapability, const ShaderStorage&) { beforeDeleter = g_pool.GetCount(); });
        auto after = MakeTask([&](OglCapability, const ShaderStorage&) { afterDeleter = g_pool.GetCount(); });
        // The held task keeps the worker busy while this thread fills the queue. The order becomes
        // hold, before, the frame's deleter, after, and the two counts are read on either side of
        // the deleter.
        manager.DoBackgroundTask(hold);
        manager.DoBackgroundTask(before);
        frame.reset(); // the last reference, on this thread: a deleter is queued behind `before`
        manager.DoBackgroundTask(after);
        gate.Open();
        // Tasks run in queue order, so waiting for the last one also covers those before it. They
        // refer to local variables, which must not go out of scope sooner.
        after->WaitForComplete();
        EXPECT_EQ(beforeDeleter, 0u) << "the textures stay out of the pool until the deleter runs";
        EXPECT_EQ(afterDeleter, 1u);
        OnGl([] { g_pool.Clear(); });
    }
}

TEST_F(FrameTest, TexturesOfAStoppedContextAreNeitherReusedNorDeleted)
{
    OglManager& manager = OglManager::GetInstance();
    // Declared outside OnGl so that it survives the restart below with texture names from the
    // first context.
    SP<Frame> old = Frame::Create();
    OnGl([&](const ShaderStorage& storage) {
        auto host = HostFrame(PixFmt::YUV420P, 40, 30, Layout::Padded);
        Fill(*host, 5);
        old->Upload(host, storage);
    });
    manager.Deinitialize();
    manager.Initialize();
    // Without a running manager the next OnGl has no context to work in, so the test ends here.
    ASSERT_TRUE(manager.IsInitialized());
    OnGl([&](const ShaderStorage& storage) {
        g_pool.Clear();
        SP<Frame> first = Frame::Create(), second = Frame::Create();
        auto a = HostFrame(PixFmt::YUV420P, 40, 30, Layout::Padded), b = HostFrame(PixFmt::YUV420P, 40, 30, Layout::Padded);
        Fill(*a, 6);
        Fill(*b, 7);
        // Both frames have the format and size of the old one. Textures wrongly pooled by the old
        // frame would match their requests, and names it wrongly deleted could be theirs.
        first->Upload(a, storage);
        second->Upload(b, storage);
        // The new context hands out the same numbers again: releasing the old
        // frame here must neither delete nor pool what those numbers now name.
        old.reset();
        EXPECT_EQ(g_pool.GetCount(), 0u);
        auto outA = HostFrame(PixFmt::YUV420P, 40, 30, Layout::Tight), outB = HostFrame(PixFmt::YUV420P, 40, 30, Layout::Tight);
        // Reading both pictures back shows that each frame still has its own pixels after the old
        // frame's release. The seeds differ, so textures shared between the two would show as a
        // mismatch.
        first->Download(outA, storage);
        second->Download(outB, storage);
        EXPECT_EQ(Mismatch(*outA, 6), "");
        EXPECT_EQ(Mismatch(*outB, 7), "");
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    });
}

TEST_F(FrameTest, AFrameKeptAcrossARestartIsEmptyAndLeavesTheNewContextsFramesAlone)
{
    OglManager& manager = OglManager::GetInstance();
    SP<Frame> kept = Frame::Create();
    OnGl([&](const ShaderStorage& storage) {
        auto host = HostFrame(PixFmt::NV12, 40, 30, Layout::Padded);
        Fill(*host, 1);
        kept->Upload(host, storage);
    });
    manager.Deinitialize();
    manager.Initialize();
    ASSERT_TRUE(manager.IsInitialized());
    OnGl([&](const ShaderStorage& storage) {
        g_pool.Clear();
        SP<Frame> fresh = Frame::Create();
        auto a = HostFrame(PixFmt::NV12, 40, 30, Layout::Padded);
        Fill(*a, 2);
        fresh->Upload(a, storage);
        // Nothing was called on the frame since the restart: validity depends on the context its
        // textures came from, not just on having textures.
        EXPECT_FALSE(kept->IsValid()) << "its names died with the old context";
        EXPECT_FALSE(kept->Compatible(PixFmt::NV12, Info(40, 30)));
        // The target has the frame's own format and size, so the download can be refused only
        // because of the stopped context and not for a mismatch.
        auto out = HostFrame(PixFmt::NV12, 40, 30, Layout::Tight);
        EXPECT_NE(ThrownMessage<std::logic_error>([&] { kept->Download(out, storage); })
                      .find("the frame's textures belong to an OpenGL context that has stopped"),
                  std::string::npos);
        EXPECT_THROW(kept->ConvertToRGBA(storage), std::logic_error);
        // The next upload reallocates in this context, as into an empty frame.
        auto b = HostFrame(PixFmt::NV12, 40, 30, Layout::Padded);
        Fill(*b, 3);
        kept->Upload(b, storage);
        EXPECT_TRUE(kept->IsValid());
        // The same target serves both downloads. Each one overwrites all visible bytes, with seed
        // 3 and then seed 2, so the second check cannot pass on what the first left behind.
        kept->Download(out, storage);
        EXPECT_EQ(Mismatch(*out, 3), "");
        fresh->Download(out, storage);
        EXPECT_EQ(Mismatch(*out, 2), "") << "the fresh frame kept its own pixels";
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    });
}

namespace {

// Counts destructions so a test can tell a freed frame from a leaked one. The counter is atomic
// because the last release may happen on the worker, and it is held by pointer, so it must outlive
// the frame.
struct CountedFrame final : Frame {
    std::atomic<int>* destroyed;
    explicit CountedFrame(std::atomic<int>* d) : destroyed(d) {}
    ~CountedFrame() override { ++*destroyed; }
};

} // namespace

TEST_F(FrameTest, AReleaseWithoutAWorkerFreesTheFrameWithoutGlCalls)
{
    OglManager& manager = OglManager::GetInstance();
    std::atomic<int> destroyed{0};
    SP<Frame> frame(new CountedFrame(&destroyed));
    OnGl([&] { frame->Allocate(PixFmt::NV12, Info(32, 32)); });
    // Stopping the manager first leaves no worker to hand the frame to and no context in which its
    // textures could be deleted.
    manager.Deinitialize();
    // Capturing starts after the stop, so messages from Deinitialize itself do not count against
    // the release.
    Testkit::LogCapture log;
    frame.reset();
    EXPECT_EQ(destroyed, 1) << "freed at once";
    EXPECT_EQ(log.Texts(google::GLOG_ERROR), std::vector<std::string>{}) << "no GL object was touched";
}

TEST_F(FrameTest, AttachedFramesAreAllocatedBeforeRunAndDroppedAfter)
{
    OglManager& manager = OglManager::GetInstance();
    SP<Frame> first = Frame::Create(), second = Frame::Create();
    PixFmt seen = PixFmt::None;
    Conf::FrameInfo seenInfo;
    std::vector<unsigned int> seenNames;
    // Exposes the frame the task holds to a callable the test can set. Run passes m_frame on,
    // which by then must be allocated: the body reads its format and texture names.
    struct Probe final : IOglTask {
        std::function<void(const SP<Frame>&)> body;
        void Run(OglCapability, const ShaderStorage&) override { body(m_frame); }
    };
    SP<Probe> task(new Probe);
    task->body = [&](const SP<Frame>& f) {
        seen = f->GetPixelFormat();
        seenInfo = f->GetFrameInfo();
        seenNames = Names(*f);
    };
    task->AttachFrame(first, PixFmt::RGBA, Info(8, 8));
    task->AttachFrame(second, PixFmt::NV12, Info(16, 12));
    // A task has room for one frame. Attaching the second drops the reference to the first,
    // leaving the test's own, while the second is held by the test and the task.
    EXPECT_EQ(first->GetRefCount(), 1u) << "the first frame was replaced";
    EXPECT_EQ(second->GetRefCount(), 2u);
    manager.DoBackgroundTask(task);
    task->WaitForComplete();
    EXPECT_TRUE(task->IsDone());
    EXPECT_EQ(seen, PixFmt::NV12);
    EXPECT_EQ(seenInfo, Info(16, 12));
    EXPECT_EQ(second->GetRefCount(), 1u) << "the task holds no reference after Execute";
    // The frame is used when the task executes, so attaching one afterwards could have no effect
    // and is refused.
    EXPECT_TRUE(StartsWith(ThrownMessage<std::logic_error>([&] { task->AttachFrame(first, PixFmt::RGBA, Info(8, 8)); }),
                           "The frame must be attached before the task is executed\n"));

    // A valid frame is not reallocated, whatever format was attached.
    SP<Probe> again(new Probe);
    // The copied body writes to the same variables as before, so seen and seenNames are from this
    // second run when they are checked.
    again->body = task->body;
    again->AttachFrame(second, PixFmt::RGBA, Info(4, 4));
    manager.DoBackgroundTask(again);
    again->WaitForComplete();
    // The attached format and info serve only to allocate a frame that is not yet valid. This one
    // keeps its NV12 textures although RGBA at 4x4 was asked for.
    EXPECT_EQ(seen, PixFmt::NV12);
    EXPECT_EQ(seenNames, Names(*second));
}

TEST_F(FrameTest, ADeleterCancelledAtTheStopStillFreesItsFrame)
{
    std::atomic<int> destroyed{0};
    OglManager& manager = OglManager::GetInstance();
    SP<Frame> frame(new CountedFrame(&destroyed));
    OnGl([&] { frame->Allocate(PixFmt::RGB24, Info(16, 16)); });
    Testkit::Gate gate;
    // Keeps the worker busy so that the frame's deleter is still queued when the manager stops.
    manager.DoBackgroundTask(MakeTask([&](OglCapability, const ShaderStorage&) { gate.Wait(); }));
    frame.reset(); // its deleter waits behind the held task
    // The count is still 0 because the release only queued a deleter; the frame lives on until
    // that is run or cancelled.
    EXPECT_EQ(destroyed, 0);
    // This thread will be inside Deinitialize, which cannot finish while the held task runs, so
    // another thread has to open the gate. The delay gives the stop time to begin; opening sooner
    // could let the deleter run normally, and the cancelled path would go untested.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.Open();
    });
    Testkit::LogCapture log;
    manager.Deinitialize(); // cancels the deleter
    opener.join();
    EXPECT_EQ(destroyed, 1) << "the cancelled deleter freed the frame";
    EXPECT_EQ(log.Texts(google::GLOG_ERROR), std::vector<std::string>{}) << "without GL calls";
}

TEST_F(FrameTest, ATaskCancelledAtTheStopMayHoldTheLastReferenceToAFrame)
{
    OglManager& manager = OglManager::GetInstance();
    std::atomic<int> destroyed{0};
    SP<Frame> frame(new CountedFrame(&destroyed));
    OnGl([&] { frame->Allocate(PixFmt::YUV420P, Info(32, 32)); });
    Testkit::Gate gate;
    manager.DoBackgroundTask(MakeTask([&](OglCapability, const ShaderStorage&) { gate.Wait(); }));
    // The task does nothing when run. It is there only to carry the frame's reference into the
    // queue.
    SP<IOglTask> holder = MakeTask([](OglCapability, const ShaderStorage&) {});
    holder->AttachFrame(frame, PixFmt::YUV420P, Info(32, 32));
    manager.DoBackgroundTask(holder);
    // Both local references go, the task's and the frame's. From here only the queue keeps the
    // task alive, and only the task keeps the frame alive.
    holder.reset();
    frame.reset(); // the queued task holds the last reference now
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        gate.Open();
    });
    // The cancelled task lets go of the frame inside the stop: its release must
    // not wait for the manager that is stopping.
    std::atomic<bool> stopped{false};
    // The stop runs on its own thread so that this one can watch the clock. If the release did
    // block, a direct call would hang the test run without a message.
    std::thread stopper([&] {
        manager.Deinitialize();
        stopped = true;
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stopped && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A stuck thread cannot be joined, and destroying a joinable std::thread terminates the
    // program. The process therefore leaves through _Exit, which runs no destructors and need not
    // flush output, so the failure text is flushed by hand first.
    if (!stopped) {
        ADD_FAILURE() << "Deinitialize did not return within 20 s: the release waited for the stopping manager";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // The flag is set after Deinitialize has returned, so this join is short. Both threads must be
    // joined before the gate and the flags they refer to go out of scope.
    stopper.join();
    opener.join();
    EXPECT_FALSE(manager.IsInitialized());
    EXPECT_EQ(destroyed, 1) << "the cancelled task's reference freed the frame";
}
