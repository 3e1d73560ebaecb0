// A context without GL for the runtime tests: it can fail to be created, fail
// to become current or give no driver information, and it records on which
// thread, and with IsOpenGLThread() in which state, it was used.
#pragma once

#include <atomic>
#include <memory>

#include "Proc/OglManager/OglTask.h"
#include "Proc/OglManager/OpenGLContext.h"
#include "Proc/OglManager/Testing/ContextFactory.h"

namespace Talvek::Testkit {

struct FakeContextOptions {
    bool create = true;
    bool makeCurrent = true;
    bool information = true;
    // Below OpenGL21 the worker makes no shader storage, so no GL is needed.
    Ogl::OglCapability capability = Ogl::OglCapability::OpenGL10;
};

// What the fake contexts of one scope saw.
struct FakeContextRecord {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> finished{0};
    std::atomic<bool> glThreadWhileMadeCurrent{true};
    std::atomic<bool> glThreadWhileDestroyed{true};
};

// Installs the fake factory for its lifetime, then restores the platform's.
class FakeContextScope {
public:
    explicit FakeContextScope(FakeContextOptions options = {});
    ~FakeContextScope();

    FakeContextRecord& Record() { return *m_record; }

private:
    std::shared_ptr<FakeContextRecord> m_record;
};

} // namespace Talvek::Testkit
