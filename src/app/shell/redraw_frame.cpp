#include "app/shell/redraw_frame.hpp"

#include <imgui.h>

#include "app/project/model_import.hpp"
#include "app/shell/gui_window.hpp"
#include "app/shell/window_setup.hpp"
#include "app/shell/window_surface.hpp"
#include "app/sim/application_tick.hpp"
#include "app/view/view_pass.hpp"

namespace kestrum {
namespace {

// The 3D view's background until the view draws its own.
constexpr gpu::Color kBackground{0.008, 0.012, 0.024, 1.0};

// The 3D view under the panels: the model by the camera. The floor and the section wait for
// the tunnel domain and the slice plane of the frame.
void record_model_view(AppState& state, gpu::CommandEncoder& encoder, const gpu::TextureView& frame_view) {
    WindowGraphics& g = *state.graphics;
    const std::uint32_t width = g.surface_config.width, height = g.surface_config.height;
    ensure_view_targets(g.view_targets, g.view_device, width, height, g.surface_config.format);
    const ViewUniform uniform = frame_view_uniform(state.camera, window_aspect(width, height),
                                                   state.settings.orthographic, {}, std::nullopt);
    g.view_queue.write_buffer(state.model_view->pipelines.view_uniform, 0, std::span<const ViewUniform>(&uniform, 1));
    record_view_pass(encoder, g.view_targets, frame_view, *state.model_view, state.settings.model == "1", false);
}

}  // namespace

void redraw_frame(AppState& state) {
    if (!state.graphics || !state.gui) return;
    finish_model_load(state);
    tick_application(state);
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
    const gpu::TextureView frame_view = frame.texture.create_view();
    if (state.model_view) record_model_view(state, encoder, frame_view);
    {
        gpu::RenderPassColorAttachment target;
        target.view = frame_view;
        target.load_op = state.model_view ? gpu::LoadOp::Load : gpu::LoadOp::Clear;
        target.clear_value = kBackground;
        gpu::RenderPassEncoder pass = encoder.begin_render_pass({"UI panels", {target}, std::nullopt});
        g.gui_renderer->render(pass, draw_data);
        pass.end();
    }
    g.view_queue.submit(encoder.finish());
    g.surface.present();
}

}  // namespace kestrum
