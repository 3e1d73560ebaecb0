// One pass of a conversion between frame layouts: what it reads (the input
// format's planes), what it writes (one plane of the output format), and the
// shader text that does it. The text depends only on the two layouts, the
// plane and the kind of two-channel texture; sizes, chroma siting and the
// colour matrix are uniforms. Pure text, composed of a reading of the input's
// planes, the colour matrix stage and the output plane's packing (PassText.h):
// built and tested without GL.
//
// Each output pixel reads texel centres only where the grids meet (a plane
// of the same subsampling is a copy; a coarser output plane is the mean of
// the samples it covers, padded at the far edge by repeating the last one), and
// interpolates, at the sited position, only where the output is finer.
// Thread-safety: values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "Proc/OglManager/FrameParts/LightStage.h"
#include "Proc/OglManager/FrameParts/PassText.h"
#include "host/PixFmt.h"

namespace Talvek::Ogl::Private {

struct ConversionPass {
    PixFmt input = PixFmt::None;
    PixFmt output = PixFmt::None;
    uint8_t outputPlane = 0;
    // The input's two-channel plane is a luminance-alpha texture (drivers
    // without GL_RG): its second channel reads from alpha.
    bool luminanceAlphaInput = false;
    // YUV in and out with another matrix or range: each output chroma sample
    // needs luma too, so it is made from the full picture it stands for.
    bool colourChanges = false;
    // Output pixels per texel of the target: 1 draws the plane itself; 2 or 4
    // draw that many neighbouring pixels of a plane of 2- or 1-byte pixels into
    // the channels of one texel of an RGBA target, so the target's bytes are
    // the plane's. Each pixel gets the value the plane's own draw gives it.
    uint8_t packing = 1;
    // The target is an RGBA32UI texture instead: `packing` pixels fill its 16
    // bytes (16, 8 or 4 pixels of 1, 2 or 4 bytes), each byte rounded in the
    // shader as the driver rounds into an 8-bit channel (see WordRounding).
    // Needs GL_EXT_gpu_shader4 in the legacy dialect.
    bool words = false;
    // A planar input's U and V are read together from one two-channel texture
    // on unit 1 (a luminance-alpha one with luminanceAlphaInput): one filtered
    // read per pixel instead of two.
    bool interleavedChroma = false;
    // With words, on a planar output's U plane: the pass writes the V plane
    // too, to a second target (location 1), from the same reads of the input.
    // Needs GL_ARB_explicit_attrib_location as well.
    bool pairsChroma = false;
    WordRounding rounding = WordRounding::HalfToEven;
    // Where the output holds fewer bits a sample than the input, each value
    // is dithered (ordered, QuantiseStage) to its levels; otherwise rounded to
    // the nearest.
    bool dither = true;
    // Another transfer or other primaries: the pixel's light is worked in
    // linear light (LightStage), and the output dithered.
    LightChange light{};
    // Where the light changes into 8-bit 4:2:0 (TakesLitBlocks), drawn from
    // plane 0 in blocks of 2 x 2 pixels, each pixel's light worked once: the
    // block's luma rows into targets 0 and 1 (two bytes a texel, each target
    // half the plane's height: the upper rows, then the lower), its chroma
    // into target 2 (U, or the pair of a semi-planar output) and, planar, 3
    // (V), made from the mean of the block's four pixels as the one-pixel
    // passes make it. Each sample dithered at its own position.
    bool litBlocks = false;

    auto operator<=>(const ConversionPass&) const = default;

    // Its label in logs: "Convert_<in>_<out>_<plane>", with "_la" for a luminance-alpha input,
    // "_m" when the colour changes, "_i" with interleaved chroma, "_p<packing>" when packed, "_w<packing>e"
    // or "_w<packing>u" when packed into words (by the rounding), then "_uv"
    // when it pairs the chroma planes, "_b" in blocks of lit pixels, and "_r" when a drop in depth is rounded, not dithered.
    std::string Name() const;
    // The pixel shader, in the legacy vocabulary, drawn with the full-frame
    // quad over the output plane. Uniforms: in0..in3 (the input planes, units
    // 0..3); chroma_a, chroma_b (a luma coordinate to the input's chroma
    // coordinate); tap_scale, inv_picture (an output chroma sample's coordinate
    // to the luma coordinate of its block's centre, and one luma pixel);
    // direct_a, direct_b, inv_csize (the same to the input's chroma grid, and
    // one chroma sample); convert (the colour matrix, applied to (c0, c1, c2, 1));
    // inv_out (one pixel of the output plane, for a packed pass).
    // std::logic_error for a format outside the table or a plane the output
    // does not have.
    std::string PixelShaderText() const;
    // The same text, made once per distinct pass and kept.
    const std::string& Text() const;
    // Whether a conversion between these layouts, where its light changes,
    // can be drawn in lit blocks: into planar or semi-planar 8-bit 4:2:0
    // without alpha, from any layout of the table.
    static bool TakesLitBlocks(PixFmt input, PixFmt output);
    // Whether the pass reads the input's chroma between its samples (it needs
    // linear filtering there; every other read falls on a texel's centre).
    bool InterpolatesChroma() const;
    // Whether it reads U alone or V alone (a plane of either copied or
    // resampled from planar chroma in the same colour).
    bool ReadsOneChromaPlane() const;
    // Whether reading planar chroma interleaved would spare it reads: it
    // filters both U and V of a planar input.
    bool GainsFromInterleavedChroma() const;

private:
    std::string LitBlocksText() const;
};

} // namespace Talvek::Ogl::Private
