// One separable resampling pass, shared with the benchmarks' raw reference:
// its shader text (a separable reading: output sample i reads `groups` x 4
// taps from the first index its weight row names; the mirror stage, and the
// linearise stage in linear light), its label, and the weight table
// of one axis as a float texture (a row per output sample: the first input
// index, then the weights four by four). Worker thread for the texture.
#pragma once

#include <string>

#include "Proc/OglManager/ScaleFilter.h"
#include "Proc/OglManager/Texture.h"

namespace Talvek::Ogl::Private {

// Kernels of up to this many groups of four taps are written out, one
// program each; wider ones share one program that loops.
constexpr int kWrittenOutGroups = 32;

std::string ResizeShader(int groups, bool linearLight);
// The same text, made once per distinct program and kept.
const std::string& ResizeText(int groups, bool linearLight);
// Its label in logs.
std::string ResizeShaderName(int groups, bool linearLight);
Texture WeightTexture(const AxisWeights& weights, int out);

} // namespace Talvek::Ogl::Private
