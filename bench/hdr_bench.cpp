// High bit depth and HDR: a 10-bit 1080p frame through the GPU and back
// against the same for 8 bits, per byte; the tone-mapping conversion and its
// steps on the worker; and whole commands, a PQ 1080p 10-bit clip into SDR
// yuv420p, against ffmpeg's CPU chain (zscale and tonemap) and its
// libplacebo filter (Vulkan, here lavapipe). Interleaved rounds.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include "Commands.h"
#include "OnWorker.h"
#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Ratios.h"
#include "host/AvDataVideo.h"

namespace {

using namespace Talvek;
using Ogl::Frame;

// Measures what 10-bit and PQ pictures cost, in three ways. The round trip alternates 8-bit and
// 10-bit transfers on one Frame and stores a ratio per round; the worker benchmark times single
// conversion paths of an uploaded PQ frame, chosen by the benchmark's argument; the last one makes
// a clip on disk and times whole commands on it. Picture supplies the in-memory input of the first
// two. The ratios of the first and last are stored under the names that g_rounds declares.
constexpr int kRounds = 7;
constexpr int kWidth = 1920, kHeight = 1080;

// Stands for the HDR side. It differs from kSdr in matrix, transfer and primaries, so converting
// between them changes the light and not just the layout.
const Proc::ColourDescription kPq{Proc::ColourMatrix::BT2020, Proc::ColourRange::Limited, Proc::ChromaSiting::Left,
                                  Proc::ColourTransfer::PQ, Proc::ColourPrimaries::BT2020};
const Proc::ColourDescription kSdr{Proc::ColourMatrix::BT709, Proc::ColourRange::Limited, Proc::ChromaSiting::Left,
                                   Proc::ColourTransfer::BT709, Proc::ColourPrimaries::BT709};

SP<Proc::AvDataVideo> Picture(PixFmt format, const Proc::ColourDescription& colour)
{
    // The fill is a fixed pattern, the same on each run. With YUV420P10LE the odd bytes are the
    // high ones: bytes 0 and 1 of row 0 become 0 and 1, which is the sample 256, and the largest
    // possible sample is 3 * 256 + 255 = 1023.
    auto video = Proc::AvDataVideo::Create(format, kWidth, kHeight);
    for (int p = 0; p < Proc::GetPlanesCount(*video); ++p) {
        const Proc::Plane plane = video->GetPlane(static_cast<uint8_t>(p));
        // Rows start a stride apart, but only the row's own bytes are written, so padding after
        // them keeps whatever it held.
        for (int64_t r = 0; r < plane.GetRows(); ++r)
            for (int b = 0; b < video->GetPlaneRowBytes(static_cast<uint8_t>(p)); ++b)
                // Samples of 16 bits get a high byte of 0 .. 3: 10-bit values.
                plane.GetData()[r * plane.GetStride() + b] =
                    static_cast<uint8_t>(format == PixFmt::YUV420P10LE && b % 2 ? (r + b) % 4 : (r * 7 + b * 3) % 256);
    }
    // The description has to be on the picture before it is uploaded, since the conversions below
    // are told only their target.
    video->SetColourDescription(colour);
    return video;
}

double SecondsOf(const std::function<void()>& f, int times)
{
    // The clock runs on the CPU, so GPU work counts only as far as f waits for it. The result is
    // the mean of one call.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < times; ++i)
        f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
}

// Upload and read back of one frame, as it is.
void BM_DeepRoundTrip_Rounds(benchmark::State& state)
{
    for (auto _ : state) {
        Bench::OnGl(state, [&](const Ogl::ShaderStorage& storage) {
            const auto eight = Picture(PixFmt::YUV420P, kSdr), ten = Picture(PixFmt::YUV420P10LE, kPq);
            const auto back8 = Proc::AvDataVideo::Create(PixFmt::YUV420P, kWidth, kHeight);
            const auto back10 = Proc::AvDataVideo::Create(PixFmt::YUV420P10LE, kWidth, kHeight);
            // One Frame takes both formats in turn, so every change between the 8-bit and the
            // 10-bit trips also changes what it holds.
            const SP<Frame> frame = Frame::Create();
            // Ends with the pixels in client memory, so the time covers the GPU's work without a
            // glFinish.
            const auto trip = [&](const SP<Proc::AvDataVideo>& in, const SP<Proc::AvDataVideo>& out) {
                frame->Upload(in, storage);
                frame->Download(out, storage);
            };
            std::vector<double> ratios;
            for (int r = 0; r < kRounds; ++r) {
                // Ten trips are averaged for each side before the ratio is taken, which evens out
                // single slow ones.
                const double t8 = SecondsOf([&] { trip(eight, back8); }, 10);
                const double t10 = SecondsOf([&] { trip(ten, back10); }, 10);
                // If 8 bits take 2 ms and 10 bits 4.4 ms, the ratio is 4.4 / 2 / 2 = 1.1, within
                // the limit of 1.2.
                ratios.push_back(t10 / 2.0 / t8); // per byte: twice the bytes
            }
            Bench::AddRoundValues("roundtrip_1080p_10bit_vs_8bit_per_byte", ratios);
        });
        state.SetIterationTime(1.0);
    }
}

// On the worker (a report): 0, the tone-mapping conversion read back; 1, its
// light step read back; 2, both steps and the read-back, as two calls; 3, the
// light step alone; 4, the same conversion without a change of light; 5, both
// steps without the read-back.
void BM_ToneMap_OnWorker(benchmark::State& state)
{
    // The measuring loop lies inside the callback, so handing the work to the worker is not part
    // of the times.
    Bench::OnGl(state, [&](const Ogl::ShaderStorage& storage) {
        const auto pq = Picture(PixFmt::YUV420P10LE, kPq);
        const auto out = Proc::AvDataVideo::Create(PixFmt::YUV420P, kWidth, kHeight);
        const auto lit = Proc::AvDataVideo::Create(PixFmt::RGBA64LE, kWidth, kHeight);
        const SP<Frame> frame = Frame::Create();
        // Uploaded once, outside the loop: every case starts from the same PQ frame and none of
        // them pays for the transfer.
        frame->Upload(pq, storage);
        for (auto _ : state) {
            switch (state.range(0)) {
            case 0: frame->DownloadConverted(out, storage, kSdr); break;
            // The transfer and primaries are those of kSdr, so the light changes as in case 0, but
            // the result stays RGB.
            case 1: frame->DownloadConverted(lit, storage, {Proc::ColourMatrix::BT601, Proc::ColourRange::Limited,
                                                            Proc::ChromaSiting::Centre, Proc::ColourTransfer::BT709,
                                                            Proc::ColourPrimaries::BT709});
                break;
            // The frame in between is a temporary that lives until the end of the statement, long
            // enough for the second call to read it.
            case 2: frame->ConvertTo(storage, PixFmt::RGBA64LE, kSdr)->DownloadConverted(out, storage, kSdr); break;
            // Nothing is read back here, so glFinish makes the iteration wait for the GPU; without
            // it only the issuing of the commands would be timed.
            case 3: frame->ConvertTo(storage, PixFmt::RGBA64LE, kSdr); glFinish(); break;
            // The target has the source's own transfer and primaries. The difference between cases
            // 3 and 4 is therefore the cost of changing the light.
            case 4: frame->ConvertTo(storage, PixFmt::RGBA64LE, kPq); glFinish(); break;
            default: frame->ConvertTo(storage, PixFmt::RGBA64LE, kSdr)->ConvertTo(storage, PixFmt::YUV420P, kSdr); glFinish(); break;
            }
        }
    });
}

void BM_ToneMap_Rounds(benchmark::State& state)
{
    namespace fs = std::filesystem;
    // The process id keeps two runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("talvek-ogl-hdr-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Four seconds at 25 frames a second make 100 frames. The clip is made once before the loop,
    // so its encoding is in none of the ratios.
    const std::string in = (dir / "pq.mkv").string();
    // FFV1 in slices: its decoding, which both sides pay, stays small.
    if (Bench::TimeCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=4 -vf "
                           "format=yuv420p10le -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc "
                           "-c:v ffv1 -level 3 -slices 24 '" + in + "'") < 0) {
        state.SkipWithError("cannot make the input with ffmpeg");
        return;
    }
    // The output is null, as ffmpeg's is below, so no side pays for encoding or writing.
    const std::string ours = std::string("'") + TALVEK_TOOL + "' convert -q '" + in + "' null --to yuv420p";
    // The order matters: tonemap works on linear light, so the first zscale undoes PQ into float
    // RGB, and only after the tone mapping is the BT.709 curve applied and the picture brought to
    // limited-range yuv420p.
    const std::string zscale = "ffmpeg -nostdin -v error -i '" + in +
                               "' -vf zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable,"
                               "zscale=t=bt709:m=bt709:r=tv,format=yuv420p -f null -";
    // The filter works on Vulkan frames, hence the upload before it and the download after it,
    // both inside the measured time.
    const std::string placebo = "ffmpeg -nostdin -v error -init_hw_device vulkan -i '" + in +
                                "' -vf hwupload,libplacebo=tonemapping=bt.2390:colorspace=bt709:color_primaries=bt709:"
                                "color_trc=bt709:format=yuv420p,hwdownload,format=yuv420p -f null -";
    for (auto _ : state) {
        // An empty result means that a command failed. For the CPU chain that is an error of the
        // benchmark; for libplacebo, which needs a working Vulkan device, it is only a note.
        const std::vector<double> cpu = Bench::InterleavedRatios(ours, zscale, kRounds);
        if (cpu.empty())
            state.SkipWithError(("failed: " + ours + " or " + zscale).c_str());
        Bench::AddRoundValues("tonemap_pq_1080p10_to_sdr_vs_zscale", cpu);
        // Three rounds here instead of kRounds.
        const std::vector<double> gpu = Bench::InterleavedRatios(ours, placebo, 3);
        if (gpu.empty())
            Bench::AddRoundNote("tonemap_pq_1080p10_to_sdr_vs_libplacebo", "ffmpeg's libplacebo filter did not run");
        else
            Bench::AddRoundValues("tonemap_pq_1080p10_to_sdr_vs_libplacebo", gpu);
        state.SetIterationTime(1.0);
    }
    fs::remove_all(dir);
}

const bool g_rounds = [] {
    // All three are upper limits on time ratios; 0.6 means at most 60 % of the CPU chain's time.
    Bench::DeclareRounds("roundtrip_1080p_10bit_vs_8bit_per_byte", "<=", 1.2);
    Bench::DeclareRounds("tonemap_pq_1080p10_to_sdr_vs_zscale", "<=", 0.6);
    Bench::DeclareRounds("tonemap_pq_1080p10_to_sdr_vs_libplacebo", "<=", 0.3);
    return true;
}();
BENCHMARK(BM_DeepRoundTrip_Rounds)->Iterations(1)->UseManualTime();
// DenseRange includes both ends, so cases 0 to 5 all run, the last through the switch's default.
// Real time is used because the waiting is on the GPU.
BENCHMARK(BM_ToneMap_OnWorker)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToneMap_Rounds)->Iterations(1)->UseManualTime();

} // namespace
