// Symbol visibility for the shared library: only what is marked here is exported.
#pragma once

#if defined(TALVEK_OGL_BUILDING)
#define TALVEK_API __attribute__((visibility("default")))
#else
#define TALVEK_API
#endif
