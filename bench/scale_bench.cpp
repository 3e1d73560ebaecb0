// Resizing on the GPU: Frame::Resize against the same two passes written with
// raw GL calls (the same program, weight tables made once), against
// libswscale's Lanczos on one thread and on all, and its cost per output pixel
// at 4K against 1080p; a yuv420p frame resized and read back in one, against
// libswscale's bicubic on one thread.
#include <thread>

#include <epoxy/gl.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/FrameParts/ResizePass.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "OnWorker.h"
#include "Ratios.h"
#include "host/AvDataVideo.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Talvek::Bench::OnGl;

namespace {

// Times resizing on the GPU and in libswscale over the same picture sizes. Pictures are filled
// with a fixed pattern and uploaded once; the loops then time the library's Frame calls, the
// hand-written GL passes or sws_scale_frame. The GL benchmarks run on the worker through OnGl, the
// libswscale ones on the calling thread. The goals pair their medians by full result name, which
// contains the size arguments, so sizes in registrations and goals have to change together.
SP<Proc::AvDataVideo> Picture(int w, int h)
{
    auto video = Proc::AvDataVideo::Create(PixFmt::RGBA, w, h);
    const Proc::Plane p = video->GetPlane(0);
    // Here x counts bytes and not pixels, so the four channels differ. Values wrap at 256: x = 40,
    // y = 10 gives 310, stored as 54.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 4 * w; ++x)
            p.GetData()[y * p.GetStride() + x] = static_cast<uint8_t>(x * 7 + y * 3);
    return video;
}

void BM_Resize_Frame(benchmark::State& state)
{
    // The arguments are the source's width and height, then the target's.
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int W = static_cast<int>(state.range(2)), H = static_cast<int>(state.range(3));
    auto in = Picture(w, h);
    OnGl(state, [&](const ShaderStorage& storage) {
        SP<Frame> frame = Frame::Create();
        frame->Upload(in, storage);
        for (auto _ : state) {
            frame->Resize(storage, W, H, ScaleFilter::Lanczos);
            // Waits for the GPU, without which the loop would time only the issuing of commands.
            glFinish();
        }
    });
}

// A yuv420p frame resized (bicubic, as the command's default) and read back
// in one, as the command does when a resize is its last step: the one-byte
// planes four samples to a fragment, drawn together, read from where they
// were drawn.
void BM_Resize_Yuv420p(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int W = static_cast<int>(state.range(2)), H = static_cast<int>(state.range(3));
    auto in = Proc::AvDataVideo::Create(PixFmt::YUV420P, w, h);
    for (uint8_t p = 0; p < 3; ++p) {
        const Proc::Plane plane = in->GetPlane(p);
        // Runs over the whole stride, so the padding is filled too. The chroma planes are covered
        // by their own row counts.
        for (int y = 0; y < plane.GetRows(); ++y)
            for (int x = 0; x < plane.GetStride(); ++x)
                plane.GetData()[y * plane.GetStride() + x] = static_cast<uint8_t>(x * 7 + y * 3);
    }
    // Made once and written again by each iteration, so its allocation is not timed.
    auto out = Proc::AvDataVideo::Create(PixFmt::YUV420P, W, H);
    OnGl(state, [&](const ShaderStorage& storage) {
        SP<Frame> frame = Frame::Create();
        // Outside the loop: the time is that of the resize and the read-back, with both the begin
        // and the finish of the download inside it.
        frame->Upload(in, storage);
        for (auto _ : state)
            frame->BeginDownloadResized(out, storage, ScaleFilter::Bicubic, {})->Finish(storage);
    });
}

// The same two passes: the library's program, raw textures (sampled nearest,
// as the library samples them: every tap reads a texel's centre), framebuffer
// and draws. The library's floor; the peers are the whole commands.
void BM_Resize_Raw(benchmark::State& state)
{
    // Fixed to the sizes of BM_Resize_Frame's first argument set, with which the goal compares
    // this.
    constexpr int w = 1920, h = 1080, W = 1280, H = 720;
    auto in = Picture(w, h);
    OnGl(state, [&](const ShaderStorage& storage) {
        // Makes an RGBA8 texture; null data only allocates it, as for the two render targets.
        const auto make = [](int tw, int th, const void* data) {
            GLuint t = 0;
            glGenTextures(1, &t);
            glBindTexture(GL_TEXTURE_2D, t);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
            // The default minifying filter wants mipmaps, and a texture with a single level would
            // be incomplete under it.
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            return t;
        };
        // GL counts the row length in pixels, so the stride in bytes is divided by the 4 bytes of
        // a pixel: 7680 becomes 1920. It goes back to 0 after the upload, so later ones read tight
        // rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(in->GetPlaneConst(0).GetStride() / 4));
        const GLuint source = make(w, h, in->GetPlaneConst(0).GetData());
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        // The first pass changes only the width, so the texture between them is 1280x1080; the
        // second brings the height to 720.
        const GLuint between = make(W, h, nullptr), target = make(W, H, nullptr);
        const auto wx = ComputeAxisWeights(ScaleFilter::Lanczos, w, W), wy = ComputeAxisWeights(ScaleFilter::Lanczos, h, H);
        // Made before the loop, so the iterations pay for neither the weights nor their upload.
        Texture tableX = Private::WeightTexture(*wx, W), tableY = Private::WeightTexture(*wy, H);
        // Taps are taken in groups of four, rounded up: 8 taps make 2 groups, 9 make 3. Each axis
        // has its own count, and with it its own program text.
        const int gx = (wx->taps + 3) / 4, gy = (wy->taps + 3) / 4;
        // The program comes from the library's storage and stays owned by it, which is why the
        // clean-up below does not delete it.
        const auto program = [&](int groups) {
            return storage
                .ProgramOf(VShader::Id::Quad, Private::ResizeText(groups, false), Private::ResizeShaderName(groups, false))
                .GetHandle();
        };
        const GLuint px = program(gx), py = program(gy);
        // Four floats for each vertex: a pair from 0 to 1 and a pair from -1 to 1, the full clip
        // space. In this order the four corners make a triangle strip.
        const float quad[] = {0, 0, -1, -1, 1, 0, 1, -1, 0, 1, -1, 1, 1, 1, 1, 1};
        GLuint vbo = 0, fbo = 0;
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        glGenFramebuffers(1, &fbo);
        // One pass along one axis. It sets all the state it needs, so it does not depend on what
        // the pass before it left bound.
        const auto pass = [&](GLuint prog, GLuint from, GLuint to, GLuint table, int fw, int fh, int tw, int th, bool across,
                              int groups) {
            glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            // Both passes share one framebuffer and swap its colour attachment; the viewport has
            // to follow, as the two targets differ in height.
            glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, to, 0);
            glViewport(0, 0, tw, th);
            glUseProgram(prog);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, from);
            glActiveTexture(GL_TEXTURE1);
            glBindTexture(GL_TEXTURE_2D, table);
            // Unit 0 is made active again, so that later binds do not replace the weight table on
            // unit 1.
            glActiveTexture(GL_TEXTURE0);
            glUniform1i(glGetUniformLocation(prog, "tex"), 0);
            glUniform1i(glGetUniformLocation(prog, "weights"), 1);
            glUniform2f(glGetUniformLocation(prog, "in_size"), static_cast<float>(fw), static_cast<float>(fh));
            // (1, 0) steps along the width, (0, 1) along the height.
            glUniform2f(glGetUniformLocation(prog, "axis"), across ? 1.0f : 0.0f, across ? 0.0f : 1.0f);
            // The target's length along the axis, 1280 in the first pass and 720 in the second,
            // matching the size each weight table was made for.
            glUniform1f(glGetUniformLocation(prog, "rows"), static_cast<float>(across ? tw : th));
            glUniform1f(glGetUniformLocation(prog, "wcols"), static_cast<float>(groups + 1));
            const GLint location = glGetAttribLocation(prog, "vbo_xy_uv");
            glBindBuffer(GL_ARRAY_BUFFER, vbo);
            glEnableVertexAttribArray(static_cast<GLuint>(location));
            // Stride 0 means tightly packed vertices, and the null pointer is offset 0 in the
            // buffer bound just above.
            glVertexAttribPointer(static_cast<GLuint>(location), 4, GL_FLOAT, GL_FALSE, 0, nullptr);
            glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
            glDisableVertexAttribArray(static_cast<GLuint>(location));
        };
        for (auto _ : state) {
            // The order is fixed, as the second pass reads what the first one drew. One glFinish
            // after both waits for the pair.
            pass(px, source, between, tableX.GetName(), w, h, W, h, true, gx);
            pass(py, between, target, tableY.GetName(), W, h, W, H, false, gy);
            glFinish();
        }
        // The context is shared with the other benchmarks, so bindings are reset and the raw
        // objects deleted by hand; the weight tables are Texture objects and go with their scope.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        glDeleteBuffers(1, &vbo);
        const GLuint textures[] = {source, between, target};
        glDeleteTextures(3, textures);
    });
}

void BM_Resize_Swscale(benchmark::State& state, int threads)
{
    auto in = Picture(1920, 1080);
    AVFrame* out = av_frame_alloc();
    // Format and size must be set before av_frame_get_buffer, which computes the planes from them;
    // its 0 leaves the alignment to the library.
    out->format = AV_PIX_FMT_RGBA;
    out->width = 1280;
    out->height = 720;
    av_frame_get_buffer(out, 0);
    // The context is built through options instead of sws_getContext, which has no parameter for
    // the thread count. They all have to be set before sws_init_context.
    SwsContext* sws = sws_alloc_context();
    av_opt_set_int(sws, "srcw", 1920, 0);
    av_opt_set_int(sws, "srch", 1080, 0);
    av_opt_set_int(sws, "src_format", AV_PIX_FMT_RGBA, 0);
    av_opt_set_int(sws, "dstw", 1280, 0);
    av_opt_set_int(sws, "dsth", 720, 0);
    av_opt_set_int(sws, "dst_format", AV_PIX_FMT_RGBA, 0);
    av_opt_set_int(sws, "sws_flags", SWS_LANCZOS | SWS_ACCURATE_RND, 0);
    // 1 keeps the work on one thread; 0 lets libswscale choose the number.
    av_opt_set_int(sws, "threads", threads, 0);
    // After SkipWithError the loop below runs no iterations, so the failed context is never used
    // for scaling, while the clean-up after it still happens.
    if (sws_init_context(sws, nullptr, nullptr) < 0)
        state.SkipWithError("libswscale refused the context");
    for (auto _ : state)
        sws_scale_frame(sws, out, in->GetFrame());
    sws_freeContext(sws);
    av_frame_free(&out);
}

void BM_Resize_Swscale_Yuv420p(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int W = static_cast<int>(state.range(2)), H = static_cast<int>(state.range(3));
    auto in = Proc::AvDataVideo::Create(PixFmt::YUV420P, w, h);
    auto out = Proc::AvDataVideo::Create(PixFmt::YUV420P, W, H);
    // Made without a thread option, so it scales on one thread, which the goal names rely on.
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, W, H, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws)
        state.SkipWithError("libswscale refused the context");
    // A null context does not get here, as a skipped state yields no iterations; sws_freeContext
    // accepts null.
    for (auto _ : state)
        sws_scale_frame(sws, out->GetFrame(), in->GetFrame());
    sws_freeContext(sws);
}

// Ends a registration chain with the settings that all of these share; its arguments are ignored.
// The 9 is repeated in the "repeats:9" of the goals' names.
#define SCALE_BENCH(...) ->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true)
// The arguments become part of the result name, as in BM_Resize_Frame/1920/1080/1280/720.
BENCHMARK(BM_Resize_Frame)->Args({1920, 1080, 1280, 720})->Args({3840, 2160, 1920, 1080}) SCALE_BENCH();
BENCHMARK(BM_Resize_Yuv420p)->Args({1920, 1080, 1280, 720})->Args({1280, 720, 1920, 1080})->Args({768, 576, 320, 240}) SCALE_BENCH();
BENCHMARK(BM_Resize_Raw) SCALE_BENCH();
BENCHMARK(BM_Resize_Swscale_Yuv420p)->Args({1920, 1080, 1280, 720})->Args({1280, 720, 1920, 1080})->Args({768, 576, 320, 240}) SCALE_BENCH();
// The second argument is appended to the name after a slash, and the third is passed as threads.
BENCHMARK_CAPTURE(BM_Resize_Swscale, one_thread, 1) SCALE_BENCH();
BENCHMARK_CAPTURE(BM_Resize_Swscale, all_threads, 0) SCALE_BENCH();

const bool g_goals = [] {
    using Bench::AddGoal;
    const auto median = [](const std::string& name) { return name + "/repeats:9/real_time_median"; };
    // Shared by several goals: the measured side against raw GL and libswscale, and the baseline
    // of the 4K one. There medians of 9 ms for 4K and 4 ms here give 2.25, which the factor 1 /
    // 2.25 brings to 1, an equal cost per pixel.
    const std::string hd = median("BM_Resize_Frame/1920/1080/1280/720");
    // A yuv420p frame resized and read back, against swscale's bicubic of the
    // same frame on one thread (the CPU's cost of the job, the floor the
    // command is held to).
    AddGoal({"resize_yuv420p_1080p_to_720p_vs_swscale_bicubic_one_thread", median("BM_Resize_Yuv420p/1920/1080/1280/720"),
             median("BM_Resize_Swscale_Yuv420p/1920/1080/1280/720"), "report", 0});
    AddGoal({"resize_yuv420p_720p_to_1080p_vs_swscale_bicubic_one_thread", median("BM_Resize_Yuv420p/1280/720/1920/1080"),
             median("BM_Resize_Swscale_Yuv420p/1280/720/1920/1080"), "report", 0});
    AddGoal({"resize_yuv420p_576p_to_240p_vs_swscale_bicubic_one_thread", median("BM_Resize_Yuv420p/768/576/320/240"),
             median("BM_Resize_Swscale_Yuv420p/768/576/320/240"), "report", 0});
    // The library may take up to 1.3 times the raw passes, which leaves room for its own
    // bookkeeping around the same draws.
    AddGoal({"resize_1080p_to_720p_lanczos_vs_raw_gl", hd, median("BM_Resize_Raw"), "<=", 1.3});
    AddGoal({"resize_1080p_to_720p_lanczos_vs_swscale_one_thread", hd, median("BM_Resize_Swscale/one_thread"), "report", 0});
    AddGoal({"resize_1080p_to_720p_lanczos_vs_swscale_all_threads", hd, median("BM_Resize_Swscale/all_threads"), "report", 0});
    // Per output pixel: 1920x1080 has 2.25 times the output pixels of 1280x720.
    AddGoal({"resize_cost_per_output_pixel_4k_vs_1080p", median("BM_Resize_Frame/3840/2160/1920/1080"), hd, "<=", 1.2, false,
             1.0 / 2.25});
    return true;
}();

} // namespace
