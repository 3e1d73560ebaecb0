/*
 * Builds the GLSL of conversion and resize passes as strings, without touching GL. The stage and
 * packing functions return text in which "$" stands for a value, and Compose chains them: each
 * part's "$" is filled with the expression the part before it left. WordsMain and PairedWordsMain
 * instead write a whole main, which calls a pixelAt and a word defined ahead of it in the shader.
 */
#include "Proc/OglManager/FrameParts/PassText.h"

#include <cstdio>
#include <stdexcept>

#include "host/Exception.h"

namespace Talvek::Ogl::Private {

namespace {

std::string Number(int v)
{
    return std::to_string(v) + ".0";
}

// The search resumes after the inserted text, so a marker inside `by` is not replaced again and
// the loop ends. The marker must not be empty, since find would then match at each position.
void Replace(std::string& text, const std::string& marker, const std::string& by)
{
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + by.size()))
        text.replace(at, marker.size(), by);
}

} // namespace

std::string Fill(const std::string& pattern, const std::string& value)
{
    std::string s;
    for (const char c : pattern)
        s += c == '$' ? value : std::string(1, c);
    return s;
}

std::string Compose(const Reading& reading, const std::vector<Stage>& stages, const Packing& packing)
{
    std::string s = packing.declarations.extensions + reading.declarations.extensions;
    for (const Stage& stage : stages)
        s += stage.declarations.extensions;
    s += reading.declarations.uniforms;
    for (const Stage& stage : stages)
        s += stage.declarations.uniforms;
    // Sample expressions nest with the first stage innermost: LineariseStage alone turns "c" into
    // "vec4(decode(c.rgb), c.a)".
    std::string position, sample = "c";
    for (const Stage& stage : stages) {
        s += stage.declarations.functions;
        position += stage.position;
        sample = Fill(stage.sample, sample);
    }
    // The stages' functions are already in the text at this point: "@sample" puts calls to them
    // into the reading's functions, and GLSL wants a function declared before it is called.
    std::string functions = reading.declarations.functions;
    // The marker takes its newline along, so without position statements the line disappears.
    Replace(functions, "@position\n", position);
    Replace(functions, "@sample", sample);
    s += functions + packing.open + reading.statements;
    std::string value = reading.value;
    // A stage's statements see the value of the stage before, and only then does its own value
    // expression wrap that. A "$" used twice repeats the whole expression.
    for (const Stage& stage : stages) {
        s += Fill(stage.statements, value);
        value = Fill(stage.value, value);
    }
    return s + Fill(packing.close, value);
}

Stage ColourMatrixStage(bool apply)
{
    Stage stage;
    stage.declarations.uniforms = "uniform mat4 convert;\n";
    // Alpha comes from the incoming pixel and overwrites whatever the matrix gave as its fourth
    // component.
    stage.statements = apply ? "\tvec4 r = clamp(convert * vec4($.xyz, 1.0), 0.0, 1.0);\n\tr.w = clamp($.w, 0.0, 1.0);\n"
                             : "\tvec4 r = $;\n";
    stage.value = "r";
    return stage;
}

Stage MirrorStage()
{
    Stage stage;
    stage.declarations.uniforms = "uniform vec2 mirror;\n";
    // The position counts whole texels from 0, hence the 1.0: in a width of 1920, texel 0 reads
    // texel 1919 when mirrored.
    stage.position = "\tp = mix(p, in_size - 1.0 - p, mirror);\n";
    return stage;
}

Stage LineariseStage()
{
    Stage stage;
    // step picks the straight or the curved part per channel. GLSL leaves pow of a negative
    // undefined, so encode needs input of at least 0; SeparableReading clamps its sum before that.
    stage.declarations.functions =
        "vec3 decode(vec3 c)\n{\n\treturn mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), step(0.04045, c));\n}\n"
        "vec3 encode(vec3 c)\n{\n\treturn mix(c * 12.92, 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055, step(0.0031308, c));\n}\n";
    stage.sample = "vec4(decode($.rgb), $.a)";
    stage.value = "vec4(encode($.rgb), $.a)";
    return stage;
}

std::string Literal(double v)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", v);
    std::string s = text;
    // "%.9g" prints 255 as "255", which GLSL takes for an int, while "0.5" and "1e-05" are floats
    // already.
    if (s.find_first_of(".e") == std::string::npos)
        s += ".0";
    return s;
}

namespace {

} // namespace

Stage SampleScaleStage(double scale, bool alpha)
{
    Stage stage;
    const std::string k = Literal(scale);
    // The outer parentheses keep the product whole when a later stage appends a swizzle such as
    // ".xyz".
    stage.value = "($ * vec4(" + k + ", " + k + ", " + k + ", " + (alpha ? k : "1.0") + "))";
    return stage;
}

Stage QuantiseStage(unsigned codeMax, double perStored, bool dither)
{
    Stage stage;
    if (dither) {
        // The bits of x ^ y and of y interleaved, reversed: four levels of the 2x2 pattern.
        stage.declarations.functions =
            "float bayer(vec2 f)\n{\n\tfloat i = 0.0;\n\tfloat w = 64.0;\n\tfor (int k = 0; k < 4; ++k) {\n"
            "\t\tvec2 b = mod(f, 2.0);\n\t\ti += (2.0 * abs(b.x - b.y) + b.y) * w;\n\t\tf = floor(f * 0.5);\n"
            "\t\tw *= 0.25;\n\t}\n\treturn (i + 0.5) / 256.0;\n}\n";
    }
    // With codeMax 1023 and perStored 65535 / 64, a pixel of 1.0 gives floor(1023.5) = 1023, and a
    // 16-bit target stores 1023 * 64 = 65472.
    stage.statements = "\tvec4 q = floor(clamp($, 0.0, 1.0) * " + Literal(codeMax) + " + " +
                       (dither ? "bayer(floor(gl_FragCoord.xy))" : "0.5") + ") / " + Literal(perStored) + ";\n";
    stage.value = "q";
    return stage;
}

Packing WholePixelPacking(bool atCoordinate)
{
    // A newline and a blank before main: declarations the dialect adds go there.
    Packing packing;
    packing.open = std::string("\n void main()\n{\n") + (atCoordinate ? "\tvec2 t = TexCoord0;\n" : "");
    packing.close = "\tgl_FragColor = $;\n}\n";
    return packing;
}

// The conversion to uvec4 truncates, so adding 0.5 rounds halves up. HalfToEven then takes one off
// an odd tie: 2.5 becomes 3 and then 2, while 3.5 becomes 4 and stays.
std::string WordFunction(WordRounding rounding)
{
    // b - f is exactly 0.5 only halfway, where an odd b steps down to even.
    return std::string("uint word(vec4 v)\n{\n\tvec4 f = clamp(v, 0.0, 1.0) * 255.0;\n\tuvec4 b = uvec4(f + 0.5);\n") +
           (rounding == WordRounding::HalfToEven ? "\tb -= uvec4(equal(vec4(b) - f, vec4(0.5))) & b & 1u;\n" : "") +
           "\treturn b.x | (b.y << 8u) | (b.z << 16u) | (b.w << 24u);\n}\n";
}

std::string WordsMain(int bytesPerPixel, int packing)
{
    if ((bytesPerPixel != 1 && bytesPerPixel != 2 && bytesPerPixel != 4) || bytesPerPixel * packing != 16)
        TALVEK_THROW(std::logic_error("A word texel holds 16 bytes, not " + std::to_string(packing) + " pixels of " +
                                      std::to_string(bytesPerPixel)));
    std::string s = "varying out uvec4 texels;\n\n void main()\n{\n\tvec2 f = floor(gl_FragCoord.xy);\n"
                    "\tfloat y = (f.y + 0.5) * inv_out.y;\n\tfloat x = f.x * " +
                    Number(packing) + " + 0.5;\n\ttexels = uvec4(";
    const auto at = [](int i) { return "pixelAt(vec2((x + " + Number(i) + ") * inv_out.x, y))"; };
    const int perWord = 4 / bytesPerPixel;
    for (int w = 0; w < 4; ++w) {
        std::string bytes;
        for (int i = 0; i < perWord; ++i) {
            // With 2 bytes per pixel a word holds two pixels, so word 3 starts at pixel 6.
            const int pixel = w * perWord + i;
            bytes += (i ? ", " : "") + at(pixel) + (bytesPerPixel == 1 ? ".r" : bytesPerPixel == 2 ? ".rg" : "");
        }
        s += std::string(w ? ",\n\t\t" : "") + "word(" + (bytesPerPixel == 4 ? bytes : "vec4(" + bytes + ")") + ")";
    }
    return s + ");\n}\n";
}

std::string PairedWordsMain()
{
    std::string s = "layout(location = 0) varying out uvec4 texels;\nlayout(location = 1) varying out uvec4 texels1;\n\n"
                    " void main()\n{\n\tvec2 f = floor(gl_FragCoord.xy);\n\tfloat y = (f.y + 0.5) * inv_out.y;\n"
                    "\tfloat x = f.x * 16.0 + 0.5;\n";
    for (int i = 0; i < 16; ++i)
        s += "\tvec4 p" + std::to_string(i) + " = pixelAt(vec2((x + " + Number(i) + ") * inv_out.x, y));\n";
    for (const char* out : {"texels", "texels1"}) {
        // Index 6 is the terminator of "texels" but the '1' of "texels1", so the first target
        // takes x and the second y.
        const char c = out[6] ? 'y' : 'x';
        s += std::string("\t") + out + " = uvec4(";
        for (int w = 0; w < 4; ++w) {
            s += w ? ",\n\t\tword(vec4(" : "word(vec4(";
            for (int i = 0; i < 4; ++i)
                s += (i ? ", p" : "p") + std::to_string(w * 4 + i) + "." + c;
            s += "))";
        }
        s += ");\n";
    }
    return s + "}\n";
}

// "BGRA" gives "$.zyxw"; a letter other than R, G or B reads alpha.
std::string MemoryOrder(const std::string& channels)
{
    std::string swizzle;
    for (const char c : channels)
        swizzle += c == 'R' ? 'x' : c == 'G' ? 'y' : c == 'B' ? 'z' : 'w';
    return "$." + swizzle;
}

} // namespace Talvek::Ogl::Private
