/*
 * Keeps two count-and-total pairs behind a pointer, with a mutex for each pair. Increments, reset
 * and snapshot lock the pair they touch, and no method holds both mutexes at once, so there is no
 * lock order to keep.
 */
#include "Proc/OglManager/TaskTimer.h"

#include <mutex>

namespace Talvek::Ogl {

struct TaskTimer::Impl {
    std::string name;
    mutable std::mutex doMutex;
    long long doCount = 0;
    long long doTotal = 0;
    mutable std::mutex waitMutex;
    long long waitCount = 0;
    long long waitTotal = 0;
};

SP<TaskTimer> TaskTimer::Create(const std::string& name)
{
    return SP<TaskTimer>(new TaskTimer(name));
}

TaskTimer::TaskTimer(const std::string& name)
    : m_impl(std::make_unique<Impl>())
{
    // The name is written only here, before the object can be shared, which is why GetName hands
    // out a reference without a lock.
    m_impl->name = name;
}

TaskTimer::~TaskTimer() = default;

void TaskTimer::IncDo(long long duration)
{
    std::lock_guard lock(m_impl->doMutex);
    ++m_impl->doCount;
    m_impl->doTotal += duration;
}

void TaskTimer::IncWait(long long duration)
{
    std::lock_guard lock(m_impl->waitMutex);
    ++m_impl->waitCount;
    m_impl->waitTotal += duration;
}

void TaskTimer::LogAndReset()
{
    {
        std::lock_guard lock(m_impl->doMutex);
        m_impl->doCount = 0;
        m_impl->doTotal = 0;
    }
    std::lock_guard lock(m_impl->waitMutex);
    m_impl->waitCount = 0;
    m_impl->waitTotal = 0;
}

const std::string& TaskTimer::GetName() const
{
    return m_impl->name;
}

TaskTimer::Counters TaskTimer::GetCounters() const
{
    // Each pair is consistent in itself, but an IncWait may land between the two locked sections.
    Counters c;
    {
        std::lock_guard lock(m_impl->doMutex);
        c.doCount = m_impl->doCount;
        c.doTotal = m_impl->doTotal;
    }
    std::lock_guard lock(m_impl->waitMutex);
    c.waitCount = m_impl->waitCount;
    c.waitTotal = m_impl->waitTotal;
    return c;
}

} // namespace Talvek::Ogl
