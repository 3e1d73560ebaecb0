// The progress line of the convert command: one line on stderr, rewritten in
// place, at most a few times a second.
// Thread-safety: one thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace Talvek::Tool {

class Progress {
public:
    // total: the frame count when known, else 0.
    Progress(bool enabled, int64_t total);
    void Update(int64_t frames);
    // Clears the line, so the summary starts on a clean one.
    void Finish();

private:
    void Print(int64_t frames, double seconds);

    bool m_enabled;
    int64_t m_total;
    bool m_printed = false;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_last{};
};

} // namespace Talvek::Tool
