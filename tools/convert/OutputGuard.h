// What the convert command may write, decided before anything is opened and
// held to while it writes: an output name is resolved the way libavformat
// will open it (a "file:" URL is the file it names, any other protocol is not
// a local file), an output that is the input (or what standard input reads) is
// refused whatever the flags, and an existing file is replaced only when the
// user says so (-y, or yes when asked). A pattern output is held to the rule
// file by file: up front for the names the run will write when their number
// is known, and at the opening of each file in any case.
// Thread-safety: Check on one thread; MayOpen from the muxer's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Talvek::Tool {

// A file by device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

// Where a name points, as libavformat opens it.
struct ResolvedName {
    enum class Kind { Null, StandardStream, LocalFile, Generated, OtherProtocol };
    Kind kind = Kind::Null;
    std::string path;     // LocalFile: the file (a "file:" prefix taken off)
    std::string protocol; // OtherProtocol: its name
    int descriptor = -1;  // StandardStream: 0 or 1
};

// For an input (`forInput`) or an output name.
ResolvedName ResolveName(const std::string& name, bool forInput);

class OutputGuard {
public:
    struct Policy {
        bool overwrite = false;   // -y
        bool noOverwrite = false; // -n
        bool mayAsk = false;      // a terminal to ask on
    };
    // Checks the output against the input and the overwrite rule. `frames`
    // is the number of files a pattern output will write, or -1 when not
    // known. Throws ToolError with what to do.
    OutputGuard(const std::string& input, const std::string& output, const Policy& policy, int64_t frames);

    // Whether the muxer may open `url` for writing now: not when it is the
    // input, nor an existing file the user did not allow to replace. Sets
    // `why` when not.
    bool MayOpen(const std::string& url, std::string& why) const;

    // The local file (or pattern) the output writes, for the folder check.
    const std::string& LocalPath() const { return m_local; }

private:
    struct Existing {
        std::string subject;  // what exists, as an error names it
        std::string question; // and as the question on a terminal does
        std::size_t count;
    };
    bool Replaces(const Existing& existing, const Policy& policy) const;

    std::optional<FileId> m_input;
    std::string m_inputName;
    std::string m_local;
    bool m_pattern = false;
    bool m_replace = false; // existing files may be replaced
};

std::optional<FileId> IdOf(const std::string& path);

} // namespace Talvek::Tool
