#pragma once
// The small set of run settings that the Blender add-on and the window keep in step: the
// settings object the add-on sends (checked key by key and written into a settings record),
// the object the window sends back, and the grid estimate an animation job is sized by.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/shell/settings.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

struct SetupSummary;

// The size of the run an animation job will need.
struct AnimationGridEstimate {
    double finest_cell_mm = 0.0;
    std::uint64_t memory = 0;  // GPU bytes the run needs
    double reserve = 0.0;      // further bytes the caller adds to the need
};

// Writes the keys of a received settings object into `settings` in their fixed order, each
// as soon as it passes its check. The first key that fails returns its error text at once:
// the keys before it stay written, those after it are not read, so a caller that must not
// keep half an object applies it to a copy. A value that is not an object changes nothing.
// The "cluster_moving" key sets the process-wide clustering switch instead of a setting.
std::expected<void, std::string> apply_blender_settings(Settings& settings, const nlohmann::json& object);

// The "settings" message the window sends: every key, every time, from `settings` as it
// stands (no "id", no "cluster_moving").
nlohmann::json settings_to_blender_json(const Settings& settings);

// The wind speed in km/h: "mph" and "ms" converted, any other unit taken as km/h.
double speed_kmh(const Settings& settings);

// The estimate of a queued animation: `given` when there is one, else the window's current
// run summary, else the window's settings with the animation header's "settings" applied
// (a failing key only ends the applying) through the run summary of the animation's model.
// None only when that summary refuses the settings.
std::optional<AnimationGridEstimate> animation_job_settings(const std::optional<AnimationGridEstimate>& given,
                                                            const Settings& settings, const SetupSummary* summary,
                                                            const nlohmann::json& header, const TriangleMesh& mesh);

}  // namespace kestrum
