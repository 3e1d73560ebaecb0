// The pixel formats of one- and two-channel planes: GL_RED/GL_R8 and
// GL_RG/GL_RG8 unless the start-up probe found that the driver cannot read
// them back exactly, then the luminance formats. Process-wide plain integers,
// written once during context initialisation and read on the worker thread.
#pragma once

#include "host/Api.h"

TALVEK_API int GetFormatRED();
TALVEK_API void SetFormatRED(int format);
TALVEK_API int GetFormatInternalR8();
TALVEK_API void SetFormatInternalR8(int format);
TALVEK_API int GetFormatRG();
TALVEK_API void SetFormatRG(int format);
TALVEK_API int GetFormatInternalRG8();
TALVEK_API void SetFormatInternalRG8(int format);

// The internal format of a plane of 16-bit samples with 1 to 4 channels:
// GL_R16, GL_RG16 or GL_RGBA16 (three channels too: GL_RGB16 is not always
// renderable), or the 32-bit float formats of as many channels where the
// start-up probe found the 16-bit ones missing or inexact: a float keeps
// every bit of a 16-bit sample. Transfers are GL_UNSIGNED_SHORT either way.
TALVEK_API int GetFormatInternal16(int channels);
TALVEK_API void SetSixteenBitTextures(bool normalised);
