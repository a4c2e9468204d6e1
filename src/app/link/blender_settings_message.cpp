#include "app/link/blender_settings_message.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "app/link/link_json_kinds.hpp"
#include "app/sim/run_setup.hpp"
#include "core/saturating_cast.hpp"
#include "moving/vertex_clustering.hpp"

namespace kestrum {

namespace {

using Json = nlohmann::json;

constexpr double kMinSpeedKmh = 1.0;
constexpr double kMaxSpeedKmh = 320.0;
constexpr double kMinSmallestCellMm = 0.5;
constexpr double kMaxSmallestCellMm = 1000.0;
constexpr std::uint64_t kMaxLevels = 6;
// The add-on offers no ground, the rolling road and the wall-model ground; never the
// no-slip floor "1".
constexpr std::array<std::string_view, 3> kBlenderFloors{"0", "2", "3"};

// What the estimate adds to a run's memory need, and the room kept beside it.
constexpr double kMemoryMargin = 1.25;
constexpr double kMemoryReserveBytes = 1e9;

std::unexpected<std::string> refused(const char* text) { return std::unexpected(std::string(text)); }

// A key's value when it has the expected JSON kind; a value of another kind counts as absent.
const std::string* string_key(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::optional<double> number_key(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? std::nullopt : link_json_number(*found);
}

std::optional<bool> bool_key(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<std::uint64_t> unsigned_key(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? std::nullopt : link_json_unsigned(*found);
}

bool is_blender_floor(std::string_view text) {
    for (const std::string_view floor : kBlenderFloors) {
        if (text == floor) return true;
    }
    return false;
}

// The tunnel distances, read only when the same object chooses the custom domain.
std::expected<void, std::string> apply_domain_distances(Settings& settings, const Json& object) {
    const std::array<std::pair<const char*, double*>, 4> distances{{{"dom_front", &settings.dom_front},
                                                                    {"dom_back", &settings.dom_back},
                                                                    {"dom_side", &settings.dom_side},
                                                                    {"dom_top", &settings.dom_top}}};
    for (const auto& [key, field] : distances) {
        const auto value = number_key(object, key);
        if (!value) continue;
        if (!(*value > 0.0 && std::isfinite(*value))) return refused("Domain distances must be positive.");
        *field = *value;
    }
    return {};
}

}  // namespace

std::expected<void, std::string> apply_blender_settings(Settings& settings, const Json& object) {
    if (!object.is_object()) return {};
    // The option sets of the solver, the speed unit and the domain preset are exactly the
    // texts the add-on may send, so the option's own check is the key's check.
    if (const std::string* solver = string_key(object, "solver")) {
        if (!settings.solver_mode.set(*solver)) return refused("Unknown solver.");
    }
    if (const std::string* unit = string_key(object, "speed_unit")) {
        if (!settings.speed_unit.set(*unit)) return refused("Unknown wind speed unit.");
    }
    if (const auto speed = number_key(object, "speed")) {
        // Checked in the unit in force now, which this object may just have set.
        const double kmh = speed_kmh_of(*speed, settings.speed_unit.value());
        if (!(kmh >= kMinSpeedKmh && kmh <= kMaxSpeedKmh)) return refused("Wind speed must be between 1 and 320 km/h.");
        settings.speed = *speed;
    }
    if (const std::string* floor = string_key(object, "floor")) {
        if (!is_blender_floor(*floor) || !settings.floor.set(*floor)) return refused("Unknown ground type.");
    }
    if (const auto symmetry = bool_key(object, "symmetry")) settings.sym.set(*symmetry ? "1" : "0");
    if (const auto cluster = bool_key(object, "cluster_moving")) set_cluster_moving_switch(*cluster);
    if (const auto clearance = number_key(object, "clearance_m")) {
        settings.clearance = *clearance > 0.0 ? *clearance : 0.0;  // NaN too
    }
    if (const auto cell = number_key(object, "smallest_cell_mm")) {
        if (!(*cell >= kMinSmallestCellMm && *cell <= kMaxSmallestCellMm)) {
            return refused("Smallest cell must be between 0.5 and 1000 mm.");
        }
        settings.cell_min = *cell;
        settings.cell_preset.set("custom");
    }
    if (const std::string* preset = string_key(object, "domain_preset")) {
        if (!settings.domain_preset.set(*preset)) return refused("Unknown domain preset.");
        if (*preset == "custom") {
            if (auto distances = apply_domain_distances(settings, object); !distances) return distances;
        }
    }
    if (const auto levels = unsigned_key(object, "levels")) {
        if (*levels > kMaxLevels) return refused("Levels must be between 0 and 6.");
        settings.cell_levels.set(std::to_string(*levels));
        settings.cell_preset.set("custom");
    }
    return {};
}

Json settings_to_blender_json(const Settings& settings) {
    // Floats that are not finite stay floats here; the link's writer sends them as null.
    Json object = Json::object();
    object["clearance_m"] = settings.clearance;
    object["dom_back"] = settings.dom_back;
    object["dom_front"] = settings.dom_front;
    object["dom_side"] = settings.dom_side;
    object["dom_top"] = settings.dom_top;
    object["domain_preset"] = settings.domain_preset.value();
    object["floor"] = settings.floor.value();
    object["levels"] = std::uint64_t{parse_u32_text(settings.cell_levels.value()).value_or(0)};
    object["smallest_cell_mm"] = settings.cell_min;
    object["solver"] = settings.solver_mode.value();
    object["speed"] = settings.speed;
    object["speed_unit"] = settings.speed_unit.value();
    object["symmetry"] = settings.sym == "1";
    object["type"] = "settings";
    return object;
}

double speed_kmh(const Settings& settings) { return speed_kmh_of(settings.speed, settings.speed_unit.value()); }

std::optional<AnimationGridEstimate> animation_job_settings(const std::optional<AnimationGridEstimate>& given,
                                                            const Settings& settings, const SetupSummary* summary,
                                                            const Json& header, const TriangleMesh& mesh) {
    if (given) return given;
    double finest_cell_mm = 0.0;
    std::uint64_t need = 0;
    if (summary) {
        finest_cell_mm = summary->finest_cell_mm;
        need = summary->gpu_bytes;
    } else {
        Settings job = settings;
        if (header.is_object()) {
            // A key that fails only ends the applying; the job is sized by what was taken.
            if (const auto object = header.find("settings"); object != header.end()) {
                (void)apply_blender_settings(job, *object);
            }
        }
        const auto estimate = setup_warnings(job, mesh, 1.0);
        if (!estimate) return std::nullopt;
        finest_cell_mm = estimate->finest_cell_mm;
        need = estimate->gpu_bytes;
    }
    return AnimationGridEstimate{.finest_cell_mm = finest_cell_mm,
                                 .memory = truncate_to_u64(static_cast<double>(need) * kMemoryMargin),
                                 .reserve = kMemoryReserveBytes};
}

}  // namespace kestrum
