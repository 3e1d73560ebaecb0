/*
 * Gives a video frame its GPU storage: pooled textures, one for each plane, chosen by pixel
 * format. A table built at static initialization maps a format to its shader and its allocate,
 * upload and download functions; Allocate and CreateIntermediate look the format up and run its
 * allocate entry on the worker thread. That entry gives the old textures back, takes the new
 * planes in index order and records format and size last, so a frame that failed halfway does not
 * count as valid. The last Release hands a frame that still holds textures to the worker for
 * destruction.
 */
#include "Proc/OglManager/Frame.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <epoxy/gl.h>

#include "Proc/OglManager/DestroyOnWorker.h"
#include "Proc/OglManager/FrameParts/FrameSupport.h"
#include "Proc/OglManager/Private/FrameChecks.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "Proc/OglManager/Private/ThreadAffinity.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl {


namespace {

// Both lists are filled by Action::Initialize while s_actions is constructed, so they must stay
// defined above it: within one file, statics are initialized in order of definition.
NoDestructor<std::vector<PixFmt>> g_supportedPixFmt;
NoDestructor<std::vector<PixFmt>> g_addedPixFmt;

} // namespace


namespace {

using Private::CheckInfo;
using Private::Describe;
using Private::RequireWorkerThread;

} // namespace

template <>
int Channals<PixFmt::RGBA>() { return GL_RGBA; }
template <>
int Channals<PixFmt::BGRA>() { return GL_BGRA; }
// GL has names for the BGRA and BGR orders, so those formats can share the RGBA shader. ARGB and
// ABGR are passed as if they were RGBA, which leaves their channels in the wrong places; their
// table rows name shaders of their own for that reason.
template <>
int Channals<PixFmt::ARGB>() { return GL_RGBA; }
template <>
int Channals<PixFmt::ABGR>() { return GL_RGBA; }
template <>
int Channals<PixFmt::RGB24>() { return GL_RGB; }
template <>
int Channals<PixFmt::BGR24>() { return GL_BGR; }

std::map<PixFmt, Frame::Action> Frame::Action::Initialize()
{
    using A = Frame::Action;
    std::map<PixFmt, Action> rows{
        {PixFmt::YUV420P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::RGB24, {PixelFormatShader::RGBA, &A::Allocate_RGB<PixFmt::RGB24>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::BGR24, {PixelFormatShader::RGBA, &A::Allocate_RGB<PixFmt::BGR24>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::YUV422P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUV444P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUV410P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUV411P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::NV12, {PixelFormatShader::NV12, &A::Allocate_NV, &A::Upload_NV, &A::Download_NV}},
        {PixFmt::NV21, {PixelFormatShader::NV21, &A::Allocate_NV, &A::Upload_NV, &A::Download_NV}},
        {PixFmt::ARGB, {PixelFormatShader::ARGB, &A::Allocate_RGB<PixFmt::ARGB>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::RGBA, {PixelFormatShader::RGBA, &A::Allocate_RGB<PixFmt::RGBA>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::ABGR, {PixelFormatShader::ABGR, &A::Allocate_RGB<PixFmt::ABGR>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::BGRA, {PixelFormatShader::RGBA, &A::Allocate_RGB<PixFmt::BGRA>, &A::Upload_RGB, &A::Download_RGB}},
        {PixFmt::YUV440P, {PixelFormatShader::YUV, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUVA420P, {PixelFormatShader::YUVA, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUVA422P, {PixelFormatShader::YUVA, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
        {PixFmt::YUVA444P, {PixelFormatShader::YUVA, &A::Allocate_YUV, &A::Upload_YUV, &A::Download_YUV}},
    };
    // Must run before the deep formats are added below, or they would be listed as supported too.
    // The list comes out in the map's key order, not in the order of the rows above.
    for (const auto& row : rows)
        g_supportedPixFmt->push_back(row.first);
    // Drawn by their own program, they would be taken as 8-bit samples (or,
    // grey, as colour): only the conversions read them (Frame::Draw refuses them).
    for (const PixFmt deep : {PixFmt::YUV420P10LE, PixFmt::YUV422P10LE, PixFmt::YUV444P10LE, PixFmt::YUV420P12LE,
                              PixFmt::YUV422P12LE, PixFmt::YUV444P12LE, PixFmt::YUV420P16LE, PixFmt::YUV444P16LE,
                              PixFmt::YUVA444P16LE, PixFmt::P010LE, PixFmt::P016LE, PixFmt::RGB48LE, PixFmt::RGBA64LE,
                              PixFmt::GRAY8, PixFmt::GRAY10LE, PixFmt::GRAY12LE, PixFmt::GRAY16LE,
                              PixFmt::X2RGB10LE, PixFmt::GBRP10LE, PixFmt::GBRP16LE}) {
        rows.emplace(deep, Action{PixelFormatShader::RGBA, &A::Allocate_Layout, &A::Upload_Layout, &A::Download_Layout});
        g_addedPixFmt->push_back(deep);
    }
    return rows;
}

namespace {

// A task may still convert a frame while the process exits.
const NoDestructor<std::map<PixFmt, Frame::Action>> s_actions(Frame::Action::Initialize());

} // namespace

// Bound to the table above, so it has to be defined after s_actions.
const std::map<PixFmt, Frame::Action>& Frame::Action::g_actions = *s_actions;

// The reference stays good for the life of the process, since the table is const and not destroyed
// at exit. Both callers look the format up before they touch a frame, so an unknown format changes
// nothing.
const Frame::Action& Frame::Action::GetAction(PixFmt format)
{
    const auto it = g_actions.find(format);
    if (it == g_actions.end())
        TALVEK_THROW(std::logic_error("Unsupported frame type passed"));
    return it->second;
}

// The list is filled during static initialization, whose order between files is not fixed, so it
// should not be read from another file's static initializer.
const std::vector<PixFmt>& GetSupportedPxlFmt()
{
    return *g_supportedPixFmt;
}

const std::vector<PixFmt>& GetAddedPxlFmt()
{
    return *g_addedPixFmt;
}

// The format comes from T; the unnamed parameter only keeps the signature the table needs. Like
// the other allocate functions it does not check the thread itself: its callers in Frame do.
template <PixFmt T>
void Frame::Action::Allocate_RGB(Frame& frame, const Conf::FrameInfo& info, PixFmt)
{
    CheckInfo(info);
    const PixFmtDescription& d = Describe(T);
    // Comes after the checks, so that an exception from them leaves the frame with its old
    // picture. From here to Adopt the frame has no format and is not valid.
    frame.GiveBackTextures();
    frame.TakePlane(static_cast<unsigned>(info.width), static_cast<unsigned>(info.height), Channals<T>(),
                    d.hasAlpha ? GL_RGBA8 : GL_RGB8);
    frame.Adopt(T, info);
}

// The template's body is visible in this file only; these lines let other files link against it.
template void Frame::Action::Allocate_RGB<PixFmt::RGBA>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::BGRA>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::ARGB>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::ABGR>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::RGB24>(Frame&, const Conf::FrameInfo&, PixFmt);
template void Frame::Action::Allocate_RGB<PixFmt::BGR24>(Frame&, const Conf::FrameInfo&, PixFmt);

// One single-channel 8-bit texture for each plane. For YUV420P at 1920x1080 that is 1920x1080 for
// luma and 960x540 for each of the two chroma planes.
void Frame::Action::Allocate_YUV(Frame& frame, const Conf::FrameInfo& info, PixFmt format)
{
    CheckInfo(info);
    const FrameLayout& layout = GetFrameLayout(format);
    frame.GiveBackTextures();
    for (uint8_t p = 0; p < layout.planeCount; ++p)
        frame.TakePlane(layout.planes[p].Width(static_cast<unsigned>(info.width)),
                        layout.planes[p].Height(static_cast<unsigned>(info.height)), GetFormatRED(), GetFormatInternalR8());
    frame.Adopt(format, info);
}

// The second plane keeps its two interleaved chroma samples in one two-channel texel, so NV12 at
// 1920x1080 takes a 1920x1080 and a 960x540 texture. NV21 is allocated the same way; its swapped
// chroma order is left to its shader.
void Frame::Action::Allocate_NV(Frame& frame, const Conf::FrameInfo& info, PixFmt format)
{
    CheckInfo(info);
    const FrameLayout& layout = GetFrameLayout(format);
    frame.GiveBackTextures();
    const auto w = static_cast<unsigned>(info.width), h = static_cast<unsigned>(info.height);
    frame.TakePlane(layout.planes[0].Width(w), layout.planes[0].Height(h), GetFormatRED(), GetFormatInternalR8());
    frame.TakePlane(layout.planes[1].Width(w), layout.planes[1].Height(h), GetFormatRG(), GetFormatInternalRG8());
    frame.Adopt(format, info);
}

// Here the component type varies as well, so format, internal format and type are asked for plane
// by plane instead of being fixed to 8 bits.
void Frame::Action::Allocate_Layout(Frame& frame, const Conf::FrameInfo& info, PixFmt format)
{
    CheckInfo(info);
    const FrameLayout& layout = GetFrameLayout(format);
    frame.GiveBackTextures();
    for (uint8_t p = 0; p < layout.planeCount; ++p) {
        const Private::PlaneTexture t = Private::PlaneTextureOf(layout, p);
        frame.TakePlane(layout.planes[p].Width(static_cast<unsigned>(info.width)),
                        layout.planes[p].Height(static_cast<unsigned>(info.height)), t.format, t.internalFormat, t.type);
    }
    frame.Adopt(format, info);
}

SP<Frame> Frame::Create()
{
    return SP<Frame>(new Frame);
}

// If the allocation throws, the local reference frees the frame, and its destructor gives back the
// planes taken so far.
SP<Frame> Frame::CreateIntermediate(PixFmt format, const Conf::FrameInfo& info)
{
    const Action& action = Action::GetAction(format);
    RequireWorkerThread("Frame::CreateIntermediate");
    SP<Frame> frame = Create();
    action.allocate(*frame, info, format);
    return frame;
}

Frame::~Frame()
{
    GiveBackTextures();
}

// Relaxed order is enough, because a new reference is made from one that already keeps the frame
// alive.
uint32_t Frame::AddRef() const
{
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t Frame::GetRefCount() const
{
    return m_refCount.load(std::memory_order_acquire);
}

// The release half publishes this holder's writes and the acquire half lets the last holder see
// them all before the frame is deleted. A result of 0 does not mean the frame is gone already: off
// the worker, its destruction may still be queued.
uint32_t Frame::Release() const
{
    const uint32_t left = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left != 0)
        return left;
    Frame* self = const_cast<Frame*>(this);
    // Textures (of a valid frame or not) go back to the pool on the worker only.
    if (m_textures.empty() || IsOpenGLThread()) {
        delete self;
        return 0;
    }
    // Unrun, the frame's textures are forgotten where it is freed: they
    // belong to a context that is gone or going.
    Private::DestroyOnWorker([self] { delete self; }, [] {});
    return 0;
}

// The new frame has this one's format and size, but the pixels are not copied.
SP<Frame> Frame::AllocateIntermediate() const
{
    if (!IsValid())
        TALVEK_THROW(std::logic_error("It is impossible to allocate a new frame from an invalid one"));
    return CreateIntermediate(m_pixelFormat, m_info);
}

void Frame::Allocate(PixFmt format, const Conf::FrameInfo& info)
{
    // A matching frame keeps its textures and their contents, so this is no way to clear a
    // picture. It also returns before the thread check, which applies only when textures are
    // really replaced.
    if (Compatible(format, info))
        return;
    const Action& action = Action::GetAction(format);
    RequireWorkerThread("Frame::Allocate");
    action.allocate(*this, info, format);
}

bool Frame::Compatible(PixFmt format, const Conf::FrameInfo& info) const
{
    // Textures of a stopped context hold nothing any more: such a frame is
    // reallocated as an empty one would be.
    return m_pixelFormat == format && m_info == info && !HoldsStaleTextures();
}

// One stale plane condemns the whole frame. A frame without textures is not stale, which is why
// IsValid tests for emptiness separately.
bool Frame::HoldsStaleTextures() const
{
    for (const Texture* t : m_textures)
        if (!Private::BelongsToRunningContext(t))
            return true;
    return false;
}

void Frame::RequireLiveTextures(const char* operation) const
{
    if (HoldsStaleTextures())
        TALVEK_THROW(std::logic_error(std::string(operation) +
                                      ": the frame's textures belong to an OpenGL context that has stopped"));
}

// An empty frame may be reset on any thread, as there is nothing to hand to the pool.
void Frame::Reset()
{
    if (!m_textures.empty())
        RequireWorkerThread("Frame::Reset");
    GiveBackTextures();
}

bool Frame::IsValid() const
{
    return m_pixelFormat != PixFmt::None && m_info.width != 0 && m_info.height != 0 && !m_textures.empty() &&
           !HoldsStaleTextures();
}

// The frame keeps ownership: the pointer must not be used after the frame is reset, reallocated or
// freed. A plane index beyond the last gives null.
Texture* Frame::GetTexture(unsigned int plane) const
{
    // Whoever holds a plane may draw into it: the packed copy may no longer be its bytes.
    m_packedCurrent.store(false, std::memory_order_relaxed);
    return plane < m_textures.size() ? m_textures[plane] : nullptr;
}

Texture* Frame::GetFirstTexture() const
{
    return GetTexture(0);
}

// Returns the number of units taken, so the caller can go on from firstUnit plus that number. An
// NV12 frame with firstUnit 2 takes units 2 and 3 and returns 2; an empty frame takes none and
// returns 0.
unsigned int Frame::UseTextures(unsigned int firstUnit) const
{
    if (!m_textures.empty()) {
        RequireWorkerThread("Frame::UseTextures");
        RequireLiveTextures("Frame::UseTextures");
    }
    for (std::size_t i = 0; i < m_textures.size(); ++i)
        m_textures[i]->Use(static_cast<int>(firstUnit + i));
    return static_cast<unsigned int>(m_textures.size());
}

// Leaves the frame as an empty one, whatever state it was in, including an allocation that stopped
// halfway. Calling it again is harmless, as happens when a frame is destroyed after Reset.
void Frame::GiveBackTextures() noexcept
{
    for (Texture* t : m_textures)
        Private::GiveBack(t);
    m_textures.clear();
    // Each slot is nulled as its texture is handed over; otherwise the next call would give the
    // same texture back twice.
    for (Texture*& t : m_packed)
        Private::GiveBack(std::exchange(t, nullptr));
    m_packedCurrent.store(false, std::memory_order_relaxed);
    m_pixelFormat = PixFmt::None;
    m_info = Conf::FrameInfo{0, 0, 0, 0};
}

// The order of calls sets the plane index that GetTexture and UseTextures go by.
void Frame::TakePlane(unsigned int width, unsigned int height, int format, int internalFormat, int type)
{
    Texture* t = Private::g_pool.GetTex(width, height, format, internalFormat, type);
    try {
        m_textures.push_back(t);
    } catch (...) {
        // The texture is not in the list yet, so GiveBackTextures would miss it and the pool would
        // never get it back.
        Private::GiveBack(t);
        throw;
    }
}

// Call it only once all planes are taken: the format and size recorded here are what make IsValid
// and Compatible accept the frame.
void Frame::Adopt(PixFmt format, const Conf::FrameInfo& info)
{
    m_pixelFormat = format;
    m_info = info;
}

} // namespace Talvek::Ogl
