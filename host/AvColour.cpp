#include "host/AvColour.h"

namespace Talvek::Proc {

ColourMatrix MatrixFromAv(AVColorSpace space, ColourMatrix fallback)
{
    switch (space) {
    case AVCOL_SPC_BT709: return ColourMatrix::BT709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return ColourMatrix::BT601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return ColourMatrix::BT2020;
    case AVCOL_SPC_SMPTE240M: return ColourMatrix::SMPTE240M;
    case AVCOL_SPC_FCC: return ColourMatrix::FCC;
    default: return fallback;
    }
}

AVColorSpace AvFromMatrix(ColourMatrix matrix)
{
    switch (matrix) {
    case ColourMatrix::BT709: return AVCOL_SPC_BT709;
    case ColourMatrix::BT2020: return AVCOL_SPC_BT2020_NCL;
    case ColourMatrix::SMPTE240M: return AVCOL_SPC_SMPTE240M;
    case ColourMatrix::FCC: return AVCOL_SPC_FCC;
    case ColourMatrix::BT601: break;
    }
    return AVCOL_SPC_SMPTE170M;
}

ColourRange RangeFromAv(AVColorRange range, ColourRange fallback)
{
    switch (range) {
    case AVCOL_RANGE_JPEG: return ColourRange::Full;
    case AVCOL_RANGE_MPEG: return ColourRange::Limited;
    default: return fallback;
    }
}

AVColorRange AvFromRange(ColourRange range)
{
    return range == ColourRange::Full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
}

ChromaSiting SitingFromAv(AVChromaLocation location)
{
    switch (location) {
    case AVCHROMA_LOC_LEFT: return ChromaSiting::Left;
    case AVCHROMA_LOC_TOPLEFT: return ChromaSiting::TopLeft;
    default: return ChromaSiting::Centre;
    }
}

AVChromaLocation AvFromSiting(ChromaSiting siting)
{
    switch (siting) {
    case ChromaSiting::Left: return AVCHROMA_LOC_LEFT;
    case ChromaSiting::TopLeft: return AVCHROMA_LOC_TOPLEFT;
    case ChromaSiting::Centre: break;
    }
    return AVCHROMA_LOC_CENTER;
}

} // namespace Talvek::Proc
