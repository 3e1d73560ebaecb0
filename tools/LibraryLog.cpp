/*
 * Silences or shows the output of the libraries and keeps one line to explain a failure.
 * SetUpLibraryLog registers a sink that copies the first line of each error under a mutex, since
 * any thread may log; NoContext later reads it through LastLibraryError. A newer error replaces
 * the older.
 */
#include "LibraryLog.h"

#include <mutex>

#include <glog/logging.h>

extern "C" {
#include <libavutil/log.h>
}

namespace Talvek::Tool {

namespace {

std::mutex g_mutex;
std::string g_lastError;

class KeepLastError final : public google::LogSink {
public:
    void send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
              const char* message, size_t length) override
    {
        if (severity < google::GLOG_ERROR)
            return;
        const std::string text(message, length);
        std::lock_guard lock(g_mutex);
        g_lastError = text.substr(0, text.find('\n'));
    }
};

} // namespace

void SetUpLibraryLog(const char* program, bool verbose)
{
    // Never a log file: the command writes only what it is asked to.
    for (google::LogSeverity s = google::GLOG_INFO; s < google::NUM_SEVERITIES; ++s)
        google::SetLogDestination(s, "");
    if (verbose) {
        FLAGS_logtostderr = true;
    } else {
        FLAGS_logtostderr = false;
        FLAGS_alsologtostderr = false;
        FLAGS_stderrthreshold = google::GLOG_FATAL;
        // Lower severities are dropped before they reach a sink; ERROR still gets through.
        FLAGS_minloglevel = google::GLOG_ERROR;
        av_log_set_level(AV_LOG_FATAL);
    }
    google::InitGoogleLogging(program);
    // Static because glog keeps the bare pointer and goes on calling the sink after this function
    // returns.
    static KeepLastError sink;
    google::AddLogSink(&sink);
}

std::string NoContext()
{
    const std::string why = LastLibraryError();
    return "no OpenGL context could be created" + (why.empty() ? std::string(" (-v shows the libraries' lines)") : ": " + why);
}

std::string LastLibraryError()
{
    std::lock_guard lock(g_mutex);
    return g_lastError;
}

} // namespace Talvek::Tool
