/*
 * Turns the rest triangles into the model of one animation position in three steps. The ranges of
 * the moving objects are posed, run settings that keep the recorded domain are derived from the
 * posed mesh, and the mesh is then placed with the unit and axes of those settings. Without a
 * record, or when no settings come out, the chain stops early and the result carries the posed
 * mesh alone. The run's wheel list is shared state and is read under its mutex.
 */
#include "app/link/frame_geometry.hpp"

#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "app/link/blender_model_load.hpp"
#include "app/project/model_import.hpp"
#include "app/sim/application_tick.hpp"
#include "app/sim/run_setup.hpp"

namespace kestrum {

namespace {

std::vector<TunnelWheel> run_wheels_for(const TriangleMesh& posed, const Settings& s) {
    SharedWheelList& shared = shared_wheel_list();
    // Held until the return value is built, because the shared list itself is passed to the
    // conversion.
    std::lock_guard lock(shared.mutex);
    return wheels_in_tunnel_frame(posed, s, 1.0, shared.wheels);
}

}  // namespace

TriangleMesh apply_part_transforms(std::span<const Triangle> rest, std::span<const MovingObject> moving_objects,
                                   std::uint64_t position) {
    // Each call starts again from the rest pose, so positions can be computed in any order and
    // rounding does not build up from one to the next.
    std::vector<Triangle> triangles(rest.begin(), rest.end());
    for (const MovingObject& object : moving_objects) {
        // An empty or reversed range is skipped before end - first is used as a length.
        if (object.end <= object.first) continue;
        pose_triangles(std::span<Triangle>(triangles).subspan(object.first, object.end - object.first),
                       object.matrices[position]);
    }
    return make_triangle_mesh(std::move(triangles));
}

std::optional<Settings> blender_frame_settings(const Settings& base, const nlohmann::json* settings_object,
                                               const DomainRecord& record, const TriangleMesh& posed) {
    auto s = blender_settings(base, settings_object);
    if (!s) return std::nullopt;
    auto kept = keep_domain(record, *s, posed);
    if (!kept || kept->refusal) return std::nullopt;
    Settings frame = std::move(kept->settings);
    // The wheels are placed with the settings that came out of keep_domain, since those carry the
    // shift for this pose.
    if (!std::getenv("KESTRUM_WHEELS_LAG")) frame.wheels = run_wheels_for(posed, frame);
    return frame;
}

FrameGeometry model_geometry_for_loader(std::span<const Triangle> rest, std::span<const MovingObject> moving_objects,
                                        std::uint64_t position, FrameSettings frame) {
    FrameGeometry geometry;
    auto posed = std::make_shared<const TriangleMesh>(apply_part_transforms(rest, moving_objects, position));
    geometry.posed = posed;
    if (!frame.record) return geometry;
    const nlohmann::json* object = frame.settings_object ? &*frame.settings_object : nullptr;
    geometry.settings = blender_frame_settings(frame.base, object, *frame.record, *posed);
    if (!geometry.settings) return geometry;
    geometry.placed = place_frame_model(*posed, geometry.settings->unit.value(), geometry.settings->up.value(),
                                        geometry.settings->front.value());
    return geometry;
}

std::expected<PlacedModel, std::string> place_frame_model(const TriangleMesh& posed, std::string_view unit,
                                                          std::string_view up, std::string_view front) {
    const auto axes = parse_model_axes(up, front);
    if (!axes) return std::unexpected(axes.error());
    return place_model_mesh(posed, parse_model_unit(unit), *axes);
}

}  // namespace kestrum
