/*
 * Process-wide format settings behind plain getters and setters. Nothing here locks, so the
 * setters must be done before another thread reads; until they are called, the red and red-green
 * formats and normalised 16-bit storage apply.
 */
#include "Proc/OglManager/TextureFormatsSupport.h"

namespace {

int g_formatRED = 0x1903;         // GL_RED
int g_formatInternalR8 = 0x8229;  // GL_R8
int g_formatRG = 0x8227;          // GL_RG
int g_formatInternalRG8 = 0x822B; // GL_RG8
bool g_normalised16 = true;

} // namespace

int GetFormatRED() { return g_formatRED; }
void SetFormatRED(int format) { g_formatRED = format; }
int GetFormatInternalR8() { return g_formatInternalR8; }
void SetFormatInternalR8(int format) { g_formatInternalR8 = format; }
int GetFormatRG() { return g_formatRG; }
void SetFormatRG(int format) { g_formatRG = format; }
int GetFormatInternalRG8() { return g_formatInternalRG8; }
void SetFormatInternalRG8(int format) { g_formatInternalRG8 = format; }

int GetFormatInternal16(int channels)
{
    // GL_R16, GL_RG16, GL_RGBA16; GL_R32F, GL_RG32F, GL_RGBA32F.
    static constexpr int normalised[4] = {0x822A, 0x822C, 0x805B, 0x805B};
    static constexpr int floats[4] = {0x822E, 0x8230, 0x8814, 0x8814};
    // Out-of-range counts are clamped, not refused: 0 picks index 0 and 5 picks index 3. Three
    // channels give index 2, a four-channel format.
    const int i = channels < 1 ? 0 : channels > 4 ? 3 : channels - 1;
    return g_normalised16 ? normalised[i] : floats[i];
}
void SetSixteenBitTextures(bool normalised) { g_normalised16 = normalised; }
