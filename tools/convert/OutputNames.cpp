/*
 * Reads what an output path says from its text alone, without touching the file system.
 */
#include "convert/OutputNames.h"

#include <algorithm>
#include <cctype>

namespace Talvek::Tool {

std::string Lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string Extension(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // In "shots.v2/clip" the last dot comes before the last slash and belongs to the directory, so
    // there is no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return Lower(path.substr(dot));
}

bool IsPattern(const std::string& path)
{
    // "%d", "%04d" and the like: image2's frame-number pattern.
    for (std::size_t i = path.find('%'); i != std::string::npos; i = path.find('%', i + 1)) {
        std::size_t j = i + 1;
        while (j < path.size() && path[j] >= '0' && path[j] <= '9')
            ++j;
        // "%04d" passes over 0 and 4 and stops at d; "50%.png" stops at the dot, and the search
        // goes on to the next percent sign.
        if (j < path.size() && path[j] == 'd')
            return true;
    }
    return false;
}

bool IsSinglePicture(const std::string& path, const std::string& container)
{
    if (IsStandardOutput(path))
        return Lower(container) == "png";
    return (container.empty() ? Extension(path) == ".png" : Lower(container) == "png") && !IsPattern(path);
}

} // namespace Talvek::Tool
