// A named, shareable accumulator of execution and wait counts that tasks may carry.
// Thread-safety: every operation may be called from any thread; execution and
// wait counting have a mutex each, so they never contend with each other.
#pragma once

#include <memory>
#include <string>

#include "host/RefCount.h"

namespace Talvek::Ogl {

class TALVEK_API TaskTimer : public RefCounted<IRefCountable> {
public:
    struct Counters {
        long long doCount = 0;
        long long doTotal = 0;
        long long waitCount = 0;
        long long waitTotal = 0;
    };

    static SP<TaskTimer> Create(const std::string& name);
    explicit TaskTimer(const std::string& name);
    ~TaskTimer() override;

    // Durations are summed unchanged, in the caller's unit.
    void IncDo(long long duration);
    void IncWait(long long duration);
    // Sets all four counters to 0; writes no output.
    void LogAndReset();

    const std::string& GetName() const;
    Counters GetCounters() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Talvek::Ogl
