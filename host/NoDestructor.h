// A T built like any other object and never destroyed: for the process-wide
// tables, caches and pools that another thread (the OpenGL worker, still
// running a task while the process exits) may read after the destructors of
// static objects have begun to run.
// Thread-safety: as T; construct it as a static object, once.
#pragma once

#include <new>
#include <utility>

namespace Talvek {

template <class T>
class NoDestructor {
public:
    template <class... Args>
    explicit NoDestructor(Args&&... args)
    {
        ::new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }
    explicit NoDestructor(T&& value) { ::new (static_cast<void*>(m_storage)) T(std::move(value)); }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    ~NoDestructor() = default;

    T& operator*() { return *get(); }
    const T& operator*() const { return *get(); }
    T* operator->() { return get(); }
    const T* operator->() const { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(m_storage)); }
    const T* get() const { return std::launder(reinterpret_cast<const T*>(m_storage)); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

} // namespace Talvek
