// Resampling filters for Frame::Resize, and the weights of one axis: for each
// output sample, the first input sample it reads and the weight of each tap.
// Positions are centre-aligned (output sample i stands at input position
// (i + 0.5) * in / out - 0.5); shrinking widens the filter by the ratio so
// nothing aliases; taps outside the picture read its edge sample.
// Thread-safety: values and pure functions; the weight cache may be used from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/Api.h"

namespace Talvek::Ogl {

enum class ScaleFilter : int32_t {
    Nearest = 0,
    Bilinear = 1,
    Bicubic = 2,           // B = 0, C = 0.6: libswscale's default bicubic
    MitchellNetravali = 3, // B = C = 1/3
    CatmullRom = 4,        // B = 0, C = 0.5
    Lanczos = 5,           // 3 lobes
    Area = 6,              // the mean of what each output sample covers (bilinear when enlarging)
};

// "nearest", "bilinear", "bicubic", "mitchell", "catmull-rom", "lanczos", "area";
// std::logic_error for another name.
TALVEK_API ScaleFilter ParseScaleFilter(const std::string& name);
TALVEK_API std::string ScaleFilterName(ScaleFilter filter);

struct TALVEK_API AxisWeights {
    int taps = 0;                // per output sample
    std::vector<int> first;      // per output sample: the input index of tap 0 (may lie outside; reads clamp)
    std::vector<float> weights;  // per output sample, `taps` weights summing to 1
};

// The weights from `in` samples to `out`; std::logic_error for a size below 1.
// Computed once per (filter, in, out) and kept.
TALVEK_API std::shared_ptr<const AxisWeights> ComputeAxisWeights(ScaleFilter filter, int in, int out);

} // namespace Talvek::Ogl
