#include "host/Exception.h"
#include "host/NoDestructor.h"

#include <execinfo.h>

#include <mutex>
#include <vector>

#include <backtrace.h>
#include <boost/core/demangle.hpp>
#include <boost/exception/get_error_info.hpp>

namespace Talvek {

namespace {

constexpr int kMaxFrames = 128;

// libbacktrace keeps what it reads of the debug information in its state and
// never frees it. One state serves the whole process, created on first use and
// used under one mutex: a state per thread grew by tens of megabytes on every
// thread that ever turned a stack into text.
class Symbolizer {
public:
    static Symbolizer& Instance()
    {
        // Never destroyed: exceptions may be read during static destruction.
        static Symbolizer* instance = new Symbolizer;
        return *instance;
    }

    std::string Describe(const std::vector<void*>& frames)
    {
        std::lock_guard lock(m_mutex);
        std::string text;
        int index = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Return addresses point after the call; look up the call itself.
            const uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]) - (i == 0 ? 0 : 1);
            std::vector<Line> lines;
            if (m_state)
                backtrace_pcinfo(m_state, pc, &Symbolizer::OnLine, &Symbolizer::OnError, &lines);
            if (lines.empty() || lines.back().function.empty()) {
                Line symbol;
                if (m_state)
                    backtrace_syminfo(m_state, pc, &Symbolizer::OnSymbol, &Symbolizer::OnError, &symbol);
                if (lines.empty())
                    lines.push_back(std::move(symbol));
                else
                    lines.back().function = std::move(symbol.function);
            }
            // Inlined calls come first, the function that holds them last.
            for (const Line& line : lines) {
                if (index < 10)
                    text += ' ';
                text += std::to_string(index);
                text += "# ";
                text += line.function.empty() ? Hex(pc) : boost::core::demangle(line.function.c_str());
                if (!line.file.empty())
                    text += " at " + line.file + ":" + std::to_string(line.line);
                text += "\n";
                ++index;
            }
        }
        return text;
    }

private:
    struct Line {
        std::string function;
        std::string file;
        int line = 0;
    };

    Symbolizer()
        : m_state(backtrace_create_state(nullptr, 0, &Symbolizer::OnError, nullptr))
    {
    }

    static std::string Hex(uintptr_t pc)
    {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        do {
            s.insert(s.begin(), digits[pc & 15]);
            pc >>= 4;
        } while (pc);
        return "0x" + s;
    }

    static int OnLine(void* data, uintptr_t, const char* file, int line, const char* function)
    {
        if (file || function)
            static_cast<std::vector<Line>*>(data)->push_back(
                Line{function ? function : "", file ? file : "", line});
        return 0;
    }

    static void OnSymbol(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t)
    {
        if (name)
            static_cast<Line*>(data)->function = name;
    }

    static void OnError(void*, const char*, int) {}

    std::mutex m_mutex;
    backtrace_state* m_state;
};

} // namespace

struct CallStack::Record {
    std::vector<void*> frames;
    std::once_flag once;
    std::string text;
};

CallStack CallStack::Capture(int skip)
{
    void* buffer[kMaxFrames];
    const int count = ::backtrace(buffer, kMaxFrames);
    CallStack stack;
    stack.m_record = std::make_shared<Record>();
    // One more than asked for: this function itself.
    const int first = std::min(count, skip + 1);
    stack.m_record->frames.assign(buffer + first, buffer + count);
    return stack;
}

const std::string& CallStack::Text() const
{
    static const NoDestructor<std::string> empty;
    if (!m_record)
        return *empty;
    std::call_once(m_record->once, [this] { m_record->text = Symbolizer::Instance().Describe(m_record->frames); });
    return m_record->text;
}

bool CallStack::Empty() const
{
    return !m_record || m_record->frames.empty();
}

std::string to_string(const CallStack& stack)
{
    return stack.Text();
}

std::ostream& operator<<(std::ostream& out, const CallStack& stack)
{
    return out << stack.Text();
}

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

struct LogicErrorWithStack::Message {
    std::once_flag once;
    std::string text;
};

LogicErrorWithStack::LogicErrorWithStack(const std::logic_error& e, CallStack stack)
    : std::logic_error(e)
    , m_stack(std::move(stack))
    , m_message(std::make_shared<Message>())
{
}

const char* LogicErrorWithStack::what() const noexcept
{
    try {
        std::call_once(m_message->once,
                       [this] { m_message->text = std::string(std::logic_error::what()) + "\n" + m_stack.Text(); });
        return m_message->text.c_str();
    } catch (...) {
        // Out of memory while making the text: the message alone still says what failed.
        return std::logic_error::what();
    }
}

std::string GetCallStack()
{
    return CallStack::Capture(1).Text();
}

LogicErrorWithStack AddStack(const std::logic_error& e)
{
    return LogicErrorWithStack(e, CallStack::Capture(1));
}

} // namespace Talvek
