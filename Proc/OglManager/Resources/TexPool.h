// The process-wide pool of frame textures: frames give their textures back
// here instead of deleting them, and the next allocation of the same size and
// format takes them again. Each texture remembers the context that made it;
// only textures of the running context enter the pool, and those of a context
// that has stopped are forgotten without any GL call (their names died with it).
// Worker thread only, with the context current, except where noted.
#pragma once

#include <cstdint>
#include <deque>

#include "Proc/OglManager/Texture.h"

namespace Talvek::Ogl::Private {

// A frame texture and the context generation it belongs to.
class PooledTexture final : public Texture {
public:
    PooledTexture(int width, int height, int format, int internalFormat, int type, uint64_t generation);
    uint64_t GetGeneration() const { return m_generation; }

private:
    uint64_t m_generation;
};

class TexPool {
public:
    // The pool is cleared by the first miss that would take it to this many pixels.
    static constexpr uint64_t s_clearAt = 104857601;

    TexPool() = default;
    TexPool(const TexPool&) = delete;
    TexPool& operator=(const TexPool&) = delete;
    // Frees the queue only: at process exit no context is left to delete in.
    ~TexPool() = default;

    // The first pooled texture of this size and formats (first in, first out),
    // or a new one (clamp to edge, linear, and the transfer type given, else
    // GL_UNSIGNED_BYTE, or GL_UNSIGNED_INT for GL_RGBA32UI); a miss that would
    // bring the pool to s_clearAt pixels clears it first.
    Texture* GetTex(unsigned int width, unsigned int height, int format, int internalFormat, int type = 0);
    // Deletes every pooled texture.
    void Clear();

    uint64_t GetPooledPixels() const { return m_pooledPixels; }
    std::size_t GetCount() const { return m_queue.size(); }
    // Pooled texture i from the front, for tests.
    const Texture* Peek(std::size_t i) const { return m_queue[i]; }

private:
    friend void GiveBack(Texture* texture) noexcept;

    uint64_t m_pooledPixels = 0;
    std::deque<PooledTexture*> m_queue;
};

extern TexPool& g_pool;

// Takes back a frame texture: into the pool when it belongs to the running
// context and this is the worker thread; otherwise it is forgotten and freed
// without a GL call. Any thread.
void GiveBack(Texture* texture) noexcept;

// The generation of the worker's running context, 0 while none runs. Objects
// made on the worker keep it: a later context may hand out the same names (and
// the same EGLContext handle), so only the generation tells whose they are.
// Any thread.
TALVEK_API uint64_t RunningContextGeneration() noexcept;

// Whether a frame texture was made by the context that runs now (false for
// null). Any thread.
bool BelongsToRunningContext(const Texture* texture) noexcept;

// The worker's start and stop of one context's frame textures: a new
// generation when its resources are made, and at their release the pool
// cleared (with the context current) and no generation running.
void BeginFrameTextures();
TALVEK_API void DestroyFramePool();

} // namespace Talvek::Ogl::Private
