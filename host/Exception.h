// The error types of the library and the one throw path that attaches the call
// stack and the throw location to every error.
// Thread-safety: any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "host/Api.h"

namespace Talvek {

using TagDescription = boost::error_info<struct TagDescription_, std::string>;
using TagCallStack = boost::error_info<struct TagCallStack_, std::string>;

// GPU and platform failures. what() is the description.
class TALVEK_API Exception : public virtual std::exception, public virtual boost::exception {
public:
    Exception() = default;
    explicit Exception(const std::string& description);
    const char* what() const noexcept override;
};

namespace Core {

class TALVEK_API CoreException : public virtual Exception {
public:
    CoreException() = default;
    explicit CoreException(const std::string& description);
};

// A size beyond what can be allocated; carries the block size.
class TALVEK_API MemoryException : public CoreException {
public:
    using TagBlockSize = boost::error_info<struct TagBlockSize_, uint64_t>;
    MemoryException(const std::string& description, uint64_t blockSize);
};

} // namespace Core

// The current call stack as text, one frame a line, with function names.
TALVEK_API std::string GetCallStack();

// Applied to every error just before it is thrown.
TALVEK_API std::logic_error AddStack(const std::logic_error& e);

template <class E>
    requires std::is_base_of_v<Exception, E>
E AddStack(E e)
{
    e << TagCallStack(GetCallStack());
    return e;
}

} // namespace Talvek

// Throws e with the call stack attached and the source location recorded.
#define TALVEK_THROW(e) BOOST_THROW_EXCEPTION(::Talvek::AddStack(e))
