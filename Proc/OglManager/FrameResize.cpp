// The frame resampled to another size: each plane at its own size, in two
// separable passes through one pooled intermediate texture, with the weights
// of each axis computed once per (filter, sizes) and read from a small float
// texture. A one-byte plane goes four samples to a fragment: its across pass
// packs them into the bytes of one texel, the down pass reads four columns
// a texel, and the result's bytes are copied into the plane. A frame's
// one-byte planes are drawn together into rows of two textures, which a
// resized read-back reads straight from; there, from planes kept four
// samples to a texel, the across pass draws four rows a fragment as words
// (a texel a block of 4 x 4 samples) for the down pass to read.
#include "Proc/OglManager/Frame.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <epoxy/gl.h>

#include "Proc/OglManager/ConversionPlan.h"
#include "Proc/OglManager/GLBuffer.h"
#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/Private/PerContext.h"
#include "Proc/OglManager/FrameParts/BlockRoute.h"
#include "Proc/OglManager/FrameParts/FrameSupport.h"
#include "Proc/OglManager/FrameParts/HostPlanes.h"
#include "Proc/OglManager/FrameParts/PlaneDraw.h"
#include "Proc/OglManager/FrameParts/ResizePass.h"
#include "Proc/OglManager/FrameParts/WordRoute.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/ScaleFilter.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "host/Exception.h"
#include "host/ScopeExit.h"

namespace Talvek::Ogl {

namespace {

using Private::ResizeText;
using Private::ResizeShaderName;
using Private::WeightTexture;

// Unit 0 read nearest and clamped to the edge while it lives, whatever the
// bound texture's own parameters: every tap reads a texel's centre (the
// nearest texel is the same value, fetched for a fraction of the filtered
// read's cost), and taps beyond the picture read its edge sample.
class EdgeSampler {
public:
    EdgeSampler()
    {
        glGenSamplers(1, &m_name);
        glSamplerParameteri(m_name, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glSamplerParameteri(m_name, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glSamplerParameteri(m_name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glSamplerParameteri(m_name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glBindSampler(0, m_name);
    }
    EdgeSampler(const EdgeSampler&) = delete;
    EdgeSampler& operator=(const EdgeSampler&) = delete;
    ~EdgeSampler()
    {
        glBindSampler(0, 0);
        glDeleteSamplers(1, &m_name);
    }

private:
    GLuint m_name = 0;
};

// Where a pass draws: the rectangle of the attached target it covers (none:
// the whole target), its output sample (0, 0) at `origin`; and where its
// input sample (0, 0) lies in the source (a mirrored pass reads a whole
// source).
struct Region {
    glm::ivec4 viewport{0};
    glm::vec2 origin{0.0f}, from{0.0f};
};

void Cover(ShaderProgram& program, const Region& region)
{
    if (region.viewport.z > 0)
        glViewport(region.viewport.x, region.viewport.y, region.viewport.z, region.viewport.w);
    program.Uniform("origin", region.origin);
    program.Uniform("from", region.from);
}

// One axis of `in` input samples to `out`, into the attached target.
void DrawAxis(const ShaderStorage& storage, const Texture& source, int in, int out, ScaleFilter filter,
              bool horizontal, bool linearLight, const Frame::Mirror& mirror, const Region& region)
{
    const auto weights = ComputeAxisWeights(filter, in, out);
    // Rows whose weights repeat read them from the program's text (across,
    // the one-sample pass measures slower so: it keeps its table).
    if (const auto phases = Private::PhasesOf(*weights);
        !horizontal && !linearLight && phases.phases && weights->taps * phases.phases <= Private::kMostPhasedTaps) {
        const std::string key =
            "phased resize " + std::to_string(static_cast<int>(filter)) + " " + std::to_string(in) + " " + std::to_string(out);
        ShaderProgram& program =
            storage.KeptProgram(key, VShader::Id::Quad, [&] { return Private::PhasedDownText(*weights, phases); },
                                "Resize_down_" + std::to_string(in) + "_" + std::to_string(out));
        const EdgeSampler sampler;
        program.Use();
        source.Use(0);
        program.Uniform("tex", 0);
        program.Uniform("in_size", glm::vec2(static_cast<float>(source.GetWidth()), static_cast<float>(source.GetHeight())));
        program.Uniform("mirror", glm::vec2(mirror.horizontal ? 1.0f : 0.0f, mirror.vertical ? 1.0f : 0.0f));
        Cover(program, region);
        storage.Quad().Activate();
        storage.Quad().Draw(program);
        return;
    }
    const int groups = (weights->taps + 3) / 4;
    // The table of one axis, made once per context and kept while it is in use.
    const Texture& table = storage.KeptTexture(
        "resize " + std::to_string(static_cast<int>(filter)) + " " + std::to_string(in) + " " + std::to_string(out),
        [&] { return WeightTexture(*weights, out); });
    const EdgeSampler sampler;
    ShaderProgram& program =
        storage.ProgramOf(VShader::Id::Quad, ResizeText(groups, linearLight), ResizeShaderName(groups, linearLight));
    program.Use();
    source.Use(0);
    table.Use(1);
    program.Uniform("tex", 0);
    program.Uniform("weights", 1);
    program.Uniform("in_size", glm::vec2(static_cast<float>(source.GetWidth()), static_cast<float>(source.GetHeight())));
    program.Uniform("axis", horizontal ? glm::vec2(1.0f, 0.0f) : glm::vec2(0.0f, 1.0f));
    program.Uniform("rows", static_cast<float>(out));
    program.Uniform("wcols", static_cast<float>(groups + 1));
    program.Uniform("mirror", glm::vec2(mirror.horizontal ? 1.0f : 0.0f, mirror.vertical ? 1.0f : 0.0f));
    Cover(program, region);
    storage.Quad().Activate();
    storage.Quad().Draw(program);
    glActiveTexture(GL_TEXTURE0);
}

// The down pass of `in` rows to `out`, several rows a fragment, into the
// attached targets (location j: the rows j, j + count, ...).
void DrawGroupedDown(const ShaderStorage& storage, const Texture& source, const Private::GroupedRows& rows,
                     ScaleFilter filter, int in, int out, const Region& region)
{
    const std::string key = "grouped resize " + std::to_string(static_cast<int>(filter)) + " " + std::to_string(in) + " " +
                            std::to_string(out) + " " + std::to_string(rows.count);
    ShaderProgram& program =
        storage.KeptProgram(key, VShader::Id::Quad, [&] { return Private::GroupedDownText(rows); },
                            "Resize_down_" + std::to_string(rows.count) + "_rows_" + std::to_string(in) + "_" +
                                std::to_string(out));
    const EdgeSampler sampler;
    program.Use();
    source.Use(0);
    program.Uniform("tex", 0);
    program.Uniform("in_size", glm::vec2(static_cast<float>(source.GetWidth()), static_cast<float>(source.GetHeight())));
    Cover(program, region);
    storage.Quad().Activate();
    storage.Quad().Draw(program);
}

// The across pass of a one-byte plane from its packed copy, four rows a
// fragment into the attached RGBA32UI target (PackedSourceAcrossWordsText).
void DrawWordsAcross(const ShaderStorage& storage, const Texture& packed, const Private::PackedAxis& axis,
                     ScaleFilter filter, int in, int out, Private::WordRounding rounding, const Region& region)
{
    const std::string key = "words resize " + std::to_string(static_cast<int>(filter)) + " " + std::to_string(in) + " " +
                            std::to_string(out) + " " + std::to_string(static_cast<int>(rounding));
    ShaderProgram& program =
        storage.KeptProgram(key, VShader::Id::Quad, [&] { return Private::PackedSourceAcrossWordsText(axis, rounding); },
                            "Resize_words_across_" + std::to_string(in) + "_" + std::to_string(out));
    program.Use();
    packed.Use(0);
    program.Uniform("quads", 0);
    program.Uniform("quads_w", packed.GetWidth());
    program.Uniform("quads_h", packed.GetHeight());
    Cover(program, region);
    storage.Quad().Activate();
    storage.Quad().Draw(program);
}

// The grouped down pass reading the words DrawWordsAcross drew, into the attached targets.
void DrawWordsDown(const ShaderStorage& storage, const Texture& words, const Private::GroupedRows& rows,
                   ScaleFilter filter, int in, int out, const Region& region)
{
    const std::string key = "words grouped resize " + std::to_string(static_cast<int>(filter)) + " " + std::to_string(in) +
                            " " + std::to_string(out) + " " + std::to_string(rows.count);
    ShaderProgram& program =
        storage.KeptProgram(key, VShader::Id::Quad, [&] { return Private::GroupedDownFromWordsText(rows); },
                            "Resize_words_down_" + std::to_string(rows.count) + "_rows_" + std::to_string(in) + "_" +
                                std::to_string(out));
    // An integer texture is complete only sampled nearest.
    const EdgeSampler sampler;
    program.Use();
    words.Use(0);
    program.Uniform("words", 0);
    program.Uniform("words_h", words.GetHeight());
    Cover(program, region);
    storage.Quad().Activate();
    storage.Quad().Draw(program);
}

void Pass(const ShaderStorage& storage, Texture& source, Texture& target, ScaleFilter filter, bool horizontal,
          bool linearLight, const Frame::Mirror& mirror = {})
{
    storage.FBO().Attach(target);
    DrawAxis(storage, source, horizontal ? source.GetWidth() : source.GetHeight(),
             horizontal ? target.GetWidth() : target.GetHeight(), filter, horizontal, linearLight, mirror, {});
}

// The packed across weights of a one-byte plane `in` samples wide to `out`,
// or none when the window is too long to write out.
std::shared_ptr<const Private::PackedAxis> PackedAcrossOf(ScaleFilter filter, int in, int out)
{
    auto axis = Private::PackedAxisOf(filter, in, out);
    return axis->length > Private::kLongestPackedWindow ? nullptr : axis;
}

// The across pass of a one-byte plane to `out` samples, four to a texel of
// the attached RGBA8 target ((out + 3) / 4 texels of it): the weights written
// into the program when they repeat, read from a table otherwise.
void DrawPackedAcross(const ShaderStorage& storage, const Texture& source, const Private::PackedAxis& axis,
                      ScaleFilter filter, int out, const Frame::Mirror& mirror, const Region& region,
                      const Texture* packed = nullptr)
{
    const int in = source.GetWidth();
    const std::string key =
        "packed resize " + std::to_string(static_cast<int>(filter)) + " " + std::to_string(in) + " " + std::to_string(out);
    // The plane's copy four samples to a texel, where the upload kept one
    // and the driver reads its bytes as the plane's: a fetch for four of the
    // window's samples, the same sums.
    if (packed && axis.phases && !mirror.horizontal && !mirror.vertical && packed->GetWidth() * 4 == in &&
        packed->GetHeight() == source.GetHeight() && Private::BlocksUsable(storage)) {
        ShaderProgram& program =
            storage.KeptProgram(key + " from packed", VShader::Id::Quad,
                                [&] { return Private::PackedSourceAcrossText(axis); },
                                "Resize_packed_source_" + std::to_string(in) + "_" + std::to_string(out));
        program.Use();
        packed->Use(0);
        program.Uniform("quads", 0);
        program.Uniform("quads_w", packed->GetWidth());
        program.Uniform("quads_h", packed->GetHeight());
        Cover(program, region);
        storage.Quad().Activate();
        storage.Quad().Draw(program);
        return;
    }
    ShaderProgram& program =
        axis.phases ? storage.KeptProgram(key, VShader::Id::Quad, [&] { return Private::PackedAcrossText(axis); },
                                           "Resize_packed_" + std::to_string(in) + "_" + std::to_string(out))
                     : storage.ProgramOf(VShader::Id::Quad, Private::PackedAcrossText(axis.length),
                                         "Resize_packed_" + std::to_string(axis.length));
    // Made (and bound on the active unit) before the source is bound.
    const Texture* table =
        axis.phases ? nullptr : &storage.KeptTexture(key, [&] { return Private::PackedWeightTexture(axis); });
    const EdgeSampler sampler;
    program.Use();
    source.Use(0);
    program.Uniform("tex", 0);
    if (table) {
        table->Use(1);
        program.Uniform("weights", 1);
        program.Uniform("rows", static_cast<float>(axis.fragments));
        program.Uniform("wcols", static_cast<float>(axis.length + 1));
    }
    program.Uniform("in_size", glm::vec2(static_cast<float>(source.GetWidth()), static_cast<float>(source.GetHeight())));
    program.Uniform("mirror", glm::vec2(mirror.horizontal ? 1.0f : 0.0f, mirror.vertical ? 1.0f : 0.0f));
    Cover(program, region);
    storage.Quad().Activate();
    storage.Quad().Draw(program);
    glActiveTexture(GL_TEXTURE0);
}

using Private::Repack;

Texture* PackedTexture(int width, int height)
{
    return Private::g_pool.GetTex(static_cast<unsigned>((width + 3) / 4), static_cast<unsigned>(height), GL_RGBA,
                                  GL_RGBA8);
}

} // namespace

namespace {

void CheckResize(const FrameLayout& layout, int width, int height, ScaleFilter filter, bool linearLight)
{
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    if (width < 1 || height < 1 || width > largest || height > largest)
        TALVEK_THROW(std::logic_error("Frame::Resize to " + std::to_string(width) + "x" + std::to_string(height) +
                                      ": sizes run from 1 to " + std::to_string(largest)));
    ComputeAxisWeights(filter, 1, 1); // refuses an unknown filter before any GL work
    if (linearLight && layout.family != LayoutFamily::PackedRgb)
        TALVEK_THROW(std::logic_error("Frame::Resize in linear light takes packed RGB frames"));
}

// A one-byte plane resized four samples to a fragment: the across pass
// packs them, the down pass reads four columns to a texel, and the bytes land
// in the plane. False when the plane or the step does not allow it.
bool ResizePacked(const ShaderStorage& storage, Texture& source, Texture& plane, ScaleFilter filter,
                  const Frame::Mirror& mirror, ResizeStep::Kind kind)
{
    const bool across = kind == ResizeStep::Kind::Across || kind == ResizeStep::Kind::Both;
    // Down alone cannot turn a row around inside its texels.
    if (source.GetInternalFormat() != GL_R8 || (kind != ResizeStep::Kind::Both && kind != ResizeStep::Kind::Across &&
                                                (kind != ResizeStep::Kind::Down || mirror.horizontal)))
        return false;
    const int width = plane.GetWidth();
    const auto axis = across ? PackedAcrossOf(filter, source.GetWidth(), width) : nullptr;
    if (across && !axis)
        return false;
    Texture* rows = PackedTexture(width, source.GetHeight());
    const ScopeExitFunctionWrapper giveRows([&]() noexcept { Private::GiveBack(rows); });
    if (across) {
        storage.FBO().Attach(*rows);
        DrawPackedAcross(storage, source, *axis, filter, width, mirror, {});
    } else {
        Repack(storage, source, *rows);
    }
    if (kind == ResizeStep::Kind::Across) {
        Repack(storage, *rows, {{&plane, 0}});
        return true;
    }
    Texture* result = PackedTexture(width, plane.GetHeight());
    const ScopeExitFunctionWrapper giveResult([&]() noexcept { Private::GiveBack(result); });
    Pass(storage, *rows, *result, filter, false, false, Frame::Mirror{false, across ? false : mirror.vertical});
    Repack(storage, *result, {{&plane, 0}});
    return true;
}

// The rows beyond a plane's own, on either side, that resizing `in` rows to
// `out` reads.
int Reach(ScaleFilter filter, int in, int out)
{
    const auto w = ComputeAxisWeights(filter, in, out);
    int reach = 0;
    for (const int first : w->first)
        reach = std::max({reach, -first, first + w->taps - in});
    return reach;
}

// The plan of a resize of a frame in `format` and `colour` from `from`'s size to `to`'s.
std::shared_ptr<const ConversionPlan> ResizePlan(PixFmt format, const Proc::ColourDescription& colour,
                                                 const Conf::FrameInfo& from, const Conf::FrameInfo& to,
                                                 ScaleFilter filter, const Frame::Mirror& mirror)
{
    ConversionRequest request = ConversionRequest::Between(format, colour, from.width, from.height, format, colour);
    request.outWidth = to.width;
    request.outHeight = to.height;
    request.mirror = mirror;
    request.filter = filter;
    return ConversionPlan::For(request);
}

// A one-byte plane to resize both ways, and its size after.
struct JoinedPlane {
    Texture* source;
    int width, height;
    const Texture* packed = nullptr; // the source four samples to a texel, where the upload kept it
};

// The one-byte planes that change size both ways, drawn together: each
// across pass draws into rows of its own in one packed texture (and as many
// rows above and below as its down pass reads beyond the plane, the edge
// rows repeated, so that pass reads them as the edge), each down pass into
// its rows of `result`, a packed texture from the pool the caller gives back;
// `at` gets each plane's first row there. The driver finishes what a target
// holds before a pass reads it: two targets for all the planes in place of
// two for each. Nothing drawn (and null) when a plane's window is too long.
// Given `more`, the down passes may draw 4 or 2 rows a fragment where every
// plane's rows group so (GroupRows): `result` then holds rows 0, n, 2n, ...
// of each plane, `more` the textures of rows 1, n + 1, ... and on (none
// otherwise), each plane's nth as many rows from its `at`.
Texture* DrawJoined(const ShaderStorage& storage, const std::vector<JoinedPlane>& planes, ScaleFilter filter,
                    const Frame::Mirror& mirror, std::vector<int>& at, std::vector<Texture*>* more = nullptr)
{
    struct Placed {
        std::shared_ptr<const Private::PackedAxis> axis;
        int reach = 0, rowsAt = 0;
        std::shared_ptr<const Private::GroupedRows> groups;
    };
    std::vector<Placed> placed;
    at.clear();
    if (more)
        more->clear();
    int widest = 0, rows = 0, results = 0;
    for (const JoinedPlane& plane : planes) {
        auto axis = PackedAcrossOf(filter, plane.source->GetWidth(), plane.width);
        if (!axis)
            return nullptr;
        const int reach = Reach(filter, plane.source->GetHeight(), plane.height);
        placed.push_back({std::move(axis), reach, rows, {}});
        widest = std::max(widest, plane.width);
        rows += plane.source->GetHeight() + 2 * reach;
    }
    // The most rows a fragment that every plane's rows and the driver's targets allow.
    int count = 1;
    GLint targets = 1;
    glGetIntegerv(GL_MAX_DRAW_BUFFERS, &targets);
    for (const int n : {4, 2}) {
        if (!more || count > 1)
            break;
        if (n > targets)
            continue;
        bool all = true;
        for (std::size_t p = 0; p < planes.size() && all; ++p) {
            placed[p].groups = Private::GroupedRowsOf(filter, planes[p].source->GetHeight(), planes[p].height, n);
            all = placed[p].groups->phases > 0;
        }
        if (all)
            count = n;
    }
    for (const JoinedPlane& plane : planes) {
        at.push_back(results);
        results += plane.height / count;
    }
    // Grouped down passes from packed sources: the across passes draw four
    // rows a fragment, as words, each plane's rows from a multiple of four.
    const Private::WordRoute route = count > 1 ? Private::GetWordRoute(storage) : Private::WordRoute{};
    // (The down pass marks its samples precise: GL_ARB_gpu_shader5, asked once per context.)
    bool words = route.usable && !mirror.horizontal && !mirror.vertical &&
                 Private::OncePerContext([] { return epoxy_has_gl_extension("GL_ARB_gpu_shader5"); }) &&
                 Private::BlocksUsable(storage);
    for (std::size_t p = 0; p < planes.size() && words; ++p)
        words = planes[p].packed && placed[p].axis->phases && planes[p].packed->GetWidth() * 4 == planes[p].source->GetWidth() &&
                planes[p].packed->GetHeight() == planes[p].source->GetHeight();
    if (words) {
        rows = 0;
        for (std::size_t p = 0; p < planes.size(); ++p) {
            placed[p].rowsAt = rows;
            rows += (planes[p].source->GetHeight() + 2 * placed[p].reach + 3) / 4 * 4;
        }
    }
    // A tall picture's planes may not fit one texture together: each goes alone.
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    if (rows > largest || results > largest)
        return nullptr;
    Texture* across = words ? Private::g_pool.GetTex(static_cast<unsigned>((widest + 3) / 4), static_cast<unsigned>(rows / 4),
                                                     GL_RGBA_INTEGER, GL_RGBA32UI)
                            : PackedTexture(widest, rows);
    const ScopeExitFunctionWrapper giveAcross([&]() noexcept { Private::GiveBack(across); });
    Texture* result = PackedTexture(widest, results);
    bool handed = false;
    const ScopeExitFunctionWrapper giveResult([&]() noexcept {
        if (!handed)
            Private::GiveBack(result);
    });
    storage.FBO().Attach(*across);
    for (std::size_t p = 0; p < planes.size(); ++p) {
        const JoinedPlane& plane = planes[p];
        const Placed& from = placed[p];
        if (words) {
            const int texelRows = (plane.source->GetHeight() + 2 * from.reach + 3) / 4;
            const Region region{{0, from.rowsAt / 4, (plane.width + 3) / 4, texelRows},
                                {0.0f, static_cast<float>(from.rowsAt / 4)},
                                {0.0f, static_cast<float>(-from.reach)}};
            DrawWordsAcross(storage, *plane.packed, *from.axis, filter, plane.source->GetWidth(), plane.width,
                            route.rounding, region);
            continue;
        }
        const Region region{{0, from.rowsAt, (plane.width + 3) / 4, plane.source->GetHeight() + 2 * from.reach},
                            {0.0f, static_cast<float>(from.rowsAt + from.reach)},
                            {0.0f, 0.0f}};
        DrawPackedAcross(storage, *plane.source, *from.axis, filter, plane.width, mirror, region, plane.packed);
    }
    storage.FBO().Attach(*result);
    // Rows 1, n + 1, ... and on into targets of their own, drawn with the first.
    std::vector<Texture*> others;
    const ScopeExitFunctionWrapper giveOthers([&]() noexcept {
        for (Texture* t : others)
            Private::GiveBack(t);
    });
    for (int j = 1; j < count; ++j)
        others.push_back(PackedTexture(widest, results));
    if (!others.empty())
        Private::AttachMore(others);
    const ScopeExitFunctionWrapper single([n = others.size()]() noexcept {
        if (n)
            Private::DetachMore(n);
    });
    for (std::size_t p = 0; p < planes.size(); ++p) {
        const JoinedPlane& plane = planes[p];
        const Placed& from = placed[p];
        const Region region{{0, at[p], (plane.width + 3) / 4, plane.height / count},
                            {0.0f, static_cast<float>(at[p])},
                            {0.0f, static_cast<float>(from.rowsAt + from.reach)}};
        if (words)
            DrawWordsDown(storage, *across, *from.groups, filter, plane.source->GetHeight(), plane.height, region);
        else if (count > 1)
            DrawGroupedDown(storage, *across, *from.groups, filter, plane.source->GetHeight(), plane.height, region);
        else
            DrawAxis(storage, *across, plane.source->GetHeight(), plane.height, filter, false, false, {}, region);
    }
    if (more)
        more->swap(others);
    handed = true;
    return result;
}

// The same into the planes (sources and targets), through one read-back of
// the rows. False, with nothing drawn, when DrawJoined draws nothing.
bool ResizeJoined(const ShaderStorage& storage, const std::vector<std::pair<Texture*, Texture*>>& planes,
                  const std::vector<const Texture*>& packed, ScaleFilter filter, const Frame::Mirror& mirror)
{
    std::vector<JoinedPlane> joined;
    for (std::size_t p = 0; p < planes.size(); ++p)
        joined.push_back({planes[p].first, planes[p].second->GetWidth(), planes[p].second->GetHeight(), packed[p]});
    std::vector<int> at;
    Texture* result = DrawJoined(storage, joined, filter, mirror, at);
    if (!result)
        return false;
    const ScopeExitFunctionWrapper giveResult([&]() noexcept { Private::GiveBack(result); });
    std::vector<std::pair<Texture*, int>> copies;
    for (std::size_t p = 0; p < planes.size(); ++p)
        copies.emplace_back(planes[p].second, at[p]);
    Repack(storage, *result, copies);
    return true;
}

} // namespace

SP<Frame> Frame::Resize(const ShaderStorage& storage, int width, int height, ScaleFilter filter, bool linearLight)
{
    const FrameLayout& layout = GetFrameLayout(m_pixelFormat);
    Private::RequireWorkerThread("Frame::Resize");
    RequireLiveTextures("Frame::Resize");
    CheckResize(layout, width, height, filter, linearLight);
    if (width == m_info.width && height == m_info.height)
        return SP<Frame>(this);
    Conf::FrameInfo info = m_info;
    info.width = width;
    info.height = height;
    SP<Frame> result = CreateIntermediate(m_pixelFormat, info);
    ResizeInto(storage, *result, filter, linearLight);
    return result;
}

void Frame::ResizeInto(const ShaderStorage& storage, Frame& target, ScaleFilter filter, bool linearLight)
{
    ResizeInto(storage, target, filter, Mirror{}, linearLight);
}

void Frame::ResizeInto(const ShaderStorage& storage, Frame& target, ScaleFilter filter, const Mirror& mirror,
                       bool linearLight)
{
    const FrameLayout& layout = GetFrameLayout(m_pixelFormat);
    Private::RequireWorkerThread("Frame::ResizeInto");
    RequireLiveTextures("Frame::ResizeInto");
    if (&target == this)
        TALVEK_THROW(std::logic_error("Frame::ResizeInto needs another frame as its target"));
    Conf::FrameInfo info = target.IsValid() ? target.m_info : m_info;
    CheckResize(layout, info.width, info.height, filter, linearLight);
    info.aspectNum = m_info.aspectNum;
    info.aspectDen = m_info.aspectDen;
    if (target.m_pixelFormat != m_pixelFormat || !target.IsValid())
        target.Allocate(m_pixelFormat, info);
    target.m_colour = m_colour;
    const auto planned = ResizePlan(m_pixelFormat, m_colour, m_info, info, filter, mirror);
    const ConversionPlan& plan = *planned;
    // The one-byte planes that change size both ways go together; the others
    // (and those, when their windows are too long) one by one.
    std::vector<std::pair<Texture*, Texture*>> joined;
    std::vector<const Texture*> packed;
    for (uint8_t p = 0; p < layout.planeCount; ++p)
        if (!linearLight && m_textures[p]->GetInternalFormat() == GL_R8 &&
            plan.ResizeSteps()[p].kind == ResizeStep::Kind::Both) {
            packed.push_back(PackedPlane(p));
            joined.emplace_back(m_textures[p], target.GetTexture(p));
        }
    const bool together = !joined.empty() && ResizeJoined(storage, joined, packed, filter, mirror);
    for (uint8_t p = 0; p < layout.planeCount; ++p) {
        Texture& source = *m_textures[p];
        Texture& plane = *target.GetTexture(p);
        if (together && std::any_of(joined.begin(), joined.end(), [&](const auto& j) { return j.first == &source; }))
            continue;
        if (!linearLight && ResizePacked(storage, source, plane, filter, mirror, plan.ResizeSteps()[p].kind))
            continue;
        switch (plan.ResizeSteps()[p].kind) {
        case ResizeStep::Kind::Both: {
            Texture* between = Private::g_pool.GetTex(static_cast<unsigned>(plane.GetWidth()),
                                                      static_cast<unsigned>(source.GetHeight()), source.GetFormat(),
                                                      source.GetInternalFormat(), source.GetType());
            const ScopeExitFunctionWrapper giveBack([&]() noexcept { Private::GiveBack(between); });
            Pass(storage, source, *between, filter, true, linearLight, mirror);
            Pass(storage, *between, plane, filter, false, linearLight);
            break;
        }
        case ResizeStep::Kind::Across:
        case ResizeStep::Kind::Down:
            Pass(storage, source, plane, filter, plan.ResizeSteps()[p].kind == ResizeStep::Kind::Across, linearLight,
                 mirror);
            break;
        case ResizeStep::Kind::Mirror:
            Pass(storage, source, plane, ScaleFilter::Nearest, true, false, mirror);
            break;
        case ResizeStep::Kind::Copy:
            glCopyImageSubData(source.GetName(), GL_TEXTURE_2D, 0, 0, 0, 0, plane.GetName(), GL_TEXTURE_2D, 0, 0, 0, 0,
                               plane.GetWidth(), plane.GetHeight(), 1);
            break;
        }
    }
}

} // namespace Talvek::Ogl

namespace Talvek::Ogl {

std::unique_ptr<Frame::PendingDownload> Frame::BeginDownloadResized(const SP<Proc::IDataVideo>& data,
                                                                    const ShaderStorage& storage, ScaleFilter filter,
                                                                    const Mirror& mirror)
{
    if (m_textures.empty())
        TALVEK_THROW(std::logic_error("Frame::BeginDownloadResized: the frame is empty"));
    const FrameLayout& layout = GetFrameLayout(m_pixelFormat);
    Private::RequireWorkerThread("Frame::BeginDownloadResized");
    RequireLiveTextures("Frame::BeginDownloadResized");
    if (!data)
        TALVEK_THROW(std::logic_error("Frame::BeginDownloadResized needs a host frame, got null"));
    if (data->GetPixelFormat() != m_pixelFormat)
        TALVEK_THROW(std::logic_error("Frame::BeginDownloadResized reads into the frame's own format"));
    Conf::FrameInfo info = data->GetFrameInfo();
    CheckResize(layout, info.width, info.height, filter, false);
    info.aspectNum = m_info.aspectNum;
    info.aspectDen = m_info.aspectDen;
    Private::CheckHostPlanes(*data, m_pixelFormat, info, true);
    const auto planned = ResizePlan(m_pixelFormat, m_colour, m_info, info, filter, mirror);
    // Every plane one byte, both ways, into host rows of whole texels.
    std::vector<JoinedPlane> planes;
    for (uint8_t p = 0; p < layout.planeCount; ++p) {
        const PlaneLayout& plane = layout.planes[p];
        const Proc::Plane host = data->GetPlane(p);
        const int width = static_cast<int>(plane.Width(static_cast<unsigned>(info.width)));
        const int height = static_cast<int>(plane.Height(static_cast<unsigned>(info.height)));
        if (m_textures[p]->GetInternalFormat() != GL_R8 || planned->ResizeSteps()[p].kind != ResizeStep::Kind::Both ||
            width % 4 != 0 || host.GetStride() <= 0 || host.GetStride() % 4 != 0)
            break;
        planes.push_back({m_textures[p], width, height, PackedPlane(p)});
    }
    std::unique_ptr<PendingDownload> pending(new PendingDownload);
    pending->m_textures.reserve(4);
    std::vector<int> at;
    std::vector<Texture*> more;
    Texture* result = planes.size() == layout.planeCount ? DrawJoined(storage, planes, filter, mirror, at, &more) : nullptr;
    if (!result) {
        // Through a resized frame, which the read-back keeps until it is done.
        SP<Frame> resized = CreateIntermediate(m_pixelFormat, info);
        ResizeInto(storage, *resized, filter, mirror);
        std::unique_ptr<PendingDownload> through = resized->BeginDownloadConverted(data, storage, m_colour);
        through->m_whole = resized;
        return through;
    }
    // Reserved: these cannot throw.
    pending->m_textures.push_back(result);
    pending->m_textures.insert(pending->m_textures.end(), more.begin(), more.end());
    // Rows drawn n a fragment: texture j holds rows j, j + n, ..., each read into every nth host row.
    const std::size_t n = 1 + more.size();
    for (std::size_t p = 0; p < planes.size(); ++p) {
        const Proc::Plane host = data->GetPlane(static_cast<uint8_t>(p));
        const int rows = planes[p].height / static_cast<int>(n);
        for (std::size_t j = 0; j < n; ++j)
            pending->m_reads.push_back({pending->m_textures[j],
                                        Proc::Plane(host.GetData() + static_cast<int64_t>(j) * host.GetStride(),
                                                    static_cast<int64_t>(n) * host.GetStride(), rows),
                                        4, at[p], planes[p].width / 4, rows});
    }
    pending->m_data = data;
    pending->m_colour = m_colour;
    pending->Drawn();
    return pending;
}

} // namespace Talvek::Ogl
