#include "Proc/OglManager/DriverInformation.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

#include <glog/logging.h>

namespace Talvek::Ogl::Details {

namespace {

constexpr unsigned int kGlVendor = 0x1F00;
constexpr unsigned int kGlRenderer = 0x1F01;
constexpr unsigned int kGlVersion = 0x1F02;
constexpr unsigned int kGlMaxTextureSize = 0x0D33;

bool IsBlank(const char* s)
{
    for (; *s; ++s)
        if (!std::isspace(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// A decimal number of at most INT_MAX, optionally with '+'; advances p past it.
bool ReadNumber(const char*& p, int& value)
{
    const char* q = p;
    if (*q == '+')
        ++q;
    if (!std::isdigit(static_cast<unsigned char>(*q)))
        return false;
    const auto [end, error] = std::from_chars(q, q + std::strlen(q), value);
    if (error != std::errc())
        return false;
    p = end;
    return true;
}

} // namespace

bool ParseVersion(const char* text, uint64_t& major, uint64_t& minor)
{
    // OpenGL ES drivers put a prefix in front of the numbers; only the first match is skipped.
    for (std::string_view prefix : {"OpenGL ES-CM ", "OpenGL ES-CL ", "OpenGL ES "}) {
        if (std::strncmp(text, prefix.data(), prefix.size()) == 0) {
            text += prefix.size();
            break;
        }
    }
    if (IsBlank(text))
        return true; // no numbers at all: 0.0
    // "major[.minor]" after blanks, as "%d.%d" reads it, except that a
    // negative number or one beyond int leaves the text unparsed.
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    int ma = 0, mi = 0;
    if (!ReadNumber(p, ma))
        return false;
    if (*p == '.') {
        const char* q = p + 1;
        while (std::isspace(static_cast<unsigned char>(*q)))
            ++q;
        if (*q == '-' || ((*q == '+' || std::isdigit(static_cast<unsigned char>(*q))) && !ReadNumber(q, mi)))
            return false;
    }
    major = static_cast<uint64_t>(ma);
    minor = static_cast<uint64_t>(mi);
    return true;
}

std::shared_ptr<OglInformation> ReadDriverInformation(IDriverQuery& query)
{
    auto info = std::make_shared<OglInformation>();
    const char* version = query.GetString(kGlVersion);
    if (!version)
        return {};
    info->version = version;
    if (!ParseVersion(version, info->majorVersion, info->minorVersion))
        return {};

    const char* renderer = query.GetString(kGlRenderer);
    info->renderer = renderer ? renderer : "null";
    const char* vendor = query.GetString(kGlVendor);
    info->vendor = vendor ? vendor : "null ";
    LOG(INFO) << "OpenGL driver info: version = \"" << info->version << "\" renderer = \"" << info->renderer
              << "\" vendor = \"" << info->vendor << "\"";

    // A compatibility-profile context with framebuffer objects, whatever the version says.
    info->capability = OglCapability::OpenGL21Fbo;
    LOG(INFO) << "OpenGL capability = " << static_cast<int>(info->capability);

    query.ProbeTextureFormats();

    const int n = query.GetInteger(kGlMaxTextureSize);
    info->maxTextureSize = n;
    LOG(INFO) << "Videocard supports max texture rectangle size: " << n << " x " << n;
    if (n < 4096)
        LOG(ERROR) << "Videocard supports max texture rectangle size: " << n << " x " << n;

    if (static_cast<int>(info->capability) > 0)
        return info;
    return {};
}

} // namespace Talvek::Ogl::Details
