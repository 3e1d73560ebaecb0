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
