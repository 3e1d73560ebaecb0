/*
 * Registers itself with glog as a sink and stores a copy of what is logged. The queries build on
 * one another: Lines copies the store under the lock, Texts filters that copy, and Count and
 * Contains search the result.
 */
#include "support/LogCapture.h"

#include <algorithm>

namespace Talvek::Testkit {

LogCapture::LogCapture()
{
    google::AddLogSink(this);
}

LogCapture::~LogCapture()
{
    // Unregisters while the mutex and the lines still exist, as members are destroyed after this
    // body.
    google::RemoveLogSink(this);
}

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
                      const char* message, size_t length)
{
    std::lock_guard lock(m_mutex);
    m_lines.push_back({severity, std::string(message, length)});
}

std::vector<LogLine> LogCapture::Lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::Texts(google::LogSeverity severity) const
{
    std::vector<std::string> texts;
    for (const LogLine& l : Lines())
        if (l.severity == severity)
            texts.push_back(l.text);
    return texts;
}

int LogCapture::Count(google::LogSeverity severity, const std::string& prefix) const
{
    const auto texts = Texts(severity);
    // rfind from position 0 can match only at the start, so an empty prefix counts all lines of
    // the severity.
    return static_cast<int>(std::count_if(texts.begin(), texts.end(),
                                          [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }));
}

bool LogCapture::Contains(google::LogSeverity severity, const std::string& exact) const
{
    const auto texts = Texts(severity);
    return std::find(texts.begin(), texts.end(), exact) != texts.end();
}

} // namespace Talvek::Testkit
