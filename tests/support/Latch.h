// A gate a test opens once; tasks wait on it to stay running as long as the test needs.
#pragma once

#include <condition_variable>
#include <mutex>

namespace Talvek::Testkit {

class Gate {
public:
    void Open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

} // namespace Talvek::Testkit
