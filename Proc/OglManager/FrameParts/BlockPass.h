// A conversion of a 4:2:0 picture to a packed RGB plane of four-byte pixels
// drawn in blocks: each fragment makes 4 x 2 pixels, into one RGBA32UI texel
// of each of two targets (the block's upper row and its lower row, each half
// the plane's height). It reads the luma four samples to a texel (an RGBA8
// copy of the plane a quarter as wide) and the chroma with texelFetch,
// interpolating it in the shader by the driver's own rule for linear
// filtering of 8-bit textures (see BlockRoute.h), so each pixel gets the bytes
// the one-pixel pass gives it: the neighbours share the chroma and luma reads.
// Pure text, made and tested without GL.
// Thread-safety: values; any thread.
#pragma once

#include <compare>
#include <string>

#include "Proc/OglManager/FrameParts/PassText.h"
#include "host/ColourDescription.h"
#include "host/PixFmt.h"

namespace Talvek::Ogl::Private {

struct BlockPass {
    PixFmt input = PixFmt::None;  // NV12, NV21, or a planar 4:2:0 layout with its chroma read interleaved
    PixFmt output = PixFmt::None; // a packed RGB layout of four-byte pixels
    Proc::ChromaSiting siting = Proc::ChromaSiting::Left;
    // The chroma texture is luminance-alpha: its second channel reads from alpha.
    bool luminanceAlpha = false;
    WordRounding rounding = WordRounding::HalfToEven;

    auto operator<=>(const BlockPass&) const = default;

    // Whether a conversion between these layouts can be drawn in blocks
    // (before the picture's size is known: see Fits).
    static bool Takes(PixFmt input, PixFmt output);
    // Whether a picture of this size fits whole blocks: a width of whole luma
    // texels and an even height.
    static bool Fits(unsigned width, unsigned height) { return width % 4 == 0 && height % 2 == 0 && width && height; }

    // Its label in logs: "ConvertBlocks_<in>_<out>_<siting>" then "e" or "u" by
    // the rounding, with "_la" for a luminance-alpha chroma texture.
    std::string Name() const;
    // The pixel shader (legacy dialect with GL_EXT_gpu_shader4 and
    // GL_ARB_explicit_attrib_location), drawn with the full-frame quad over
    // the targets. Uniforms: in0 (the luma, RGBA8, four samples a texel),
    // in1 (the chroma), chroma_last (ivec2: the last chroma column and row),
    // convert (the colour matrix). std::logic_error for layouts it does not take.
    std::string PixelShaderText() const;
    // The same text, made once per distinct pass and kept.
    const std::string& Text() const;
};

// The chroma of a 4:2:0 picture resampled to planar chroma of full height
// (4:4:4 or 4:2:2) in blocks: each fragment makes 16 x 2 samples of U and of
// V, into one RGBA32UI texel of each of four targets (U's upper rows, U's
// lower rows, V's upper rows, V's lower rows; each a sixteenth of the plane's
// width and half its height), interpolating by the driver's rule as
// BlockPass does: each sample gets the byte the one-sample pass gives it.
// For numbers kept as they are (the same matrix and range).
struct ChromaBlockPass {
    PixFmt input = PixFmt::None;  // as BlockPass
    PixFmt output = PixFmt::None; // planar YUV whose chroma has the picture's height
    Proc::ChromaSiting siting = Proc::ChromaSiting::Left;
    bool luminanceAlpha = false;
    // A semi-planar frame's chroma read from its bytes in an RGBA8 texture,
    // two (U, V) pairs to a texel (Frame::Upload with keepPacked): half the reads.
    bool packedChroma = false;

    auto operator<=>(const ChromaBlockPass&) const = default;

    static bool Takes(PixFmt input, PixFmt output);
    // Whether chroma planes of this size fit whole blocks.
    static bool Fits(unsigned chromaWidth, unsigned height)
    {
        return chromaWidth % 16 == 0 && height % 2 == 0 && chromaWidth && height;
    }

    // "ChromaBlocks_<in>_<out>_<siting>", with "_la" for a luminance-alpha chroma
    // texture and "_p" for packed chroma.
    std::string Name() const;
    // Uniforms: in1 (the chroma), chroma_last (ivec2: its last column and row,
    // of texels where packed).
    // std::logic_error for layouts it does not take.
    std::string PixelShaderText() const;
    const std::string& Text() const;
};

} // namespace Talvek::Ogl::Private
