/*
 * Keeps coefficients for one direction only, YUV to RGB, and gets RGB to YUV by inverting that
 * matrix. The float BT.601 matrices are computed once and returned by reference, while those of a
 * description are computed in double on each call. Planar RGB bypasses the description and only
 * reorders channels.
 */
#include "Proc/OglManager/ColorMatrices.h"

#include <glm/matrix.hpp>

#include "Proc/OglManager/PlaneLayout.h"
#include "Proc/OglManager/StoredColourPair.h"

namespace Talvek::Ogl {

namespace {

// Works on a copy, so the cached BT.601 matrix keeps the 1 at [3][3] that its inversion needs.
glm::mat4 WithoutW(glm::mat4 m)
{
    m[3][3] = 0.0f;
    return m;
}

} // namespace

namespace Private {

// Function-local: read by the GLSL library's texts while other units are
// still being initialised.
const glm::mat4& Bt601TvToFull()
{
    static const glm::mat4 m(1.1643835306f, 1.1643835306f, 1.1643835306f, 0.0f,   //
                             0.0f, -0.3917622864f, 2.0172321796f, 0.0f,            //
                             1.5960267782f, -0.8129676580f, 0.0f, 0.0f,            //
                             -0.8742021918f, 0.5316678286f, -1.0856307745f, 1.0f);
    return m;
}

const glm::mat4& g_bt601_tv2full = Bt601TvToFull();
const glm::mat4& g_yuv2rgb = Yuv2RgbMatrix();
const glm::mat4& g_rgb2yuv = Rgb2YuvMatrix();

} // namespace Private

const glm::mat4& Yuv2RgbMatrix()
{
    static const glm::mat4 m = WithoutW(Private::Bt601TvToFull());
    return m;
}

const glm::mat4& Rgb2YuvMatrix()
{
    // The inversion has to come first: with [3][3] at 0 the whole bottom row is zero, and such a
    // matrix has no inverse.
    static const glm::mat4 m = WithoutW(glm::inverse(Private::Bt601TvToFull()));
    return m;
}

glm::dmat4 YuvToRgb(const Proc::ColourDescription& description)
{
    return YuvToRgb(description, 8);
}

glm::dmat4 RgbToYuv(const Proc::ColourDescription& description)
{
    return RgbToYuv(description, 8);
}

glm::dmat4 YuvToRgb(const Proc::ColourDescription& description, int bits)
{
    const Proc::ColourTransform t = Proc::YuvToRgbTransform(description, bits);
    glm::dmat4 m(1.0);
    for (int c = 0; c < 4; ++c)
        m[c] = glm::dvec4(t.m[c][0], t.m[c][1], t.m[c][2], t.m[c][3]);
    return m;
}

glm::dmat4 RgbToYuv(const Proc::ColourDescription& description, int bits)
{
    return glm::inverse(YuvToRgb(description, bits));
}

glm::dmat4 PlanesToRgb(const FrameLayout& layout, const Proc::ColourDescription& description)
{
    if (!layout.planarRgb)
        return YuvToRgb(description, layout.depth);
    // (G, B, R) to (R, G, B); columns are the inputs.
    glm::dmat4 m(0.0);
    // Indices are [column][row], so plane values (0.2, 0.4, 0.6, 1) in G, B, R order come out as
    // RGB (0.6, 0.2, 0.4, 1).
    m[0][1] = 1.0; // G
    m[1][2] = 1.0; // B
    m[2][0] = 1.0; // R
    m[3][3] = 1.0;
    return m;
}

glm::dmat4 RgbToPlanes(const FrameLayout& layout, const Proc::ColourDescription& description)
{
    return glm::inverse(PlanesToRgb(layout, description));
}

} // namespace Talvek::Ogl
