// Conversions on the GPU through frames against the same jobs written with raw
// GL calls (glTexSubImage2D, one draw per output plane with the same program,
// glGetTexImage), and against FFmpeg's libswscale doing them on the CPU.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <epoxy/gl.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "Proc/OglManager/Frame.h"
#include "Proc/OglManager/OglManager.h"
#include "Proc/OglManager/FrameParts/ConversionShaders.h"
#include "Proc/OglManager/FrameParts/BlockRoute.h"
#include "Proc/OglManager/FrameParts/WordRoute.h"
#include "Proc/OglManager/ShaderStorage.h"
#include "OnWorker.h"
#include "Ratios.h"
#include "host/AvDataVideo.h"

using namespace Talvek;
using namespace Talvek::Ogl;
using Talvek::Bench::OnGl;

namespace {

// The raw jobs draw with the very programs the conversions use.
using Private::ps_shader_rgb_to_nv12;
using Private::ps_shader_rgb_to_yuv;

// Fills every plane with a fixed pattern, so both sides of a comparison convert the same bytes.
// The sum wraps at 256: row 2, byte 3 of plane 1 gets 10 + 9 + 40 = 59, while row 60 of plane 0
// starts with 300 - 256 = 44. Only the row's own bytes are written; padding up to the stride is
// left as it was.
SP<Proc::AvDataVideo> HostFrame(PixFmt format, int w, int h)
{
    auto video = Proc::AvDataVideo::Create(format, w, h);
    for (int p = 0; p < Proc::GetPlanesCount(*video); ++p) {
        const Proc::Plane plane = video->GetPlane(static_cast<uint8_t>(p));
        for (int64_t r = 0; r < plane.GetRows(); ++r)
            for (int b = 0; b < video->GetPlaneRowBytes(static_cast<uint8_t>(p)); ++b)
                plane.GetData()[r * plane.GetStride() + b] = static_cast<uint8_t>(r * 5 + b * 3 + p * 40);
    }
    return video;
}

// The raw side's own objects: a quad, a framebuffer, plain textures.
struct RawGl {
    // All of these belong to the context current at construction, so a RawGl has to be built, used
    // and destroyed inside the task on the worker.
    GLuint vbo = 0, fbo = 0;
    std::vector<GLuint> textures;

    RawGl()
    {
        // The pairs run from (0, 0) at clip (-1, -1) to (1, 1) at clip (1, 1), unflipped; in strip
        // order the four vertices make two triangles.
        const float quad[] = {0, 0, -1, -1, 1, 0, 1, -1, 0, 1, -1, 1, 1, 1, 1, 1}; // u, v, x, y; a strip
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STATIC_DRAW);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glGenFramebuffers(1, &fbo);
    }
    ~RawGl()
    {
        glDeleteBuffers(1, &vbo);
        glDeleteFramebuffers(1, &fbo);
        glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    GLuint Texture(int w, int h, GLenum format, GLenum internal)
    {
        GLuint t = 0;
        glGenTextures(1, &t);
        glBindTexture(GL_TEXTURE_2D, t);
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(internal), w, h, 0, format, GL_UNSIGNED_BYTE, nullptr);
        // The default minifying filter needs mipmaps, and without them this texture would be
        // incomplete and sample as black.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        textures.push_back(t);
        return t;
    }
    static void Upload(GLuint t, int w, int h, GLenum format, const Proc::PlaneConst& plane, int bpp)
    {
        // GL counts the row length in pixels, so the stride in bytes is divided by the bytes per
        // pixel: 7680 / 4 = 1920 for an RGBA row without padding. The stride must be a multiple of
        // bpp, or each row would start in the wrong place.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(plane.GetStride() / bpp));
        // At the default alignment of 4, a row of 958 one-byte pixels would be taken as 960 bytes
        // long.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_2D, t);
        // Replaces the contents of storage made by Texture, with no new allocation. The pointer is
        // read as client memory only while no pixel unpack buffer is bound.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, plane.GetData());
    }
    static void Read(GLuint t, GLenum format, const Proc::Plane& plane, int bpp)
    {
        glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(plane.GetStride() / bpp));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_2D, t);
        // The call returns once the pixels are in host memory, so it waits for the draws before it
        // and the timed loop includes the GPU's work.
        glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, plane.GetData());
    }
    // One draw of the quad with the program into target.
    void Draw(GLuint program, GLuint target, int w, int h) const
    {
        // The caller sets the uniforms and binds the source textures first; this only supplies the
        // target, the viewport and the geometry. One framebuffer serves all targets by swapping
        // its attachment.
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
        glViewport(0, 0, w, h);
        glUseProgram(program);
        const GLint location = glGetAttribLocation(program, "vbo_xy_uv");
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glEnableVertexAttribArray(static_cast<GLuint>(location));
        // The null pointer is offset 0 into the bound vertex buffer, so the bind has to precede
        // this call. Stride 0 means tightly packed, 16 bytes a vertex.
        glVertexAttribPointer(static_cast<GLuint>(location), 4, GL_FLOAT, GL_FALSE, 0, nullptr);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDisableVertexAttribArray(static_cast<GLuint>(location));
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }
};

// A yuv420p frame of the benchmark's size uploaded, then `readBack` into a
// host frame of `format`, each iteration.
template <class ReadBack>
void RoundTrip(benchmark::State& state, PixFmt format, ReadBack readBack)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto in = HostFrame(PixFmt::YUV420P, w, h);
    auto out = Proc::AvDataVideo::Create(format, w, h);
    OnGl(state, [&](const ShaderStorage& storage) {
        // Made inside the task but before the loop, so its creation is on the worker and outside
        // the measured time.
        SP<Frame> frame = Frame::Create();
        for (auto _ : state) {
            frame->Upload(in, storage);
            readBack(*frame, out, storage);
        }
    });
}

void BM_RoundTrip_Frame(benchmark::State& state)
{
    RoundTrip(state, PixFmt::RGBA, [](Frame& frame, const SP<Proc::AvDataVideo>& out, const ShaderStorage& storage) {
        // The converted frame is a temporary that lives until the end of the statement, so it
        // outlasts Download and is let go within the same iteration.
        frame.ConvertToRGBA(storage)->Download(out, storage);
    });
}

// The same through the pipeline's route: read straight back, converted on the way.
void BM_RoundTrip_Direct(benchmark::State& state)
{
    RoundTrip(state, PixFmt::RGBA, [](Frame& frame, const SP<Proc::AvDataVideo>& out, const ShaderStorage& storage) {
        frame.DownloadConverted(out, storage, Proc::ColourDescription{});
    });
}

// The memory's own cost per byte at the round trips' sizes: an RGBA frame
// copied once (the round trip copies each frame two or three times on the CPU).
void BM_Memcpy_Frame(benchmark::State& state)
{
    const auto bytes = static_cast<std::size_t>(state.range(0)) * static_cast<std::size_t>(state.range(1)) * 4;
    // Both vectors are written here, so their pages exist before the loop and page faults stay out
    // of the timing.
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        // A source that changes each time, with the DoNotOptimize above, keeps the compiler from
        // dropping or merging the copies.
        ++from[0];
    }
}

// The same with the shortest-route conversion and its colour description.
void BM_RoundTrip_ConvertTo(benchmark::State& state)
{
    // Benchmark arguments are integers, so the format travels as its enum value and is cast back.
    // The value also becomes the last argument in the run's name.
    RoundTrip(state, static_cast<PixFmt>(state.range(2)),
              [](Frame& frame, const SP<Proc::AvDataVideo>& out, const ShaderStorage& storage) {
                  frame.ConvertTo(storage, out->GetPixelFormat())->Download(out, storage);
              });
}

// Does the work of RoundTrip with plain GL: three plane uploads, one draw into an RGBA target and
// one read. Textures and program are made before the loop, so only the per-frame work is timed.
void BM_RoundTrip_Raw(benchmark::State& state)
{
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    auto in = HostFrame(PixFmt::YUV420P, w, h);
    auto out = Proc::AvDataVideo::Create(PixFmt::RGBA, w, h);
    OnGl(state, [&](const ShaderStorage& storage) {
        RawGl gl;
        // 4:2:0 chroma is half the luma size each way, 960x540 for 1920x1080; the halving expects
        // even sizes.
        const GLuint y = gl.Texture(w, h, GL_RED, GL_R8), u = gl.Texture(w / 2, h / 2, GL_RED, GL_R8),
                     v = gl.Texture(w / 2, h / 2, GL_RED, GL_R8), rgba = gl.Texture(w, h, GL_RGBA, GL_RGBA8);
        const GLuint program = storage.UseShader(PixelFormatShader::YUV).GetHandle();
        for (auto _ : state) {
            RawGl::Upload(y, w, h, GL_RED, in->GetPlaneConst(0), 1);
            RawGl::Upload(u, w / 2, h / 2, GL_RED, in->GetPlaneConst(1), 1);
            RawGl::Upload(v, w / 2, h / 2, GL_RED, in->GetPlaneConst(2), 1);
            // glUniform1i acts on the program in use, so this has to come before the three
            // samplers are given units 0 to 2.
            glUseProgram(program);
            glUniform1i(glGetUniformLocation(program, "y_tex"), 0);
            glUniform1i(glGetUniformLocation(program, "u_tex"), 1);
            glUniform1i(glGetUniformLocation(program, "v_tex"), 2);
            const GLuint planes[] = {y, u, v};
            for (GLuint i = 0; i < 3; ++i) {
                glActiveTexture(GL_TEXTURE0 + i);
                glBindTexture(GL_TEXTURE_2D, planes[i]);
            }
            // Upload and Read bind to whichever unit is active, so unit 0 is made active again
            // before they run.
            glActiveTexture(GL_TEXTURE0);
            gl.Draw(program, rgba, w, h);
            RawGl::Read(rgba, GL_RGBA, out->GetPlane(0), 4);
        }
    });
}

// RGBA in, planar YUV 4:2:0 or NV12 out.
void BM_FromRgba_Frame(benchmark::State& state, PixFmt target)
{
    constexpr int w = 1920, h = 1080;
    auto in = HostFrame(PixFmt::RGBA, w, h);
    auto out = Proc::AvDataVideo::Create(target, w, h);
    OnGl(state, [&](const ShaderStorage& storage) {
        SP<Frame> frame = Frame::Create();
        for (auto _ : state) {
            frame->Upload(in, storage);
            SP<Frame> converted = target == PixFmt::NV12 ? frame->ConvertToNV12(storage) : frame->ConvertToYUV(storage, target);
            converted->Download(out, storage);
        }
    });
}

// The planar target takes three draws with one program, color_idx picking plane 0, 1 or 2. NV12
// takes the luma draw from that program and a second program for the interleaved chroma.
void BM_FromRgba_Raw(benchmark::State& state, PixFmt target)
{
    constexpr int w = 1920, h = 1080;
    auto in = HostFrame(PixFmt::RGBA, w, h);
    auto out = Proc::AvDataVideo::Create(target, w, h);
    OnGl(state, [&](const ShaderStorage& storage) {
        RawGl gl;
        const GLuint rgba = gl.Texture(w, h, GL_RGBA, GL_RGBA8);
        ShaderProgram& yuvProgram = storage.MakeShader(ps_shader_rgb_to_yuv);
        ShaderProgram& uvProgram = storage.MakeShader(ps_shader_rgb_to_nv12);
        const GLuint luma = gl.Texture(w, h, GL_RED, GL_R8);
        const bool nv12 = target == PixFmt::NV12;
        // The interleaved chroma plane holds two bytes a pixel, hence GL_RG8; v stays 0 and is not
        // used for NV12.
        const GLuint u = nv12 ? gl.Texture(w / 2, h / 2, GL_RG, GL_RG8) : gl.Texture(w / 2, h / 2, GL_RED, GL_R8);
        const GLuint v = nv12 ? 0 : gl.Texture(w / 2, h / 2, GL_RED, GL_R8);
        for (auto _ : state) {
            RawGl::Upload(rgba, w, h, GL_RGBA, in->GetPlaneConst(0), 4);
            glActiveTexture(GL_TEXTURE0);
            glBindTexture(GL_TEXTURE_2D, rgba);
            glUseProgram(yuvProgram.GetHandle());
            glUniform1i(glGetUniformLocation(yuvProgram.GetHandle(), "tex"), 0);
            glUniform1i(glGetUniformLocation(yuvProgram.GetHandle(), "color_idx"), 0);
            gl.Draw(yuvProgram.GetHandle(), luma, w, h);
            if (nv12) {
                glUseProgram(uvProgram.GetHandle());
                glUniform1i(glGetUniformLocation(uvProgram.GetHandle(), "tex"), 0);
                gl.Draw(uvProgram.GetHandle(), u, w / 2, h / 2);
                // Reading waits until both draws are issued, since Read binds its texture to unit
                // 0 in place of the RGBA source.
                RawGl::Read(luma, GL_RED, out->GetPlane(0), 1);
                RawGl::Read(u, GL_RG, out->GetPlane(1), 2);
            } else {
                // Draw left yuvProgram in use, so its uniform can be changed directly.
                glUniform1i(glGetUniformLocation(yuvProgram.GetHandle(), "color_idx"), 1);
                gl.Draw(yuvProgram.GetHandle(), u, w / 2, h / 2);
                glUniform1i(glGetUniformLocation(yuvProgram.GetHandle(), "color_idx"), 2);
                gl.Draw(yuvProgram.GetHandle(), v, w / 2, h / 2);
                RawGl::Read(luma, GL_RED, out->GetPlane(0), 1);
                RawGl::Read(u, GL_RED, out->GetPlane(1), 1);
                RawGl::Read(v, GL_RED, out->GetPlane(2), 1);
            }
        }
    });
}

// The same conversions on the CPU with libswscale.
void BM_Swscale(benchmark::State& state, PixFmt from, PixFmt to, int flags)
{
    // Runs on the calling thread, without the GL worker. Source and target sizes are equal, so
    // libswscale only converts the format, apart from resampling chroma.
    constexpr int w = 1920, h = 1080;
    auto in = HostFrame(from, w, h);
    auto out = Proc::AvDataVideo::Create(to, w, h);
    SwsContext* sws = sws_getContext(w, h, ToAVPixelFormat(from), w, h, ToAVPixelFormat(to), flags, nullptr, nullptr, nullptr);
    // sws_getContext returns null for an unsupported conversion; the benchmark is then marked as
    // failed before its loop starts.
    if (!sws) {
        state.SkipWithError("libswscale refused the conversion");
        return;
    }
    for (auto _ : state)
        sws_scale(sws, in->GetFrame()->data, in->GetFrame()->linesize, 0, h, out->GetFrame()->data, out->GetFrame()->linesize);
    sws_freeContext(sws);
}

// Trades speed for precision: accurate rounding, and chroma interpolated at full horizontal
// resolution.
constexpr int kAccurate = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;

// 1080p yuv420p to NV12 on the GPU: the exact repack of ConvertTo, or the
// older route through RGBA (ConvertToNV12).
void BM_Yuv420pToNv12(benchmark::State& state, bool exact)
{
    constexpr int w = 1920, h = 1080;
    auto in = HostFrame(PixFmt::YUV420P, w, h);
    auto out = Proc::AvDataVideo::Create(PixFmt::NV12, w, h);
    OnGl(state, [&](const ShaderStorage& storage) {
        SP<Frame> frame = Frame::Create();
        // Uploaded once ahead of the loop, so each iteration times only the conversion and the
        // download.
        frame->Upload(in, storage);
        for (auto _ : state) {
            SP<Frame> nv12 = exact ? frame->ConvertTo(storage, PixFmt::NV12) : frame->ConvertToNV12(storage);
            nv12->Download(out, storage);
        }
    });
}

// 1080p yuv420p to RGBA and back with ConvertTo, in one matrix or another.
void BM_ColourRoundTrip(benchmark::State& state, Proc::ColourMatrix matrix)
{
    constexpr int w = 1920, h = 1080;
    auto in = HostFrame(PixFmt::YUV420P, w, h);
    in->SetColourDescription({matrix, Proc::ColourRange::Limited});
    auto out = Proc::AvDataVideo::Create(PixFmt::YUV420P, w, h);
    OnGl(state, [&](const ShaderStorage& storage) {
        SP<Frame> frame = Frame::Create();
        for (auto _ : state) {
            frame->Upload(in, storage);
            SP<Frame> rgba = frame->ConvertTo(storage, PixFmt::RGBA);
            // The way back passes the colour description the source frame holds, instead of
            // leaving the choice to ConvertTo.
            rgba->ConvertTo(storage, PixFmt::YUV420P, frame->GetColour())->Download(out, storage);
        }
    });
}

// 1080p yuv420p converted straight into a host frame, the way convert
// finishes each frame; with the conversions' bytes written as words or not,
// and to packed RGB in blocks or not.
void BM_DownloadConverted(benchmark::State& state, PixFmt to, bool words, bool blocks = true)
{
    constexpr int w = 1920, h = 1080;
    auto in = HostFrame(PixFmt::YUV420P, w, h);
    auto out = Proc::AvDataVideo::Create(to, w, h);
    const Proc::ColourDescription hd{Proc::ColourMatrix::BT709, Proc::ColourRange::Limited};
    // These switches outlive the call, so they are set before the task is posted and put back to
    // true once OnGl has returned; otherwise later benchmarks would measure the wrong route.
    Private::AllowWordRoute(words);
    Private::AllowBlocks(blocks);
    OnGl(state, [&](const ShaderStorage& storage) {
        SP<Frame> frame = Frame::Create();
        frame->Upload(in, storage);
        frame->SetColour(hd);
        for (auto _ : state)
            frame->DownloadConverted(out, storage, hd);
    });
    Private::AllowWordRoute(true);
    Private::AllowBlocks(true);
}

// Real time is needed because the work happens on the worker thread, where the calling thread's
// CPU clock does not see it. Nine repetitions reported as aggregates give the medians that the
// goals below look up.
#define CONVERSION_BENCH(...) \
    BENCHMARK_CAPTURE(__VA_ARGS__)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true)
BENCHMARK(BM_RoundTrip_Frame)->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RoundTrip_ConvertTo)->Args({1920, 1080, static_cast<int>(PixFmt::RGBA)})->Args({1920, 1080, static_cast<int>(PixFmt::YUV444P)})->Args({1920, 1080, static_cast<int>(PixFmt::YUV420P)})->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RoundTrip_Direct)->Args({1920, 1080})->Args({3840, 2160})->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Memcpy_Frame)->Args({1920, 1080})->Args({3840, 2160})->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_RoundTrip_Raw)->Args({1920, 1080})->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
CONVERSION_BENCH(BM_FromRgba_Frame, yuv420p, PixFmt::YUV420P);
CONVERSION_BENCH(BM_FromRgba_Raw, yuv420p, PixFmt::YUV420P);
CONVERSION_BENCH(BM_FromRgba_Frame, nv12, PixFmt::NV12);
CONVERSION_BENCH(BM_FromRgba_Raw, nv12, PixFmt::NV12);
CONVERSION_BENCH(BM_Yuv420pToNv12, exact, true);
CONVERSION_BENCH(BM_Yuv420pToNv12, through_rgba, false);
CONVERSION_BENCH(BM_DownloadConverted, rgba_blocks, PixFmt::RGBA, true, true);
CONVERSION_BENCH(BM_DownloadConverted, rgba_words, PixFmt::RGBA, true, false);
CONVERSION_BENCH(BM_DownloadConverted, rgba, PixFmt::RGBA, false);
CONVERSION_BENCH(BM_DownloadConverted, yuv444p_words, PixFmt::YUV444P, true);
CONVERSION_BENCH(BM_DownloadConverted, yuv444p, PixFmt::YUV444P, false);
CONVERSION_BENCH(BM_DownloadConverted, nv12_words, PixFmt::NV12, true);
CONVERSION_BENCH(BM_DownloadConverted, nv12, PixFmt::NV12, false);
CONVERSION_BENCH(BM_ColourRoundTrip, bt601, Proc::ColourMatrix::BT601);
CONVERSION_BENCH(BM_ColourRoundTrip, bt709, Proc::ColourMatrix::BT709);
CONVERSION_BENCH(BM_Swscale, yuv420p_to_rgba_bilinear, PixFmt::YUV420P, PixFmt::RGBA, SWS_BILINEAR);
CONVERSION_BENCH(BM_Swscale, yuv420p_to_rgba_accurate, PixFmt::YUV420P, PixFmt::RGBA, kAccurate);
CONVERSION_BENCH(BM_Swscale, rgba_to_yuv420p_bilinear, PixFmt::RGBA, PixFmt::YUV420P, SWS_BILINEAR);
CONVERSION_BENCH(BM_Swscale, rgba_to_yuv420p_accurate, PixFmt::RGBA, PixFmt::YUV420P, kAccurate);
CONVERSION_BENCH(BM_Swscale, rgba_to_nv12_bilinear, PixFmt::RGBA, PixFmt::NV12, SWS_BILINEAR);
CONVERSION_BENCH(BM_Swscale, rgba_to_nv12_accurate, PixFmt::RGBA, PixFmt::NV12, kAccurate);

// The initializer runs during static initialization, so the goals are registered before main; the
// bool only gives the lambda something to initialize.
const bool g_goals = [] {
    using Bench::AddGoal;
    // Rebuilds the name the library gives a median, such as
    // BM_RoundTrip_Frame/1920/1080/repeats:9/real_time_median. It must follow the registrations
    // above: another repetition count, or no UseRealTime, would change the name and leave the goal
    // unmeasured.
    const auto median = [](const std::string& name) { return name + "/repeats:9/real_time_median"; };
    const std::string trip1080 = median("BM_RoundTrip_Frame/1920/1080");
    AddGoal({"frame_round_trip", trip1080, median("BM_RoundTrip_Raw/1920/1080"), "<=", 1.2});
    // The trailing 26 is the enum value passed for PixFmt::RGBA, and must change with it. A
    // "report" goal ignores its limit, so 0 is only a filler.
    AddGoal({"convert_to_rgba_round_trip_vs_frame_round_trip", median("BM_RoundTrip_ConvertTo/1920/1080/26"), trip1080, "report", 0});
    AddGoal({"rgba_to_yuv420p", median("BM_FromRgba_Frame/yuv420p"), median("BM_FromRgba_Raw/yuv420p"), "<=", 1.2});
    AddGoal({"rgba_to_nv12", median("BM_FromRgba_Frame/nv12"), median("BM_FromRgba_Raw/nv12"), "<=", 1.2});
    AddGoal({"yuv420p_to_nv12_exact_vs_through_rgba", median("BM_Yuv420pToNv12/exact"),
             median("BM_Yuv420pToNv12/through_rgba"), "<=", 0.5});
    AddGoal({"bt709_round_trip_vs_bt601", median("BM_ColourRoundTrip/bt709"), median("BM_ColourRoundTrip/bt601"), "<=",
             1.05});
    // 3840x2160 has four times the pixels of 1920x1080.
    AddGoal({"frame_round_trip_cost_per_pixel_4k_vs_1080p", median("BM_RoundTrip_Frame/3840/2160"), trip1080, "<=", 1.15,
             false, 0.25});
    // Why 4K costs more per pixel: two 8 MB frames fit this machine's caches
    // with room to spare and two 33 MB frames do not, so each copy of a 4K
    // frame runs at the memory's speed (the copies dominate the worker's time).
    AddGoal({"memcpy_cost_per_byte_4k_vs_1080p_rgba", median("BM_Memcpy_Frame/3840/2160"),
             median("BM_Memcpy_Frame/1920/1080"), "report", 0, false, 0.25});
    AddGoal({"frame_round_trip_direct_cost_per_pixel_4k_vs_1080p", median("BM_RoundTrip_Direct/3840/2160"),
             median("BM_RoundTrip_Direct/1920/1080"), "report", 0, false, 0.25});
    // 1920 * 1080 / (1280 * 720) = 2.25, so equal cost per pixel gives a value of 1: 4 ms against
    // 9 ms is 0.444 * 2.25 = 1.
    AddGoal({"frame_round_trip_720p_vs_1080p_per_pixel", median("BM_RoundTrip_Frame/1280/720"), trip1080, "report", 0,
             false, 2.25});
    // In these six reports a value below 1 means that the GPU route took less time than
    // libswscale.
    AddGoal({"frame_round_trip_vs_swscale_bilinear", trip1080, median("BM_Swscale/yuv420p_to_rgba_bilinear"), "report", 0});
    AddGoal({"frame_round_trip_vs_swscale_accurate", trip1080, median("BM_Swscale/yuv420p_to_rgba_accurate"), "report", 0});
    AddGoal({"rgba_to_yuv420p_vs_swscale_bilinear", median("BM_FromRgba_Frame/yuv420p"), median("BM_Swscale/rgba_to_yuv420p_bilinear"), "report", 0});
    AddGoal({"rgba_to_yuv420p_vs_swscale_accurate", median("BM_FromRgba_Frame/yuv420p"), median("BM_Swscale/rgba_to_yuv420p_accurate"), "report", 0});
    AddGoal({"rgba_to_nv12_vs_swscale_bilinear", median("BM_FromRgba_Frame/nv12"), median("BM_Swscale/rgba_to_nv12_bilinear"), "report", 0});
    AddGoal({"rgba_to_nv12_vs_swscale_accurate", median("BM_FromRgba_Frame/nv12"), median("BM_Swscale/rgba_to_nv12_accurate"), "report", 0});
    return true;
}();

} // namespace
