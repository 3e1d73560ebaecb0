// A generated source (FFmpeg's lavfi graph syntax) run by the command itself
// through libavfilter, for when its pictures may change size: the lavfi input
// device hands them on as raw packets, which carry no size, while frames from
// the graph's sink carry their own. The device still opens the source for its
// stream's description; its time base is the sink's, so timestamps agree.
// Thread-safety: one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "convert/AvPtr.h"

struct AVFilterGraph;
struct AVFilterContext;

namespace Talvek::Tool {

class FilterSource {
public:
    // Null when the graph does not have exactly one output, a video one (the
    // device's packets are then used as they are). Throws ToolError when the
    // graph can not be built.
    static std::unique_ptr<FilterSource> Open(const std::string& graph, const std::string& source);
    ~FilterSource();
    FilterSource(const FilterSource&) = delete;
    FilterSource& operator=(const FilterSource&) = delete;

    // The next picture, or null at the end.
    FramePtr Next();

private:
    FilterSource() = default;

    std::string m_source;
    AVFilterGraph* m_graph = nullptr;
    AVFilterContext* m_sink = nullptr;
};

} // namespace Talvek::Tool
