#include "Proc/OglManager/ColorMatrices.h"

#include <glm/matrix.hpp>

namespace Talvek::Ogl {

glm::dmat4 YuvToRgb(const Proc::ColourDescription& description)
{
    double kr = 0, kb = 0;
    Proc::MatrixCoefficients(description.matrix, kr, kb);
    const double kg = 1.0 - kr - kb;
    // Code values 0..1 to Y' 0..1 and Cb, Cr -0.5..0.5.
    const bool full = description.range == Proc::ColourRange::Full;
    const double ys = full ? 1.0 : 255.0 / 219.0, yo = full ? 0.0 : 16.0 / 255.0;
    const double cs = full ? 1.0 : 255.0 / 224.0, co = 128.0 / 255.0;
    const double crR = 2.0 * (1.0 - kr), cbB = 2.0 * (1.0 - kb);
    const double cbG = -cbB * kb / kg, crG = -crR * kr / kg;
    glm::dmat4 m(1.0);
    m[0] = glm::dvec4(ys, ys, ys, 0.0);
    m[1] = glm::dvec4(0.0, cbG * cs, cbB * cs, 0.0);
    m[2] = glm::dvec4(crR * cs, crG * cs, 0.0, 0.0);
    m[3] = glm::dvec4(-yo * ys - co * crR * cs, -yo * ys - co * (cbG + crG) * cs, -yo * ys - co * cbB * cs, 1.0);
    return m;
}

glm::dmat4 RgbToYuv(const Proc::ColourDescription& description)
{
    return glm::inverse(YuvToRgb(description));
}

} // namespace Talvek::Ogl
