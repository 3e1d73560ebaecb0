// The write-and-read-back probe that decides which texture formats work, and
// the generators of its test values. Worker thread only, with the context current.
#pragma once

#include <functional>

#include "Proc/OglManager/TextureFormatProbe.h"

namespace Talvek::Ogl {

class Surface;

namespace Private {

class DownloadBuffer;

// Value generators of the probes; they draw from rand(), which the library never seeds.
unsigned char RandomByte();
// A numerator 0..2047 over 4096, 8192 or 16384: in [0, 0.5) and exact as a 16-bit float.
float HalfFloatExactValue();
// rand() / 2147483647 as a float, in [0, 1].
float UnitValue();

// Writes a 90 x 90 texture of the format from generated values, reads it back
// through `download` and compares exactly; on a mismatch logs `message` at ERROR.
template <class T>
bool TestTextureFormat(int format, int internalFormat, const char* message, int components, DownloadBuffer& download,
                       Surface& surface, const std::function<T()>& generator);

extern template bool TestTextureFormat<unsigned char>(int, int, const char*, int, DownloadBuffer&, Surface&,
                                                      const std::function<unsigned char()>&);
extern template bool TestTextureFormat<float>(int, int, const char*, int, DownloadBuffer&, Surface&,
                                              const std::function<float()>&);

} // namespace Private

// Runs the nine format tests and sets the one- and two-channel format settings;
// true when every test passed. Called once while the context initialises.
bool CheckTextureFormatSupporting();

} // namespace Talvek::Ogl
