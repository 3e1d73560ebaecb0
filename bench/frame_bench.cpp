// Frame upload, download and allocation at 1920x1080 against the raw GL calls
// for the same planes, in the same run.
#include <functional>
#include <vector>

#include <epoxy/gl.h>

#include "OnWorker.h"
#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/Resources/TexPool.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "Ratios.h"
#include "host/AvDataVideo.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// The GL work runs on OglManager's worker thread while the benchmark's own thread waits. For
// transfers, WithFrame fills a host frame, uploads it once and passes both to a body that holds
// the timed loop, which keeps the setup out of the figures. The raw variants move the same planes
// through the textures of that same Frame, so only the path differs. The allocation benchmarks
// need no host data and go through Bench::OnWorker. g_goals finally pairs the medians by benchmark
// name.
constexpr int kWidth = 1920, kHeight = 1080;

// Fills each plane with a pattern that varies by row, byte and plane. The cast keeps the low 8
// bits: row 10, byte 100 of plane 1 gives 70 + 300 + 1 = 371, stored as 115. Only the bytes that
// belong to a row are written, not any padding up to the stride.
SP<Proc::AvDataVideo> HostFrame(PixFmt format, bool bottomUp = false)
{
    Proc::AvDataVideo::Options options;
    options.bottomUp = bottomUp;
    auto video = Proc::AvDataVideo::Create(format, kWidth, kHeight, options);
    for (int p = 0; p < Proc::GetPlanesCount(*video); ++p) {
        const Proc::Plane plane = video->GetPlane(static_cast<uint8_t>(p));
        for (int64_t r = 0; r < plane.GetRows(); ++r)
            for (int b = 0; b < video->GetPlaneRowBytes(static_cast<uint8_t>(p)); ++b)
                plane.GetData()[r * plane.GetStride() + b] = static_cast<uint8_t>(r * 7 + b * 3 + p);
    }
    return video;
}

// Runs body on the worker with a frame allocated for the host frame's format.
void WithFrame(benchmark::State& state, PixFmt format, bool bottomUp,
               const std::function<void(Frame&, const SP<Proc::AvDataVideo>&, const ShaderStorage&)>& body)
{
    auto video = HostFrame(format, bottomUp);
    // Capturing by reference works because this function waits for the task before it returns, so
    // the locals and the caller's body outlive it.
    auto task = MakeTask([&](OglCapability, const ShaderStorage& storage) {
        SP<Frame> frame = Frame::Create();
        // This first upload and the glFinish after it keep the initial setup out of the first
        // timed iteration.
        frame->Upload(video, storage);
        glFinish();
        body(*frame, video, storage);
    });
    OglManager::GetInstance().DoBackgroundTask(task);
    // Waiting ends on failure as well, so IsDone is asked afterwards to tell the two apart.
    task->WaitForComplete();
    if (!task->IsDone())
        state.SkipWithError("the task on the worker thread failed");
}

void BM_FrameUpload(benchmark::State& state, PixFmt format, bool bottomUp)
{
    WithFrame(state, format, bottomUp, [&](Frame& frame, const SP<Proc::AvDataVideo>& video, const ShaderStorage& storage) {
        for (auto _ : state) {
            // GL calls may return before the work is carried out. Without glFinish in each
            // iteration the loop would mostly time the queueing; BM_RawUpload waits in the same
            // way, once per frame and not per plane.
            frame.Upload(video, storage);
            glFinish();
        }
    });
}

// The same planes with glTexSubImage2D straight from the host's rows.
void BM_RawUpload(benchmark::State& state, PixFmt format)
{
    WithFrame(state, format, false, [&](Frame& frame, const SP<Proc::AvDataVideo>& video, const ShaderStorage&) {
        const PixFmtDescription* d = PixFmtDescription::Find(format);
        for (auto _ : state) {
            for (unsigned int p = 0; p < frame.GetPlaneCount(); ++p) {
                const Texture& t = *frame.GetTexture(p);
                const Proc::PlaneConst plane = video->GetPlaneConst(static_cast<uint8_t>(p));
                // GL counts the row length in pixels and the host gives its stride in bytes. An
                // unpadded RGBA row of 7680 bytes becomes 7680 / 4 = 1920; planar formats here
                // have one byte per sample.
                const int bpp = d->isRgb ? d->bytesPerPixel : 1;
                glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(plane.GetStride() / bpp));
                // GL's default alignment of 4 would round up rows whose length is not a multiple
                // of 4 and shift the ones after them.
                glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
                glBindTexture(GL_TEXTURE_2D, t.GetName());
                // The size comes from the texture, so the chroma planes of a YUV420P frame go up
                // at their own smaller size.
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, t.GetWidth(), t.GetHeight(), static_cast<GLenum>(t.GetFormat()),
                                GL_UNSIGNED_BYTE, plane.GetData());
            }
            glFinish();
        }
    });
}

void BM_FrameDownload(benchmark::State& state, PixFmt format)
{
    WithFrame(state, format, false, [&](Frame& frame, const SP<Proc::AvDataVideo>&, const ShaderStorage& storage) {
        // A second host frame receives the data, made before the loop so that its allocation and
        // filling are not timed.
        auto target = HostFrame(format);
        for (auto _ : state)
            frame.Download(target, storage);
    });
}

void BM_RawDownload(benchmark::State& state, PixFmt format)
{
    WithFrame(state, format, false, [&](Frame& frame, const SP<Proc::AvDataVideo>&, const ShaderStorage&) {
        auto target = HostFrame(format);
        const PixFmtDescription* d = PixFmtDescription::Find(format);
        for (auto _ : state) {
            glFlush();
            for (unsigned int p = 0; p < frame.GetPlaneCount(); ++p) {
                const Texture& t = *frame.GetTexture(p);
                const Proc::Plane plane = target->GetPlane(static_cast<uint8_t>(p));
                const int bpp = d->isRgb ? d->bytesPerPixel : 1;
                // The same conversion from bytes to pixels as for the upload, this time for the
                // pack state that governs reading back.
                glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(plane.GetStride() / bpp));
                glPixelStorei(GL_PACK_ALIGNMENT, 1);
                glBindTexture(GL_TEXTURE_2D, t.GetName());
                // No glFinish is needed: when glGetTexImage writes to client memory, it returns
                // once the pixels are there.
                glGetTexImage(GL_TEXTURE_2D, 0, static_cast<GLenum>(t.GetFormat()), GL_UNSIGNED_BYTE, plane.GetData());
            }
        }
    });
}

// A 1080p YUV420P frame allocated from the pool, against making its three textures.
void BM_AllocateFromPool(benchmark::State& state)
{
    Bench::OnWorker(state, [](benchmark::State& s) {
        SP<Frame> frame = Frame::Create();
        const Conf::FrameInfo info{kWidth, kHeight, 1, 1};
        for (auto _ : s) {
            // Allocate and Reset form one cycle, so from the second iteration on the textures
            // given back can be used again.
            frame->Allocate(PixFmt::YUV420P, info);
            frame->Reset();
        }
        // Empties the pool so that its textures do not stay behind for later benchmarks. It
        // happens on the worker because deleting GL textures needs the current context.
        Private::g_pool.Clear();
    });
}

void BM_CreateTextures(benchmark::State& state)
{
    Bench::OnWorker(state, [](benchmark::State& s) {
        for (auto _ : s) {
            // The null data pointer asks for storage only, so no pixel transfer is mixed into the
            // cost of creation. The three sizes are those of a YUV420P frame: full size for Y,
            // half in each direction for U and V.
            Texture y(kWidth, kHeight, GetFormatRED(), GetFormatInternalR8(), GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr, GL_UNSIGNED_BYTE);
            Texture u(kWidth / 2, kHeight / 2, GetFormatRED(), GetFormatInternalR8(), GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr,
                      GL_UNSIGNED_BYTE);
            Texture v(kWidth / 2, kHeight / 2, GetFormatRED(), GetFormatInternalR8(), GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr,
                      GL_UNSIGNED_BYTE);
            benchmark::DoNotOptimize(y.GetName() + u.GetName() + v.GetName());
        }
        // Waits once after the loop, so the time of each iteration is that of the calls and
        // leftover work does not run into the next benchmark.
        glFinish();
    });
}

// Takes variable arguments because the benchmark's own arguments contain commas. Real time is used
// since waiting for the GPU costs little CPU time and would hardly show there.
#define FRAME_BENCH(...) \
    BENCHMARK_CAPTURE(__VA_ARGS__)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true)
FRAME_BENCH(BM_FrameUpload, rgba, PixFmt::RGBA, false);
FRAME_BENCH(BM_RawUpload, rgba, PixFmt::RGBA);
FRAME_BENCH(BM_FrameUpload, yuv420p, PixFmt::YUV420P, false);
FRAME_BENCH(BM_RawUpload, yuv420p, PixFmt::YUV420P);
FRAME_BENCH(BM_FrameUpload, rgba_bottom_up, PixFmt::RGBA, true);
FRAME_BENCH(BM_FrameDownload, rgba, PixFmt::RGBA);
FRAME_BENCH(BM_RawDownload, rgba, PixFmt::RGBA);
FRAME_BENCH(BM_FrameDownload, yuv420p, PixFmt::YUV420P);
FRAME_BENCH(BM_RawDownload, yuv420p, PixFmt::YUV420P);
BENCHMARK(BM_AllocateFromPool)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_CreateTextures)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

const bool g_goals = [] {
    using Bench::AddGoal;
    // Mirrors the suffix the library adds for Repetitions(9) and UseRealTime; changing either in
    // the registrations means changing it here.
    const auto median = [](const std::string& name) { return name + "/repeats:9/real_time_median"; };
    // Up to 1.1 lets Frame::Upload take 10% longer than the bare GL calls.
    AddGoal({"frame_upload_rgba_vs_raw", median("BM_FrameUpload/rgba"), median("BM_RawUpload/rgba"), "<=", 1.1});
    AddGoal({"frame_upload_yuv420p_vs_raw", median("BM_FrameUpload/yuv420p"), median("BM_RawUpload/yuv420p"), "<=", 1.1});
    AddGoal({"frame_download_rgba_vs_raw", median("BM_FrameDownload/rgba"), median("BM_RawDownload/rgba"), "report", 0});
    AddGoal({"frame_download_yuv420p_vs_raw", median("BM_FrameDownload/yuv420p"), median("BM_RawDownload/yuv420p"), "report", 0});
    // Both sides go through Frame::Upload here, so the ratio shows what the bottom-up row order
    // costs.
    AddGoal({"frame_upload_bottom_up_vs_top_down", median("BM_FrameUpload/rgba_bottom_up"), median("BM_FrameUpload/rgba"),
             "report", 0});
    AddGoal({"frame_allocate_from_pool_vs_new_textures", median("BM_AllocateFromPool"), median("BM_CreateTextures"), "report", 0});
    return true;
}();

} // namespace
