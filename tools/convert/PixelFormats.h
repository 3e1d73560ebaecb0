// Pixel-format names as the command's user writes them (FFmpeg's names), and
// which formats the library holds and the command can produce.
#pragma once

#include <string>
#include <vector>

#include "host/PixFmt.h"

namespace Talvek::Tool {

// One of the formats the library holds (of 8 bits a sample and more).
bool IsLibraryFormat(AVPixelFormat format);
// "yuv420p, rgb24, ...": the library's formats by FFmpeg's names.
std::string LibraryFormatList();

// The formats `--to` accepts: every one the library holds.
PixFmt ParseTarget(const std::string& name); // PixFmt::None when not one of them
const std::vector<PixFmt>& TargetFormats();
std::string TargetList();
// "a, b, c" by FFmpeg's names.
std::string JoinFormats(const std::vector<PixFmt>& formats);

std::string FormatName(PixFmt format);

// Packed RGB; and whether the chroma is subsampled (on either axis).
bool IsRgb(PixFmt format);
bool IsSubsampled(PixFmt format);

} // namespace Talvek::Tool
