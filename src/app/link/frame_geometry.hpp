#pragma once
// The model of one animation position and what the solver needs to take it in place of the
// running model: the posed triangles, the run settings that keep the loaded Blender model's
// domain with the posed model shifted into it and its wheels placed, and the posed model
// placed in the tunnel. Works only on its arguments (and the run's wheel list under its
// lock), so workers and the window thread may call it alike.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/link/animation_job.hpp"
#include "app/project/model_placement_check.hpp"
#include "app/project/scene_source.hpp"
#include "app/shell/settings.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

// The rest triangles with every moving object's range moved by its matrix at `position`,
// computed in 64-bit and stored in 32-bit floats; overlapping ranges move again on the
// earlier result, in list order. Every range must lie within the triangles and every object
// must have a matrix at `position`.
TriangleMesh apply_part_transforms(std::span<const Triangle> rest, std::span<const MovingObject> moving_objects,
                                   std::uint64_t position);

// The settings of a posed model that keeps the recorded domain; none when the settings
// object is refused, the settings that fix the domain changed, or the model left the finest
// level or the ground. The wheels are the run's wheels placed for the posed model, or the
// base settings' wheels when KESTRUM_WHEELS_LAG is set.
std::optional<Settings> blender_frame_settings(const Settings& base, const nlohmann::json* settings_object,
                                               const DomainRecord& record, const TriangleMesh& posed);

// The posed model placed with the frame settings' unit text (0.001 when it does not parse) and
// axis texts ("+x" … "-z" exactly, else the axis error's text).
std::expected<PlacedModel, std::string> place_frame_model(const TriangleMesh& posed, std::string_view unit,
                                                          std::string_view up, std::string_view front);

// The posed model of `position`, its frame settings and its placement in the tunnel.
FrameGeometry model_geometry_for_loader(std::span<const Triangle> rest, std::span<const MovingObject> moving_objects,
                                        std::uint64_t position, FrameSettings frame);

}  // namespace kestrum
