/*
 * Turns plain values into textures and back, so that a test can draw and then compare pixels.
 * These calls need a current context. The usual path is to make a source and a target, draw into
 * the target, then read it back as floats.
 */
#include "support/Render.h"

#include <epoxy/gl.h>

namespace Talvek::Testkit {

namespace {

int FormatOf(int channels)
{
    switch (channels) {
    case 1: return GL_RED;
    case 2: return GL_RG;
    case 3: return GL_RGB;
    default: return GL_RGBA;
    }
}

int InternalOf(int channels)
{
    switch (channels) {
    case 1: return GL_R8;
    case 2: return GL_RG8;
    case 3: return GL_RGB8;
    default: return GL_RGBA8;
    }
}

} // namespace

Ogl::Texture MakeTexture(int width, int height, int channels, const std::vector<uint8_t>& texels)
{
    return Ogl::Texture(width, height, FormatOf(channels), InternalOf(channels), GL_CLAMP_TO_EDGE, GL_LINEAR,
                        texels.data(), GL_UNSIGNED_BYTE);
}

Ogl::Texture MakeRgbaTexture(int width, int height, const std::vector<glm::vec4>& colours)
{
    std::vector<uint8_t> bytes;
    for (const glm::vec4& c : colours)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(c[i] * 255.0f + 0.5f));
    return MakeTexture(width, height, 4, bytes);
}

Ogl::Texture MakeTarget(int width, int height, bool floats)
{
    return Ogl::Texture(width, height, GL_RGBA, floats ? GL_RGBA32F : GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr,
                        floats ? GL_FLOAT : GL_UNSIGNED_BYTE);
}

std::vector<glm::vec4> ReadRgba(Ogl::Texture& texture)
{
    std::vector<glm::vec4> out(static_cast<std::size_t>(texture.GetWidth()) * texture.GetHeight());
    // The vector holds exactly width times height texels, so rows must be packed tightly; a row
    // length left over from other code would shift them or write past the end.
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, texture.GetName());
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, out.data());
    return out;
}

void DrawInto(Ogl::Texture& target, Ogl::Surface& surface, const Ogl::Quad& quad, Ogl::ShaderProgram& program)
{
    surface.Attach(target);
    // Clears to transparent black, so pixels the quad doesn't cover read back as 0 rather than as
    // old contents.
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    quad.Activate();
    quad.Draw(program);
    glFinish();
}

} // namespace Talvek::Testkit
