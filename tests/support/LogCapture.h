// Captures glog messages while alive, so tests can check the exact texts.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace Talvek::Testkit {

struct LogLine {
    google::LogSeverity severity;
    std::string text;
};

class LogCapture : public google::LogSink {
public:
    LogCapture();
    ~LogCapture() override;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const google::LogMessageTime& time, const char* message, size_t length) override;

    std::vector<LogLine> Lines() const;
    // Texts of the lines of one severity, in order.
    std::vector<std::string> Texts(google::LogSeverity severity) const;
    // How many lines of the severity start with prefix.
    int Count(google::LogSeverity severity, const std::string& prefix) const;
    bool Contains(google::LogSeverity severity, const std::string& exact) const;

private:
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

} // namespace Talvek::Testkit
