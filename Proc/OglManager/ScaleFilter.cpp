/*
 * Resampling weights for one axis are worked out and cached here. ComputeAxisWeights checks its
 * arguments, then looks in a map guarded by a mutex; on a miss Compute builds the table, with its
 * own branches for nearest and for shrinking by area. The other cases sample Kernel around each
 * output centre, scale the taps to sum to 1 and pass through Trimmed. Callers share the finished
 * table, which is const.
 */
#include "Proc/OglManager/ScaleFilter.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "host/Exception.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Sinc(double x)
{
    // The limit at 0 is returned directly, as the formula would give 0 / 0 there.
    return x == 0.0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
}

// The Mitchell-Netravali family of cubics.
double Cubic(double x, double b, double c)
{
    // The kernel is even, so the absolute value is enough. At 0 it gives (6 - 2b) / 6: 1 for b =
    // 0, but 8/9 for b = 1/3, so Mitchell-Netravali softens a little even at equal sizes.
    x = std::abs(x);
    if (x < 1.0)
        return ((12 - 9 * b - 6 * c) * x * x * x + (-18 + 12 * b + 6 * c) * x * x + (6 - 2 * b)) / 6.0;
    if (x < 2.0)
        return ((-b - 6 * c) * x * x * x + (6 * b + 30 * c) * x * x + (-12 * b - 48 * c) * x + (8 * b + 24 * c)) / 6.0;
    return 0.0;
}

// The kernel's radius in input samples (at a ratio of 1) and its value.
double Radius(ScaleFilter f)
{
    switch (f) {
    case ScaleFilter::Nearest: return 0.5;
    case ScaleFilter::Bilinear:
    case ScaleFilter::Area: return 1.0;
    case ScaleFilter::Lanczos: return 3.0;
    // The three cubics end two samples from the centre, where Cubic becomes 0. A new filter with
    // another reach needs its own case, or its kernel is cut short or gets idle taps.
    default: return 2.0;
    }
}

double Kernel(ScaleFilter f, double x)
{
    switch (f) {
    case ScaleFilter::Bilinear:
    case ScaleFilter::Area: return std::max(0.0, 1.0 - std::abs(x));
    case ScaleFilter::Bicubic: return Cubic(x, 0.0, 0.6);
    case ScaleFilter::MitchellNetravali: return Cubic(x, 1.0 / 3, 1.0 / 3);
    case ScaleFilter::CatmullRom: return Cubic(x, 0.0, 0.5);
    case ScaleFilter::Lanczos: return std::abs(x) < 3.0 ? Sinc(x) * Sinc(x / 3.0) : 0.0;
    default: return 0.0;
    }
}

// Without the taps that weigh nothing for every output sample (the kernel's
// ends past its support): each one costs a read per pixel.
AxisWeights Trimmed(AxisWeights w)
{
    // All rows share one tap count, so only what is zero in every row can go: lead and tail are
    // the smallest zero runs at each end. Bilinear at equal sizes, with 5 or more samples, has
    // rows of 1, 0, 0 and comes down to one tap.
    const int out = static_cast<int>(w.first.size());
    int lead = w.taps, tail = w.taps;
    for (int i = 0; i < out; ++i) {
        const float* row = w.weights.data() + static_cast<std::size_t>(i) * w.taps;
        int a = 0, b = 0;
        while (a < w.taps && row[a] == 0.0f)
            ++a;
        // Stopping at w.taps - a keeps a zero from being counted from both ends when the whole row
        // is zero.
        while (b < w.taps - a && row[w.taps - 1 - b] == 0.0f)
            ++b;
        lead = std::min(lead, a);
        tail = std::min(tail, b);
    }
    if (lead + tail == 0 || lead + tail >= w.taps)
        return w;
    AxisWeights t;
    t.taps = w.taps - lead - tail;
    t.first.resize(w.first.size());
    t.weights.resize(static_cast<std::size_t>(out) * t.taps);
    for (int i = 0; i < out; ++i) {
        // Dropping leading taps moves the first index by the same amount, so each weight left
        // still meets its own input sample.
        t.first[static_cast<std::size_t>(i)] = w.first[static_cast<std::size_t>(i)] + lead;
        std::copy_n(w.weights.data() + static_cast<std::size_t>(i) * w.taps + lead, t.taps,
                    t.weights.data() + static_cast<std::size_t>(i) * t.taps);
    }
    return t;
}

AxisWeights Compute(ScaleFilter filter, int in, int out)
{
    AxisWeights w;
    const double ratio = static_cast<double>(in) / out;
    w.first.resize(static_cast<std::size_t>(out));
    if (filter == ScaleFilter::Nearest) {
        w.taps = 1;
        w.weights.assign(static_cast<std::size_t>(out), 1.0f);
        // Takes the input sample under the output's centre: from 4 to 2, outputs 0 and 1 read
        // inputs 1 and 3. The clamp holds the index inside the input should rounding push it out.
        for (int i = 0; i < out; ++i)
            w.first[static_cast<std::size_t>(i)] =
                std::clamp(static_cast<int>(std::floor((i + 0.5) * ratio)), 0, in - 1);
        return w;
    }
    if (filter == ScaleFilter::Area && ratio > 1.0) {
        // Each output sample is the mean of the input interval it covers.
        w.taps = static_cast<int>(std::ceil(ratio)) + 1;
        w.weights.assign(static_cast<std::size_t>(out) * w.taps, 0.0f);
        for (int i = 0; i < out; ++i) {
            // From 5 to 2 the ratio is 2.5: output 0 covers 0 to 2.5 and gets 0.4, 0.4, 0.2, 0.
            // The extra tap is for intervals that start inside a sample: from 7 to 5, output 2
            // covers 2.8 to 4.2 and touches three samples, though the ratio rounds up to 2.
            const double from = i * ratio, to = (i + 1) * ratio;
            const int first = static_cast<int>(std::floor(from));
            w.first[static_cast<std::size_t>(i)] = first;
            for (int k = 0; k < w.taps; ++k) {
                const double overlap = std::min(to, first + k + 1.0) - std::max(from, static_cast<double>(first + k));
                w.weights[static_cast<std::size_t>(i) * w.taps + k] = static_cast<float>(std::max(0.0, overlap) / ratio);
            }
        }
        return w;
    }
    const double scale = std::max(1.0, ratio); // shrinking widens the kernel
    const double support = Radius(filter) * scale;
    w.taps = static_cast<int>(std::ceil(2 * support)) + 1;
    // A kernel wider than the picture reads no sample twice through the edge:
    // it keeps to the picture less its edge samples, as libswscale does.
    const bool capped = in > 2 && w.taps > in - 2;
    if (capped)
        w.taps = in - 2;
    w.weights.assign(static_cast<std::size_t>(out) * w.taps, 0.0f);
    for (int i = 0; i < out; ++i) {
        const double centre = (i + 0.5) * ratio - 0.5;
        // Uncapped, the window starts at the first sample strictly inside the support. Capped, it
        // is centred instead: bicubic from 8 to 4 wants 9 taps but gets 6, and output 0, centred
        // at 0.5, reads from -2 to 3.
        const int first = capped ? static_cast<int>(std::lround(centre - (w.taps - 1) / 2.0))
                                 : static_cast<int>(std::floor(centre - support)) + 1;
        w.first[static_cast<std::size_t>(i)] = first;
        double sum = 0;
        std::vector<double> k(static_cast<std::size_t>(w.taps));
        for (int t = 0; t < w.taps; ++t) {
            k[static_cast<std::size_t>(t)] = Kernel(filter, (first + t - centre) / scale);
            // Kernel values taken at sample positions seldom add up to exactly 1. Dividing by
            // their sum keeps a flat area at its level.
            sum += k[static_cast<std::size_t>(t)];
        }
        for (int t = 0; t < w.taps; ++t)
            w.weights[static_cast<std::size_t>(i) * w.taps + t] = static_cast<float>(k[static_cast<std::size_t>(t)] / sum);
    }
    return Trimmed(std::move(w));
}

} // namespace

ScaleFilter ParseScaleFilter(const std::string& name)
{
    static const std::pair<const char*, ScaleFilter> names[] = {
        {"nearest", ScaleFilter::Nearest},   {"point", ScaleFilter::Nearest},
        {"bilinear", ScaleFilter::Bilinear}, {"bicubic", ScaleFilter::Bicubic},
        {"mitchell", ScaleFilter::MitchellNetravali}, {"catmull-rom", ScaleFilter::CatmullRom},
        {"lanczos", ScaleFilter::Lanczos},   {"area", ScaleFilter::Area}};
    for (const auto& [n, f] : names)
        if (name == n)
            return f;
    TALVEK_THROW(std::logic_error("Unknown scale filter '" + name +
                                  "' (nearest, bilinear, bicubic, mitchell, catmull-rom, lanczos, area)"));
}

std::string ScaleFilterName(ScaleFilter filter)
{
    // Indexed by the enum's value, so the order must follow ScaleFilter. A negative value turns
    // into a huge index and gives "unknown".
    static const char* const names[] = {"nearest", "bilinear", "bicubic", "mitchell", "catmull-rom", "lanczos", "area"};
    const auto i = static_cast<std::size_t>(filter);
    return i < std::size(names) ? names[i] : "unknown";
}

std::shared_ptr<const AxisWeights> ComputeAxisWeights(ScaleFilter filter, int in, int out)
{
    if (in < 1 || out < 1)
        TALVEK_THROW(std::logic_error("Scale weights from " + std::to_string(in) + " to " + std::to_string(out) +
                                      " samples: sizes start at 1"));
    // A value outside the enum would get only zeros from Kernel, and the division by their sum
    // would be 0 / 0.
    if (static_cast<int>(filter) < 0 || static_cast<int>(filter) > static_cast<int>(ScaleFilter::Area))
        TALVEK_THROW(std::logic_error("Unknown scale filter " + std::to_string(static_cast<int>(filter))));
    static std::mutex mutex;
    static NoDestructor<std::map<std::tuple<int, int, int>, std::shared_ptr<const AxisWeights>>> cache;
    const auto key = std::make_tuple(static_cast<int>(filter), in, out);
    // Held during the computation too, so a second caller for the same key waits and finds the
    // entry instead of computing it again.
    std::lock_guard lock(mutex);
    if (const auto it = cache->find(key); it != cache->end())
        return it->second;
    // Checked on a miss only, so the map holds at most 65 entries. Weights already handed out
    // survive the clearing through their shared pointers.
    if (cache->size() > 64)
        cache->clear(); // a picture size per stream: a few entries; bounded all the same
    auto weights = std::make_shared<const AxisWeights>(Compute(filter, in, out));
    cache->emplace(key, weights);
    return weights;
}

} // namespace Talvek::Ogl
