#pragma once
// What the window does with a triangle model from the Blender add-on: works the run settings
// out from Blender's axes, the message's settings and a domain kept from the previous model
// or worked out anew, answers a request for the domain alone, and otherwise loads the model,
// into the running flow when it can keep going or into a new scene.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/project/model_placement_check.hpp"
#include "app/shell/settings.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

struct AppState;

inline constexpr std::string_view kBlenderModelName = "Blender model.stl";

// `current` under Blender's fixed placement (unit 1, up +z, front -y) with the add-on's
// settings object applied, the model at the origin: shifts and anchors zeroed. The error is
// the settings object's refusal.
std::expected<Settings, std::string> blender_settings(const Settings& current, const nlohmann::json* settings_object);

struct KeptDomain {
    Settings settings;
    std::optional<std::string> refusal;  // the model left the kept finest level or the ground
};

// The settings that keep the recorded domain, with the model shifted into it; none when the
// settings that fix the domain changed or the model cannot be compared with the recorded one.
std::optional<KeptDomain> keep_domain(const DomainRecord& record, const Settings& s, const TriangleMesh& model);

// Loads `model` (metres, Blender's axes) as the message `header` asks. The result is whether
// the running flow took the model in place, or the error text the add-on is answered with:
// the settings' refusal, a domain that cannot be planned, a model that leaves the kept
// domain, or a run too large for the GPU (the model is then loaded all the same).
std::expected<bool, std::string> load_blender_model(AppState& app, const nlohmann::json& header, TriangleMesh model,
                                                    std::uint64_t triangle_count);

}  // namespace kestrum
