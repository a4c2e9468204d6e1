#pragma once
// The forces CSV: the run's summary, then its force history one batch a line, as the
// "Export CSV" button and the command line's --csv write it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/shell/local_time_offset.hpp"
#include "app/sim/run_stats.hpp"

namespace kestrum {

struct AppState;

// Everything the CSV is made of.
struct ForcesCsvInput {
    // Time averages of the run, when its averaging has started.
    struct Averages {
        double cd = 0.0;
        double cl = 0.0;
        double drag_n = 0.0;
        double lift_n = 0.0;
        double start_du = 0.0;
    };
    std::optional<Averages> averages;
    std::uint64_t steps = 0;
    double reference_length_m = 0.0;
    double smallest_cell_mm = 0.0;  // of the run's plan
    std::span<const ForceSample> history;
    // From the run's setup summary, when it exists without error.
    struct Plan {
        double frontal_area_m2 = 0.0;
        std::uint64_t refinement_levels = 0;
    };
    std::optional<Plan> plan;
    std::optional<double> grid_cell_mm;   // the solver's grid report
    std::optional<double> run_speed_kmh;  // the running run's wind
    std::optional<std::string> project_name;
    std::optional<std::string> model_name;
    std::string_view solver_mode;
    double speed = 0.0;
    std::string_view speed_unit;
    std::string_view floor;
    double clearance_m = 0.0;
    std::string_view sym;
};

// A suggested file name and the CSV text.
struct ForcesCsv {
    std::string file_name;
    std::string text;
};

// The text in double quotes, each double quote inside doubled.
std::string csv_field(std::string_view text);

// The CSV and its suggested file name at local time `now`; none without a force history.
std::optional<ForcesCsv> forces_csv(const ForcesCsvInput& input, const CivilTime& now);

// The CSV of the application's run at the local time now; none when there is no run or no
// force history.
std::optional<ForcesCsv> export_forces_csv(const AppState& state);

}  // namespace kestrum
