// What the start-up probe of texture formats found: which one- and two-channel
// formats the planes use, and which of the nine write-and-read-back tests passed.
// Thread-safety: any thread; the worker writes it while it starts.
#pragma once

#include <array>
#include <string>

#include "host/Api.h"

namespace Talvek::Ogl {

struct TALVEK_API TextureFormatProbeResult {
    struct Test {
        std::string name; // "GL_RED/GL_R8" and the like: pixel format / internal format
        bool passed = false;
    };

    bool ran = false;
    // Tests 1 (or 1b), 2 (or 2b), then the seven checks of other formats, in order.
    std::array<Test, 9> tests;
    // The four format settings after the probe.
    int formatRED = 0;
    int formatInternalR8 = 0;
    int formatRG = 0;
    int formatInternalRG8 = 0;
    // Planes of 16-bit samples: GL_R16, GL_RG16 and GL_RGBA16 kept every bit
    // and took draws; otherwise they are held in 32-bit floats.
    bool normalised16 = false;

    bool AllPassed() const;
    int PassedCount() const;
};

// The outcome of the last probe in this process; `ran` is false before any.
TALVEK_API TextureFormatProbeResult GetTextureFormatProbeResult();

// A GL format or internal-format value by its GL name ("GL_RED"), or in hexadecimal.
TALVEK_API std::string GlFormatName(int value);

} // namespace Talvek::Ogl
