#include "Proc/OglManager/DestroyOnWorker.h"

#include <utility>

#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/OglTask.h"

namespace Talvek::Ogl::Private {

namespace {

class Destroyer final : public IOglTask {
public:
    explicit Destroyer(std::function<void()> destroy)
        : IOglTask(OglCapability::OpenGL21)
        , m_destroy(std::move(destroy))
    {
    }
    ~Destroyer() override { Once(); }

protected:
    void Run(OglCapability, const ShaderStorage&) override { Once(); }

private:
    void Once() noexcept
    {
        if (auto destroy = std::exchange(m_destroy, nullptr))
            destroy();
    }

    std::function<void()> m_destroy;
};

} // namespace

void DestroyOnWorker(std::function<void()> destroy, std::function<void()> abandon) noexcept
{
    SP<IOglTask> task;
    try {
        task.reset(new Destroyer(destroy));
    } catch (...) {
        abandon(); // no memory for the task: the GL objects are forgotten here
        destroy();
        return;
    }
    // Without a running worker (none, or one starting or stopping, perhaps
    // from inside this very stop) the context goes with it.
    if (!OglManager::GetInstance().DoBackgroundTaskIfRunning(task))
        abandon();
    // Dropped here unrun, the task destroys the object now.
}

} // namespace Talvek::Ogl::Private
