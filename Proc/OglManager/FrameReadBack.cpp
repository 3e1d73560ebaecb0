// The frame's read-back into host memory in another format: each output
// plane by the route its conversion plan gives it, drawn now and read back
// by PendingDownload::Finish.
#include "Proc/OglManager/Frame.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <epoxy/gl.h>

#include "Proc/OglManager/ConversionPlan.h"
#include "Proc/OglManager/DestroyOnWorker.h"
#include "Proc/OglManager/FrameParts/BlockPass.h"
#include "Proc/OglManager/FrameParts/BlockRoute.h"
#include "Proc/OglManager/FrameParts/FrameSupport.h"
#include "Proc/OglManager/FrameParts/HostPlanes.h"
#include "Proc/OglManager/FrameParts/PlaneDraw.h"
#include "Proc/OglManager/FrameParts/WordRoute.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "host/AvDataVideo.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl {

namespace {

using Private::RequireWorkerThread;

// How long Finish waits for its draws before it reads anyway (1 s).
constexpr GLuint64 kDrawnWait = 1000ull * 1000 * 1000;

// Reads the input's chroma and writes output plane p of it to host, moving
// the bytes on the CPU: the shuffle costs less than a pass over the plane.
// `interleaved` keeps a semi-planar input's bytes for its second plane.
void RepackChroma(const std::vector<Texture*>& textures, PixFmt from, PixFmt to, uint8_t p, const Proc::Plane& host,
                  const ShaderStorage& storage, std::vector<uint8_t>& interleaved)
{
    const FrameLayout& in = GetFrameLayout(from);
    const PlaneLayout& plane = GetFrameLayout(to).planes[p];
    const std::size_t w = static_cast<std::size_t>(textures[1]->GetWidth());
    const std::size_t h = static_cast<std::size_t>(textures[1]->GetHeight());
    const auto row = [&host](std::size_t y) { return host.GetData() + static_cast<int64_t>(y) * host.GetStride(); };
    if (in.family == LayoutFamily::PlanarYuv) {
        // Every byte is read into it: no need to clear it first, once a frame.
        const auto planes = std::make_unique_for_overwrite<uint8_t[]>(2 * w * h);
        uint8_t* u = planes.get();
        uint8_t* v = u + w * h;
        Private::ReadPlane(Proc::Plane(u, static_cast<int64_t>(w), static_cast<int64_t>(h)), 1, *textures[1], storage,
                           true);
        Private::ReadPlane(Proc::Plane(v, static_cast<int64_t>(w), static_cast<int64_t>(h)), 1, *textures[2], storage,
                           true);
        const bool vu = std::string(plane.channels) == "VU";
        const uint8_t* first = vu ? v : u;
        const uint8_t* second = vu ? u : v;
        for (std::size_t y = 0; y < h; ++y) {
            uint8_t* d = row(y);
            const uint8_t* a = first + y * w;
            const uint8_t* b = second + y * w;
            for (std::size_t x = 0; x < w; ++x) {
                d[2 * x] = a[x];
                d[2 * x + 1] = b[x];
            }
        }
        return;
    }
    if (interleaved.empty()) {
        interleaved.resize(2 * w * h);
        Private::ReadPlane(Proc::Plane(interleaved.data(), static_cast<int64_t>(2 * w), static_cast<int64_t>(h)), 2,
                           *textures[1], storage, true);
    }
    const std::size_t at = std::string(in.planes[1].channels).find(plane.channels[0]);
    for (std::size_t y = 0; y < h; ++y) {
        uint8_t* d = row(y);
        const uint8_t* s = interleaved.data() + y * 2 * w + at;
        for (std::size_t x = 0; x < w; ++x)
            d[x] = s[2 * x];
    }
}

} // namespace

void Frame::DownloadConverted(const SP<Proc::IDataVideo>& data, const ShaderStorage& storage,
                              const Proc::ColourDescription& colour) const
{
    BeginDownloadConverted(data, storage, colour)->Finish(storage);
}

Frame::PendingDownload::~PendingDownload()
{
    // m_whole and m_lit go to the worker by themselves; the pool's textures
    // and the fence are sent there.
    if (m_textures.empty() && !m_drawn)
        return;
    if (IsOpenGLThread()) {
        DeleteDrawn();
        for (Texture* t : m_textures)
            Private::GiveBack(t);
        return;
    }
    Private::DestroyOnWorker(
        [textures = m_textures, drawn = m_drawn, in = m_drawnIn] {
            if (drawn && in == Private::RunningContextGeneration())
                glDeleteSync(static_cast<GLsync>(drawn));
            for (Texture* t : textures)
                Private::GiveBack(t);
        },
        [] {});
}

void Frame::PendingDownload::Drawn()
{
    if (!m_reads.empty() && !m_drawn) {
        m_drawn = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        m_drawnIn = Private::RunningContextGeneration();
    }
    // The GPU starts on the draws while the worker goes on.
    glFlush();
}

void Frame::PendingDownload::DeleteDrawn() noexcept
{
    if (m_drawn && m_drawnIn == Private::RunningContextGeneration())
        glDeleteSync(static_cast<GLsync>(m_drawn));
    m_drawn = nullptr;
}

void Frame::PendingDownload::Finish(const ShaderStorage& storage)
{
    RequireWorkerThread("Frame::PendingDownload::Finish");
    if (m_finished)
        TALVEK_THROW(std::logic_error("Frame::PendingDownload::Finish was called before"));
    for (const Read& r : m_reads)
        if (!Private::BelongsToRunningContext(r.texture))
            TALVEK_THROW(std::logic_error(
                "Frame::PendingDownload::Finish: its textures belong to an OpenGL context that has stopped"));
    m_finished = true;
    // The draws done first: a read of a texture that draws still in the
    // driver's queue touch waits for the whole queue, the next pictures'
    // draws too. The reads wait by themselves, so a wait that fails or times
    // out costs only that.
    if (m_drawn)
        glClientWaitSync(static_cast<GLsync>(m_drawn), GL_SYNC_FLUSH_COMMANDS_BIT, kDrawnWait);
    DeleteDrawn();
    for (const Read& r : m_reads) {
        if (r.firstRow < 0) {
            Private::ReadPlane(r.host, r.bytesPerPixel, *r.texture, storage, true);
            continue;
        }
        // The plane's rows of a texture that holds several, straight into
        // the host rows; read from the texture, not through the framebuffer
        // (a texture bound to draw into counts as in use by every queued draw).
        glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(r.host.GetStride() / 4));
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glGetTextureSubImage(r.texture->GetName(), 0, 0, r.firstRow, 0, r.texels, r.rows, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                             static_cast<GLsizei>(std::min<int64_t>(r.host.GetStride() * r.rows, INT32_MAX)),
                             r.host.GetData());
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    }
    if (auto* h = dynamic_cast<Proc::AvDataVideo*>(m_data.get()))
        h->SetColourDescription(m_colour);
    m_data.reset();
}

std::unique_ptr<Frame::PendingDownload> Frame::BeginDownloadConverted(const SP<Proc::IDataVideo>& data,
                                                                     const ShaderStorage& storage,
                                                                     const Proc::ColourDescription& colour) const
{
    return BeginDownloadConverted(data, storage, colour, Proc::ToneCurve::Bt2390, true);
}

std::unique_ptr<Frame::PendingDownload> Frame::BeginDownloadConverted(const SP<Proc::IDataVideo>& data,
                                                                     const ShaderStorage& storage,
                                                                     const Proc::ColourDescription& colour,
                                                                     Proc::ToneCurve tone, bool dither) const
{
    if (m_textures.empty())
        TALVEK_THROW(std::logic_error("Trying to download empty frame"));
    RequireWorkerThread("Frame::DownloadConverted");
    RequireLiveTextures("Frame::DownloadConverted");
    if (!data)
        TALVEK_THROW(std::logic_error("Frame::DownloadConverted needs a host frame, got null"));
    const PixFmt format = data->GetPixelFormat();
    const Conf::FrameInfo info = data->GetFrameInfo();
    if (!HasFrameLayout(format))
        TALVEK_THROW(std::logic_error("Frame::DownloadConverted can not convert into format " +
                                      std::to_string(static_cast<int>(format))));
    if (info.width != m_info.width || info.height != m_info.height)
        TALVEK_THROW(std::logic_error("mismatch size of Frame and destination IDataVideo"));
    Private::CheckHostPlanes(*data, format, m_info, true);
    const Private::WordRoute words = Private::GetWordRoute(storage);
    ConversionRequest request = ConversionRequest::Between(m_pixelFormat, m_colour, m_info.width, m_info.height, format, colour);
    request.tone = tone;
    request.dither = dither;
    const auto planned = ConversionPlan::For(request, Private::DriverOf(&words, words.pairs && Private::BlocksUsable(storage)));
    const ConversionPlan& plan = *planned;
    // Lit blocks land in the host rows as they are: every other row of the
    // luma, and the chroma planes whole; rows that run backwards go lights first.
    bool inBlocks = plan.LightInBlocks();
    for (uint8_t p = 0; inBlocks && p < Proc::GetPlanesCount(*data); ++p)
        inBlocks = data->GetPlane(p).GetStride() > 0;
    if (plan.LightsFirst() && !inBlocks) {
        const SP<Frame> lit = const_cast<Frame*>(this)->ConvertTo(storage, plan.LitFormat(), plan.LitColour(), tone, false);
        std::unique_ptr<PendingDownload> pending = lit->BeginDownloadConverted(data, storage, colour, tone, dither);
        pending->m_lit = lit;
        return pending;
    }
    std::unique_ptr<PendingDownload> pending(new PendingDownload);
    if (plan.ConversionIsIdentity()) {
        Download(data, storage, ReadBack::Direct); // with the description: nothing is left for Finish
        return pending;
    }
    const Private::ConversionSetup c =
        Private::Setup(m_pixelFormat, m_colour, format, colour, plan.ColourChanges(), m_info, tone, dither);
    pending->m_data = data;
    pending->m_colour = plan.ResultColour();

    const FrameLayout& out = GetFrameLayout(format);
    const ScopeExitFunctionWrapper linear([this]() noexcept { Private::FilterLinearly(m_textures); });
    std::vector<uint8_t> chromaBytes; // a semi-planar input's chroma, read once for both planes
    // A target drawn now and read back by Finish: the pending download owns it.
    const auto target = [&pending](unsigned w, unsigned h, int textureFormat, int internalFormat) {
        pending->m_textures.reserve(pending->m_textures.size() + 1);
        Texture* t = Private::g_pool.GetTex(w, h, textureFormat, internalFormat);
        pending->m_textures.push_back(t);
        return t;
    };
    const auto later = [&pending](Texture* t, const Proc::Plane& host, unsigned bytesPerPixel) {
        pending->m_reads.push_back({t, host, bytesPerPixel, -1, 0, 0});
    };
    // Planar chroma that passes filter is interleaved once for all of them,
    // into a texture kept until the draws that read it are done with it.
    Texture* uv = nullptr;
    const ScopeExitFunctionWrapper filterUv([&uv]() noexcept {
        if (uv)
            Private::FilterLinearly({uv});
    });
    std::vector<Texture*> interleaved;
    const auto inputsOf = [&](const PlanePlan& r) -> const std::vector<Texture*>& {
        if (!r.interleavedChroma)
            return m_textures;
        if (!uv) {
            uv = target(static_cast<unsigned>(m_textures[1]->GetWidth()), static_cast<unsigned>(m_textures[1]->GetHeight()),
                        GetFormatRG(), GetFormatInternalRG8());
            Private::InterleaveChroma(storage, m_textures, *uv);
            interleaved = m_textures;
            interleaved[1] = uv;
        }
        return interleaved;
    };
    // Whether a host plane's rows allow the route: words are read as they
    // are (the rows must run forwards, 16-byte aligned); packed texels need
    // rows of whole texels.
    const auto fits = [](const PlanePlan& r, const Proc::Plane& h) {
        if (r.route == PlaneRoute::Words || r.route == PlaneRoute::Blocks)
            return h.GetStride() > 0 && (r.height <= 1 || h.GetStride() % 16 == 0);
        return r.height <= 1 || h.GetStride() % 4 == 0;
    };
    glFlush();
    for (uint8_t p = 0; p < out.planeCount; ++p) {
        const PlaneLayout& plane = out.planes[p];
        const Proc::Plane host = data->GetPlane(p);
        PlanePlan r = plan.Planes()[p];
        // A plane that stays as it is is read from this frame's own textures now.
        if (r.route == PlaneRoute::Copy) {
            Private::ReadPlane(host, plane.bytesPerTexel, *m_textures[static_cast<std::size_t>(r.source)], storage, true);
            continue;
        }
        if (r.route == PlaneRoute::LitBlocks) {
            // Plane 0's pass draws them all: the luma's upper and lower rows of
            // the blocks, then the chroma, each at its size in blocks.
            const unsigned w = r.width / 2, h = r.height / 2;
            std::vector<Texture*> targets;
            for (const int row : {0, 1}) {
                targets.push_back(target(w, h, GetFormatRG(), GetFormatInternalRG8()));
                later(targets.back(), Proc::Plane(host.GetData() + row * host.GetStride(), 2 * host.GetStride(), h), 2);
            }
            for (uint8_t q = 1; q < out.planeCount; ++q) {
                const bool pairs = out.planes[q].bytesPerTexel == 2;
                targets.push_back(pairs ? target(w, h, GetFormatRG(), GetFormatInternalRG8())
                                        : target(w, h, GetFormatRED(), GetFormatInternalR8()));
                later(targets.back(), data->GetPlane(q), pairs ? 2 : 1);
            }
            Private::DrawRoute route;
            route.litBlocks = true;
            route.more.assign(targets.begin() + 1, targets.end());
            Private::DrawPlane(storage, c, m_pixelFormat, format, 0, m_textures, *targets.front(), route);
            break;
        }
        if (r.route == PlaneRoute::CpuRepack) {
            RepackChroma(m_textures, m_pixelFormat, format, p, host, storage, chromaBytes);
            continue;
        }
        // In blocks, each row of the blocks lands in every other row of its plane.
        if (r.route == PlaneRoute::Blocks && r.pairsWithNext && fits(r, host) &&
            fits(r, data->GetPlane(static_cast<uint8_t>(p + 1)))) {
            // U and V of full height from one pass: U's two rows of blocks, then V's.
            const std::vector<Texture*>& inputs = inputsOf(r);
            std::vector<Texture*> targets;
            for (const uint8_t q : {p, static_cast<uint8_t>(p + 1)}) {
                const Proc::Plane plane = data->GetPlane(q);
                for (const int row : {0, 1}) {
                    targets.push_back(target(r.width / 16, r.height / 2, GL_RGBA_INTEGER, GL_RGBA32UI));
                    later(targets.back(),
                          Proc::Plane(plane.GetData() + row * plane.GetStride(), 2 * plane.GetStride(), r.height / 2), 16);
                }
            }
            // A semi-planar frame's chroma as the upload kept it, two pairs to a
            // texel (a planar frame's kept plane 1 is its U alone: not pairs).
            Texture* pairs = GetFrameLayout(m_pixelFormat).family == LayoutFamily::SemiPlanar ? PackedPlane(1) : nullptr;
            const Private::ChromaBlockPass pass{m_pixelFormat, format, m_colour.siting, GetFormatRG() == GL_LUMINANCE_ALPHA,
                                                pairs != nullptr};
            Private::DrawInBlocks(storage, pass.Text(), pass.Name(), nullptr, nullptr, pairs ? *pairs : *inputs[1], targets);
            ++p;
            continue;
        }
        if (r.route == PlaneRoute::Blocks && !r.pairsWithNext && fits(r, host)) {
            // The luma four samples to a texel: as the upload kept it, or packed now.
            Texture* luma = PackedPlane(0);
            if (!luma) {
                luma = target(r.width / 4, r.height, GL_RGBA, GL_RGBA8);
                Private::Repack(storage, *m_textures[0], *luma);
            }
            const std::vector<Texture*>& inputs = inputsOf(r);
            std::vector<Texture*> targets;
            for (const int row : {0, 1}) {
                targets.push_back(target(r.width / 4, r.height / 2, GL_RGBA_INTEGER, GL_RGBA32UI));
                later(targets.back(),
                      Proc::Plane(host.GetData() + row * host.GetStride(), 2 * host.GetStride(), r.height / 2), 16);
            }
            const Private::BlockPass pass{m_pixelFormat, format, m_colour.siting, GetFormatRG() == GL_LUMINANCE_ALPHA,
                                          words.rounding};
            const glm::mat4 matrix(c.matrix);
            Private::DrawInBlocks(storage, pass.Text(), pass.Name(), &matrix, luma, *inputs[1], targets);
            continue;
        }
        if (r.route == PlaneRoute::Blocks)
            r.route = PlaneRoute::Words; // rows that do not hold words: on as the one-pixel passes go
        if (r.pairsWithNext && fits(r, host)) {
            const Proc::Plane hostV = data->GetPlane(static_cast<uint8_t>(p + 1));
            if (fits(r, hostV)) {
                Texture* u = target(r.width / 16, r.height, GL_RGBA_INTEGER, GL_RGBA32UI);
                Texture* v = target(r.width / 16, r.height, GL_RGBA_INTEGER, GL_RGBA32UI);
                const std::vector<Texture*>& inputs = inputsOf(r);
                Private::DrawPlane(storage, c, m_pixelFormat, format, p, inputs, *u,
                                   {16, &words, &inputs != &m_textures, v});
                later(u, host, 16);
                later(v, hostV, 16);
                ++p;
                continue;
            }
        }
        if (r.route == PlaneRoute::Words && !fits(r, host)) {
            // Rows that do not hold words may still hold packed texels.
            const unsigned bytes = plane.bytesPerTexel;
            const uint8_t packing = bytes < 4 ? static_cast<uint8_t>(4 / bytes) : 1;
            r.route = packing > 1 && r.width % packing == 0 ? PlaneRoute::Packed : PlaneRoute::Whole;
            r.perTexel = packing;
        }
        if (r.route == PlaneRoute::Packed && !fits(r, host))
            r.route = PlaneRoute::Whole;
        const std::vector<Texture*>& inputs = inputsOf(r);
        const bool fromInterleaved = &inputs != &m_textures;
        if (r.route == PlaneRoute::Words) {
            Texture* packed = target(r.width / r.perTexel, r.height, GL_RGBA_INTEGER, GL_RGBA32UI);
            Private::DrawPlane(storage, c, m_pixelFormat, format, p, inputs, *packed,
                               {r.perTexel, &words, fromInterleaved});
            later(packed, host, 16);
        } else if (r.route == PlaneRoute::Packed) {
            Texture* packed = target(r.width / r.perTexel, r.height, GL_RGBA, GL_RGBA8);
            Private::DrawPlane(storage, c, m_pixelFormat, format, p, inputs, *packed, {r.perTexel, nullptr, fromInterleaved});
            later(packed, host, 4);
        } else {
            // Drawn as ConvertTo draws it, into a frame of the format's own textures.
            if (!pending->m_whole)
                pending->m_whole = CreateIntermediate(format, m_info);
            Private::DrawPlane(storage, c, m_pixelFormat, format, p, inputs, *pending->m_whole->GetTexture(p),
                               {1, nullptr, fromInterleaved});
            later(pending->m_whole->GetTexture(p), host, plane.bytesPerTexel);
        }
    }
    pending->Drawn();
    return pending;
}

} // namespace Talvek::Ogl
