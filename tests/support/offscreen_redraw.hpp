#pragma once
// An application state that draws whole frames through the redraw on a test device: the GUI
// context with its fonts, the view device and queue, the surface's size and format, the GUI
// renderer and the model pipelines, hidden so that every frame renders off-screen. For the
// test programs that link the application.
#include <imgui.h>

#include <cstdint>
#include <memory>

#include "app/panels/panels.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/window_setup.hpp"
#include "support/gpu_test_device.hpp"

namespace kestrum::test {

inline void set_up_offscreen_frames(AppState& state, const TestGpu& gpu, std::uint32_t width, std::uint32_t height,
                                    gpu::TextureFormat format) {
    state.gui = create_gui_context();
    setup_fonts(state.gui.get());
    auto graphics = std::make_shared<WindowGraphics>();
    graphics->view_device = gpu.device;
    graphics->view_queue = gpu.queue;
    graphics->surface_config.width = width;
    graphics->surface_config.height = height;
    graphics->surface_config.format = format;
    graphics->gui_renderer.emplace(gpu.device, *ImGui::GetIO().Fonts, GuiRendererOptions{format, std::nullopt, 1, true});
    state.graphics = graphics;
    state.model_view = ModelView{gpu.device, gpu.queue, create_model_pipelines(gpu.device, format), {}, 0};
    state.hidden = true;
}

}  // namespace kestrum::test
