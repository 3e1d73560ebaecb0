// Planar 4:2:0 pictures handed to the GPU as NV12: U and V interleaved into
// one plane on the CPU, the luma plane shared with the picture, not copied.
// Where the GPU would otherwise interleave them in a pass of its own (an RGB
// output, chroma on a finer grid), this does that work on the decoding thread
// instead, with the same bytes.
// Thread-safety: one thread at a time.
#pragma once

#include "convert/AvPtr.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace Talvek::Tool {

class ChromaInterleave {
public:
    ChromaInterleave() = default;
    ~ChromaInterleave();
    ChromaInterleave(const ChromaInterleave&) = delete;
    ChromaInterleave& operator=(const ChromaInterleave&) = delete;

    // An NV12 frame of a reference-counted YUV420P one: its properties kept,
    // its luma plane referenced. Throws ToolError when out of memory.
    FramePtr Interleave(const AVFrame& in);

private:
    AVBufferPool* m_pool = nullptr; // of chroma planes of m_size bytes
    int m_size = 0;
};

} // namespace Talvek::Tool
