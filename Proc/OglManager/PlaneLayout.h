// The layout of each format a frame holds, in one table: the family, the
// planes with their subsampling, texel size and what their channels carry,
// and the channel order of packed RGB. Allocation, the host-plane checks, the
// transfers and the conversions read it; so can a host.
// Thread-safety: read-only, any thread.
#pragma once

#include <cstdint>
#include <string>

#include "host/Api.h"
#include "host/PixFmt.h"

namespace Talvek::Ogl {

enum class LayoutFamily : int32_t {
    PackedRgb = 0,  // one plane of 3 or 4 samples per pixel
    PlanarYuv = 1,  // Y, U, V (and A) planes of one sample; or Y alone (grey)
    SemiPlanar = 2, // Y, and U and V interleaved in a second plane
};

struct TALVEK_API PlaneLayout {
    uint8_t log2Width = 0;  // the plane is the picture's size shifted right, rounded up
    uint8_t log2Height = 0;
    uint8_t bytesPerTexel = 1; // of all its samples
    // What the texel's bytes hold, in memory order: "Y", "U", "V", "A", "UV", "VU",
    // or the packed order such as "RGBA", "ARGB", "BGR".
    const char* channels = "";

    unsigned int Width(unsigned int pictureWidth) const { return (pictureWidth + (1u << log2Width) - 1) >> log2Width; }
    unsigned int Height(unsigned int pictureHeight) const
    {
        return (pictureHeight + (1u << log2Height) - 1) >> log2Height;
    }
};

struct TALVEK_API FrameLayout {
    PixFmt format = PixFmt::None;
    LayoutFamily family = LayoutFamily::PackedRgb;
    bool alpha = false;
    uint8_t planeCount = 0;
    PlaneLayout planes[4];
    // Every sample of the format: `depth` bits, in one byte when there are 8,
    // otherwise in 16 little-endian bits shifted left by `shift` (0: the value
    // in the low bits).
    uint8_t depth = 8;
    uint8_t shift = 0;
    // Instead: three 10-bit samples in each 32-bit little-endian word (blue in
    // the low bits, two unused bits at the top), as GL's RGB10_A2 holds them.
    bool tenBitWords = false;
    // Planar RGB (PlanarYuv's planes, full size): G, B and R in the places of
    // Y, U and V, as FFmpeg's gbrp formats store them.
    bool planarRgb = false;

    uint8_t SampleBytes() const { return depth > 8 ? 2 : 1; }
    // Luma alone: its chroma is the depth's centre everywhere.
    bool Grey() const { return family == LayoutFamily::PlanarYuv && planeCount == 1; }
    // More than 8 bits a sample.
    bool Deep() const { return depth > 8; }
    // The largest value of a sample as it is stored, and as it means:
    // ((1 << depth) - 1) << shift and (1 << depth) - 1.
    unsigned StoredMax() const { return ((1u << depth) - 1u) << shift; }
    unsigned CodeMax() const { return (1u << depth) - 1u; }
    // What a texture of the samples reads as 1: 255, 65535, or 1023 of ten-bit words.
    unsigned TextureMax() const { return !Deep() ? 255u : tenBitWords ? 1023u : 65535u; }

    bool Subsampled() const { return planeCount > 1 && (planes[1].log2Width || planes[1].log2Height); }
    // The plane whose channels include `channel` ('Y', 'U', 'V', 'A'), or -1.
    int PlaneOf(char channel) const;
};

// The layout of a format of the frame table; std::logic_error "Unsupported
// frame type passed" for another.
TALVEK_API const FrameLayout& GetFrameLayout(PixFmt format);
// Whether the format is one of the frame table's.
TALVEK_API bool HasFrameLayout(PixFmt format);

} // namespace Talvek::Ogl
