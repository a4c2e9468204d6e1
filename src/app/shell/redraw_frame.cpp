#include "app/shell/redraw_frame.hpp"

#include <imgui.h>

#include "app/shell/gui_window.hpp"
#include "app/shell/window_setup.hpp"
#include "app/shell/window_surface.hpp"

namespace kestrum {
namespace {

// The 3D view's background until the view draws its own.
constexpr gpu::Color kBackground{0.008, 0.012, 0.024, 1.0};

}  // namespace

void redraw_frame(AppState& state) {
    if (!state.graphics || !state.gui) return;
    WindowGraphics& g = *state.graphics;
    ImGui::SetCurrentContext(state.gui.get());
    g.gui_window->new_frame();
    ImGui::NewFrame();
    ImGui::Render();
    const ImDrawData& draw_data = *ImGui::GetDrawData();

    if (!g.surface_configured && !configure_surface(g)) return;
    const gpu::SurfaceTexture frame = g.surface.get_current_texture();
    if (frame.status != gpu::SurfaceStatus::Good && frame.status != gpu::SurfaceStatus::Suboptimal) {
        configure_surface(g);
        return;
    }
    gpu::CommandEncoder encoder = g.view_device.create_command_encoder({"UI frame"});
    g.gui_renderer->update_buffers(g.view_queue, draw_data);
    {
        gpu::RenderPassColorAttachment target;
        target.view = frame.texture.create_view();
        target.load_op = gpu::LoadOp::Clear;
        target.clear_value = kBackground;
        gpu::RenderPassEncoder pass = encoder.begin_render_pass({"UI panels", {target}, std::nullopt});
        g.gui_renderer->render(pass, draw_data);
        pass.end();
    }
    g.view_queue.submit(encoder.finish());
    g.surface.present();
}

}  // namespace kestrum
