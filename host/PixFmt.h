// Pixel formats of the host's video frames and what the library needs to know
// about each: bytes per pixel of the first plane, alpha, RGB or YUV, plane sizes.
// Thread-safety: constant tables; any thread.
#pragma once

#include <cstdint>

#include "host/Api.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace Talvek {

using VSize = uint32_t;

// Values are the host's own; several differ from libavutil's numbering, so
// conversion goes through ToAVPixelFormat/FromAVPixelFormat, never a cast.
enum class PixFmt : int32_t {
    None = -1,
    YUV420P = 0,
    RGB24 = 2,
    BGR24 = 3,
    YUV422P = 4,
    YUV444P = 5,
    YUV410P = 6,
    YUV411P = 7,
    NV12 = 23,
    NV21 = 24,
    ARGB = 25,
    RGBA = 26,
    ABGR = 27,
    BGRA = 28,
    YUV440P = 31,
    YUVA420P = 33,
    YUVA422P = 80,
    YUVA444P = 81,
    // More than 8 bits a sample, each in 16 little-endian bits: the value in
    // the low bits, or (P010LE) in the high ones.
    YUV420P10LE = 200,
    YUV422P10LE = 201,
    YUV444P10LE = 202,
    YUV420P12LE = 203,
    YUV422P12LE = 204,
    YUV444P12LE = 205,
    YUV420P16LE = 206,
    YUV444P16LE = 207,
    YUVA444P16LE = 208,
    P010LE = 209,
    P016LE = 210,
    GRAY8 = 211,
    GRAY10LE = 212,
    GRAY12LE = 213,
    GRAY16LE = 214,
    // Planar RGB: planes G, B and R.
    GBRP10LE = 215,
    GBRP16LE = 216,
    RGB48LE = 217,
    RGBA64LE = 218,
    X2RGB10LE = 219,
};

// AV_PIX_FMT_NONE for PixFmt::None and values outside the table.
TALVEK_API AVPixelFormat ToAVPixelFormat(PixFmt format);
// PixFmt::None for formats outside the table.
TALVEK_API PixFmt FromAVPixelFormat(AVPixelFormat format);

class TALVEK_API PixFmtDescription {
public:
    // A description that lasts for the process, or null for an unknown format.
    static const PixFmtDescription* Find(PixFmt format);

    PixFmt format = PixFmt::None;
    uint8_t bytesPerPixel = 0; // of plane 0
    bool hasAlpha = false;
    bool isRgb = false;
    uint8_t planeCount = 0;
    uint8_t log2ChromaW = 0;
    uint8_t log2ChromaH = 0;
    uint8_t bitDepth = 8; // bits of each sample

    // Plane size in samples; subsampled chroma planes round up. A negative
    // size throws std::logic_error.
    int GetPlanWidth(int width, uint8_t plane) const;
    int GetPlanHeight(int height, uint8_t plane) const;

private:
    bool IsChromaPlane(uint8_t plane) const;
};

} // namespace Talvek
