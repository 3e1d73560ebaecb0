// Reads typed values from a fuzzer's bytes; past the end it gives zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>

#include <glog/logging.h>

namespace Talvek::Fuzz {

class Input {
public:
    Input(const uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    template <class T>
    T Take()
    {
        T value{};
        const std::size_t n = std::min(sizeof(T), m_size - m_used);
        std::memcpy(&value, m_data + m_used, n);
        m_used += n;
        return value;
    }

    std::string Rest()
    {
        std::string s(reinterpret_cast<const char*>(m_data + m_used), m_size - m_used);
        m_used = m_size;
        return s;
    }

    bool Empty() const { return m_used == m_size; }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_used = 0;
};

// The library logs at INFO; a fuzzer only wants to see what goes wrong.
inline void QuietLog()
{
    static const bool once = [] {
        FLAGS_logtostderr = true;
        FLAGS_minloglevel = google::GLOG_FATAL;
        google::InitGoogleLogging("fuzzer");
        return true;
    }();
    (void)once;
}

} // namespace Talvek::Fuzz
