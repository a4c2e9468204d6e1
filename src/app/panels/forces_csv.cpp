/*
 * Builds the text and the suggested name of the forces CSV in two stages. export_forces_csv
 * gathers the figures from the application state and reads the clock; forces_csv then formats them
 * and depends on nothing but its arguments. The text holds quoted label and value pairs, an empty
 * line, a column header and one line for each force sample. Figures that are absent travel as
 * empty optionals or NaN and mostly end as empty fields or fallbacks.
 */
#include "app/panels/forces_csv.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "app/project/json.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/run_setup.hpp"

namespace kestrum {
namespace {

// A value with `precision` decimals; a value that is not finite leaves the field empty.
std::string fixed_or_empty(double value, int precision) {
    return std::isfinite(value) ? fmt::format("{:.{}f}", value, precision) : std::string();
}

// Any mode other than "fast" and "mid" reads "Precise".
std::string_view solver_label(std::string_view mode) {
    if (mode == "fast") return "Fast";
    if (mode == "mid") return "Mid";
    return "Precise";
}

// Covers "1" as well, which the panel does not offer but a stored setting can hold. An unknown
// code comes back unchanged, as a view of the caller's text, so that text must outlive the result.
std::string_view ground_label(std::string_view floor) {
    if (floor == "0") return "None · free-flight";
    if (floor == "1") return "Stationary ground · no-slip";
    if (floor == "2") return "Moving ground (rolling road)";
    if (floor == "3") return "Stationary ground · wall model (log law)";
    return floor;
}

// Only the letters A to Z of the text are folded, and the tail is compared as it stands, so
// callers must pass it in lower case.
bool ends_with_no_case(std::string_view text, std::string_view tail) {
    if (text.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char c = text[text.size() - tail.size() + i];
        if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != tail[i]) return false;
    }
    return true;
}

std::string shortest_number(double value) {
    std::string text;
    write_json_number(value, text);
    return text;
}

}  // namespace

// Quoting lets a name that contains a comma stay one field.
std::string csv_field(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::optional<ForcesCsv> forces_csv(const ForcesCsvInput& in, const CivilTime& now) {
    if (in.history.empty()) return std::nullopt;
    // The project's name comes first, then the model's, then the word "model".
    const std::string name = in.project_name ? *in.project_name : in.model_name ? *in.model_name : "model";

    double v = in.history.back().wind_kmh;
    // The wind of the newest sample is used if it is above zero. The negated test also sends a NaN
    // to the fallbacks: the run's wind, then the speed setting converted to km/h.
    if (!(v > 0.0)) v = in.run_speed_kmh ? *in.run_speed_kmh : speed_kmh_of(in.speed, in.speed_unit);
    const double area = in.plan ? in.plan->frontal_area_m2 : 0.0;
    const double nan = std::nan("");
    // Missing averages become NaN, which carries through the products for CdA and drag power;
    // fixed_or_empty then leaves all those fields blank.
    const ForcesCsvInput::Averages avg = in.averages.value_or(ForcesCsvInput::Averages{nan, nan, nan, nan, nan});

    std::string model = name;
    if (model.ends_with(".stl") || model.ends_with(".STL")) model.resize(model.size() - 4);
    // Dividing km/h by 3.6 gives m/s, and newtons times m/s over 1000 gives kilowatts: 500 N at
    // 108 km/h, or 30 m/s, is 15.000 kW. For the smallest cell, the solver's reported size goes
    // before the planned one.
    const std::pair<std::string_view, std::string> summary[] = {
        {"Model", model},
        {"Solver", std::string(solver_label(in.solver_mode))},
        {"Refinement levels", std::to_string(in.plan ? in.plan->refinement_levels : 0)},
        {"Turbulence model", in.solver_mode == "fast" ? "Smagorinsky (LES)" : "Spalart-Allmaras (DDES)"},
        {"Wind speed (km/h)", fmt::format("{:.1f}", v)},
        {"Wind speed (m/s)", fmt::format("{:.2f}", v / 3.6)},
        {"Smallest cell (mm)", fmt::format("{:.2f}", in.grid_cell_mm.value_or(in.smallest_cell_mm))},
        {"Ground", std::string(ground_label(in.floor))},
        {"Ground clearance (m)", shortest_number(in.clearance_m)},
        {"Symmetry", in.sym == "0" ? "full model" : "half model"},
        {"Frontal area A (m2)", fmt::format("{:.5f}", area)},
        {"Cd (time-averaged)", fixed_or_empty(avg.cd, 4)},
        {"Cl (time-averaged)", fixed_or_empty(avg.cl, 4)},
        {"Drag (N)", fixed_or_empty(avg.drag_n, 2)},
        {"Lift (N)", fixed_or_empty(avg.lift_n, 2)},
        {"CdA (m2)", fixed_or_empty(avg.cd * area, 5)},
        {"Drag power (kW)", fixed_or_empty(avg.drag_n * v / 3.6 / 1000.0, 3)},
        {"Averaging start (D/U)", fixed_or_empty(avg.start_du, 2)},
        {"Steps", std::to_string(in.steps)},
    };

    std::string text;
    for (const auto& [label, value] : summary) text += csv_field(label) + "," + csv_field(value) + "\r\n";
    text += "\r\nt (D/U),t (s),Cd,Cl,Drag (N),Lift (N),Wind (km/h)\r\n";
    // The seconds in one D/U, the time the wind takes to cover the reference length. With 4.5 m at
    // 30 m/s it is 0.15 s, so a sample at 10 D/U stands at 1.50000 s. The one factor serves all
    // rows.
    const double seconds_per_du = in.reference_length_m / (v / 3.6);
    for (const ForceSample& s : in.history) {
        // A sample without a positive wind keeps its row, with the last field empty.
        const std::string wind = s.wind_kmh > 0.0 ? fmt::format("{:.1f}", s.wind_kmh) : std::string();
        text += fmt::format("{:.3f},{:.5f},{:.5f},{:.5f},{:.3f},{:.3f},{}\r\n", s.time_du, s.time_du * seconds_per_du,
                            s.cd, s.cl, s.drag_n, s.lift_n, wind);
    }

    std::string_view file_stem = name;
    // The stem is a view into name, so dropping the ending here leaves name itself as it was.
    if (ends_with_no_case(file_stem, ".stl")) file_stem.remove_suffix(4);
    // The fixed widths with leading zeros make files of the same stem sort by time.
    std::string file_name = fmt::format("windtunnel_{}_{:04}-{:02}-{:02}-{:02}-{:02}.csv", file_stem, now.year,
                                        now.month, now.day, now.hour, now.minute);
    return ForcesCsv{std::move(file_name), std::move(text)};
}

}  // namespace kestrum

namespace kestrum {

std::optional<ForcesCsv> export_forces_csv(const AppState& s) {
    if (!s.run_info || s.force_history.empty()) return std::nullopt;
    const RunStats& run = *s.run_info;
    // The figures of the running run come from the settings it started with.
    const Settings& run_settings = s.applied_settings ? *s.applied_settings : s.settings;
    // Null both when there is no plan and when it was refused, so the code below needs only one
    // test.
    const SetupSummary* summary = s.setup_summary && *s.setup_summary ? &**s.setup_summary : nullptr;

    ForcesCsvInput in;
    // Left empty until averaging has begun, so that unset averages are not written as real
    // results.
    if (run.averaging)
        in.averages = ForcesCsvInput::Averages{run.avg_cd, run.avg_cl, run.avg_drag_n, run.avg_lift_n, run.avg_start_du};
    in.steps = run.steps;
    in.reference_length_m = run_settings.length;
    // Without a usable plan, the smallest cell asked for in the settings stands in.
    in.smallest_cell_mm = summary ? summary->finest_cell_mm : run_settings.cell_min;
    // The history and several texts in the input are views into the state, not copies, so the
    // state must stay unchanged until forces_csv returns. The result owns its strings.
    in.history = s.force_history;
    if (summary) in.plan = ForcesCsvInput::Plan{summary->frontal_area, summary->refinement_levels};
    if (s.grid_report) in.grid_cell_mm = s.grid_report->finest_cell_mm;
    // The wind last applied to the run, so that t (s) and the drag power follow a live change.
    in.run_speed_kmh = s.run_speed_kmh;
    in.project_name = s.project_name;
    if (s.model_summary) in.model_name = s.model_summary->name;
    in.solver_mode = s.settings.solver_mode.value();
    in.speed = s.settings.speed;
    in.speed_unit = s.settings.speed_unit.value();
    in.floor = s.settings.floor.value();
    in.clearance_m = s.settings.clearance;
    in.sym = s.settings.sym.value();
    return forces_csv(in, local_time_now());
}

}  // namespace kestrum
