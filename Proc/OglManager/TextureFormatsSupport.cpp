#include "Proc/OglManager/TextureFormatsSupport.h"

namespace {

int g_formatRED = 0x1903;         // GL_RED
int g_formatInternalR8 = 0x8229;  // GL_R8
int g_formatRG = 0x8227;          // GL_RG
int g_formatInternalRG8 = 0x822B; // GL_RG8

} // namespace

int GetFormatRED() { return g_formatRED; }
void SetFormatRED(int format) { g_formatRED = format; }
int GetFormatInternalR8() { return g_formatInternalR8; }
void SetFormatInternalR8(int format) { g_formatInternalR8 = format; }
int GetFormatRG() { return g_formatRG; }
void SetFormatRG(int format) { g_formatRG = format; }
int GetFormatInternalRG8() { return g_formatInternalRG8; }
void SetFormatInternalRG8(int format) { g_formatInternalRG8 = format; }
