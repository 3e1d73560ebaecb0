// The eight ways a picture can be turned and mirrored (the dihedral group of
// the square), as a video's display orientation names them.
#pragma once

#include "host/PixFmt.h"
#include "host/Api.h"

namespace Talvek::Ogl {

enum class Orientation {
    Identity,
    Rotate90,   // a quarter turn clockwise
    Rotate180,
    Rotate270,  // a quarter turn counter-clockwise
    FlipH,      // left and right exchanged
    FlipV,      // top and bottom exchanged
    Transpose,  // rows become columns: the top-left corner stays
    Transverse, // the other diagonal: the bottom-right corner goes top-left
};

// Each function takes std::logic_error for a value that is none of the eight.

// Whether the width and height exchange.
TALVEK_API bool SwapsAxes(Orientation o);
// `second` applied after `first`.
TALVEK_API Orientation Then(Orientation first, Orientation second);
// The orientation that undoes `o`.
TALVEK_API Orientation Inverse(Orientation o);
// Where the output sample at (u, v) of the turned picture is read from, both
// in [0, 1] over the picture (u across, v down): (s, t) of the source.
TALVEK_API void SourceOf(Orientation o, float u, float v, float& s, float& t);
// "rotate90", "transpose", ...
TALVEK_API const char* OrientationName(Orientation o);

// The layout a frame of `format` has once turned: the chroma turns with the
// picture, so 4:2:2 becomes 4:4:0 and back where an orientation swaps the
// axes; a layout whose turn the library does not hold (4:1:1, 4:2:2 with
// alpha) becomes 4:4:4 first. The format itself otherwise.
TALVEK_API PixFmt OrientedFormat(PixFmt format, Orientation o);

} // namespace Talvek::Ogl
