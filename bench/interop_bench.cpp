// Interop textures over shared surfaces at 1920x1080: making the texture
// (an import of the memory, no copy) against uploading the same pixels, and a
// Draw of it against drawing an ordinary texture of the same size.
#include <cstring>
#include <memory>
#include <vector>

#include <epoxy/gl.h>

#include "OnWorker.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Proc/OglManager/Texture.h"
#include "Proc/OglManager/interop/IOSurfaceTexture.h"
#include "Ratios.h"
#include "host/SharedSurfaceAllocator.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// Compares a texture that shares a surface's memory with one that owns its pixels, first in being
// made and then in being drawn. Image makes the shared surface on first use, with the worker's
// help; the import and draw benchmarks wrap it with IOSurfaceTexture::CreateOGL on the worker. The
// two draw benchmarks go through IntoTarget, which gives both the same kind of framebuffer target.
// The medians are paired into goals by g_goals.
constexpr uint32_t kWidth = 1920, kHeight = 1080;

// One shared 1920x1080 R8G8B8A8 surface for the whole run, filled with grey.
Proc::IO::SharedImage& Image()
{
    // Declared before image, so at exit it is destroyed after the image that it allocated.
    static std::unique_ptr<Proc::IO::SharedSurfaceAllocator> allocator;
    static std::unique_ptr<Proc::IO::SharedImage> image;
    if (!image) {
        Proc::IO::Uuid device{}, driver{};
        // The UUIDs are asked of the current context, which exists on the worker, so this goes
        // there as a task. The locals are captured by reference, and the wait below keeps them
        // alive until it has run.
        auto task = MakeTask([&](OglCapability, const ShaderStorage&) { IOSurfaceTexture::GetCurrentContextUuids(device, driver); });
        OglManager::GetInstance().DoBackgroundTask(task);
        task->WaitForComplete();
        allocator = std::make_unique<Proc::IO::SharedSurfaceAllocator>(device, driver);
        // Linear tiling keeps the rows one after another in the mapping, so a plain memset can
        // fill them.
        image = allocator->Allocate(Proc::IO::FourCC('A', 'B', '2', '4'), kWidth, kHeight, Proc::IO::Tiling::Linear);
        // RowPitch can be more than 1920 * 4 bytes, so the size is taken from it and not from the
        // width.
        std::memset(image->Map(), 0x80, image->RowPitch() * kHeight);
    }
    return *image;
}

void BM_Interop_Import(benchmark::State& state)
{
    // Fetched before the body goes to the worker, because the first call of Image posts a task of
    // its own there and waits for it.
    const Proc::IO::Surface& surface = Image().GetSurface();
    Bench::OnWorker(state, [&](benchmark::State& s) {
        for (auto _ : s) {
            // The reference is dropped at the end of each iteration, so releasing the texture is
            // timed along with making it.
            SP<IOSurfaceTexture> texture = IOSurfaceTexture::CreateOGL(surface);
            glFinish();
        }
    });
}

void BM_Interop_Upload(benchmark::State& state)
{
    Bench::OnWorker(state, [&](benchmark::State& s) {
        std::vector<unsigned char> pixels(std::size_t{kWidth} * kHeight * 4, 0x80);
        Texture texture(kWidth, kHeight, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr, GL_UNSIGNED_BYTE);
        // With a buffer bound here, glTexSubImage2D would take the pointer as an offset into that
        // buffer. Row length 0 and alignment 4 then describe the vector's tight rows of 7680
        // bytes.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        for (auto _ : s) {
            glBindTexture(GL_TEXTURE_2D, texture.GetName());
            // Replaces the contents of an existing texture, so only the transfer is timed and not
            // the allocation.
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
            glFinish();
        }
    });
}

// Runs body with the storage's framebuffer on a 1920x1080 target.
void IntoTarget(benchmark::State& state, const std::function<void(benchmark::State&, const ShaderStorage&)>& body)
{
    // The target lives as long as the task's body, and is taken off the current framebuffer
    // binding before it is destroyed.
    auto task = MakeTask([&](OglCapability, const ShaderStorage& storage) {
        Texture target(kWidth, kHeight, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, nullptr, GL_UNSIGNED_BYTE);
        storage.FBO().Attach(target);
        body(state, storage);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    });
    OglManager::GetInstance().DoBackgroundTask(task);
    // The task refers to state and body on the caller's stack, so the caller must not return
    // before it is done.
    task->WaitForComplete();
}

void BM_Interop_Draw(benchmark::State& state)
{
    const Proc::IO::Surface& surface = Image().GetSurface();
    IntoTarget(state, [&](benchmark::State& s, const ShaderStorage& storage) {
        // Imported once, so that the loop times drawing alone.
        SP<IOSurfaceTexture> texture = IOSurfaceTexture::CreateOGL(surface);
        for (auto _ : s) {
            texture->Draw(storage, {1, 1});
            glFinish();
        }
    });
}

void BM_Interop_DrawOrdinary(benchmark::State& state)
{
    IntoTarget(state, [&](benchmark::State& s, const ShaderStorage& storage) {
        std::vector<unsigned char> pixels(std::size_t{kWidth} * kHeight * 4, 0x80);
        Texture source(kWidth, kHeight, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_NEAREST, pixels.data(), GL_UNSIGNED_BYTE);
        for (auto _ : s) {
            // The steps of a plain draw, spelled out: program, texture on unit 0, quad. They are
            // repeated in each iteration, as setting them up is part of a draw's cost.
            ShaderProgram& program = storage.UseShader(PixelFormatShader::RGBA);
            source.Use(0);
            storage.FrameQuad().Activate();
            storage.FrameQuad().Draw(program);
            glFinish();
        }
    });
}

// The same 9 is written out in the "repeats:9" of g_goals; if they differ, the names there match
// no result.
constexpr int kRepetitions = 9;
BENCHMARK(BM_Interop_Import)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Interop_Upload)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Interop_Draw)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Interop_DrawOrdinary)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

const bool g_goals = [] {
    const auto median = [](const std::string& name) { return name + "/repeats:9/real_time_median"; };
    Bench::AddGoal({"interop_import_vs_upload_1080p", median("BM_Interop_Import"), median("BM_Interop_Upload"), "report", 0});
    Bench::AddGoal({"interop_draw_vs_ordinary_texture", median("BM_Interop_Draw"), median("BM_Interop_DrawOrdinary"), "<=", 1.1});
    // The median is in microseconds, so the factor 1e-3 gives milliseconds: 850 becomes 0.85.
    Bench::AddFigure({"interop_import_1080p_ms", median("BM_Interop_Import"), 1e-3});
    return true;
}();

} // namespace
