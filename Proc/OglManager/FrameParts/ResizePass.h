// One separable resampling pass, shared with the benchmarks' raw reference:
// its shader text (a separable reading: output sample i reads `groups` x 4
// taps from the first index its weight row names; the mirror stage, and the
// linearise stage in linear light), its label, and the weight table
// of one axis as a float texture (a row per output sample: the first input
// index, then the weights four by four). The passes read their source
// nearest, clamped to its edge. Worker thread for the texture.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Proc/OglManager/FrameParts/PassText.h"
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

// The across pass of a one-byte plane, four output samples to a fragment: the
// fragment writes samples 4x..4x+3 as the four bytes of one RGBA8 texel (the
// plane's own bytes, four to a texel), reading each input sample of their
// joint window once. The weights of window position k are a vec4, one per
// sample (zero outside a sample's own taps, so each sum adds the same terms in
// the same order as the one-sample pass, and the bytes are the same; weights
// written into the text let the compiler add equal ones' samples first, which
// can move a sum's last bit: an area reduction's byte, now and then, by one).
struct PackedAxis {
    int length = 0;             // window positions per fragment
    int fragments = 0;          // (out + 3) / 4
    std::vector<int> first;     // per fragment: the input index of position 0 (may lie outside; reads clamp)
    std::vector<float> weights; // per fragment, length x 4
    // How many fragments the weights take to repeat, when that is at most
    // kMostPhases (0 otherwise): fragment x has fragment (x mod phases)'s
    // weights, its window `step` inputs further on for each whole period (a
    // rational ratio: 3:2 repeats every fragment, 2:3 every three).
    int phases = 0;
    int step = 0;
};
// Weights that repeat within this many fragments are written into the text.
constexpr int kMostPhases = 8;
PackedAxis PackAxis(const AxisWeights& weights, int out);
// PackAxis of ComputeAxisWeights(filter, in, out), made once per (filter,
// in, out) and kept (a few entries a stream; bounded all the same). Any thread.
std::shared_ptr<const PackedAxis> PackedAxisOf(ScaleFilter filter, int in, int out);
// Windows up to this long are written out; longer ones take the one-sample passes.
constexpr int kLongestPackedWindow = 128;
// The text of a packed across pass reading its weights from a table (a row
// per fragment: position 0's input index, then a texel per position), one
// program per window length; and that of one whose weights repeat, written
// into the text (a fragment picks its phase's).
const std::string& PackedAcrossText(int length);
std::string PackedAcrossText(const PackedAxis& axis);
Texture PackedWeightTexture(const PackedAxis& axis);
// The same pass (weights that repeat, no mirror) reading its source four
// samples to a texel: `packed`, an RGBA8 copy of the plane (packed_size in
// texels, the plane whole texels wide), one fetch for four of the window's
// samples. The sums have the same terms in the same order: the same bytes,
// where a byte fetched from RGBA8 is the float sampled from R8.
std::string PackedSourceAcrossText(const PackedAxis& axis);

// The rows of a down pass whose weights repeat within kMostPhases rows
// (`phases`, 0 otherwise; each period `step` inputs on), and the text of
// that pass with them written in (a fragment picks its row's phase).
struct RowPhases {
    int phases = 0;
    int step = 0;
};
RowPhases PhasesOf(const AxisWeights& weights);
// Taps times phases up to this are written out; more (a large reduction's
// wide kernel) read a table in a loop, as the text would otherwise grow with it.
constexpr int kMostPhasedTaps = 128;
std::string PhasedDownText(const AxisWeights& weights, const RowPhases& phases);

// A down pass `count` rows a fragment (2 or 4): output rows count k + j into
// target j, from one read of the input rows their windows share. The
// weights of window row t are `count` (zero outside a row's own taps, so
// each sum adds the one-row pass's terms in its order: the same bytes).
// Groups whose weights repeat within kMostPhases fragments (`phases`, 0
// otherwise; each period `step` inputs on), of a whole number of groups.
struct GroupedRows {
    int count = 0;
    int phases = 0;
    int step = 0;
    int length = 0;              // window rows per group
    std::vector<int> first;      // per group phase: the input index of window row 0
    std::vector<float> weights;  // per group phase: length x count (each row's weight)
};
GroupedRows GroupRows(const AxisWeights& weights, int count);
// GroupRows of ComputeAxisWeights(filter, in, out), made once per (filter,
// in, out, count) and kept as PackedAxisOf keeps its axes. Any thread.
std::shared_ptr<const GroupedRows> GroupedRowsOf(ScaleFilter filter, int in, int out, int count);
// Its text (no mirror: the joined passes turn rows around across).
std::string GroupedDownText(const GroupedRows& rows);

// The packed-source across pass four rows a fragment, into an RGBA32UI
// target: texel (x, y) holds rows 4y..4y + 3 of samples 4x..4x + 3, row 4y + j
// in word j, a sample a byte, as an RGBA8 target holds it (the word route's
// `rounding`). Row 4y + j reads input row 4y + j + from.y (clamped to the
// plane); each row's sum is the one-row pass's, term for term.
std::string PackedSourceAcrossWordsText(const PackedAxis& axis, WordRounding rounding);
// The grouped down pass reading such words (`words`, words_h texel rows):
// input row r is word r mod 4 of texel row r / 4, its bytes the floats an RGBA8
// fetch gives; the same sums as GroupedDownText's.
std::string GroupedDownFromWordsText(const GroupedRows& rows);


} // namespace Talvek::Ogl::Private
