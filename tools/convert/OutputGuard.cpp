/*
 * Turns input and output names into a kind plus a path, descriptor or protocol, then compares
 * files by device and inode rather than by spelling. The constructor resolves the input first,
 * since each later check compares against its id, and it either throws or leaves behind the answer
 * on replacing existing files. MayOpen resolves each name again at the moment of opening and
 * applies that stored answer to what is on disk by then. Both take the input check before the
 * overwrite check, so permission to overwrite does not extend to the input.
 */
#include "convert/OutputGuard.h"
#include "convert/OutputNames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <vector>

#include "convert/ToolError.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

namespace Talvek::Tool {

namespace {

// What a standard stream is, where it can be a file the command writes: a
// terminal that is both standard input and output is not.
std::optional<FileId> IdOfDescriptor(int fd)
{
    // Character devices give no id either, so input and output both redirected to /dev/null do not
    // count as the same file.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// The file names image2 writes for frames 1..count of a pattern (its first
// number is 1); stops at the first name the pattern cannot make.
std::vector<std::string> PatternNames(const std::string& pattern, int64_t count)
{
    std::vector<std::string> names;
    std::vector<char> buffer(pattern.size() + 64);
    for (int64_t n = 1; n <= count; ++n) {
        if (av_get_frame_filename2(buffer.data(), static_cast<int>(buffer.size()), pattern.c_str(),
                                   static_cast<int>(n), AV_FRAME_FILENAME_FLAGS_MULTIPLE) < 0)
            break;
        names.emplace_back(buffer.data());
    }
    return names;
}

} // namespace

std::optional<FileId> IdOf(const std::string& path)
{
    // stat follows symbolic links, so a link to the input yields the input's own id, as does a
    // hard link. Any failure gives no id, and the callers then treat the name as not existing.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

ResolvedName ResolveName(const std::string& name, bool forInput)
{
    ResolvedName r;
    if (!forInput && IsNullOutput(name))
        return r;
    if (name == "-" || name == "pipe:" || name.rfind("pipe:", 0) == 0) {
        r.kind = ResolvedName::Kind::StandardStream;
        r.descriptor = forInput ? 0 : 1;
        // "pipe:" is five characters long, so only a longer name carries a number: "pipe:3" gives
        // 3, while "pipe:" and "-" keep the default for their direction.
        if (name.size() > 5 && name.rfind("pipe:", 0) == 0)
            r.descriptor = std::atoi(name.c_str() + 5);
        return r;
    }
    if (forInput && name.rfind("lavfi:", 0) == 0) {
        r.kind = ResolvedName::Kind::Generated;
        return r;
    }
    const char* protocol = avio_find_protocol_name(name.c_str());
    if (protocol && std::string(protocol) == "file") {
        // The file protocol takes its own prefix off, nothing else.
        r.kind = ResolvedName::Kind::LocalFile;
        r.path = name.rfind("file:", 0) == 0 ? name.substr(5) : name;
        return r;
    }
    r.kind = ResolvedName::Kind::OtherProtocol;
    // With no protocol found, the text before the first colon stands in, so that the constructor's
    // message still has something to name.
    r.protocol = protocol ? protocol : name.substr(0, name.find(':'));
    return r;
}

OutputGuard::OutputGuard(const std::string& input, const std::string& output, const Policy& policy, int64_t frames)
    : m_inputName(input)
{
    const ResolvedName in = ResolveName(input, true);
    // For generated input, other protocols or a failed lookup m_input stays empty, and an empty
    // optional never equals the id of an existing file.
    if (in.kind == ResolvedName::Kind::LocalFile)
        m_input = IdOf(in.path);
    else if (in.kind == ResolvedName::Kind::StandardStream)
        m_input = IdOfDescriptor(in.descriptor);

    const ResolvedName out = ResolveName(output, false);
    switch (out.kind) {
    case ResolvedName::Kind::Null:
    case ResolvedName::Kind::Generated:
        return;
    case ResolvedName::Kind::StandardStream:
        // Standard output redirected into the input file reads what it writes.
        if (m_input && IdOfDescriptor(out.descriptor) == m_input)
            throw ToolError("standard output is the input '" + input + "' itself; write to another file");
        return;
    case ResolvedName::Kind::OtherProtocol:
        // Not a file this command can check: only when the user says so.
        if (!policy.overwrite)
            throw ToolError("output '" + output + "' goes through FFmpeg's '" + out.protocol +
                            "' protocol, not to a local file this command can check; add -y to write to it");
        m_replace = true;
        return;
    case ResolvedName::Kind::LocalFile:
        break;
    }
    m_local = out.path;
    m_pattern = IsPattern(out.path);
    if (!m_pattern) {
        // When nothing exists yet, m_replace stays false: a file that appears under this name
        // before the opening is then refused by MayOpen.
        const std::optional<FileId> existing = IdOf(out.path);
        if (!existing)
            return;
        if (existing == m_input)
            throw ToolError(in.kind == ResolvedName::Kind::StandardStream
                                ? "output '" + output + "' is what standard input reads; write to another file"
                                : "output '" + output + "' is the input '" + input + "' itself; write to another file");
        m_replace = Replaces({"output '" + output + "'", "File '" + output + "'", 1}, policy);
        return;
    }
    if (frames < 0) {
        // The names are not known yet: each file is checked as it is opened,
        // and none is replaced without -y.
        m_replace = policy.overwrite;
        return;
    }
    std::vector<std::string> existing;
    // The whole range is gathered before asking, so the user answers once. With frames = 3 and
    // "f%d.png", where f1.png and f3.png exist, the message speaks of 2 files and names f1.png as
    // the first.
    for (const std::string& name : PatternNames(out.path, frames))
        if (const std::optional<FileId> id = IdOf(name)) {
            if (id == m_input)
                throw ToolError("output file '" + name + "' is the input '" + input + "' itself; write to another file");
            existing.push_back(name);
        }
    if (existing.empty())
        return;
    const std::string shown = existing.size() == 1 ? "file '" + existing[0] + "' of the output '" + output + "'"
                                                   : std::to_string(existing.size()) + " files of the output '" +
                                                         output + "' (the first '" + existing[0] + "')";
    const bool one = existing.size() == 1;
    m_replace = Replaces({(one ? "output " : "") + shown, (one ? "The " : "") + shown, existing.size()}, policy);
}

// Either returns true or throws, never false. Overwrite is tested first and so wins if both flags
// are set.
bool OutputGuard::Replaces(const Existing& existing, const Policy& policy) const
{
    if (policy.overwrite)
        return true;
    const std::string verb = existing.count == 1 ? " already exists" : " already exist";
    if (policy.noOverwrite)
        throw ToolError(existing.subject + verb + "; not overwritten (-n)");
    if (policy.mayAsk) {
        std::cerr << existing.question << verb << ". Overwrite? [y/N] " << std::flush;
        std::string answer;
        // At end of input the answer stays empty, which counts as no, like everything but the
        // three accepted spellings.
        std::getline(std::cin, answer);
        if (answer == "y" || answer == "Y" || answer == "yes")
            return true;
        throw ToolError(existing.subject + verb + "; not overwritten");
    }
    throw ToolError(existing.subject + verb + "; add -y to overwrite " + (existing.count == 1 ? "it" : "them"));
}

bool OutputGuard::MayOpen(const std::string& url, std::string& why) const
{
    const ResolvedName r = ResolveName(url, false);
    if (r.kind != ResolvedName::Kind::LocalFile)
        return true;
    const std::optional<FileId> id = IdOf(r.path);
    if (!id)
        return true;
    // Tested before m_replace, which may be true here; id holds a value at this point, so an
    // unknown input cannot match.
    if (id == m_input) {
        why = "output file '" + r.path + "' is the input '" + m_inputName + "' itself; not written";
        return false;
    }
    if (!m_replace) {
        why = "output file '" + r.path + "' already exists; not overwritten (add -y to replace it)";
        return false;
    }
    return true;
}

} // namespace Talvek::Tool
