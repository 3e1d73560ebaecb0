/*
 * Builds contexts that answer from preset options instead of calling GL. The scope installs a
 * factory, the factory makes a context on request, and the context reports its creation, use and
 * destruction to a record shared with the scope.
 */
#include "support/FakeContext.h"

namespace Talvek::Testkit {

namespace {

class FakeContext final : public Ogl::OpenGLContext {
public:
    FakeContext(FakeContextOptions options, std::shared_ptr<FakeContextRecord> record)
        : m_options(options)
        , m_record(std::move(record))
    {
        ++m_record->created;
    }
    ~FakeContext() override
    {
        // Stored before the counter goes up, so a test that sees destroyed change also sees the
        // flag of that destruction.
        m_record->glThreadWhileDestroyed = Ogl::IsOpenGLThread();
        ++m_record->destroyed;
    }

    bool MakeCurrent() override
    {
        m_record->glThreadWhileMadeCurrent = Ogl::IsOpenGLThread();
        return m_options.makeCurrent;
    }
    std::shared_ptr<Ogl::OglInformation> Initialize() override
    {
        if (!m_options.information)
            return {};
        auto info = std::make_shared<Ogl::OglInformation>();
        info->capability = m_options.capability;
        info->majorVersion = 2;
        info->minorVersion = 1;
        info->maxTextureSize = 8192;
        info->version = "2.1 Fake";
        info->renderer = "Fake renderer";
        info->vendor = "Fake vendor";
        return info;
    }
    void FinishCurrent() override { ++m_record->finished; }

private:
    FakeContextOptions m_options;
    std::shared_ptr<FakeContextRecord> m_record;
};

} // namespace

FakeContextScope::FakeContextScope(FakeContextOptions options)
    : m_record(std::make_shared<FakeContextRecord>())
{
    // Captures copies of the options and the shared pointer, not this, so a context that outlives
    // the scope still writes to a live record.
    Ogl::Testing::SetContextFactory([options, record = m_record]() -> std::shared_ptr<Ogl::OpenGLContext> {
        if (!options.create)
            return {};
        return std::make_shared<FakeContext>(options, record);
    });
}

FakeContextScope::~FakeContextScope()
{
    Ogl::Testing::SetContextFactory({});
}

} // namespace Talvek::Testkit
