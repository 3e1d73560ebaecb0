// The one mapping between FFmpeg's colour fields (an AVFrame's or a codec
// context's colorspace, color_range and chroma location) and a
// ColourDescription, both ways, for the host frames and the convert command;
// with the transfer and the primaries.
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
TALVEK_API ColourTransfer TransferFromAv(AVColorTransferCharacteristic transfer,
                                         ColourTransfer fallback = ColourTransfer::BT709);
TALVEK_API AVColorTransferCharacteristic AvFromTransfer(ColourTransfer transfer);
TALVEK_API ColourPrimaries PrimariesFromAv(AVColorPrimaries primaries, ColourPrimaries fallback = ColourPrimaries::BT709);
TALVEK_API AVColorPrimaries AvFromPrimaries(ColourPrimaries primaries);

} // namespace Talvek::Proc
