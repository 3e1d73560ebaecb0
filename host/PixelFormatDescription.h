// What the host knows of each shared-surface pixel format (by FourCC), as a
// small typed dictionary: whether it holds RGB, and the GL format, type and
// internal format for the formats whose bytes GL stores and renders exactly as
// they lie in memory. A key may be absent, or hold a value of another type;
// readers check both, as they would with any dictionary they did not write.
// Thread-safety: the shared table is constant after its first use; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "host/Api.h"

namespace Talvek::Proc::CV {

// The keys of a description.
inline constexpr std::string_view kPixelFormatContainsRGB = "ContainsRGB";
inline constexpr std::string_view kPixelFormatOpenGLFormat = "OpenGLFormat";
inline constexpr std::string_view kPixelFormatOpenGLType = "OpenGLType";
inline constexpr std::string_view kPixelFormatOpenGLInternalFormat = "OpenGLInternalFormat";
inline constexpr std::string_view kPixelFormatName = "Name";
// Bits of one pixel of a single-plane format.
inline constexpr std::string_view kPixelFormatBitsPerBlock = "BitsPerBlock";

// A number as a dictionary holds it: integral or not.
class TALVEK_API Number {
public:
    Number() = default;
    Number(int64_t value)
        : m_value(value)
    {
    }
    Number(double value)
        : m_value(value)
    {
    }
    // False when the value is not an integer that fits in 32 bits.
    bool GetInt32(int32_t& out) const;

private:
    std::variant<int64_t, double> m_value = int64_t{0};
};

using Value = std::variant<bool, Number, std::string>;

class TALVEK_API Dictionary {
public:
    Dictionary() = default;
    explicit Dictionary(std::map<std::string, Value, std::less<>> values)
        : m_values(std::move(values))
    {
    }

    // False when the key is absent or its value is not a T; otherwise the value into out.
    template <class T>
    bool GetValue(std::string_view key, T& out) const
    {
        const auto it = m_values.find(key);
        if (it == m_values.end())
            return false;
        const T* value = std::get_if<T>(&it->second);
        if (!value)
            return false;
        out = *value;
        return true;
    }

    bool Empty() const { return m_values.empty(); }

private:
    std::map<std::string, Value, std::less<>> m_values;
};

class TALVEK_API PixelFormat {
public:
    static const PixelFormat& shared();
    // The description of a FourCC; empty for a format the host does not know.
    Dictionary GetDescription(uint32_t fourcc) const;

private:
    PixelFormat();
    std::map<uint32_t, Dictionary> m_descriptions;
};

} // namespace Talvek::Proc::CV
