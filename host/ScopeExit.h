// Runs a callable exactly once when the scope ends, normally or by an exception.
// Thread-safety: a local object of one thread.
#pragma once

#include <utility>

namespace Talvek {

template <class F>
class ScopeExitFunctionWrapper {
public:
    explicit ScopeExitFunctionWrapper(F f)
        : m_f(std::move(f))
    {
    }
    ScopeExitFunctionWrapper(const ScopeExitFunctionWrapper&) = delete;
    ScopeExitFunctionWrapper& operator=(const ScopeExitFunctionWrapper&) = delete;

    // noexcept: a callable that throws here ends the process, by design.
    ~ScopeExitFunctionWrapper() noexcept { m_f(); }

private:
    F m_f;
};

template <class F>
ScopeExitFunctionWrapper(F) -> ScopeExitFunctionWrapper<F>;

} // namespace Talvek
