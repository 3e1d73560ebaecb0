/*
 * Builds a libavfilter graph from its text, ends its one open output in a buffer sink and pulls
 * frames from there. Open has to parse the graph, link the sink and configure the whole, in that
 * order, before Next can run. The graph owns the sink, so freeing the graph in the destructor
 * releases both.
 */
#include "convert/FilterSource.h"

#include "convert/ToolError.h"

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
}

namespace Talvek::Tool {

namespace {

struct InOutFree {
    void operator()(AVFilterInOut* p) const { avfilter_inout_free(&p); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutFree>;

} // namespace

std::unique_ptr<FilterSource> FilterSource::Open(const std::string& graph, const std::string& source)
{
    // Held by the pointer from the start, so a throw or a null return also frees a half-built
    // graph.
    std::unique_ptr<FilterSource> s(new FilterSource);
    s->m_source = source;
    s->m_graph = avfilter_graph_alloc();
    if (!s->m_graph)
        throw ToolError("out of memory opening input '" + source + "'");
    AVFilterInOut* rawInputs = nullptr;
    AVFilterInOut* rawOutputs = nullptr;
    const int parsed = avfilter_graph_parse_ptr(s->m_graph, graph.c_str(), &rawInputs, &rawOutputs, nullptr);
    // Both lists get an owner before the result is checked, so every way out below frees them.
    const InOutPtr inputs(rawInputs), outputs(rawOutputs);
    if (parsed < 0)
        throw ToolError("cannot open input '" + source + "': " + AvErrorText(parsed));
    // One open output, of video, and nothing waiting for input.
    if (inputs || !outputs || outputs->next ||
        avfilter_pad_get_type(outputs->filter_ctx->output_pads, outputs->pad_idx) != AVMEDIA_TYPE_VIDEO)
        return nullptr;
    if (avfilter_graph_create_filter(&s->m_sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                     s->m_graph) < 0 ||
        avfilter_link(outputs->filter_ctx, static_cast<unsigned>(outputs->pad_idx), s->m_sink, 0) < 0)
        throw ToolError("cannot open input '" + source + "': its graph takes no sink");
    // Configuring checks the links and settles the formats, so the sink must already be attached.
    if (const int rc = avfilter_graph_config(s->m_graph, nullptr); rc < 0)
        throw ToolError("cannot open input '" + source + "': " + AvErrorText(rc));
    return s;
}

FilterSource::~FilterSource()
{
    avfilter_graph_free(&m_graph);
}

FramePtr FilterSource::Next()
{
    FramePtr frame(av_frame_alloc());
    if (!frame)
        throw ToolError("out of memory decoding input '" + m_source + "'");
    const int rc = av_buffersink_get_frame(m_sink, frame.get());
    // The end of the stream is a negative code too, so it is tested before the errors.
    if (rc == AVERROR_EOF)
        return nullptr;
    if (rc < 0)
        throw ToolError("cannot generate input '" + m_source + "': " + AvErrorText(rc));
    return frame;
}

} // namespace Talvek::Tool
