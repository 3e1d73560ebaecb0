/*
 * Hands out the factory's context when SetContextFactory installed one, otherwise an EGL context.
 */
#include "Proc/OglManager/OpenGLContext.h"

#include <mutex>

#include "Proc/OglManager/Testing/ContextFactory.h"
#include "Proc/OglManager/egl/EglOpenGLContext.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl {

namespace {

std::mutex g_factoryMutex;
NoDestructor<Testing::ContextFactory> g_factory;

} // namespace

std::shared_ptr<OpenGLContext> OpenGLContext::Create()
{
    Testing::ContextFactory factory;
    {
        // The factory is copied under the lock and called after its release, so a factory that
        // calls SetContextFactory does not deadlock on this non-recursive mutex.
        std::lock_guard lock(g_factoryMutex);
        factory = *g_factory;
    }
    if (factory)
        return factory();
    return Private::EglOpenGLContext::Create();
}

namespace Testing {

void SetContextFactory(ContextFactory factory)
{
    std::lock_guard lock(g_factoryMutex);
    *g_factory = std::move(factory);
}

} // namespace Testing

} // namespace Talvek::Ogl
