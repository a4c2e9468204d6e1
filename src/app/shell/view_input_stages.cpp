/*
 * Turns pointer positions in the window into changes of the section view, the slice plane and the
 * settings, and can hold the camera at a fixed side. A double-click travels from AppState through
 * a pick ray to hits on the model and the slice plane, and the decision made from those hits is
 * written back to AppState. The pick ray and the move tool use the same surface size and view
 * matrix, so both agree with one projection. Each stage leaves the view alone when something it
 * needs is absent.
 */
#include "app/shell/view_input_stages.hpp"

#include <algorithm>
#include <utility>

#include "app/project/model_import.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/camera_side.hpp"
#include "app/view/section_view.hpp"
#include "app/view/slice_position.hpp"
#include "geometry/mesh/placement.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

// The window's surface size in pixels, each at least 1; none without a window and surface.
std::optional<std::array<double, 2>> surface_size(const AppState& state) {
    if (!state.window || !state.graphics || !state.graphics->surface) return std::nullopt;
    const auto& config = state.graphics->surface_config;
    return std::array{std::max(double(config.width), 1.0), std::max(double(config.height), 1.0)};
}

Mat4 window_view_projection(const AppState& state, const std::array<double, 2>& size) {
    return view_projection_matrix(state.camera, static_cast<float>(size[0] / size[1]), state.settings.orthographic);
}

// The loaded model's triangles placed in view space as the model view shows them; none when
// its axes do not read or it cannot be placed.
std::optional<std::vector<Triangle>> model_in_view(const AppState& state) {
    // The caller has to check that scene_source and its mesh exist, since both are dereferenced
    // here without a test.
    const TriangleMesh& mesh = *state.scene_source->mesh;
    const Settings& s = state.settings;
    const auto up = parse_axis(s.up.value());
    const auto front = parse_axis(s.front.value());
    if (!up || !front) return std::nullopt;
    const double scale = parse_model_unit(s.unit.value()) * state.scene_source->scale;
    const auto placement = place_model(mesh.min, mesh.max, scale, *up, *front);
    if (!placement) return std::nullopt;
    std::vector<Triangle> triangles;
    for (const auto& t : copy_model_for_view(mesh, scale, *placement)) triangles.push_back(Triangle{t});
    return triangles;
}

Vec3f as_float(const Point3& p) {
    return {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
}

DoubleClickHits double_click_hits(const AppState& state, const PickRay& ray, const ViewDomain& domain,
                                  const std::vector<Triangle>* model) {
    const Settings& s = state.settings;
    DoubleClickHits hits;
    if (model) hits.model_t = first_model_hit(ray, *model);
    // The plane can be hit only while it cuts the view, that is in slice mode or with the section
    // on; otherwise plane_t keeps its initial value.
    if (s.view_mode == "slice" || state.section)
        hits.plane_t = slice_plane_hit(ray, domain, s.plane.value(), s.position);
    const std::uint32_t axis = slice_axis(s.plane.value());
    const double plane = slice_plane_coordinate(domain, s.plane.value(), s.position);
    if (hits.model_t) {
        const double eye = camera_eye(state.camera)[axis];
        // Two offsets from the plane have a positive product only when they lie on the same side.
        // With the plane at 0 and the eye at 3, a hit at 0.2 gives 0.6 and counts, while one at
        // -0.2 does not; an eye or a hit exactly on the plane does not count either.
        hits.hit_on_eye_side = (ray.at(*hits.model_t)[axis] - plane) * (eye - plane) > 0.0;
    }
    if (hits.plane_t && model) hits.plane_point_inside = point_inside_model(as_float(ray.at(*hits.plane_t)), *model);
    return hits;
}

}  // namespace

void double_click_step(AppState& state, const ViewsCopy* batch) {
    // The click is taken out before any check, so one that cannot be handled in this frame is
    // dropped and does not act on a later one.
    const auto click = std::exchange(state.double_click_position, std::nullopt);
    const auto size = surface_size(state);
    if (!click || !size || !state.scene_source || !state.scene_source->mesh || !state.solver || !batch) return;
    const auto ray = pick_ray(window_view_projection(state, *size), (*size)[0], (*size)[1], *click);
    if (!ray) return;
    const ViewDomain domain = level_boxes_from_model(batch->views);
    const auto model = model_in_view(state);
    // A model that cannot be placed goes in as null: the plane can still be hit, but the tests
    // against the triangles are left out.
    const DoubleClickHits hits = double_click_hits(state, *ray, domain, model ? &*model : nullptr);
    switch (double_click_decision(hits, state.section, state.settings.view_mode == "slice")) {
    case DoubleClick::Nothing: break;
    case DoubleClick::SectionOn: state.section = true; break;
    case DoubleClick::SectionOff: state.section = false; break;
    case DoubleClick::NextPlane: {
        const std::string_view plane = turn_slice_plane(state.settings, state.remembered_slice_positions, domain);
        // The automatic slice position leaves the turned plane where it is, and the slider
        // takes the turned plane's range in this frame already.
        state.last_auto_slice = AutoSlicePosition{batch->generation, std::string(plane)};
        state.slice_range = slice_range(domain, plane);
        break;
    }
    }
}

void move_tool_step(AppState& state) {
    const auto size = surface_size(state);
    if (!state.move_tool || !state.cursor_position || !size || !state.domain_cache) return;
    ToolScreen screen;
    screen.view_proj = window_view_projection(state, *size);
    screen.width = (*size)[0];
    screen.height = (*size)[1];
    apply_move_tool(state.settings, *state.move_tool, *state.domain_cache, state.camera, screen, *state.cursor_position);
}

void camera_side_step(AppState& state, const std::optional<ViewDomain>& domain) {
    const auto text = platform::env_value("KESTRUM_CAMERA_SIDE");
    if (!text) return;
    const auto side = parse_camera_side(*text);
    const auto size = surface_size(state);
    if (!side || !size || !domain) return;
    // The height comes from surface_size and is at least 1, so a surface of height 0 does not
    // divide by zero.
    const double aspect = double(state.graphics->surface_config.width) / (*size)[1];
    if (const auto line = apply_camera_side(state.camera, state.settings.orthographic, *side, *domain, aspect))
        print_camera_side_once(*line);
}

}  // namespace kestrum
