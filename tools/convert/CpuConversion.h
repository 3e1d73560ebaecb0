// Inputs in formats the library does not hold: converted on the CPU with
// libswscale into the nearest held format (same family, subsampling and
// alpha; 8 bits per sample), keeping what the numbers mean (matrix and
// range). JPEG-range formats (yuvj*) need no conversion: they are their base
// formats with full range.
// Thread-safety: one thread at a time; Seconds from any.
#pragma once

#include <atomic>
#include <string>

#include "convert/AvPtr.h"

struct SwsContext;

namespace Talvek::Tool {

// The base format of a yuvj format, or AV_PIX_FMT_NONE.
AVPixelFormat JpegRangeBase(AVPixelFormat format);
// The held format the command converts `format` to on the CPU: `format`
// itself when the library holds it (or its base when it is a yuvj format);
// AV_PIX_FMT_NONE when libswscale can not read it.
AVPixelFormat NearestHeldFormat(AVPixelFormat format);

class CpuConversion {
public:
    // fullRange: the YUV side's range, kept on both sides.
    CpuConversion(AVPixelFormat from, AVPixelFormat to, int width, int height, bool fullRange);
    ~CpuConversion();
    CpuConversion(const CpuConversion&) = delete;
    CpuConversion& operator=(const CpuConversion&) = delete;

    // The frame in the held format, its properties (timestamps, colour tags) kept.
    FramePtr Convert(const AVFrame& in);
    double Seconds() const { return static_cast<double>(m_nanoseconds.load()) * 1e-9; }
    // "yuv420p10le: converted to yuv420p on the CPU, 8 bits per sample".
    std::string Notice() const;
    // Whether the luma this conversion writes spans the full range: told to
    // keep it, libswscale still writes some grey formats (ya16) in limited
    // range. Found by converting black and the largest sample; true for RGB
    // and float inputs, which it is not asked of.
    bool WritesFullRangeLuma();

private:
    AVPixelFormat m_from, m_to;
    int m_width, m_height;
    SwsContext* m_sws = nullptr;
    std::atomic<long long> m_nanoseconds{0};
};

} // namespace Talvek::Tool
