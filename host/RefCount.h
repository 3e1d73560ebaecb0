// Intrusive reference counting shared by every object that crosses threads
// (tasks, frames, trackers, workers), held through SP<T>.
// Thread-safety: counting is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

#include "host/Api.h"

namespace Talvek {

class TALVEK_API IRefCountable {
public:
    virtual ~IRefCountable() = default;
    virtual uint32_t AddRef() const = 0;
    virtual uint32_t GetRefCount() const = 0;
    // Returns the count after the decrement; the object is gone when it is 0.
    virtual uint32_t Release() const = 0;
};

// The count member that implementing classes embed and forward to.
class RefCountImpl {
public:
    uint32_t AddRefImpl() const { return m_count.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t GetRefCountImpl() const { return m_count.load(std::memory_order_acquire); }
    uint32_t ReleaseImpl() const { return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    mutable std::atomic<uint32_t> m_count{0};
};

// Implements the three IRefCountable operations for a class derived from Interface.
template <class Interface = IRefCountable>
class RefCounted : public Interface {
public:
    using Interface::Interface;

    uint32_t AddRef() const override { return m_refCount.AddRefImpl(); }
    uint32_t GetRefCount() const override { return m_refCount.GetRefCountImpl(); }
    uint32_t Release() const override
    {
        const uint32_t left = m_refCount.ReleaseImpl();
        if (left == 0)
            delete this;
        return left;
    }

private:
    RefCountImpl m_refCount;
};

inline void intrusive_ptr_add_ref(const IRefCountable* p) { p->AddRef(); }
inline void intrusive_ptr_release(const IRefCountable* p) { p->Release(); }

template <class T>
using SP = boost::intrusive_ptr<T>;

template <class T, class... Args>
SP<T> MakeSP(Args&&... args)
{
    return SP<T>(new T(std::forward<Args>(args)...));
}

} // namespace Talvek
