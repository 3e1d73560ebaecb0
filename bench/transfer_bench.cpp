// Texture upload and read-back through the library against the raw GL calls
// and a memcpy of the same bytes, on a 1920x1080 RGBA texture.
#include <cstring>
#include <functional>
#include <vector>

#include <epoxy/gl.h>

#include "OnWorker.h"
#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"
#include "Proc/OglManager/Texture.h"
#include "Ratios.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// Each transfer benchmark gets a patterned texture, a surface and a pixel buffer from WithTexture,
// then repeats one upload or read-back of the whole image. The library paths are paired with raw
// GL loops, and a plain memcpy of equal size serves as a further yardstick. WithTexture also
// reports throughput after the loop ends, and the goals compare the medians by name.
constexpr int kWidth = 1920, kHeight = 1080;
// 1920 * 1080 * 4 = 8,294,400 bytes, the image with no row padding.
constexpr std::size_t kBytes = std::size_t{kWidth} * kHeight * 4;

std::vector<unsigned char> Pattern()
{
    std::vector<unsigned char> v(kBytes);
    // The cast keeps the low eight bits: i = 8 gives 248, i = 9 gives 279 - 256 = 23. As 31 is
    // odd, the pattern repeats only every 256 bytes.
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<unsigned char>(i * 31);
    return v;
}

void WithTexture(benchmark::State& state, const std::function<void(Texture&, Surface&, std::vector<unsigned char>&)>& body)
{
    Bench::OnWorker(state, [&](benchmark::State&) {
        std::vector<unsigned char> pixels = Pattern();
        Texture texture(kWidth, kHeight, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_LINEAR, pixels.data(), GL_UNSIGNED_BYTE);
        Surface surface;
        body(texture, surface, pixels);
        // Must follow body, since the iteration count is final only once the timed loop has ended.
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    });
}

void BM_Upload_TextureUpdate(benchmark::State& state)
{
    WithTexture(state, [&](Texture& t, Surface&, std::vector<unsigned char>& pixels) {
        for (auto _ : state) {
            t.Update(0, pixels.data());
            // Waits for the upload to complete, so the time covers more than queueing the command.
            glFinish();
        }
    });
}

void BM_Upload_RawTexSubImage(benchmark::State& state)
{
    WithTexture(state, [&](Texture& t, Surface&, std::vector<unsigned char>& pixels) {
        for (auto _ : state) {
            // Unpack state persists in the context, so both values are set on each pass: row
            // length 0 takes the row from the width, and alignment 1 adds no padding.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glBindTexture(GL_TEXTURE_2D, t.GetName());
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glFinish();
        }
    });
}

template <class Strategy>
void BM_Download(benchmark::State& state)
{
    WithTexture(state, [&](Texture& t, Surface& surface, std::vector<unsigned char>& pixels) {
        // Lives across all iterations, so its construction and destruction stay out of the timing.
        Strategy strategy;
        for (auto _ : state) {
            // Download writes through the pointer returned here, which may differ from
            // pixels.data(); DownloadData comes last, after the transfer has been issued.
            void* p = strategy.MapBuffer(pixels.data(), kBytes);
            t.Download(0, static_cast<unsigned char*>(p), surface);
            strategy.DownloadData();
            benchmark::DoNotOptimize(pixels.data());
        }
    });
}

void BM_Download_RawGetTexImage(benchmark::State& state)
{
    WithTexture(state, [&](Texture& t, Surface&, std::vector<unsigned char>& pixels) {
        for (auto _ : state) {
            glPixelStorei(GL_PACK_ROW_LENGTH, 0);
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glBindTexture(GL_TEXTURE_2D, t.GetName());
            // Reading into client memory returns only when the pixels have arrived, so no glFinish
            // is needed.
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            benchmark::DoNotOptimize(pixels.data());
        }
    });
}

void BM_Memcpy(benchmark::State& state)
{
    std::vector<unsigned char> from = Pattern(), to(kBytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), kBytes);
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

#define TRANSFER_BENCH(f) BENCHMARK(f)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)
TRANSFER_BENCH(BM_Upload_TextureUpdate);
TRANSFER_BENCH(BM_Upload_RawTexSubImage);
// The explicit name replaces the template spelling and is the one the goals look up.
TRANSFER_BENCH(BM_Download<Private::DownloadBufferDisabled>)->Name("BM_Download_Disabled");
TRANSFER_BENCH(BM_Download<Private::DownloadBufferSimple>)->Name("BM_Download_Simple");
TRANSFER_BENCH(BM_Download_RawGetTexImage);
TRANSFER_BENCH(BM_Memcpy);

const bool g_goals = [] {
    using Bench::AddGoal;
    // For example, "BM_Memcpy" becomes "BM_Memcpy/repeats:9/real_time_median"; the suffix depends
    // on the repetitions and real time set in TRANSFER_BENCH.
    const auto median = [](const char* name) { return std::string(name) + "/repeats:9/real_time_median"; };
    AddGoal({"texture_update_vs_raw_upload", median("BM_Upload_TextureUpdate"), median("BM_Upload_RawTexSubImage"), "<=", 1.1});
    AddGoal({"download_disabled_vs_raw_readback", median("BM_Download_Disabled"), median("BM_Download_RawGetTexImage"), "<=", 1.1});
    AddGoal({"download_simple_vs_raw_readback", median("BM_Download_Simple"), median("BM_Download_RawGetTexImage"), "report", 0});
    AddGoal({"download_simple_vs_memcpy", median("BM_Download_Simple"), median("BM_Memcpy"), "report", 0});
    return true;
}();

} // namespace
