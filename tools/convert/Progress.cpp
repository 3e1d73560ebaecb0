/*
 * Keeps a one-line status on stderr up to date while frames are converted. Update decides whether
 * enough time has passed and hands the elapsed seconds to Print, which builds the whole line anew.
 * Finish erases it, if one was ever printed.
 */
#include "convert/Progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace Talvek::Tool {

namespace {

std::string Clock(double seconds)
{
    // Rounded before splitting, so 59.6 gives 1:00 and 3725 gives 1:02:05; negative input shows as
    // 0:00.
    const long long s = std::llround(std::max(0.0, seconds));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

} // namespace

Progress::Progress(bool enabled, int64_t total)
    : m_enabled(enabled)
    , m_total(total)
{
}

void Progress::Update(int64_t frames)
{
    if (!m_enabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The first call gets through at once, as m_last holds no real time until something is
    // printed.
    if (m_printed && now - m_last < std::chrono::milliseconds(200))
        return;
    m_last = now;
    Print(frames, std::chrono::duration<double>(now - m_start).count());
}

void Progress::Print(int64_t frames, double seconds)
{
    const double fps = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
    char line[160];
    int n = std::snprintf(line, sizeof line, "\rframe %lld", static_cast<long long>(frames));
    if (m_total > 0) {
        // The total of a container that only implies it is an estimate.
        m_total = std::max(m_total, frames);
        n += std::snprintf(line + n, sizeof line - n, "/%lld (%d%%)", static_cast<long long>(m_total),
                           static_cast<int>(frames * 100 / m_total));
    }
    n += std::snprintf(line + n, sizeof line - n, "  %.1f fps  elapsed %s", fps, Clock(seconds).c_str());
    // Needs a speed to divide by: 150 frames left at 25 fps show as 0:06.
    if (m_total > 0 && fps > 0 && frames < m_total)
        n += std::snprintf(line + n, sizeof line - n, "  remaining %s",
                           Clock(static_cast<double>(m_total - frames) / fps).c_str());
    std::snprintf(line + n, sizeof line - n, "\033[K"); // the rest of a longer earlier line
    std::fputs(line, stderr);
    std::fflush(stderr);
    m_printed = true;
}

void Progress::Finish()
{
    // With nothing printed, stderr is left untouched.
    if (m_enabled && m_printed) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

} // namespace Talvek::Tool
