/*
 * Writes the GLSL that carries a pixel from one transfer function and set of primaries to another,
 * and computes the uniforms it reads. The text depends on the LightChange, the input scale and the
 * alpha flag, while peaks and matrices arrive as uniforms, so one program can serve many colour
 * descriptions. LightStage assembles the helper functions first and look last, and LightUniformsOf
 * must fill the values in the units those functions expect, cd/m^2 and PQ signal.
 */
#include "Proc/OglManager/FrameParts/LightStage.h"

#include <string>

#include "Proc/OglManager/ColorMatrices.h"
#include "Proc/OglManager/PlaneLayout.h"
#include "host/Primaries.h"

namespace Talvek::Ogl::Private {

namespace {

using Proc::ColourTransfer;
using Proc::ToneCurve;

bool IsHdr(ColourTransfer t)
{
    return t == ColourTransfer::PQ || t == ColourTransfer::HLG;
}

// ST 2084 and STD-B67, and HLG's OOTF at its nominal peak (system gamma 1.2).
const char* const kCurves = R"(const float pq_m1 = 0.1593017578125;
const float pq_m2 = 78.84375;
const float pq_c1 = 0.8359375;
const float pq_c2 = 18.8515625;
const float pq_c3 = 18.6875;
vec3 pq_eotf(vec3 e)
{
	vec3 p = pow(clamp(e, 0.0, 1.0), vec3(1.0 / pq_m2));
	return 10000.0 * pow(max(p - pq_c1, 0.0) / (pq_c2 - pq_c3 * p), vec3(1.0 / pq_m1));
}
vec3 pq_inverse(vec3 l)
{
	vec3 y = pow(clamp(l / 10000.0, 0.0, 1.0), vec3(pq_m1));
	return pow((pq_c1 + pq_c2 * y) / (1.0 + pq_c3 * y), vec3(pq_m2));
}
float pq_eotf1(float e)
{
	float p = pow(clamp(e, 0.0, 1.0), 1.0 / pq_m2);
	return 10000.0 * pow(max(p - pq_c1, 0.0) / (pq_c2 - pq_c3 * p), 1.0 / pq_m1);
}
float pq_inverse1(float l)
{
	float y = pow(clamp(l / 10000.0, 0.0, 1.0), pq_m1);
	return pow((pq_c1 + pq_c2 * y) / (1.0 + pq_c3 * y), pq_m2);
}
const float hlg_a = 0.17883277;
const float hlg_b = 0.28466892;
const float hlg_c = 0.55991073;
vec3 hlg_scene(vec3 e)
{
	e = max(e, 0.0);
	return mix(e * e / 3.0, (exp((e - hlg_c) / hlg_a) + hlg_b) / 12.0, step(vec3(0.5), e));
}
vec3 hlg_signal(vec3 s)
{
	s = max(s, 0.0);
	return mix(sqrt(3.0 * s), hlg_a * log(max(12.0 * s - hlg_b, 1e-6)) + hlg_c, step(vec3(1.0 / 12.0), s));
}
float hlg_luma(vec3 v)
{
	return dot(vec3(0.2627, 0.6780, 0.0593), v);
}
vec3 hlg_display(vec3 scene)
{
	float ys = hlg_luma(scene);
	return ys > 0.0 ? 1000.0 * pow(ys, 0.2) * scene : vec3(0.0);
}
vec3 hlg_undisplay(vec3 d)
{
	float yd = hlg_luma(d) / 1000.0;
	return yd > 0.0 ? d / 1000.0 * pow(yd, -0.2 / 1.2) : vec3(0.0);
}
)";

// Signal to light in cd/m^2.
std::string Decode(ColourTransfer t)
{
    // The expressions returned here read a variable e that look declares and has already clamped
    // to 0..1. They are pasted as text, so that name must stay the same in both places.
    const std::string white = Literal(Proc::kSdrWhite);
    switch (t) {
    case ColourTransfer::SRGB:
        return white + " * mix(e / 12.92, pow((max(e, 0.0) + 0.055) / 1.055, vec3(2.4)), step(vec3(0.04045), e))";
    case ColourTransfer::Linear: return white + " * e";
    case ColourTransfer::PQ: return "pq_eotf(e)";
    // Scene light is weighted by its own luminance to the power 0.2, which keeps the ratios
    // between channels. A grey signal of 0.5 is 1/12 of scene light and comes out at about 50.7
    // cd/m^2; a signal of 1 gives 1000.
    case ColourTransfer::HLG: return "hlg_display(hlg_scene(e))";
    case ColourTransfer::Gamma22: return white + " * pow(max(e, 0.0), vec3(2.2))";
    case ColourTransfer::Gamma28: return white + " * pow(max(e, 0.0), vec3(2.8))";
    case ColourTransfer::BT709: break;
    }
    // BT709 lands here and is decoded as a plain 2.4 power: a signal of 0.5 gives about 0.19 * 203
    // = 38.5 cd/m^2. Encode must use the inverse power, or an unchanged colour would not come back
    // to its signal.
    return white + " * pow(max(e, 0.0), vec3(2.4))";
}

// Light in cd/m^2 to signal.
std::string Encode(ColourTransfer t)
{
    // Relative light, clamped so that the powers below get no negative base and light above SDR
    // white encodes as 1. PQ and HLG skip it, being defined on absolute light.
    const std::string r = "clamp(l / " + Literal(Proc::kSdrWhite) + ", 0.0, 1.0)";
    switch (t) {
    case ColourTransfer::SRGB:
        return "mix(" + r + " * 12.92, 1.055 * pow(" + r + ", vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), " + r + "))";
    case ColourTransfer::Linear: return r;
    case ColourTransfer::PQ: return "pq_inverse(l)";
    case ColourTransfer::HLG: return "hlg_signal(hlg_undisplay(l))";
    case ColourTransfer::Gamma22: return "pow(" + r + ", vec3(1.0 / 2.2))";
    case ColourTransfer::Gamma28: return "pow(" + r + ", vec3(1.0 / 2.8))";
    case ColourTransfer::BT709: break;
    }
    return "pow(" + r + ", vec3(1.0 / 2.4))";
}

// `float tone_curve(float m, float s)`: light of max(R, G, B), cd/m^2, onto
// the target's peak; s is its PQ signal where the caller has it (the max of
// PQ signals is the signal of the max), else a negative value.
std::string ToneFunction(ToneCurve curve)
{
    // Shared opening of the curves: a source peak within the target's needs no compression. Past
    // this return tone.x exceeds tone.y, so the ratio p in the curves below is above 1.
    std::string s = "float tone_curve(float m, float s)\n{\n\tif (tone.x <= tone.y)\n\t\treturn min(m, tone.y);\n";
    switch (curve) {
    // From a 1000 cd/m^2 source to 203, tone.w is about 0.77 and the knee ks about 0.66: signals
    // below it pass unchanged. At e1 = 1, t is 1 and the spline ends exactly on tone.w, the
    // target's peak.
    case ToneCurve::Bt2390:
        // BT.2390 in the source's normalised PQ, blacks 0: the knee, then a Hermite spline.
        return s + "\tfloat e1 = clamp((s < 0.0 ? pq_inverse1(m) : s) / tone.z, 0.0, 1.0);\n\tfloat ks = 1.5 * tone.w - 0.5;\n"
                   "\tfloat e2 = e1;\n\tif (e1 >= ks && ks < 1.0) {\n\t\tfloat t = (e1 - ks) / (1.0 - ks);\n"
                   "\t\tfloat t2 = t * t;\n\t\tfloat t3 = t2 * t;\n"
                   "\t\te2 = (2.0 * t3 - 3.0 * t2 + 1.0) * ks + (t3 - 2.0 * t2 + t) * (1.0 - ks) + (-2.0 * t3 + 3.0 * t2) * tone.w;\n"
                   "\t}\n\treturn min(pq_eotf1(e2 * tone.z), tone.y);\n}\n";
    case ToneCurve::Clip: return s + "\treturn min(m, tone.y);\n}\n";
    // Scaled so that the source's peak meets the target's. With p = 5, light at the target's peak
    // (x = 1) becomes 0.5 * 6 / 5 = 0.6 of it.
    case ToneCurve::Reinhard:
        return s + "\tfloat x = m / tone.y;\n\tfloat p = tone.x / tone.y;\n"
                   "\treturn min(x / (x + 1.0) * (p + 1.0) / p, 1.0) * tone.y;\n}\n";
    case ToneCurve::Hable:
        // The helper precedes tone_curve because GLSL needs a function declared before its use.
        // Subtracting 0.02 / 0.3 makes hable(0) zero, so black stays black, and dividing by the
        // value at the source's peak puts that peak at tone.y.
        return "float hable(float x)\n{\n\treturn (x * (x * 0.15 + 0.05) + 0.004) / (x * (x * 0.15 + 0.5) + 0.06) - 0.02 / 0.3;\n}\n" +
               s + "\treturn min(hable(m / tone.y) / hable(tone.x / tone.y), 1.0) * tone.y;\n}\n";
    // Linear up to j = 0.3 of the target's peak, about 61 cd/m^2 for 203, then a hyperbola that
    // joins it at j and reaches 1 at x = p.
    case ToneCurve::Mobius:
        return s + "\tfloat x = m / tone.y;\n\tfloat p = tone.x / tone.y;\n\tfloat j = 0.3;\n\tif (x <= j)\n\t\treturn m;\n"
                   "\tfloat a = -j * j * (p - 1.0) / (j * j - 2.0 * j + p);\n"
                   "\tfloat b = (j * j - 2.0 * j * p + p) / max(p - 1.0, 1e-6);\n"
                   "\treturn min((b * b + 2.0 * b * j + j * j) / (b - a) * (x + a) / (x + b), 1.0) * tone.y;\n}\n";
    }
    return s + "\treturn m;\n}\n";
}

} // namespace

bool LightChange::Tones() const
{
    return IsHdr(from) && !IsHdr(to);
}

std::string LightChange::Name() const
{
    // An unchanged light adds nothing to a name. The curve's digit appears just where tone mapping
    // happens, so conversions that ignore the curve share one name whichever is set.
    if (!Changes())
        return "";
    return "_l" + std::to_string(static_cast<int>(from)) + std::to_string(static_cast<int>(to)) +
           (Tones() ? std::to_string(static_cast<int>(curve)) : "") + (primaries ? "p" : "");
}

Stage LightStage(const LightChange& change, double inputScale, bool alpha)
{
    Stage stage;
    stage.declarations.uniforms = "uniform mat4 to_rgb;\nuniform mat4 from_rgb;\nuniform mat3 gamut;\nuniform vec3 luma_out;\n"
                                  "uniform vec4 tone;\nuniform float light_hi;\n";
    std::string& f = stage.declarations.functions;
    // The transfer functions go first, since the tone curve and look call them.
    f = kCurves;
    // The three channels are scaled by one ratio taken from the largest, which keeps their
    // proportions; black skips the division by m.
    if (change.Tones())
        f += ToneFunction(change.curve) +
             "vec3 tone_map(vec3 l, float s)\n{\n\tfloat m = max(max(l.r, l.g), l.b);\n\treturn m > 0.0 ? l * (tone_curve(m, s) / m) : l;\n}\n";
    // towards gives the share of the way from grey y to a channel that stays in range: y = 40 and
    // v = -10 give 40 / 50 = 0.8, and 40 + 0.8 * (-50) = 0. The smallest share of the three moves
    // the whole pixel.
    if (change.primaries)
        // Towards the luminance, as far as every channel needs to be within 0 .. light_hi.
        f += "float towards(float v, float y)\n{\n\treturn v < 0.0 ? y / (y - v) : v > light_hi ? (light_hi - y) / (v - y) : 1.0;\n}\n"
             "vec3 into_gamut(vec3 l)\n{\n\tfloat y = clamp(dot(luma_out, l), 0.0, light_hi);\n"
             "\tfloat t = min(min(towards(l.r, y), towards(l.g, y)), towards(l.b, y));\n"
             "\treturn vec3(y) + clamp(t, 0.0, 1.0) * (l - vec3(y));\n}\n";
    const std::string k = Literal(inputScale);
    f += "vec4 look(vec4 c)\n{\n";
    if (inputScale != 1.0)
        f += "\tc *= vec4(" + k + ", " + k + ", " + k + ", " + (alpha ? k : "1.0") + ");\n";
    f += "\tvec3 e = clamp((to_rgb * vec4(c.xyz, 1.0)).xyz, 0.0, 1.0);\n\tvec3 l = " + Decode(change.from) + ";\n";
    if (change.Tones())
        f += std::string("\tl = tone_map(l, ") + (change.from == ColourTransfer::PQ ? "max(max(e.r, e.g), e.b)" : "-1.0") + ");\n";
    // Runs after tone mapping, so the range test sees light already brought down to the target's
    // peak.
    if (change.primaries)
        f += "\tl = into_gamut(gamut * l);\n";
    f += "\tl = clamp(l, 0.0, light_hi);\n\tvec3 o = " + Encode(change.to) + ";\n"
         "\treturn vec4(clamp((from_rgb * vec4(o, 1.0)).xyz, 0.0, 1.0), clamp(c.w, 0.0, 1.0));\n}\n";
    return stage;
}

LightUniforms LightUniformsOf(const FrameLayout& in, const Proc::ColourDescription& inColour, const FrameLayout& out,
                              const Proc::ColourDescription& outColour)
{
    LightUniforms u;
    // A packed RGB end keeps the identity matrix, its numbers being R'G'B' already.
    if (in.family != LayoutFamily::PackedRgb)
        u.toRgb = glm::mat4(PlanesToRgb(in, inColour));
    if (out.family != LayoutFamily::PackedRgb)
        u.fromRgb = glm::mat4(RgbToPlanes(out, outColour));
    const Proc::Matrix3 g = Proc::PrimariesConversion(inColour.primaries, outColour.primaries);
    const Proc::Matrix3 xyz = Proc::RgbToXyz(Proc::ChromaticitiesOf(outColour.primaries));
    for (int r = 0; r < 3; ++r) {
        // glm indexes the column first, the host matrix the row first, hence the swapped indices.
        for (int c = 0; c < 3; ++c)
            u.gamut[c][r] = static_cast<float>(g.m[r][c]);
        // Row 1 of RGB to XYZ is Y, so these are the luminance weights of the output's primaries,
        // which into_gamut applies after the gamut matrix.
        u.lumaOut[r] = static_cast<float>(xyz.m[1][r]);
    }
    u.hi = static_cast<float>(outColour.transfer == Proc::ColourTransfer::PQ    ? 10000.0
                              : outColour.transfer == Proc::ColourTransfer::HLG ? Proc::kHlgPeak
                                                                                : Proc::kSdrWhite);
    const double source = inColour.light.SourcePeak(), target = u.hi;
    const double lw = Proc::PqInverseEotf(source);
    // The last component is the target's PQ signal as a fraction of the source's: for peaks of
    // 1000 and 203 cd/m^2, about 0.581 / 0.752 = 0.77.
    u.tone = glm::vec4(static_cast<float>(source), static_cast<float>(target), static_cast<float>(lw),
                       static_cast<float>(Proc::PqInverseEotf(target) / lw));
    return u;
}

} // namespace Talvek::Ogl::Private
