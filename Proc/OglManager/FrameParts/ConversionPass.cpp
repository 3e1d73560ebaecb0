#include "Proc/OglManager/FrameParts/ConversionPass.h"

#include <cstdio>
#include <stdexcept>

#include "Proc/OglManager/FrameParts/LightStage.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "host/Exception.h"

namespace Talvek::Ogl::Private {

namespace {

std::string Number(int v)
{
    return std::to_string(v) + ".0";
}

// The swizzle that reads (U, V) from the input's chroma texture; of planar
// chroma, only the plane asked for ("U", "V" or both).
std::string ChromaRead(const FrameLayout& in, bool luminanceAlpha, const std::string& need, bool interleaved)
{
    if (in.Grey()) {
        // The chroma centre of the depth, where grey has its colour, as a texture would read it.
        const double stored = static_cast<double>((1u << (in.depth - 1)) << in.shift);
        char centre[32];
        std::snprintf(centre, sizeof centre, "%.9g", stored / in.TextureMax());
        return std::string("vec2(") + centre + ", " + centre + ")";
    }
    if (interleaved)
        return std::string("texture2D(in1, c).") + (luminanceAlpha ? "ra" : "rg");
    if (in.family != LayoutFamily::SemiPlanar) {
        if (need == "U")
            return "vec2(texture2D(in1, c).r, 0.0)";
        if (need == "V")
            return "vec2(0.0, texture2D(in2, c).r)";
        return "vec2(texture2D(in1, c).r, texture2D(in2, c).r)";
    }
    const bool vu = std::string(in.planes[1].channels) == "VU";
    const char* swizzle = luminanceAlpha ? (vu ? "ar" : "ra") : (vu ? "gr" : "rg");
    return std::string("texture2D(in1, c).") + swizzle;
}

// GLSL giving the input's (c0, c1, c2, a) at a luma coordinate (0..1 over
// the picture), its chroma interpolated between the sited samples; coordinates
// past the last sample read the edge (clamp to edge).
std::string Functions(const FrameLayout& in, bool luminanceAlpha, const std::string& need, bool interleaved)
{
    std::string s;
    if (in.family == LayoutFamily::PackedRgb) {
        s += "vec4 fetch(vec2 l)\n{\n\tvec4 t = texture2D(in0, l);\n";
        const std::string order = in.planes[0].channels;
        // GL reorders BGR(A) itself; ARGB and ABGR keep their bytes in RGBA order.
        if (order == "ARGB")
            s += "\treturn t.gbar;\n";
        else if (order == "ABGR")
            s += "\treturn t.abgr;\n";
        else if (in.alpha)
            s += "\treturn t;\n";
        else
            s += "\treturn vec4(t.rgb, 1.0);\n";
        return s + "}\n";
    }
    s += "vec2 chromaAt(vec2 c)\n{\n\treturn " + ChromaRead(in, luminanceAlpha, need, interleaved) + ";\n}\n";
    s += "vec4 fetch(vec2 l)\n{\n\tfloat y = texture2D(in0, l).r;\n";
    s += in.alpha ? "\tfloat a = texture2D(in3, l).r;\n" : "\tfloat a = 1.0;\n";
    return s + "\treturn vec4(y, chromaAt(l * chroma_a + chroma_b), a);\n}\n";
}

// The reading of a layout's planes for one pixel of an output plane.
// Coordinates are affine in the output's own (TexCoord0, 0..1 over the
// plane): the uniforms carry the maps, so a pixel does no more than a
// multiply-add per read. Uniforms: in0..in3, chroma_a, chroma_b, tap_scale,
// inv_picture, direct_a, direct_b, inv_csize (see ConversionPass).
Reading LayoutReading(const FrameLayout& in, const PlaneLayout& plane, bool asTheyAre, bool colourChanges,
                      bool luminanceAlpha, bool interleaved, bool onePlane, const std::string& perPixel = "$")
{
    const std::string channels = plane.channels;
    const bool inYuv = in.family != LayoutFamily::PackedRgb;
    const bool chromaPlane = channels.find('U') != std::string::npos || channels.find('V') != std::string::npos;
    Reading reading;
    reading.declarations.uniforms =
        "varying vec2 TexCoord0;\nuniform sampler2D in0;\nuniform sampler2D in1;\nuniform sampler2D in2;\n"
        "uniform sampler2D in3;\nuniform vec2 chroma_a;\nuniform vec2 chroma_b;\nuniform vec2 tap_scale;\n"
        "uniform vec2 inv_picture;\nuniform vec2 direct_a;\nuniform vec2 direct_b;\nuniform vec2 inv_csize;\n";
    // A plane of U (or V) alone copied or resampled from planar chroma reads that plane only.
    reading.declarations.functions = Functions(in, luminanceAlpha, onePlane ? channels : "UV", interleaved);
    reading.value = "v";
    std::string& s = reading.statements;
    s = "\tvec4 v;\n";
    if (!chromaPlane && asTheyAre && inYuv && channels == "Y") {
        s += "\tv = vec4(texture2D(in0, t).r, 0.0, 0.0, 1.0);\n";
    } else if (!chromaPlane && asTheyAre && inYuv && channels == "A") {
        s += in.alpha ? "\tv = vec4(0.0, 0.0, 0.0, texture2D(in3, t).r);\n" : "\tv = vec4(0.0, 0.0, 0.0, 1.0);\n";
    } else if (!chromaPlane) {
        // Full resolution: the input at this pixel.
        s += "\tv = " + Fill(perPixel, "fetch(t)") + ";\n";
    } else {
        const int lo[2] = {plane.log2Width, plane.log2Height};
        const int li[2] = {inYuv ? in.planes[1].log2Width : 0, inYuv ? in.planes[1].log2Height : 0};
        const int n[2] = {lo[0] >= li[0] ? 1 << (lo[0] - li[0]) : 1, lo[1] >= li[1] ? 1 << (lo[1] - li[1]) : 1};
        if (!inYuv || colourChanges) {
            // The mean of the pixels the sample stands for (the matrix is affine:
            // the mean's colour is the colour's mean); the far edge repeats its last pixel.
            const int m[2] = {1 << lo[0], 1 << lo[1]};
            s += "\tvec4 sum = vec4(0.0);\n\tvec2 l = t * tap_scale;\n";
            for (int j = 0; j < m[1]; ++j)
                for (int i = 0; i < m[0]; ++i)
                    s += "\tsum += " +
                         Fill(perPixel, "fetch(l + vec2(" + Number(2 * i + 1 - m[0]) + ", " + Number(2 * j + 1 - m[1]) +
                                            ") * 0.5 * inv_picture)") +
                         ";\n";
            s += "\tv = sum / " + Number(m[0] * m[1]) + ";\n";
        } else {
            // Per axis: where the output is as coarse or coarser, the mean of the
            // input samples it covers, read at their centres (a copy when the
            // grids are the same); where it is finer, the input interpolated at
            // the output sample's centre.
            s += "\tvec2 sum = vec2(0.0);\n\tvec2 c = t * direct_a + direct_b;\n";
            for (int j = 0; j < n[1]; ++j)
                for (int i = 0; i < n[0]; ++i) {
                    const int kx = lo[0] >= li[0] ? 2 * i + 1 - n[0] : 0, ky = lo[1] >= li[1] ? 2 * j + 1 - n[1] : 0;
                    s += kx == 0 && ky == 0 ? "\tsum += chromaAt(c);\n"
                                            : "\tsum += chromaAt(c + vec2(" + Number(kx) + ", " + Number(ky) +
                                                  ") * 0.5 * inv_csize);\n";
                }
            s += "\tv = vec4(0.0, sum / " + Number(n[0] * n[1]) + ", 1.0);\n";
        }
    }
    return reading;
}

// The pixel as the plane stores it: its channels, one pixel to a texel or
// `packing` of them (in the channels of one texel, or as words).
Packing PlanePacking(const PlaneLayout& plane, bool outAlpha, int packing, bool words, bool pairsChroma,
                     WordRounding rounding)
{
    const std::string channels = plane.channels;
    std::string value;
    if (channels == "Y")
        value = "vec4($.x, $.x, $.x, 1.0)";
    else if (channels == "U")
        value = "vec4($.y, $.y, $.y, 1.0)";
    else if (channels == "V")
        value = "vec4($.z, $.z, $.z, 1.0)";
    else if (channels == "A")
        value = "vec4($.w, $.w, $.w, 1.0)";
    else if (channels == "UV")
        value = "vec4($.y, $.z, 0.0, $.z)"; // RG keeps r and g; luminance-alpha keeps r and a
    else if (channels == "VU")
        value = "vec4($.z, $.y, 0.0, $.y)";
    else if (channels == "ARGB")
        value = "$.wxyz";
    else if (channels == "ABGR")
        value = "$.wzyx";
    else if (outAlpha)
        value = "$";
    else
        value = "vec4($.xyz, 1.0)";
    if (packing == 1 && !words) {
        Packing one = WholePixelPacking(true);
        one.close = Fill(one.close, value);
        return one;
    }
    // A packed pass computes each pixel as the plane's own pass does, in a
    // function of the pixel's coordinate; main gathers the texel's pixels.
    Packing p;
    p.open = "uniform vec2 inv_out;\nvec4 pixelAt(vec2 t)\n{\n";
    if (words) {
        p.declarations.extensions = "#extension GL_EXT_gpu_shader4 : require\n";
        if (pairsChroma) {
            p.declarations.extensions += "#extension GL_ARB_explicit_attrib_location : require\n";
            p.close = "\treturn vec4($.y, $.z, 0.0, 0.0);\n}\n\n" + WordFunction(rounding) + PairedWordsMain();
            return p;
        }
        // Bytes in memory order: GL's reordering of BGRA does not apply to words.
        if (plane.bytesPerTexel == 4)
            value = MemoryOrder(channels);
        p.close = "\treturn " + value + ";\n}\n\n" + WordFunction(rounding) + WordsMain(plane.bytesPerTexel, packing);
        return p;
    }
    // The texel's first pixel, its row, and each pixel at its own centre.
    p.close = "\treturn " + value + ";\n}\n\n void main()\n{\n\tvec2 f = floor(gl_FragCoord.xy);\n"
              "\tfloat y = (f.y + 0.5) * inv_out.y;\n\tfloat x = f.x * " + Number(packing) + " + 0.5;\n";
    std::string parts;
    for (int i = 0; i < packing; ++i) {
        const std::string at = "pixelAt(vec2((x + " + Number(i) + ") * inv_out.x, y))";
        parts += (i ? ", " : "") + at + (packing == 4 ? ".r" : ".rg");
    }
    p.close += "\tgl_FragColor = vec4(" + parts + ");\n}\n";
    return p;
}

} // namespace

namespace {

bool DepthDrops(PixFmt input, PixFmt output)
{
    return input != PixFmt::None && output != PixFmt::None && GetFrameLayout(input).depth > GetFrameLayout(output).depth;
}

} // namespace

std::string ConversionPass::Name() const
{
    return "Convert_" + std::to_string(static_cast<int>(input)) + "_" + std::to_string(static_cast<int>(output)) + "_" +
           std::to_string(outputPlane) + (luminanceAlphaInput ? "_la" : "") +
           (colourChanges && input != PixFmt::None && GetFrameLayout(input).family != LayoutFamily::PackedRgb ? "_m" : "") +
           (interleavedChroma ? "_i" : "") +
           (words ? "_w" + std::to_string(packing) + (rounding == WordRounding::HalfUp ? "u" : "e")
                  : packing > 1 ? "_p" + std::to_string(packing) : "") +
           (pairsChroma ? "_uv" : "") + (litBlocks ? "_b" : "") + light.Name() +
           (!dither && (DepthDrops(input, output) || light.Changes()) ? "_r" : "");
}

const std::string& ConversionPass::Text() const
{
    return KeptText(*this, [this] { return PixelShaderText(); });
}

bool ConversionPass::TakesLitBlocks(PixFmt input, PixFmt output)
{
    if (!HasFrameLayout(input) || !HasFrameLayout(output))
        return false;
    const FrameLayout& out = GetFrameLayout(output);
    return (out.family == LayoutFamily::PlanarYuv || out.family == LayoutFamily::SemiPlanar) && !out.planarRgb &&
           !out.Grey() && !out.alpha && out.depth == 8 && out.planes[1].log2Width == 1 && out.planes[1].log2Height == 1;
}

bool ConversionPass::InterpolatesChroma() const
{
    const FrameLayout& in = GetFrameLayout(input);
    const FrameLayout& out = GetFrameLayout(output);
    if (in.family == LayoutFamily::PackedRgb || outputPlane >= out.planeCount)
        return false;
    const PlaneLayout& plane = out.planes[outputPlane];
    const std::string channels = plane.channels;
    const bool chromaPlane = channels.find('U') != std::string::npos || channels.find('V') != std::string::npos;
    const bool subsampled = in.planes[1].log2Width || in.planes[1].log2Height;
    const bool asTheyAre = out.family != LayoutFamily::PackedRgb && !colourChanges;
    if (!chromaPlane)
        return subsampled && !(asTheyAre && (channels == "Y" || channels == "A"));
    if (colourChanges || out.family == LayoutFamily::PackedRgb)
        return subsampled;
    return plane.log2Width < in.planes[1].log2Width || plane.log2Height < in.planes[1].log2Height;
}

bool ConversionPass::ReadsOneChromaPlane() const
{
    const FrameLayout& in = GetFrameLayout(input);
    const FrameLayout& out = GetFrameLayout(output);
    if (in.family == LayoutFamily::PackedRgb || out.family == LayoutFamily::PackedRgb || colourChanges ||
        pairsChroma || outputPlane >= out.planeCount)
        return false;
    const std::string channels = out.planes[outputPlane].channels;
    return in.family == LayoutFamily::PlanarYuv && (channels == "U" || channels == "V");
}

bool ConversionPass::GainsFromInterleavedChroma() const
{
    return GetFrameLayout(input).family == LayoutFamily::PlanarYuv && !GetFrameLayout(input).Grey() && !ReadsOneChromaPlane() &&
           (InterpolatesChroma() || pairsChroma);
}

namespace {

// What a texture's reading of the layout's samples is multiplied by to give
// 0..1 over their own levels.
double SampleScale(const FrameLayout& in)
{
    return in.Deep() && in.StoredMax() != in.TextureMax() ? static_cast<double>(in.TextureMax()) / in.StoredMax() : 1.0;
}

} // namespace

std::string ConversionPass::LitBlocksText() const
{
    const FrameLayout& in = GetFrameLayout(input);
    const FrameLayout& out = GetFrameLayout(output);
    if (!TakesLitBlocks(input, output) || !light.Changes() || outputPlane != 0 || packing != 1 || words || pairsChroma)
        TALVEK_THROW(std::logic_error("Only a change of light into 8-bit 4:2:0, from plane 0, is drawn in lit blocks"));
    // The one-pixel reading's functions: fetch(l), the input at a luma coordinate.
    Reading reading = LayoutReading(in, out.planes[0], false, true, luminanceAlphaInput,
                                    interleavedChroma && !ReadsOneChromaPlane(), false, "look($)");
    reading.atCoordinate = false;
    reading.value.clear();
    Stage thresholds;
    if (dither)
        thresholds.declarations = QuantiseStage(255, 255.0, true).declarations;
    const auto threshold = [this](const std::string& at) { return dither ? "bayer(" + at + ")" : std::string("0.5"); };
    std::string& s = reading.statements;
    s = "\tvec2 f = floor(gl_FragCoord.xy);\n\tvec2 p = 2.0 * f;\n";
    const char* const offsets[4] = {"0.5, 0.5", "1.5, 0.5", "0.5, 1.5", "1.5, 1.5"};
    for (int i = 0; i < 4; ++i)
        s += "\tvec4 l" + std::to_string(i) + " = look(fetch((p + vec2(" + offsets[i] + ")) * inv_picture));\n";
    s += "\tvec4 y = floor(clamp(vec4(l0.x, l1.x, l2.x, l3.x), 0.0, 1.0) * 255.0 + vec4(" + threshold("p") + ", " +
         threshold("p + vec2(1.0, 0.0)") + ", " + threshold("p + vec2(0.0, 1.0)") + ", " + threshold("p + vec2(1.0, 1.0)") +
         ")) / 255.0;\n"
         "\tvec2 uv = floor(clamp((l0.yz + l1.yz + l2.yz + l3.yz) / 4.0, 0.0, 1.0) * 255.0 + " + threshold("f") +
         ") / 255.0;\n"
         "\tgl_FragData[0] = vec4(y.x, y.y, 0.0, 1.0);\n\tgl_FragData[1] = vec4(y.z, y.w, 0.0, 1.0);\n";
    if (out.family == LayoutFamily::SemiPlanar)
        s += std::string(out.planes[1].channels) == "VU" ? "\tgl_FragData[2] = vec4(uv.y, uv.x, 0.0, 1.0);\n"
                                                           : "\tgl_FragData[2] = vec4(uv.x, uv.y, 0.0, 1.0);\n";
    else
        s += "\tgl_FragData[2] = vec4(uv.x, 0.0, 0.0, 1.0);\n\tgl_FragData[3] = vec4(uv.y, 0.0, 0.0, 1.0);\n";
    Packing main;
    main.open = "\n void main()\n{\n";
    main.close = "}\n";
    return Compose(reading, {LightStage(light, SampleScale(in), in.alpha), thresholds}, main);
}

std::string ConversionPass::PixelShaderText() const
{
    const FrameLayout& in = GetFrameLayout(input);
    const FrameLayout& out = GetFrameLayout(output);
    if (outputPlane >= out.planeCount)
        TALVEK_THROW(std::logic_error("The output format " + std::to_string(static_cast<int>(output)) + " has no plane " +
                                      std::to_string(outputPlane)));
    if (litBlocks)
        return LitBlocksText();
    const PlaneLayout& plane = out.planes[outputPlane];
    const std::string channels = plane.channels;
    if (pairsChroma && (!words || channels != "U" || outputPlane + 1 >= out.planeCount ||
                        std::string(out.planes[outputPlane + 1].channels) != "V"))
        TALVEK_THROW(std::logic_error("Only a planar output's U plane, in words, pairs with its V plane"));
    if (interleavedChroma && in.family != LayoutFamily::PlanarYuv)
        TALVEK_THROW(std::logic_error("Only planar chroma is read interleaved"));
    if (words) {
        WordsMain(plane.bytesPerTexel, packing); // throws for a plane that does not fill words
    } else if (packing != 1 && packing != 2 && packing != 4) {
        TALVEK_THROW(std::logic_error("A conversion pass packs 1, 2 or 4 pixels to a texel, not " +
                                      std::to_string(packing)));
    } else if (packing > 1 && plane.bytesPerTexel * packing != 4) {
        TALVEK_THROW(std::logic_error("A plane of " + std::to_string(plane.bytesPerTexel) +
                                      "-byte pixels does not pack " + std::to_string(packing) + " to a texel"));
    }
    const bool inYuv = in.family != LayoutFamily::PackedRgb;
    const bool outYuv = out.family != LayoutFamily::PackedRgb;
    // Within a family, in the same colour, the values are taken as they are:
    // no matrix, and a plane of luma or alpha reads only that. YUV levels
    // differ between depths, RGB ones do not (0..1 over each depth's codes).
    // Where the light changes, every pixel read goes through it on its own
    // (a mean is of the results): the matrices are part of it.
    const bool lit = light.Changes();
    const bool asTheyAre = !lit && inYuv == outYuv && !(inYuv && (colourChanges || in.depth != out.depth));
    if ((in.Deep() || out.Deep() || lit) && (packing != 1 || words))
        TALVEK_THROW(std::logic_error("Samples of more than 8 bits, or of another light, are drawn one pixel to a texel"));
    const double scale = SampleScale(in);
    std::vector<Stage> stages;
    if (lit) {
        stages.push_back(LightStage(light, scale, in.alpha));
    } else {
        if (scale != 1.0)
            stages.push_back(SampleScaleStage(scale, in.alpha));
        stages.push_back(ColourMatrixStage(!asTheyAre));
    }
    // Values computed in float are dithered to the output's levels too.
    const bool drops = in.depth > out.depth || lit;
    if (out.Deep() || drops)
        // At 16 bits a threshold would move nothing an eye or a later 8-bit step could see: rounded.
        stages.push_back(QuantiseStage(out.CodeMax(), static_cast<double>(out.TextureMax()) / (1u << out.shift),
                                       drops && dither && out.depth < 16));
    return Compose(LayoutReading(in, plane, asTheyAre, colourChanges || lit, luminanceAlphaInput,
                                 interleavedChroma && !ReadsOneChromaPlane(), ReadsOneChromaPlane(), lit ? "look($)" : "$"),
                   stages, PlanePacking(plane, out.alpha, packing, words, pairsChroma, rounding));
}

} // namespace Talvek::Ogl::Private
