/*
 * Lists the pixel formats a conversion can produce and answers questions about them by name and
 * layout. TargetFormats is the one source for the parser and the printed lists, so what is shown
 * and what is accepted stay the same.
 */
#include "convert/PixelFormats.h"

#include <vector>

#include "Proc/OglManager/Frame.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace Talvek::Tool {

// The list is built on the first call and shared afterwards, so the returned reference stays valid
// while the program runs.
const std::vector<PixFmt>& TargetFormats()
{
    // Every format the library holds: the conversion makes any of them from any.
    static const std::vector<PixFmt> all = [] {
        std::vector<PixFmt> formats = Ogl::GetSupportedPxlFmt();
        const std::vector<PixFmt>& deep = Ogl::GetAddedPxlFmt();
        formats.insert(formats.end(), deep.begin(), deep.end());
        return formats;
    }();
    return all;
}

std::string JoinFormats(const std::vector<PixFmt>& formats)
{
    std::string list;
    for (const PixFmt f : formats)
        list += (list.empty() ? "" : ", ") + FormatName(f);
    return list;
}

std::string FormatName(PixFmt format)
{
    const char* name = av_get_pix_fmt_name(ToAVPixelFormat(format));
    return name ? name : "unknown";
}

bool IsLibraryFormat(AVPixelFormat format)
{
    return FromAVPixelFormat(format) != PixFmt::None;
}

std::string LibraryFormatList()
{
    return JoinFormats(TargetFormats());
}

// The match is exact, case included; None means the name is not a target.
PixFmt ParseTarget(const std::string& name)
{
    for (const PixFmt f : TargetFormats())
        if (FormatName(f) == name)
            return f;
    return PixFmt::None;
}

std::string TargetList()
{
    return JoinFormats(TargetFormats());
}

bool IsRgb(PixFmt format)
{
    const PixFmtDescription* d = PixFmtDescription::Find(format);
    return d && d->isRgb;
}

bool IsSubsampled(PixFmt format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(ToAVPixelFormat(format));
    // The shifts are log2 values: yuv420p has 1 and 1, yuv422p 1 and 0, both subsampled; yuv444p
    // has 0 and 0.
    return d && (d->log2_chroma_w > 0 || d->log2_chroma_h > 0);
}

} // namespace Talvek::Tool
