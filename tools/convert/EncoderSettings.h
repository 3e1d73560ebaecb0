// What the command line asks of the video encoder beyond its name: options
// of the encoder (its own and its private class's), each with the flag that
// gave it for the messages, and the muxer's index at the front.
#pragma once

#include <string>
#include <vector>

namespace Talvek::Tool {

struct EncoderSetting {
    std::string flag;  // "--crf", "--codec-opt", ...: as the user wrote it
    std::string key;   // the AVOption's name
    std::string value;
};

struct EncoderSettings {
    std::vector<EncoderSetting> options; // in the order given; a later one wins
    bool faststart = false;              // MP4/MOV: the index (moov) before the media

    bool Any() const { return !options.empty() || faststart; }
    // "--crf 20 --preset slow", for messages.
    std::string Text() const
    {
        std::string text;
        for (const EncoderSetting& s : options)
            text += (text.empty() ? "" : " ") + s.flag + " " +
                    (s.flag == "--codec-opt" ? s.key + "=" + s.value : s.value);
        return text;
    }
};

} // namespace Talvek::Tool
