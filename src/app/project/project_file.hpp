#pragma once
// The project document (project.wtproj): what it holds of the results, the view state of
// the window and the wheel candidates, and its root object in the fixed member order.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/project/json.hpp"
#include "app/sim/run_stats.hpp"
#include "app/shell/settings.hpp"
#include "moving/vehicle_wheel.hpp"

namespace kestrum {

struct AppState;

// One wheel candidate of the model with its enabled flag, as the window keeps it.
using WheelCandidate = std::pair<VehicleWheel, bool>;

enum class ResultsKind : std::uint8_t { None, WithoutAverage, WithAverage };

// The results summary a save hands the document.
struct ProjectResults {
    ResultsKind kind = ResultsKind::None;
    // The averages; meaningful with an average only.
    double cd = 0.0;
    double cl = 0.0;
    double fx = 0.0;  // drag, N
    double fy = 0.0;  // lift, N (positive upward)
    double over_convective = 0.0;  // length of the averaging window, D/U
    std::vector<ForceSample> force_history;
    std::uint64_t steps = 0;
    double convective_per_step = 0.0;  // D/U per step; 0 without a solver
    bool stable = false;
};

// What the document holds besides the settings and the model copy.
struct ProjectDocumentParts {
    std::string saved;         // the UTC time of writing
    std::string model_name;    // the "stl" name
    std::string model_base64;  // the model bytes as Base64
    std::string project_name;
    double model_scale = 1.0;
    ProjectResults results;
    std::optional<std::vector<WheelCandidate>> wheels;
    JsonObject view_state;  // appended to "native"
};

// The "results" value: null for kind none.
JsonValue project_results_json(const ProjectResults& results);

// "camera" (once the 3D view exists), "ui" and "chart", in that order.
JsonObject view_state_json(const AppState& app);

// One wheel object; with a flag, "on" is its sixth member.
JsonValue wheel_json(const WheelCandidate& candidate, std::optional<bool> enabled);

// The root object in its member order.
JsonValue project_document_json(const Settings& settings, ProjectDocumentParts parts);

}  // namespace kestrum
