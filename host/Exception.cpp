#include "host/Exception.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/stacktrace.hpp>

namespace Talvek {

Exception::Exception(const std::string& description)
{
    *this << TagDescription(description);
}

const char* Exception::what() const noexcept
{
    if (const std::string* d = boost::get_error_info<TagDescription>(*this))
        return d->c_str();
    return "Talvek::Exception";
}

namespace Core {

CoreException::CoreException(const std::string& description)
    : Exception(description)
{
}

MemoryException::MemoryException(const std::string& description, uint64_t blockSize)
    : Exception(description)
{
    *this << TagBlockSize(blockSize);
}

} // namespace Core

std::string GetCallStack()
{
    // Skip this function itself so the text starts at the caller.
    return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1)));
}

std::logic_error AddStack(const std::logic_error& e)
{
    return std::logic_error(std::string(e.what()) + "\n" + GetCallStack());
}

} // namespace Talvek
