// The one mapping between FFmpeg's colour fields (an AVFrame's or a codec
// context's colorspace, color_range and chroma location) and a
// ColourDescription, both ways, for the host frames and the convert command.
// BT.601 is written as SMPTE 170M; untagged fields read as the fallback given.
// Thread-safety: pure functions.
#pragma once

#include "host/Api.h"
#include "host/ColourDescription.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace Talvek::Proc {

TALVEK_API ColourMatrix MatrixFromAv(AVColorSpace space, ColourMatrix fallback = ColourMatrix::BT601);
TALVEK_API AVColorSpace AvFromMatrix(ColourMatrix matrix);
TALVEK_API ColourRange RangeFromAv(AVColorRange range, ColourRange fallback = ColourRange::Limited);
TALVEK_API AVColorRange AvFromRange(ColourRange range);
TALVEK_API ChromaSiting SitingFromAv(AVChromaLocation location);
TALVEK_API AVChromaLocation AvFromSiting(ChromaSiting siting);

} // namespace Talvek::Proc
