// The colour tags the convert command writes: what the output's numbers
// mean, as FFmpeg's fields say it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "convert/GpuStage.h"
#include "convert/VideoOutput.h"

namespace Talvek::Tool {

// The input's own tags where the output is its picture as it came; else what
// the run's conversion plan says the result's numbers mean (RGB for RGB).
ColourTags OutputTags(const AVCodecContext& decoder, const GpuSettings& settings);

} // namespace Talvek::Tool
