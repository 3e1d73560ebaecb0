// GStreamer's raw video as the library holds it: which of GStreamer's formats
// are which of the library's, and what a picture's colorimetry and chroma
// site mean in the library's colour description, both ways.
// Thread-safety: pure functions over constant tables.
#pragma once

#include <string>
#include <vector>

#include <gst/video/video.h>

#include "host/ColourDescription.h"
#include "host/PixFmt.h"

namespace Talvek::Gst {

// The library's format of a GStreamer one; PixFmt::None where it holds none.
PixFmt FormatOf(GstVideoFormat format);
// And back; GST_VIDEO_FORMAT_UNKNOWN for a format GStreamer has no name for.
GstVideoFormat GstFormatOf(PixFmt format);
// RGBx, BGRx, xRGB, xBGR: held as the library's layouts with alpha, their
// unused byte taken for it. A picture of them goes into outputs without
// alpha only (the byte means nothing); into them, any picture goes (its
// alpha, if any, lands in the unused byte).
bool HasUnusedByte(GstVideoFormat format);
bool HasAlpha(GstVideoFormat format);
// Every GStreamer format the element takes and gives.
const std::vector<GstVideoFormat>& HeldFormats();
// "{ (string)I420, (string)YV12, ... }": the formats in a caps string.
std::string HeldFormatList();

// What the numbers of a picture the info describes mean; false, with the
// reason, for a colorimetry the library does not hold (a transfer or
// primaries it has no formula for).
bool ColourOf(const GstVideoInfo& info, Proc::ColourDescription& colour, std::string& reason);
// The colorimetry and chroma site a picture of `format` described by
// `colour` carries in its caps.
void DescribeColour(const Proc::ColourDescription& colour, GstVideoFormat format, GstVideoColorimetry& colorimetry,
                    GstVideoChromaSite& site);

} // namespace Talvek::Gst
