/*
 * Fills the given state in dependency order, from ImGui context and fonts to GUI renderer and
 * model pipelines, passing one texture format to all that draw.
 */
#include "off_screen_frame.hpp"

#include <imgui.h>

#include <memory>

#include "app/panels/panels.hpp"
#include "app/shell/window_setup.hpp"

namespace kestrum::test {

void open_off_screen_frame(AppState& state, const TestGpu& gpu, std::uint32_t width, std::uint32_t height,
                           gpu::TextureFormat format) {
    state.gui = create_gui_context();
    setup_fonts(state.gui.get());
    auto graphics = std::make_shared<WindowGraphics>();
    graphics->view_device = gpu.device;
    graphics->view_queue = gpu.queue;
    graphics->surface_config.width = width;
    graphics->surface_config.height = height;
    graphics->surface_config.format = format;
    // Reads the font atlas from the current ImGui context, so the context must exist and its fonts
    // be set up by now.
    graphics->gui_renderer.emplace(gpu.device, *ImGui::GetIO().Fonts, GuiRendererOptions{format, std::nullopt, 1, true});
    state.graphics = graphics;
    state.model_view = ModelView{gpu.device, gpu.queue, create_model_pipelines(gpu.device, format), {}, 0};
    state.hidden = true;  // every frame renders off-screen
}

}  // namespace kestrum::test
