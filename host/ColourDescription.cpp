#include "host/ColourDescription.h"

namespace Talvek::Proc {

void MatrixCoefficients(ColourMatrix matrix, double& kr, double& kb)
{
    switch (matrix) {
    case ColourMatrix::BT709: kr = 0.2126, kb = 0.0722; return;
    case ColourMatrix::BT2020: kr = 0.2627, kb = 0.0593; return;
    case ColourMatrix::SMPTE240M: kr = 0.212, kb = 0.087; return;
    case ColourMatrix::FCC: kr = 0.30, kb = 0.11; return;
    case ColourMatrix::BT601: break;
    }
    kr = 0.299, kb = 0.114;
}

std::string ColourDescription::Name() const
{
    static const char* const matrices[] = {"bt601", "bt709", "bt2020", "smpte240m", "fcc"};
    const auto m = static_cast<std::size_t>(matrix);
    return std::string(m < 5 ? matrices[m] : "?") + (range == ColourRange::Full ? " full" : " limited");
}

} // namespace Talvek::Proc
