/*
 * Forwards glog's messages to a GStreamer debug category and remembers the first line of the
 * latest error. SetUpLibraryLog registers one sink, whose send logs the text through Category and,
 * from ERROR up, stores the line under g_mutex. LastLibraryError copies it out under the same
 * mutex, so a caller gets the latest error of the whole process, not of its own element or thread.
 */
#include "GstLibraryLog.h"

#include <mutex>

#include <glog/logging.h>

namespace Talvek::Gst {

namespace {

GstDebugCategory* g_category = nullptr;
std::mutex g_mutex;
std::string g_lastError;

class ToGstreamer final : public google::LogSink {
public:
    void send(google::LogSeverity severity, const char*, const char* base, int line, const google::LogMessageTime&,
              const char* message, size_t length) override
    {
        // The message comes with a length and need not end in a null, so it is copied before it
        // goes to %s.
        const std::string text(message, length);
        const GstDebugLevel level = severity >= google::GLOG_ERROR     ? GST_LEVEL_ERROR
                                    : severity == google::GLOG_WARNING ? GST_LEVEL_WARNING
                                                                       : GST_LEVEL_INFO;
        gst_debug_log(Category(), level, base, "library", line, nullptr, "%s", text.c_str());
        if (severity >= google::GLOG_ERROR) {
            std::lock_guard lock(g_mutex);
            // Without a newline find gives npos, and substr keeps the whole text.
            g_lastError = text.substr(0, text.find('\n'));
        }
    }
};

} // namespace

GstDebugCategory* Category()
{
    static std::once_flag once;
    std::call_once(once, [] { g_category = _gst_debug_category_new("talvekogl", 0, "talvek-ogl GPU conversion"); });
    return g_category;
}

void SetUpLibraryLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!google::IsGoogleLoggingInitialized()) {
            // The host did not set glog up: nothing of it on stderr or in files;
            // every line goes to GStreamer's debug log instead.
            for (google::LogSeverity s = google::GLOG_INFO; s < google::NUM_SEVERITIES; ++s)
                google::SetLogDestination(s, "");
            FLAGS_logtostderr = false;
            FLAGS_alsologtostderr = false;
            FLAGS_stderrthreshold = google::GLOG_FATAL;
            google::InitGoogleLogging("talvekogl");
        }
        // Static, as glog keeps the pointer.
        static ToGstreamer sink;
        google::AddLogSink(&sink);
    });
}

std::string LastLibraryError()
{
    std::lock_guard lock(g_mutex);
    return g_lastError;
}

} // namespace Talvek::Gst
