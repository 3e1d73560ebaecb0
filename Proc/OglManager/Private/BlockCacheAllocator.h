// An allocator for the worker's task queue that keeps a few freed blocks for
// the next allocations of the same size. The queue is used under the worker's
// mutex by many threads; without the cache, every few dozen pops the worker
// freed a block into the heap of the thread that had pushed it, while holding
// the mutex that those threads were waiting for.
// Thread-safety: none of its own; the queue's lock guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Talvek::Ogl::Private {

class BlockCache {
public:
    static constexpr std::size_t s_capacity = 16;

    BlockCache() { m_blocks.reserve(s_capacity); }
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache()
    {
        for (const auto& [block, bytes] : m_blocks)
            ::operator delete(block);
    }

    void* Take(std::size_t bytes)
    {
        for (auto it = m_blocks.begin(); it != m_blocks.end(); ++it)
            if (it->second == bytes) {
                void* block = it->first;
                *it = m_blocks.back();
                m_blocks.pop_back();
                return block;
            }
        return ::operator new(bytes);
    }

    void Give(void* block, std::size_t bytes) noexcept
    {
        if (m_blocks.size() < s_capacity)
            m_blocks.emplace_back(block, bytes); // never reallocates: reserved
        else
            ::operator delete(block);
    }

    std::size_t Cached() const { return m_blocks.size(); }

private:
    std::vector<std::pair<void*, std::size_t>> m_blocks;
};

template <class T>
class BlockCacheAllocator {
public:
    using value_type = T;

    explicit BlockCacheAllocator(std::shared_ptr<BlockCache> cache)
        : m_cache(std::move(cache))
    {
    }
    template <class U>
    BlockCacheAllocator(const BlockCacheAllocator<U>& other) noexcept
        : m_cache(other.Cache())
    {
    }

    T* allocate(std::size_t n) { return static_cast<T*>(m_cache->Take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { m_cache->Give(p, n * sizeof(T)); }

    const std::shared_ptr<BlockCache>& Cache() const { return m_cache; }

    template <class U>
    bool operator==(const BlockCacheAllocator<U>& other) const noexcept
    {
        return m_cache == other.Cache();
    }

private:
    std::shared_ptr<BlockCache> m_cache;
};

} // namespace Talvek::Ogl::Private
