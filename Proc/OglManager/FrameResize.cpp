// The frame resampled to another size: each plane at its own size, in two
// separable passes through one pooled intermediate texture, with the weights
// of each axis computed once per (filter, sizes) and read from a small float
// texture.
#include "Proc/OglManager/Frame.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <epoxy/gl.h>

#include "Proc/OglManager/ConversionPlan.h"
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
    // Every tap reads a texel's centre: the nearest texel is the same value,
    // fetched for a fraction of the filtered read's cost. The pool's
    // textures filter linearly again afterwards, however the pass ends.
    Private::Filter(source, GL_NEAREST);
    const ScopeExitFunctionWrapper linear([&source]() noexcept { Private::FilterLinearly({&source}); });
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
