// Creating the shader storage, and one frame draw through UseShader and the
// frame quad against the same draw with raw GL calls, into 1920x1080.
#include <epoxy/gl.h>

#include "OnWorker.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "Ratios.h"

using namespace Talvek;
using namespace Talvek::Ogl;

namespace {

// Two draw benchmarks run the same full-frame draw inside WithFrame, one through the library and
// one through raw GL calls, so that their medians can be divided by each other. Storage creation
// is timed separately. GL work runs on a worker with a current context, while the goals at the end
// find each benchmark by its full reported name.
constexpr int kWidth = 1920, kHeight = 1080;

void BM_StorageCreate(benchmark::State& state)
{
    Bench::OnWorker(state, [](benchmark::State& s) {
        for (auto _ : s) {
            // Constructed inside the loop, so each iteration starts from an empty storage and its
            // destruction is timed as well.
            ShaderStorage storage;
            storage.Create(OglCapability::OpenGL21Fbo);
            glFinish();
        }
    });
}

// Runs body with a 1920x1080 source on unit 0 and the storage's FBO attached to a target of the same size.
void WithFrame(const std::function<void(const ShaderStorage&)>& body)
{
    auto task = MakeTask([&](OglCapability, const ShaderStorage& storage) {
        Texture target(kWidth, kHeight, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr, GL_UNSIGNED_BYTE);
        // Every channel is 0x80; the buffer holds 1920 * 1080 * 4 = 8,294,400 bytes.
        std::vector<unsigned char> pixels(std::size_t{kWidth} * kHeight * 4, 0x80);
        Texture source(kWidth, kHeight, GL_RGBA, GL_RGBA8, GL_CLAMP_TO_EDGE, GL_LINEAR, pixels.data(), GL_UNSIGNED_BYTE);
        storage.FBO().Attach(target);
        source.Use(0);
        body(storage);
        // Unbinds the storage's FBO before the target texture goes out of scope.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    });
    OglManager::GetInstance().DoBackgroundTask(task);
    // The task captures body by reference, so this function must not return before the task has
    // finished.
    task->WaitForComplete();
}

void BM_DrawFrame_Library(benchmark::State& state)
{
    WithFrame([&](const ShaderStorage& storage) {
        for (auto _ : state) {
            // Stays inside the loop because selecting the program is part of the cost being
            // compared.
            ShaderProgram& program = storage.UseShader(PixelFormatShader::RGBA);
            storage.FrameQuad().Activate();
            storage.FrameQuad().Draw(program);
            glFinish();
        }
    });
}

void BM_DrawFrame_RawGl(benchmark::State& state)
{
    WithFrame([&](const ShaderStorage& storage) {
        // The same program and buffers, driven by hand.
        const GLuint program = storage.GetShaderProgram(static_cast<ShaderProgramId>(PixelFormatShader::RGBA)).GetHandle();
        const GLint sampler = glGetUniformLocation(program, "src");
        const GLint attribute = glGetAttribLocation(program, "vbo_xy_uv");
        GLint indices = 0;
        // Activate must come before the query below, which reads the quad's index buffer name from
        // the current GL binding.
        storage.FrameQuad().Activate();
        glGetIntegerv(GL_ELEMENT_ARRAY_BUFFER_BINDING, &indices);
        const GLuint vertices = storage.FrameQuad().VertexBuffer().GetName();
        for (auto _ : state) {
            glUseProgram(program);
            glUniform1i(sampler, 0);
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLuint>(indices));
            glEnableVertexAttribArray(static_cast<GLuint>(attribute));
            glBindBuffer(GL_ARRAY_BUFFER, vertices);
            // With a buffer bound to GL_ARRAY_BUFFER the null pointer means offset 0; each vertex
            // is four tightly packed floats.
            glVertexAttribPointer(static_cast<GLuint>(attribute), 4, GL_FLOAT, GL_FALSE, 0, nullptr);
            glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
            glDisableVertexAttribArray(static_cast<GLuint>(attribute));
            glFinish();
        }
    });
}

BENCHMARK(BM_StorageCreate)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_DrawFrame_Library)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_DrawFrame_RawGl)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

// Runs during static initialisation. The names must follow the registrations above: Repetitions(9)
// with UseRealTime gives "/repeats:9/real_time", and the aggregate adds "_median".
const bool g_goals = [] {
    Bench::AddGoal({"frame_draw_vs_raw_gl", "BM_DrawFrame_Library/repeats:9/real_time_median",
                    "BM_DrawFrame_RawGl/repeats:9/real_time_median", "<=", 1.1});
    Bench::AddFigure({"storage_create_ms", "BM_StorageCreate/iterations:5/repeats:3/real_time_median", 1.0});
    return true;
}();

} // namespace
