#include "Proc/OglManager/ShaderStorage.h"

namespace Talvek::Ogl {

class ShaderStorage::Impl {
public:
    explicit Impl(OglCapability capability)
        : m_capability(capability)
    {
    }

private:
    OglCapability m_capability;
};

ShaderStorage::ShaderStorage() = default;
ShaderStorage::~ShaderStorage() = default;

void ShaderStorage::Create(OglCapability capability)
{
    m_impl = std::make_unique<Impl>(capability);
}

void ShaderStorage::Reset()
{
    m_impl.reset();
}

bool ShaderStorage::IsValid() const
{
    return m_impl != nullptr;
}

namespace Private {

void CompileAllShaders(ShaderStorage&) {}

} // namespace Private

} // namespace Talvek::Ogl
