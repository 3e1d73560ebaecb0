/*
 * Keeps idle textures for reuse and ties each one to the context it was made in. GetTex() takes a
 * matching texture out of the queue or creates one, and GiveBack() returns it. Every start of a
 * context gets a new generation number, and a texture is queued again only if its number is the
 * running one and the caller is the worker thread.
 */
#include "Proc/OglManager/Resources/TexPool.h"

#include <atomic>

#include <epoxy/gl.h>

#include "Proc/OglManager/Private/ThreadAffinity.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl::Private {

namespace {

std::atomic<uint64_t> g_lastGeneration{0};
// The generation of the running worker's context; 0 while none runs.
std::atomic<uint64_t> g_runningGeneration{0};

} // namespace

static NoDestructor<TexPool> s_pool;
TexPool& g_pool = *s_pool;

PooledTexture::PooledTexture(int width, int height, int format, int internalFormat, int type, uint64_t generation)
    : Texture(width, height, format, internalFormat, GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr, type)
    , m_generation(generation)
{
}

Texture* TexPool::GetTex(unsigned int width, unsigned int height, int format, int internalFormat, int type)
{
    // Type 0 asks for the default. It is resolved before the search, as the pool compares real
    // types.
    if (type == 0)
        type = internalFormat == GL_RGBA32UI ? GL_UNSIGNED_INT : GL_UNSIGNED_BYTE;
    for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        PooledTexture* t = *it;
        if (static_cast<unsigned int>(t->GetWidth()) == width && static_cast<unsigned int>(t->GetHeight()) == height &&
            t->GetFormat() == format && t->GetInternalFormat() == internalFormat && t->GetType() == type) {
            m_queue.erase(it);
            m_pooledPixels -= uint64_t{width} * height;
            return t;
        }
    }
    // Widened before multiplying: 65536 x 65536 would be 0 in 32 bits. Only idle textures are
    // counted, not those handed out.
    if (uint64_t{width} * height + m_pooledPixels >= s_clearAt)
        Clear();
    return new PooledTexture(static_cast<int>(width), static_cast<int>(height), format, internalFormat, type,
                             g_runningGeneration.load());
}

void TexPool::Clear()
{
    for (PooledTexture* t : m_queue)
        delete t;
    m_queue.clear();
    m_pooledPixels = 0;
}

void GiveBack(Texture* texture) noexcept
{
    if (!texture)
        return;
    // Unchecked cast: the texture must have come from GetTex().
    auto* pooled = static_cast<PooledTexture*>(texture);
    const uint64_t running = g_runningGeneration.load();
    if (running != 0 && pooled->GetGeneration() == running && IsOpenGLThread()) {
        try {
            g_pool.m_queue.push_back(pooled);
            g_pool.m_pooledPixels += uint64_t(pooled->GetWidth()) * uint64_t(pooled->GetHeight());
            return;
        } catch (...) {
            // No room in the queue: deleted below, which the worker may do.
            delete pooled;
            return;
        }
    }
    // The texture's context is gone or not current here, so it is abandoned before the object is
    // deleted.
    pooled->Abandon();
    delete pooled;
}

uint64_t RunningContextGeneration() noexcept
{
    return g_runningGeneration.load();
}

bool BelongsToRunningContext(const Texture* texture) noexcept
{
    const uint64_t running = g_runningGeneration.load();
    return texture && running != 0 && static_cast<const PooledTexture*>(texture)->GetGeneration() == running;
}

void BeginFrameTextures()
{
    // Numbers start at 1, which leaves 0 to mean that no context runs.
    g_runningGeneration.store(++g_lastGeneration);
}

void DestroyFramePool()
{
    // The context must still be current, as this deletes textures. Later returns find generation 0
    // and are abandoned.
    g_pool.Clear();
    g_runningGeneration.store(0);
}

} // namespace Talvek::Ogl::Private
