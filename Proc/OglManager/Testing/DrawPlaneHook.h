// Test-only: a callable run in every conversion pass once its inputs are bound
// with the filtering the pass reads them with, just before it draws; a hook
// that throws makes the pass fail there, which shows what a failed pass leaves
// behind. Worker thread. Not installed.
#pragma once

#include <cstdint>
#include <functional>

namespace Talvek::Ogl::Testing {

// An empty hook removes it.
void SetDrawPlaneHook(std::function<void(uint8_t plane)> hook);

} // namespace Talvek::Ogl::Testing
