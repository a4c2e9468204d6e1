/*
 * Prepares and records the 3D view's render pass. Targets are renewed first when the window
 * changes, the tunnel domain becomes a floor, and camera, section and floor are packed into one
 * uniform. The pass then draws model, floor and flow into multisampled targets and resolves them
 * into the frame's target.
 */
#include "app/view/view_pass.hpp"

#include <algorithm>
#include <cmath>

#include "app/view/slice.hpp"

namespace kestrum {

namespace {

// The view's background, (11, 18, 32) / 255.
constexpr gpu::Color kViewBackground{11.0 / 255.0, 18.0 / 255.0, 32.0 / 255.0, 1.0};

gpu::Texture make_target(const gpu::Device& device, const char* label, std::uint32_t width, std::uint32_t height,
                         gpu::TextureFormat format) {
    gpu::TextureDescriptor d;
    d.label = label;
    d.size = {width, height, 1};
    d.sample_count = kViewSampleCount;
    d.format = format;
    d.usage = gpu::TextureUsage::RENDER_ATTACHMENT;
    return device.create_texture(d);
}

std::array<float, 4> floor_rect(const FloorGrid& f) {
    const double u = f.units_per_cell;
    const double z_lo = f.mirrored ? -f.width_cells : 0.0;
    return {static_cast<float>((0.0 - f.origin[0]) * u), static_cast<float>((f.length_cells - f.origin[0]) * u),
            static_cast<float>((z_lo - f.origin[2]) * u), static_cast<float>((f.width_cells - f.origin[2]) * u)};
}

}  // namespace

void ensure_view_targets(ViewTargets& targets, const gpu::Device& device, std::uint32_t width, std::uint32_t height,
                         gpu::TextureFormat format) {
    // Attachments of one pass must agree in size, so a new size replaces both targets. A change of
    // format alone replaces only the colour target.
    const bool same_size = targets.depth && targets.width == width && targets.height == height;
    if (!same_size) targets.depth = make_target(device, "UI depth", width, height, gpu::TextureFormat::Depth32Float);
    if (!same_size || !targets.colour || targets.format != format)
        targets.colour = make_target(device, "UI colour (MSAA)", width, height, format);
    targets.width = width;
    targets.height = height;
    targets.format = format;
}

std::optional<FloorGrid> floor_grid_of(const std::optional<ViewDomain>& domain) {
    if (!domain) return std::nullopt;
    return FloorGrid{domain->origin,
                     domain->scale,
                     static_cast<double>(domain->dims[0]),
                     static_cast<double>(domain->dims[2]),
                     domain->symmetric,
                     kFloorGridSpacing};
}

ViewUniform frame_view_uniform(const Camera& camera, float aspect, bool orthographic,
                               const std::array<float, 4>& section, const std::optional<FloorGrid>& floor) {
    ViewUniform u;
    u.view_proj = view_projection_matrix(camera, aspect, orthographic);
    const auto eye = camera_eye(camera);
    std::array<float, 3> towards_eye{};
    for (int a = 0; a < 3; ++a) towards_eye[a] = eye[a] - camera.target[a];
    // The lower bound avoids a division by zero when the eye lies on its target; the light is then
    // the zero vector.
    const float length = std::max(std::hypot(towards_eye[0], towards_eye[1], towards_eye[2]), 1e-12f);
    u.light = {towards_eye[0] / length, towards_eye[1] / length, towards_eye[2] / length, 0.0f};
    u.color = kModelColour;
    u.section = section;
    if (floor) {
        u.floor = floor_rect(*floor);
        // The first value is the view height of grid y = 0. The closing 1 tells a present floor
        // from the all-zero uniform without one.
        u.floor2 = {static_cast<float>(-floor->origin[1] * floor->units_per_cell),
                    static_cast<float>(floor->units_per_cell), static_cast<float>(floor->spacing_cells), 1.0f};
        u.floor3 = {static_cast<float>(floor->origin[0]), static_cast<float>(floor->origin[2]), 0.0f, 0.0f};
    }
    return u;
}

void record_view_pass(gpu::CommandEncoder& encoder, const ViewTargets& targets, const gpu::TextureView& frame_target,
                      const ModelView& view, bool draw_model, bool draw_floor, const ViewRenderer* flow) {
    // The samples are resolved into `frame_target` and nothing reads them afterwards, so neither
    // they nor the depth are stored.
    gpu::RenderPassColorAttachment colour{targets.colour.create_view(), frame_target, gpu::LoadOp::Clear,
                                          gpu::StoreOp::Discard, kViewBackground};
    gpu::RenderPassDepthStencilAttachment depth{targets.depth.create_view(), gpu::LoadOp::Clear,
                                                gpu::StoreOp::Discard, 1.0f};
    gpu::RenderPassEncoder pass = encoder.begin_render_pass({"UI 3D view", {colour}, depth});
    const bool has_mesh = view.model_vertices && view.model_vertex_count > 0;
    // The pressure drawing replaces the plain model, hence `false` for the model in the next call,
    // which still draws the floor. Without a mesh the other branch runs.
    if (draw_model && has_mesh && flow && draws_surface_pressure(*flow)) {
        draw_surface_pressure(pass, *flow, view.model_vertices, view.model_vertex_count);
        draw_model_view(pass, view, false, draw_floor);
    } else {
        draw_model_view(pass, view, draw_model, draw_floor);
    }
    // The flow is recorded last but in the same pass, so it shares the depth attachment with the
    // model and the floor.
    if (flow) draw_slice_module(pass, *flow);
    pass.end();
}

}  // namespace kestrum
