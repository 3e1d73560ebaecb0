/*
 * Translates colour descriptions between FFmpeg's AV enums and the library's own, one pair of
 * stateless functions for each property. Towards the library, several AV values may fold into one
 * and, except for siting, whatever has no counterpart yields the caller's fallback. Towards FFmpeg
 * there is no fallback, and a single representative is returned. A round trip can therefore change
 * the tag: AVCOL_SPC_BT470BG becomes BT601 and comes back as AVCOL_SPC_SMPTE170M.
 */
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
    // Unspecified lands here, and so does AVCOL_SPC_RGB, so an RGB frame gets the caller's matrix.
    default: return fallback;
    }
}

AVColorSpace AvFromMatrix(ColourMatrix matrix)
{
    switch (matrix) {
    case ColourMatrix::BT709: return AVCOL_SPC_BT709;
    // Constant luminance is not kept: AVCOL_SPC_BT2020_CL read in above goes out as NCL.
    case ColourMatrix::BT2020: return AVCOL_SPC_BT2020_NCL;
    case ColourMatrix::SMPTE240M: return AVCOL_SPC_SMPTE240M;
    case ColourMatrix::FCC: return AVCOL_SPC_FCC;
    // Leaves the switch for the shared return, which also gives a value outside the enumerators a
    // defined result.
    case ColourMatrix::BT601: break;
    }
    return AVCOL_SPC_SMPTE170M;
}

ColourRange RangeFromAv(AVColorRange range, ColourRange fallback)
{
    switch (range) {
    case AVCOL_RANGE_JPEG: return ColourRange::Full;
    case AVCOL_RANGE_MPEG: return ColourRange::Limited;
    // AVCOL_RANGE_UNSPECIFIED ends here, so the caller decides what an untagged frame means.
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
    // No fallback parameter here: unspecified, top, bottom and bottom-left all turn into Centre,
    // and AvFromSiting then writes them as an explicit AVCHROMA_LOC_CENTER.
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

ColourTransfer TransferFromAv(AVColorTransferCharacteristic transfer, ColourTransfer fallback)
{
    switch (transfer) {
    case AVCOL_TRC_BT709:
    case AVCOL_TRC_SMPTE170M:
    case AVCOL_TRC_BT2020_10:
    // These four tags share one transfer curve, differing only in the precision of its constants,
    // so folding them loses the tag but not the curve.
    case AVCOL_TRC_BT2020_12: return ColourTransfer::BT709;
    case AVCOL_TRC_IEC61966_2_1: return ColourTransfer::SRGB;
    case AVCOL_TRC_LINEAR: return ColourTransfer::Linear;
    case AVCOL_TRC_SMPTE2084: return ColourTransfer::PQ;
    case AVCOL_TRC_ARIB_STD_B67: return ColourTransfer::HLG;
    case AVCOL_TRC_GAMMA22: return ColourTransfer::Gamma22;
    case AVCOL_TRC_GAMMA28: return ColourTransfer::Gamma28;
    default: return fallback;
    }
}

AVColorTransferCharacteristic AvFromTransfer(ColourTransfer transfer)
{
    switch (transfer) {
    case ColourTransfer::SRGB: return AVCOL_TRC_IEC61966_2_1;
    case ColourTransfer::Linear: return AVCOL_TRC_LINEAR;
    case ColourTransfer::PQ: return AVCOL_TRC_SMPTE2084;
    case ColourTransfer::HLG: return AVCOL_TRC_ARIB_STD_B67;
    case ColourTransfer::Gamma22: return AVCOL_TRC_GAMMA22;
    case ColourTransfer::Gamma28: return AVCOL_TRC_GAMMA28;
    case ColourTransfer::BT709: break;
    }
    return AVCOL_TRC_BT709;
}

ColourPrimaries PrimariesFromAv(AVColorPrimaries primaries, ColourPrimaries fallback)
{
    switch (primaries) {
    case AVCOL_PRI_BT709: return ColourPrimaries::BT709;
    case AVCOL_PRI_BT2020: return ColourPrimaries::BT2020;
    case AVCOL_PRI_SMPTE432: return ColourPrimaries::DCIP3D65;
    case AVCOL_PRI_SMPTE170M:
    // SMPTE 170M and 240M define the same primaries; the 625-line set differs and stays separate.
    case AVCOL_PRI_SMPTE240M: return ColourPrimaries::BT601_525;
    case AVCOL_PRI_BT470BG: return ColourPrimaries::BT601_625;
    // AVCOL_PRI_SMPTE431, P3 with the DCI white point, also falls through to here, since only the
    // D65 variant is matched.
    default: return fallback;
    }
}

AVColorPrimaries AvFromPrimaries(ColourPrimaries primaries)
{
    switch (primaries) {
    case ColourPrimaries::BT2020: return AVCOL_PRI_BT2020;
    case ColourPrimaries::DCIP3D65: return AVCOL_PRI_SMPTE432;
    case ColourPrimaries::BT601_525: return AVCOL_PRI_SMPTE170M;
    case ColourPrimaries::BT601_625: return AVCOL_PRI_BT470BG;
    case ColourPrimaries::BT709: break;
    }
    return AVCOL_PRI_BT709;
}

} // namespace Talvek::Proc
