// The frame resampled to another size: each plane at its own size, in two
// separable passes through one pooled intermediate texture, with the weights
// of each axis computed once per (filter, sizes) and read from a small float
// texture. A one-byte plane goes four samples to a fragment: its across pass
// packs them into the bytes of one texel, the down pass reads four columns
// a texel, and the result's bytes are copied into the plane.
#include "Proc/OglManager/Frame.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <epoxy/gl.h>

#include "Proc/OglManager/ConversionPlan.h"
#include "Proc/OglManager/GLBuffer.h"
#include "Proc/OglManager/Mesh.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/FrameParts/FrameSupport.h"
#include "Proc/OglManager/FrameParts/PlaneDraw.h"
#include "Proc/OglManager/FrameParts/ResizePass.h"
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

void Pass(const ShaderStorage& storage, Texture& source, Texture& target, ScaleFilter filter, bool horizontal,
          bool linearLight, const Frame::Mirror& mirror = {})
{
    const int in = horizontal ? source.GetWidth() : source.GetHeight();
    const int out = horizontal ? target.GetWidth() : target.GetHeight();
    const auto weights = ComputeAxisWeights(filter, in, out);
    const int groups = (weights->taps + 3) / 4;
    // The table of one axis, made once per context and kept while it is in use.
    const Texture& table = storage.KeptTexture(
        "resize " + std::to_string(static_cast<int>(filter)) + " " + std::to_string(in) + " " + std::to_string(out),
        [&] { return WeightTexture(*weights, out); });
    const EdgeSampler sampler;
    ShaderProgram& program =
        storage.ProgramOf(VShader::Id::Quad, ResizeText(groups, linearLight), ResizeShaderName(groups, linearLight));
    storage.FBO().Attach(target);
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
    storage.Quad().Activate();
    storage.Quad().Draw(program);
    glActiveTexture(GL_TEXTURE0);
}

// The across pass of a one-byte plane to `out` samples, four to a texel of
// `target` (RGBA8, (out + 3) / 4 wide): the weights written into the program
// when they repeat, read from a table otherwise. False, with nothing drawn,
// when the window is too long to write out.
bool PackedAcross(const ShaderStorage& storage, Texture& source, Texture& target, ScaleFilter filter, int out,
                  const Frame::Mirror& mirror)
{
    const int in = source.GetWidth();
    const auto weights = ComputeAxisWeights(filter, in, out);
    const Private::PackedAxis axis = Private::PackAxis(*weights, out);
    if (axis.length > Private::kLongestPackedWindow)
        return false;
    const std::string key =
        "packed resize " + std::to_string(static_cast<int>(filter)) + " " + std::to_string(in) + " " + std::to_string(out);
    ShaderProgram& program =
        axis.repeats ? storage.KeptProgram(key, VShader::Id::Quad, [&] { return Private::PackedAcrossText(axis); },
                                           "Resize_packed_" + std::to_string(in) + "_" + std::to_string(out))
                     : storage.ProgramOf(VShader::Id::Quad, Private::PackedAcrossText(axis.length),
                                         "Resize_packed_" + std::to_string(axis.length));
    // Made (and bound on the active unit) before the source is bound.
    const Texture* table =
        axis.repeats ? nullptr : &storage.KeptTexture(key, [&] { return Private::PackedWeightTexture(axis); });
    const EdgeSampler sampler;
    storage.FBO().Attach(target);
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
    storage.Quad().Activate();
    storage.Quad().Draw(program);
    glActiveTexture(GL_TEXTURE0);
    return true;
}

// The bytes of a one-byte plane `width` samples wide, between its own
// texture and one holding them four to a texel, through a pixel buffer.
void Repack(const ShaderStorage& storage, Texture& from, Texture& to, int width, bool toPacked)
{
    const int texels = (width + 3) / 4;
    PixelPackBuffer buffer;
    buffer.Generate();
    buffer.AllocateBuffer(nullptr, static_cast<int64_t>(texels) * 4 * from.GetHeight(), GLUsage::DynamicRead);
    const ScopeExitFunctionWrapper unbind([]() noexcept {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    });
    from.Download(static_cast<unsigned>(toPacked ? texels * 4 : texels), nullptr, storage.FBO());
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer.GetName());
    to.Update(static_cast<unsigned>(toPacked ? texels : texels * 4), nullptr);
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
    const auto packedTexture = [](int width, int height) {
        return Private::g_pool.GetTex(static_cast<unsigned>((width + 3) / 4), static_cast<unsigned>(height), GL_RGBA,
                                      GL_RGBA8);
    };
    const int width = plane.GetWidth();
    Texture* rows = packedTexture(width, source.GetHeight());
    const ScopeExitFunctionWrapper giveRows([&]() noexcept { Private::GiveBack(rows); });
    if (across) {
        if (!PackedAcross(storage, source, *rows, filter, width, mirror))
            return false;
    } else {
        Repack(storage, source, *rows, width, true);
    }
    if (kind == ResizeStep::Kind::Across) {
        Repack(storage, *rows, plane, width, false);
        return true;
    }
    Texture* result = packedTexture(width, plane.GetHeight());
    const ScopeExitFunctionWrapper giveResult([&]() noexcept { Private::GiveBack(result); });
    Pass(storage, *rows, *result, filter, false, false, Frame::Mirror{false, across ? false : mirror.vertical});
    Repack(storage, *result, plane, width, false);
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
    ConversionRequest request =
        ConversionRequest::Between(m_pixelFormat, m_colour, m_info.width, m_info.height, m_pixelFormat, m_colour);
    request.outWidth = info.width;
    request.outHeight = info.height;
    request.mirror = mirror;
    request.filter = filter;
    const auto planned = ConversionPlan::For(request);
    const ConversionPlan& plan = *planned;
    for (uint8_t p = 0; p < layout.planeCount; ++p) {
        Texture& source = *m_textures[p];
        Texture& plane = *target.GetTexture(p);
        if (!linearLight && ResizePacked(storage, source, plane, filter, mirror, plan.ResizeSteps()[p].kind))
            continue;
        switch (plan.ResizeSteps()[p].kind) {
        case ResizeStep::Kind::Both: {
            Texture* between = Private::g_pool.GetTex(static_cast<unsigned>(plane.GetWidth()),
                                                      static_cast<unsigned>(source.GetHeight()), source.GetFormat(),
                                                      source.GetInternalFormat());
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
