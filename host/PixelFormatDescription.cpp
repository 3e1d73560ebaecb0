#include "host/PixelFormatDescription.h"

#include <cmath>
#include <limits>

#include "host/IOSurface.h"

namespace Talvek::Proc::CV {

namespace {

// GL's enumerants, as the descriptions carry them.
constexpr int64_t kGlRed = 0x1903, kGlRg = 0x8227, kGlRgba = 0x1908;
constexpr int64_t kGlUnsignedByte = 0x1401, kGlHalfFloat = 0x140B;
constexpr int64_t kGlR8 = 0x8229, kGlRg8 = 0x822B, kGlRgb8 = 0x8051, kGlRgba8 = 0x8058, kGlRgba16f = 0x881A;

Dictionary Gl(const char* name, int64_t bits, int64_t format, int64_t type, int64_t internalFormat)
{
    return Dictionary({{std::string(kPixelFormatName), std::string(name)},
                       {std::string(kPixelFormatBitsPerBlock), Number(bits)},
                       {std::string(kPixelFormatContainsRGB), true},
                       {std::string(kPixelFormatOpenGLFormat), Number(format)},
                       {std::string(kPixelFormatOpenGLType), Number(type)},
                       {std::string(kPixelFormatOpenGLInternalFormat), Number(internalFormat)}});
}

} // namespace

bool Number::GetInt32(int32_t& out) const
{
    if (const int64_t* i = std::get_if<int64_t>(&m_value)) {
        if (*i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
            return false;
        out = static_cast<int32_t>(*i);
        return true;
    }
    const double d = std::get<double>(m_value);
    if (!(d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max()) || std::trunc(d) != d)
        return false;
    out = static_cast<int32_t>(d);
    return true;
}

PixelFormat::PixelFormat()
{
    using IO::FourCC;
    m_descriptions = {
        // Bytes R, G, B, A.
        {FourCC('A', 'B', '2', '4'), Gl("R8G8B8A8", 32, kGlRgba, kGlUnsignedByte, kGlRgba8)},
        // Bytes R, G, B and one unused.
        {FourCC('X', 'B', '2', '4'), Gl("R8G8B8X8", 32, kGlRgba, kGlUnsignedByte, kGlRgb8)},
        {FourCC('R', '8', ' ', ' '), Gl("R8", 8, kGlRed, kGlUnsignedByte, kGlR8)},
        {FourCC('G', 'R', '8', '8'), Gl("R8G8", 16, kGlRg, kGlUnsignedByte, kGlRg8)},
        {FourCC('A', 'B', '4', 'H'), Gl("R16G16B16A16F", 64, kGlRgba, kGlHalfFloat, kGlRgba16f)},
        // Bytes B, G, R, A: GL samples it only through a swizzle and would render
        // into it in the wrong order, so it has no GL keys.
        {FourCC('A', 'R', '2', '4'),
         Dictionary({{std::string(kPixelFormatName), std::string("B8G8R8A8")},
                     {std::string(kPixelFormatBitsPerBlock), Number(int64_t{32})},
                     {std::string(kPixelFormatContainsRGB), true}})},
        {FourCC('Y', 'U', 'Y', 'V'),
         Dictionary({{std::string(kPixelFormatName), std::string("YUYV")}, {std::string(kPixelFormatContainsRGB), false}})},
        {FourCC('N', 'V', '1', '2'),
         Dictionary({{std::string(kPixelFormatName), std::string("NV12")}, {std::string(kPixelFormatContainsRGB), false}})},
    };
}

const PixelFormat& PixelFormat::shared()
{
    // Never destroyed (its constructor is private to NoDestructor): the
    // dictionary may still be read while the process exits.
    static const PixelFormat& formats = *new PixelFormat;
    return formats;
}

Dictionary PixelFormat::GetDescription(uint32_t fourcc) const
{
    const auto it = m_descriptions.find(fourcc);
    return it == m_descriptions.end() ? Dictionary{} : it->second;
}

} // namespace Talvek::Proc::CV
