// The text of the deinterlacing pass: the rows of one field kept, those of
// the other made anew from the field above and below (edge-directed, over
// five rows) and from the missing field in the frames before and after
// (where the picture does not move, their mean; where it does, the spatial
// value within what the temporal neighbours allow), in integer steps on the
// 8-bit samples, every component of a texel alike.
#pragma once

#include <string>

namespace Talvek::Ogl::Private {

// Samplers `cur`, `prev`, `next` (the frames) and `before`, `after` (the two
// the missing field is read from in time); int `missing`: the rows' parity
// made anew.
const std::string& DeinterlaceText();

} // namespace Talvek::Ogl::Private
