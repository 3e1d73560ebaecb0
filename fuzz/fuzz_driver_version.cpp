// Driver texts through the driver-query seam: any version, renderer and vendor
// text, any maximum texture size.
#include "FuzzInput.h"
#include "Proc/OglManager/DriverInformation.h"

using namespace Talvek::Ogl;

namespace {

// Fuzzer bytes become a fake driver's answers: first the texture size, then a flag for a null
// renderer, then the texts. The version is parsed directly and again through
// ReadDriverInformation, and a disagreement between the two traps.
class Query final : public Details::IDriverQuery {
public:
    std::string version, renderer, vendor;
    bool nullRenderer = false;
    int maxTextureSize = 0;

    const char* GetString(unsigned int name) override
    {
        if (name == 0x1F02)
            return version.c_str();
        if (name == 0x1F01)
            return nullRenderer ? nullptr : renderer.c_str();
        // Any other name gets the vendor text.
        return vendor.c_str();
    }
    int GetInteger(unsigned int) override { return maxTextureSize; }
    void ProbeTextureFormats() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    Talvek::Fuzz::QuietLog();
    Talvek::Fuzz::Input in(data, size);
    Query q;
    q.maxTextureSize = in.Take<int>();
    q.nullRenderer = (in.Take<uint8_t>() & 1) != 0;
    std::string rest = in.Rest();
    // Three texts separated by NULs.
    std::string* fields[] = {&q.version, &q.renderer, &q.vendor};
    std::size_t start = 0;
    for (std::string* field : fields) {
        // With "4.6" and no NUL, the first pass ends at 3 and sets start to 4. The next find
        // fails, so end and start both clamp to 3 and the field is empty instead of substr
        // throwing.
        const std::size_t end = std::min(rest.find('\0', start), rest.size());
        *field = rest.substr(std::min(start, rest.size()), end - std::min(start, rest.size()));
        start = end + 1;
    }
    uint64_t major = 0, minor = 0;
    const bool parsed = Details::ParseVersion(q.version.c_str(), major, minor);
    // An accepted version must fit a signed 32-bit integer.
    if (parsed && (major > INT32_MAX || minor > INT32_MAX))
        __builtin_trap();
    const auto info = Details::ReadDriverInformation(q);
    if (info && (info->majorVersion != major || info->minorVersion != minor))
        __builtin_trap();
    if (info)
        (void)info->GetVersionString();
    return 0;
}
