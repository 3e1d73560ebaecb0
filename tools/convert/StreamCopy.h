// Which of the input's other streams (audio, subtitles, data, attachments)
// the output carries as they are, and the notices for those it cannot:
// every one by default, as far as the container holds it.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

struct AVFormatContext;

namespace Talvek::Tool {

struct OutputKind;

struct StreamChoice {
    bool audio = true;     // --no-audio (-an) clears it
    bool subtitles = true; // --no-subtitles (-sn)
    bool data = true;      // --no-data: data streams and attachments
};

struct CopiedStream {
    int index = -1;        // in the input
    int convertTo = 0;     // an AVCodecID: text subtitles the container holds only so; 0: as they are
};

struct CopyPlan {
    std::vector<CopiedStream> streams; // in the input's order
    std::vector<std::string> notices;  // one per stream dropped or converted unasked
    std::vector<int> Indices() const;
};

CopyPlan PlanStreamCopy(const AVFormatContext& input, int video, const OutputKind& kind, const StreamChoice& choice);

} // namespace Talvek::Tool
