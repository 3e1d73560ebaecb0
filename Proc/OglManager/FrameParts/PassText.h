// A pass's pixel shader, assembled from three pure parts that each declare
// their own extensions, uniforms and functions:
//  - the reading: what one output pixel reads, and how (a layout's planes at
//    sited coordinates, or a separable filter along one axis), leaving the
//    pixel in a variable of its own;
//  - the stages, in order: what is done to each sample as it is read (its
//    position, its value) and to the pixel after the reading;
//  - the packing: how the pixel lands in the target (the plane's channels,
//    one pixel or several to a texel, words).
// The text goes: extensions, the reading's uniforms, the stages' uniforms,
// the stages' functions, the reading's functions, then main as the packing
// shapes it around the reading's statements and the stages'.
// Thread-safety: values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/NoDestructor.h"

namespace Talvek::Ogl::Private {

// What a part adds ahead of main.
struct Declarations {
    std::string extensions; // "#extension" lines, first in the text
    std::string uniforms;
    std::string functions;
};

// Texts of a stage use "$" for the value they work on.
struct Stage {
    Declarations declarations;
    // Statements on `p`, the position of a sample in texels of the input of a
    // reading that samples one texture (whose size is `in_size`), before it is read.
    std::string position;
    // The sample once read, of the texel "$".
    std::string sample = "$";
    // Statements after the reading, on the pixel "$".
    std::string statements;
    // The pixel after the stage, of the pixel "$".
    std::string value = "$";
};

struct Reading {
    // Its functions may hold the two hooks of the stages: the line
    // "@position\n" (the stages' position statements) and "@sample" (the
    // stages' sample expressions applied to the texel `c`).
    Declarations declarations;
    // Reads at `vec2 t`, the output pixel's coordinate over the plane, that
    // the packing gives; otherwise it finds its pixel from gl_FragCoord.
    bool atCoordinate = true;
    // The statements that read the pixel into `value`.
    std::string statements;
    std::string value;
};

struct Packing {
    Declarations declarations; // extensions only: its other declarations sit in `open`
    // The text from the end of the functions to the reading's statements; a
    // packing that gives `t` declares it here.
    std::string open;
    // The rest of the text, with "$" for the final pixel.
    std::string close;
};

// The text of a pass description, made once per distinct description and
// kept for the process: `make` is pure, so the whole description (compared
// member by member, nothing kept by hand) stands for its text.
template <class Key, class Make>
const std::string& KeptText(const Key& key, Make make)
{
    static NoDestructor<std::mutex> mutex;
    static NoDestructor<std::map<Key, std::string>> texts;
    const std::lock_guard<std::mutex> lock(*mutex);
    if (const auto it = texts->find(key); it != texts->end())
        return it->second;
    return texts->emplace(key, make()).first->second;
}

// Each "$" of the pattern replaced by value.
std::string Fill(const std::string& pattern, const std::string& value);
// A double as GLSL reads it back to the same float ("1.0", "0.00392156863").
std::string Literal(double v);
std::string Compose(const Reading& reading, const std::vector<Stage>& stages, const Packing& packing);

// Stages.
// The colour matrix `convert` applied to (c0, c1, c2, 1), clamped, alpha kept
// (clamped); without `apply` the pixel is taken as it is. The pixel is then `r`.
Stage ColourMatrixStage(bool apply);
// An axis of `mirror` (0 or 1 each) reads its samples from the other end.
Stage MirrorStage();
// Samples decoded from the sRGB curve to linear light, the pixel encoded back.
Stage LineariseStage();
// Samples stored in 16 bits below their largest value (10 or 12 bits, or 10
// in the high bits), as a texture reads them (value / 65535), scaled to
// 0..1 over their own levels: each channel times `scale`, alpha too when the
// layout has it (else it stays the 1 the reading gave).
Stage SampleScaleStage(double scale, bool alpha);
// The pixel, 0..1 over the levels of `codeMax` (255, 1023, ...), rounded to
// those levels and given as a target stores them, `perStored` levels to its
// 0..1 (255 for 8 bits, 65535 / 64 for 10 in the high bits): to the nearest level,
// or with `dither`, the floor of the value plus the pixel's threshold of a
// 16x16 Bayer matrix, (index + 0.5) / 256, at gl_FragCoord (a level the
// value sits on exactly stays).
Stage QuantiseStage(unsigned codeMax, double perStored, bool dither);

// Packings.
// One pixel, as it is, into gl_FragColor, main finding it at `t` when the
// reading reads there.
Packing WholePixelPacking(bool atCoordinate);

// How a value in [0, 1] becomes a byte, times 255 and rounded to the nearest
// integer: GL leaves halfway cases to the driver.
enum class WordRounding : uint8_t { HalfToEven, HalfUp };

// GLSL (legacy dialect with GL_EXT_gpu_shader4) of `uint word(vec4 v)`: the
// four values as bytes, rounded that way, the first in the lowest byte.
std::string WordFunction(WordRounding rounding);
// GLSL of a main that fills each texel of an RGBA32UI target with the bytes of
// `packing` neighbouring pixels, `bytesPerPixel` (1, 2 or 4) bytes each, from
// `vec4 pixelAt(vec2 t)` (the pixel at t, its bytes in its first channels in
// memory order) and `uniform vec2 inv_out` (one pixel of the plane); it writes
// `varying out uvec4 texels`, declared with it.
std::string WordsMain(int bytesPerPixel, int packing);
// The same for a pass whose pixelAt gives a pixel of one 1-byte plane in its
// first channel and of another in its second: `texels` gets the first plane's
// bytes, `texels1` the second's.
std::string PairedWordsMain();
// The bytes of a pixel of a packed-RGB plane of these channels ("BGRA", say)
// in memory order, from the converted (R, G, B, A) in "$": a swizzle of it.
std::string MemoryOrder(const std::string& channels);

} // namespace Talvek::Ogl::Private
