// The error types of the library and the one throw path that attaches the call
// stack and the throw location to every error.
// Thread-safety: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "host/Api.h"

namespace Talvek {

// The frames of one call stack. Capturing records only the return addresses,
// which is cheap enough for every throw; the text (function, file, line per
// frame) is made the first time it is read and then kept. Copies share both.
class TALVEK_API CallStack {
public:
    CallStack() = default;
    // The stack of the caller, without the innermost `skip` frames of its own.
    static CallStack Capture(int skip = 0);

    const std::string& Text() const;
    bool Empty() const;

private:
    struct Record;
    std::shared_ptr<Record> m_record;
};

// boost::diagnostic_information prints error information through these.
TALVEK_API std::string to_string(const CallStack& stack);
TALVEK_API std::ostream& operator<<(std::ostream& out, const CallStack& stack);

using TagDescription = boost::error_info<struct TagDescription_, std::string>;
using TagCallStack = boost::error_info<struct TagCallStack_, CallStack>;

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

// A std::logic_error whose message is the original one, a line feed and the
// call-stack text; the text is made when what() is first called.
class TALVEK_API LogicErrorWithStack : public std::logic_error {
public:
    LogicErrorWithStack(const std::logic_error& e, CallStack stack);
    const char* what() const noexcept override;
    const CallStack& GetCallStack() const { return m_stack; }

private:
    struct Message;
    CallStack m_stack;
    std::shared_ptr<Message> m_message;
};

// The current call stack as text, one frame a line, with function names.
TALVEK_API std::string GetCallStack();

// Applied to every error just before it is thrown.
TALVEK_API LogicErrorWithStack AddStack(const std::logic_error& e);

template <class E>
    requires std::is_base_of_v<Exception, E>
E AddStack(E e)
{
    e << TagCallStack(CallStack::Capture(1));
    return e;
}

} // namespace Talvek

// Throws e with the call stack attached and the source location recorded.
#define TALVEK_THROW(e) BOOST_THROW_EXCEPTION(::Talvek::AddStack(e))
