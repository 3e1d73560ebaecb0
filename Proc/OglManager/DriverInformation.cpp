#include "Proc/OglManager/DriverInformation.h"

#include <cctype>
#include <cstdio>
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
    int ma = 0, mi = 0, release = 0;
    const int read = std::sscanf(text, "%d.%d.%d", &ma, &mi, &release);
    if (read < 1 && !IsBlank(text))
        return false;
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
