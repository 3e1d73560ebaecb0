/*
 * Supplies, as constant text, the fragment shader that fills in one field of an interlaced
 * picture. A row whose parity differs from `missing` is copied unchanged from cur. For the other
 * rows the shader takes the temporal mean d, picks a purely spatial or a motion-aware candidate,
 * holds it within diff of d, and falls back to d where still is zero. Each of these choices is
 * made per component.
 */
#include "Proc/OglManager/FrameParts/DeinterlacePass.h"

namespace Talvek::Ogl::Private {

// Reflection at the edges must keep a row's parity, or a neighbour would come from the other
// field: with 8 rows, at() turns -1 into 1, -2 into 0, 8 into 6 and 9 into 7. The filter weights
// must keep flat areas flat: c = e = c3 = e3 = 100 gives spatial = (5077 * 200 - 981 * 200) / 8192
// = 100, and the weights inside high sum to zero.
const std::string& DeinterlaceText()
{
    // Values are the samples' integers (0..255) held in floats: every sum
    // and product below stays under 2^24, so the arithmetic is exact, and a
    // floor of a division by a power of two is the integer shift.
    static const std::string text = R"(#extension GL_EXT_gpu_shader4 : require
uniform sampler2D cur;
uniform sampler2D prev;
uniform sampler2D next;
uniform sampler2D before;
uniform sampler2D after;
uniform int missing;

int rows;

// Row y of a sampler, as an integer sample; beyond the picture, the nearest
// row of the same field.
vec4 at(sampler2D s, int x, int y)
{
    if (y < 0)
        y += 2 * ((1 - y) / 2);
    if (y > rows - 1)
        y -= 2 * ((y - rows + 2) / 2);
    y = clamp(y, 0, rows - 1);
    return floor(texelFetch2D(s, ivec2(x, y), 0) * 255.0 + 0.5);
}

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy);
    rows = textureSize2D(cur, 0).y;
    if (p.y - 2 * (p.y / 2) != missing) {
        gl_FragColor = texelFetch2D(cur, p, 0);
        return;
    }
    int x = p.x, y = p.y;
    vec4 c = at(cur, x, y - 1), e = at(cur, x, y + 1);
    vec4 b0 = at(before, x, y), a0 = at(after, x, y);
    vec4 d = floor((b0 + a0) / 2.0);
    vec4 t0 = abs(b0 - a0);
    vec4 t1 = floor((abs(at(prev, x, y - 1) - c) + abs(at(prev, x, y + 1) - e)) / 2.0);
    vec4 t2 = floor((abs(at(next, x, y - 1) - c) + abs(at(next, x, y + 1) - e)) / 2.0);
    vec4 still = max(max(floor(t0 / 2.0), t1), t2);
    vec4 up2 = at(before, x, y - 2) + at(after, x, y - 2), down2 = at(before, x, y + 2) + at(after, x, y + 2);
    vec4 bb = floor(up2 / 2.0) - c, ff = floor(down2 / 2.0) - e;
    vec4 dc = d - c, de = d - e;
    vec4 most = max(max(de, dc), min(bb, ff));
    vec4 least = min(min(de, dc), max(bb, ff));
    vec4 diff = max(max(still, least), -most);
    vec4 c3 = at(cur, x, y - 3), e3 = at(cur, x, y + 3);
    vec4 far = at(before, x, y - 4) + at(after, x, y - 4) + at(before, x, y + 4) + at(after, x, y + 4);
    vec4 high = floor((5570.0 * (b0 + a0) - 3801.0 * (up2 + down2) + 1016.0 * far) / 4.0);
    vec4 moving = floor((high + 4309.0 * (c + e) - 213.0 * (c3 + e3)) / 8192.0);
    vec4 spatial = floor((5077.0 * (c + e) - 981.0 * (c3 + e3)) / 8192.0);
    vec4 made = mix(spatial, moving, vec4(greaterThan(abs(c - e), t0)));
    made = clamp(made, d - diff, d + diff);
    made = mix(made, d, vec4(equal(still, vec4(0.0))));
    gl_FragColor = clamp(made, 0.0, 255.0) / 255.0;
}
)";
    return text;
}

} // namespace Talvek::Ogl::Private
