/*
 * Finds out which texture formats survive a round trip by uploading random values, reading them
 * back and comparing them. CheckTextureFormatSupporting() runs TestTextureFormat() for each
 * candidate, and for one and two channels and 16-bit samples its outcome selects the format used
 * from then on through the Set functions. The results are gathered in a local object and published
 * at the end under a mutex, so that GetTextureFormatProbeResult() can copy them from another
 * thread. A test that throws counts as a format that does not work.
 */
#include "Proc/OglManager/Resources/FormatProbe.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <tuple>
#include <vector>

#include <epoxy/gl.h>
#include <glog/logging.h>

#include "Proc/OglManager/Resources/UploadDownloadBuffers.h"
#include "Proc/OglManager/Texture.h"
#include "Proc/OglManager/TextureFormatsSupport.h"
#include "host/NoDestructor.h"

namespace Talvek::Ogl {

namespace Private {

unsigned char RandomByte()
{
    return static_cast<unsigned char>(std::rand() & 0xFF);
}

float HalfFloatExactValue()
{
    const int r = std::rand();
    // The numerator has 11 bits, as many as a half float's significand, and the smallest non-zero
    // result, 1/16384, is its smallest normal value, so nothing is rounded. For r = 2047, (127 %
    // 3) + 1 gives k = 2 and the result is 2047 / 8192, about 0.25.
    const int k = ((r >> 4) % 3) + 1;
    return static_cast<float>(r & 0x7FF) / static_cast<float>(2048 << k);
}

float UnitValue()
{
    // Divided as double, which holds the int exactly; as a float it would be rounded before the
    // division.
    return static_cast<float>(static_cast<double>(std::rand()) / 2147483647.0);
}

template <class T>
bool TestTextureFormat(int format, int internalFormat, const char* message, int components, DownloadBuffer& download,
                       Surface& surface, const std::function<T()>& generator)
{
    // A row of 90 three-byte pixels is 270 bytes, no multiple of GL's default row alignment of 4,
    // so wrong row padding shows up as a mismatch too.
    constexpr int kSize = 90;
    // Counts values, not bytes: four components make 32400 values, which as floats take 129600
    // bytes.
    const std::size_t count = static_cast<std::size_t>(components) * kSize * kSize;
    std::vector<T> written(count);
    for (T& v : written)
        v = generator();

    constexpr int type = std::is_same_v<T, float>      ? GL_FLOAT
                         : std::is_same_v<T, uint16_t> ? GL_UNSIGNED_SHORT
                                                       : GL_UNSIGNED_BYTE;
    // Starts as zeros, so a download that delivers nothing does not pass for a match with the
    // random values.
    std::vector<T> read(count, T{});
    try {
        // Created inside the try, so a format the driver refuses with an exception fails its test
        // and nothing more.
        Texture texture(kSize, kSize, format, internalFormat, GL_CLAMP_TO_EDGE, GL_LINEAR, nullptr, type);
        if constexpr (std::is_same_v<T, uint16_t>) {
            // Planes of these are drawn into as well.
            surface.Attach(texture);
            // Asks about the bound framebuffer, so it depends on Attach() having bound the
            // surface's. Framebuffer 0 is bound again before the result is looked at, so both
            // outcomes leave the same binding.
            const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            if (!complete) {
                LOG(WARNING) << message << " (no draws into it)";
                return false;
            }
        }
        texture.Update(kSize, reinterpret_cast<const unsigned char*>(written.data()), written.size() * sizeof(T));
        void* p = download.MapBuffer(read.data(), static_cast<unsigned long>(count * sizeof(T)));
        texture.Download(kSize, static_cast<unsigned char*>(p), surface);
        // Has to come before the comparison: it completes the transfer into `read` that
        // MapBuffer() was given.
        download.DownloadData();
    } catch (const std::exception& e) {
        // A transfer that fails (a pack buffer that can not be mapped, say) is
        // a format that does not work, not a failed start.
        LOG(ERROR) << message;
        LOG(ERROR) << "The format test failed with: " << e.what();
        return false;
    }

    // Exact equality, for floats as well. The generator must therefore produce only values the
    // internal format can hold, or a working format would fail.
    if (read.size() == written.size() && read == written)
        return true;
    LOG(ERROR) << message;
    return false;
}

// The template is defined here and not in the header, so a value type used from another file needs
// its instantiation in this list.
template bool TestTextureFormat<unsigned char>(int, int, const char*, int, DownloadBuffer&, Surface&,
                                               const std::function<unsigned char()>&);
template bool TestTextureFormat<float>(int, int, const char*, int, DownloadBuffer&, Surface&,
                                       const std::function<float()>&);
template bool TestTextureFormat<uint16_t>(int, int, const char*, int, DownloadBuffer&, Surface&,
                                          const std::function<uint16_t()>&);

} // namespace Private

namespace {

// Guards g_probe, which the probe replaces while other threads may be copying it.
std::mutex g_probeMutex;
NoDestructor<TextureFormatProbeResult> g_probe;

std::string Pair(int format, int internalFormat)
{
    return GlFormatName(format) + "/" + GlFormatName(internalFormat);
}

} // namespace

bool TextureFormatProbeResult::AllPassed() const
{
    // Before the probe has run this is false. The 16-bit outcome, normalised16, is not one of the
    // tests and does not count.
    return ran && PassedCount() == static_cast<int>(tests.size());
}

int TextureFormatProbeResult::PassedCount() const
{
    int n = 0;
    for (const Test& t : tests)
        n += t.passed ? 1 : 0;
    return n;
}

TextureFormatProbeResult GetTextureFormatProbeResult()
{
    std::lock_guard lock(g_probeMutex);
    return *g_probe;
}

std::string GlFormatName(int value)
{
    switch (value) {
    case GL_RED: return "GL_RED";
    case GL_R8: return "GL_R8";
    case GL_RG: return "GL_RG";
    case GL_RG8: return "GL_RG8";
    case GL_LUMINANCE: return "GL_LUMINANCE";
    case GL_LUMINANCE8: return "GL_LUMINANCE8";
    case GL_LUMINANCE_ALPHA: return "GL_LUMINANCE_ALPHA";
    case GL_LUMINANCE8_ALPHA8: return "GL_LUMINANCE8_ALPHA8";
    case GL_RGB: return "GL_RGB";
    case GL_RGB8: return "GL_RGB8";
    case GL_BGR: return "GL_BGR";
    case GL_RGBA: return "GL_RGBA";
    case GL_RGBA8: return "GL_RGBA8";
    case GL_BGRA: return "GL_BGRA";
    case GL_RG16F: return "GL_RG16F";
    case GL_RGBA16F: return "GL_RGBA16F_ARB";
    case GL_RGBA32F: return "GL_RGBA32F_ARB";
    }
    char hex[16];
    // Formats without a name above come out as hex, for example GL_R16 as "0x822A". The longest
    // result, "0xFFFFFFFF", needs 11 characters with its terminator.
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(value));
    return hex;
}

bool CheckTextureFormatSupporting()
{
    using Private::TestTextureFormat;
    Private::DownloadBufferDisabled download;
    Surface surface(nullptr);
    const std::function<unsigned char()> byte = Private::RandomByte;
    const std::function<float()> halfExact = Private::HalfFloatExactValue;
    const std::function<float()> unit = Private::UnitValue;

    TextureFormatProbeResult r;
    r.ran = true;
    auto test8 = [&](int format, int internalFormat, const char* message, int components) {
        return TestTextureFormat<unsigned char>(format, internalFormat, message, components, download, surface, byte);
    };
    auto record = [&](std::size_t i, int format, int internalFormat, bool passed) {
        r.tests[i] = {Pair(format, internalFormat), passed};
    };

    // The modern pair is tried first and the luminance pair only if it fails. A fallback that
    // works counts as a pass, although the first attempt has already logged an ERROR. If both
    // fail, the settings are left as they were and the slot records the luminance pair as failed.
    if (test8(GL_RED, GL_R8, "Unable to create texture with format: GL_RED internalformat: GL_R8", 1)) {
        SetFormatRED(GL_RED);
        SetFormatInternalR8(GL_R8);
        record(0, GL_RED, GL_R8, true);
    } else if (test8(GL_LUMINANCE, GL_LUMINANCE8,
                     "Unable to create texture with format: GL_LUMINANCE internalformat: GL_LUMINANCE8", 1)) {
        SetFormatRED(GL_LUMINANCE);
        SetFormatInternalR8(GL_LUMINANCE8);
        record(0, GL_LUMINANCE, GL_LUMINANCE8, true);
    } else {
        record(0, GL_LUMINANCE, GL_LUMINANCE8, false);
    }

    // Same scheme as for one channel. A luminance-alpha texture holds the second value in alpha
    // instead of green, so shaders have to follow the format chosen here.
    if (test8(GL_RG, GL_RG8, "Unable to create texture with format: GL_RG internalformat: GL_RG8", 2)) {
        SetFormatRG(GL_RG);
        SetFormatInternalRG8(GL_RG8);
        record(1, GL_RG, GL_RG8, true);
    } else if (test8(GL_LUMINANCE_ALPHA, GL_LUMINANCE8_ALPHA8,
                     "Unable to create texture with format: GL_LUMINANCE_ALPHA internalformat: GL_LUMINANCE8_ALPHA8",
                     2)) {
        SetFormatRG(GL_LUMINANCE_ALPHA);
        SetFormatInternalRG8(GL_LUMINANCE8_ALPHA8);
        record(1, GL_LUMINANCE_ALPHA, GL_LUMINANCE8_ALPHA8, true);
    } else {
        record(1, GL_LUMINANCE_ALPHA, GL_LUMINANCE8_ALPHA8, false);
    }

    // From here to slot 8 the outcome is only recorded; no setting depends on it.
    record(2, GL_RGB, GL_RGB8, test8(GL_RGB, GL_RGB8, "Unable to create texture with format: GL_RGB internalformat: GL_RGB8", 3));
    record(3, GL_BGR, GL_RGB8, test8(GL_BGR, GL_RGB8, "Unable to create texture with format: GL_BGR internalformat: GL_RGB8", 3));
    record(4, GL_RGBA, GL_RGBA8,
           test8(GL_RGBA, GL_RGBA8, "Unable to create texture with format: GL_RGBA internalformat: GL_RGBA8", 4));
    record(5, GL_BGRA, GL_RGBA8,
           test8(GL_BGRA, GL_RGBA8, "Unable to create texture with format: GL_BGRA internalformat: GL_RGBA8", 4));
    // The 16-bit float formats need values that a half float holds exactly; UnitValue() would be
    // rounded and fail the comparison.
    record(6, GL_RG, GL_RG16F,
           TestTextureFormat<float>(GL_RG, GL_RG16F, "Unable to create texture with format: GL_RG internalformat: GL_RG16F",
                                    2, download, surface, halfExact));
    record(7, GL_RGBA, GL_RGBA16F,
           TestTextureFormat<float>(GL_RGBA, GL_RGBA16F,
                                    "Unable to create texture with format: GL_RGBA internalformat: GL_RGBA16F_ARB", 4,
                                    download, surface, halfExact));
    // A 32-bit float texture stores any float unchanged, so the full range of 0 to 1 can be used.
    record(8, GL_RGBA, GL_RGBA32F,
           TestTextureFormat<float>(GL_RGBA, GL_RGBA32F,
                                    "Unable to create texture with format: GL_RGBA internalformat: GL_RGBA32F_ARB", 4,
                                    download, surface, unit));

    // 16-bit samples: normalised textures when they keep every value, else floats (which do too).
    const std::function<uint16_t()> word = [] { return static_cast<uint16_t>(std::rand() & 0xFFFF); };
    bool normalised = true;
    for (const auto& [format, internalFormat, components, message] :
         {std::tuple{GL_RED, GL_R16, 1, "Unable to create texture with format: GL_RED internalformat: GL_R16"},
          std::tuple{GL_RG, GL_RG16, 2, "Unable to create texture with format: GL_RG internalformat: GL_RG16"},
          std::tuple{GL_RGBA, GL_RGBA16, 4, "Unable to create texture with format: GL_RGBA internalformat: GL_RGBA16"}})
        normalised = normalised && TestTextureFormat<uint16_t>(format, internalFormat, message, components, download,
                                                               surface, word);
    SetSixteenBitTextures(normalised);
    r.normalised16 = normalised;

    // Read back from the settings, so the result shows what is in effect even when both candidates
    // of a pair failed.
    r.formatRED = GetFormatRED();
    r.formatInternalR8 = GetFormatInternalR8();
    r.formatRG = GetFormatRG();
    r.formatInternalRG8 = GetFormatInternalRG8();
    // Computed before r is moved from. The lock is taken only now, so no reader waits for the GL
    // tests.
    const bool all = r.AllPassed();
    std::lock_guard lock(g_probeMutex);
    *g_probe = std::move(r);
    return all;
}

} // namespace Talvek::Ogl
