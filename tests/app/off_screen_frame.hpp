#pragma once
// The window side of the frame tests: a GUI context with the panels' fonts and the window's
// GPU state on the test device, with the GUI renderer and the model view, so that the real
// redraw draws off-screen into a target of the given size.
#include <cstdint>

#include "app/shell/app_state.hpp"
#include "gpu/gpu.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {

void open_off_screen_frame(AppState& state, const TestGpu& gpu, std::uint32_t width, std::uint32_t height,
                           gpu::TextureFormat format);

}  // namespace kestrum::test
