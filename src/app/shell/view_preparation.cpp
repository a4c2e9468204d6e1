/*
 * Derives what a frame shows from the settings, the loaded model and the solver's published batch:
 * the setup summary, the tunnel domain, the smoke nozzle, the wheels, the wind speed and the
 * settling intervals. Costly results are kept in AppState beside a key or a count, and are made
 * again only when that changes. Some steps also write settings, namely the automatic cell size and
 * the nozzle, so they remember the values they chose and can tell them from the user's own. A
 * published batch takes priority over a planned domain.
 */
#include "app/shell/view_preparation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/project/model_import.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/shell/float_text.hpp"
#include "app/shell/vram.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/run_setup.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

namespace {

constexpr int kAutoCellTries = 40;
constexpr std::uint64_t kAutoCellMaxCells = 5'000'000;
// Lengthening a cell's edge by this factor doubles its volume, so each try of the automatic rule
// roughly halves the number of cells.
constexpr double kCubeRootOfTwo = 1.2599210498948732;

double import_scale(const AppState& state) { return state.scene_source ? state.scene_source->scale : 1.0; }

std::string loaded_model_name(const AppState& state) {
    return state.model_summary ? state.model_summary->name : std::string();
}

bool fits(const CellEstimate& e, double budget_bytes) {
    return e.total_cells <= kAutoCellMaxCells && static_cast<double>(e.gpu_bytes) <= budget_bytes;
}

// The rule runs after an import that asked for it, or while the user has left the cell
// size where the rule last put it.
bool auto_cell_armed(const AppState& state) {
    // The comparison is exact because the stored pair is a copy of the very values the rule wrote;
    // the smallest edit to either one disarms the rule.
    const Settings& s = state.settings;
    const bool unchanged = state.auto_cell_choice && state.auto_cell_choice->first == s.cell_min &&
                           state.auto_cell_choice->second == s.cell_levels.value();
    return unchanged || state.auto_cell_pending;
}

}  // namespace

std::optional<Mat4> frame_view_projection(const AppState& state) {
    if (!state.graphics) return std::nullopt;
    const gpu::SurfaceConfiguration& c = state.graphics->surface_config;
    return view_projection_matrix(state.camera, window_aspect(c.width, c.height), state.settings.orthographic);
}

// A summary is reused while this text stays the same, so a setting that setup_warnings comes to
// depend on has to be added here or the summary goes stale. The separators keep neighbours apart:
// 1|23 and 12|3 differ.
std::string setup_summary_key(const Settings& s, double scale, const std::string& model_name) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", s.solver_mode.value(),
                       s.cell_levels.value(), s.cell_preset.value(), s.domain_preset.value(), s.cell_min, s.length,
                       s.unit.value(), s.up.value(), s.front.value(), s.floor.value(), s.clearance, s.sym.value(),
                       s.dom_front, s.dom_back, s.dom_side, s.dom_top, s.gpu_mem, scale, model_name);
}

// Aims at about 50 cells along the length, rounded to 0.5 below 10 and to whole numbers above, and
// never under 0.5. A length of 4.5 gives 90; a length of 0.33 gives 6.6, which is rounded to 6.5.
void first_auto_cell_size(Settings& settings) {
    const double x = settings.length * 1000.0 / 50.0;
    const double step = x < 10.0 ? 0.5 : 1.0;
    settings.cell_min = std::max(step * std::round(x / step), 0.5);
    settings.cell_levels.set("2");
}

// Starts from the first guess and coarsens it until the estimate fits both the cell limit and the
// budget. From 6.5 the next sizes are 8.2 and 10.3, each rounded to one decimal. If no try fits,
// the last size stays, provided it can be estimated.
void choose_auto_cell_size(Settings& settings, double budget_bytes, const CellEstimator& estimate) {
    first_auto_cell_size(settings);
    const double first = settings.cell_min;
    for (int attempt = 0; attempt < kAutoCellTries; ++attempt) {
        const auto e = estimate(settings);
        if (!e) break;
        if (fits(*e, budget_bytes)) return;
        settings.cell_min = std::round(settings.cell_min * kCubeRootOfTwo * 10.0) / 10.0;
    }
    // A size whose estimate fails is not kept; the settings go back to the first guess.
    if (!estimate(settings)) settings.cell_min = first;
}

void update_setup_summary(AppState& state) {
    if (!state.scene_source || !state.scene_source->mesh) {
        state.setup_summary.reset();
        state.setup_summary_key.clear();
        return;
    }
    const double scale = import_scale(state);
    const std::string name = loaded_model_name(state);
    if (setup_summary_key(state.settings, scale, name) == state.setup_summary_key && state.setup_summary) return;
    const TriangleMesh& mesh = *state.scene_source->mesh;
    Settings& settings = state.settings;

    check_placement(state);
    auto_size_domain(settings, mesh, scale);
    // Whether the rule applies is read before the pending request is cleared, since the request is
    // one of the two things that arm it. The request lasts for this pass only.
    const bool armed = auto_cell_armed(state);
    state.auto_cell_pending = false;
    if (armed && settings.length > 0.0) {
        const double budget = gpu_memory_budget(settings.gpu_mem) * 5e8;
        choose_auto_cell_size(settings, budget, [&](const Settings& s) -> std::expected<CellEstimate, std::string> {
            auto summary = setup_warnings(s, mesh, scale);
            if (!summary) return std::unexpected(summary.error());
            return CellEstimate{summary->total_cells, summary->gpu_bytes};
        });
        // Storing the chosen pair keeps the rule armed for later changes, until the user edits the
        // cell size or the levels.
        state.auto_cell_choice = std::pair{settings.cell_min, std::string(settings.cell_levels.value())};
    }
    state.setup_summary = setup_warnings(settings, mesh, scale);
    // The key is taken again because the steps above can change the settings. With the key from
    // before them, the next call would see a difference and do the whole work once more.
    state.setup_summary_key = setup_summary_key(settings, scale, name);
}

std::optional<ViewDomain> prepare_view_domain(AppState& state, const std::optional<ViewsCopy>& batch) {
    if (batch) {
        state.plan_text.reset();
        return level_boxes_from_model(batch->views);
    }
    if (!state.scene_source || !state.scene_source->mesh) {
        state.plan_text.reset();
        return std::nullopt;
    }
    // Planning is costly; the plan is made again only when the settings or the model change.
    const std::string key = fmt::format("{}|{}|{}", settings_text(state.settings), import_scale(state),
                                        state.scene_source->mesh->generation.value());
    // A failed plan is kept under its key like a good one, so its error text is shown again
    // without planning anew. The mesh generation in the key tells two models apart when their
    // settings are equal.
    if (!state.planned_domain || state.planned_domain->first != key) {
        state.planned_domain.emplace(key, plan_level_boxes(state.settings, *state.scene_source->mesh,
                                                           import_scale(state)));
    }
    const auto& planned = state.planned_domain->second;
    if (!planned) {
        state.plan_text = planned.error();
        return std::nullopt;
    }
    state.plan_text.reset();
    return *planned;
}

std::optional<ViewDomain> floor_domain_for(const std::optional<ViewDomain>& domain, bool has_batch,
                                           std::string_view floor_setting) {
    if (has_batch || floor_setting == "0") return std::nullopt;
    return domain;
}

void fit_smoke_nozzle(AppState& state, const ViewDomain& domain) {
    // This has to be read before the nozzle is touched, as the fingerprint covers the current
    // settings. It lets the end of the function tell an automatic adjustment from unsaved work by
    // the user.
    const bool saved_unchanged = state.saved_fingerprint && *state.saved_fingerprint == settings_fingerprint(state);
    // Entries 1 and 2 are the centre along the tunnel's height and width, entries 3 and 4 the
    // nozzle's width and height, all as fractions of the tunnel.
    std::array<double, 5>& nozzle = state.settings.particle_nozzle;
    const std::array<double, 5> before = nozzle;
    const double c = domain.cells_per_d;
    const double ey = std::max(static_cast<double>(domain.dims[1]) - 1.0, 1e-9);
    // A symmetric domain holds half the width, so its cells are doubled: 64 cells span 127. The
    // lower bound keeps a domain one cell wide from dividing by zero.
    const double ez = std::max((domain.symmetric ? 2.0 * domain.dims[2] : static_cast<double>(domain.dims[2])) - 1.0, 1e-9);

    if (!state.nozzle_default || state.nozzle_default->first != domain.dims) {
        const std::array<double, 2> reference = state.nozzle_default ? state.nozzle_default->second
                                                                     : std::array<double, 2>{0.48, 0.45};
        // NaN equals nothing, itself included. Once the user's own size is found here, the
        // remembered default can never match again, and later changes of the dimensions leave that
        // size alone.
        std::array<double, 2> remembered{std::nan(""), std::nan("")};
        // Only a nozzle still at the last default is resized: a size the user set stays.
        if (nozzle[3] == reference[0] && nozzle[4] == reference[1]) {
            // The default nozzle is 1.5 reference lengths wide and high, at most the whole tunnel.
            // With 20 cells per reference length and a span of 120, the width is 30 / 120 = 0.25.
            nozzle[3] = std::min(1.5 * c / ez, 1.0);
            nozzle[4] = std::min(1.5 * c / ey, 1.0);
            remembered = {nozzle[3], nozzle[4]};
        }
        state.nozzle_default = std::pair{domain.dims, remembered};
    }

    for (const int k : {0, 3, 4}) nozzle[k] = std::clamp(nozzle[k], 0.0, 1.0);
    const double w = nozzle[3], h = nozzle[4];
    // The centre stays half the height away from floor and ceiling, plus a gap of 0.001 reference
    // lengths at the floor. A height of 1 puts the low bound just above 0.5 and the high one at
    // 0.5; std::clamp must not be given such a reversed range.
    const double y_low = std::min(0.001 * c / ey + h / 2.0, 1.0), y_high = std::max(1.0 - h / 2.0, 0.0);
    // A nozzle nearly as high as the tunnel has no room left: it sits in the middle.
    nozzle[1] = y_low <= y_high ? std::clamp(nozzle[1], y_low, y_high) : 0.5;
    nozzle[2] = std::clamp(nozzle[2], std::min(w / 2.0, 0.5), std::max(1.0 - w / 2.0, 0.5));

    // If nothing was unsaved before, the adjusted nozzle becomes part of the saved state, so
    // fitting it does not raise the unsaved-work question.
    if (saved_unchanged && nozzle != before) state.saved_fingerprint = settings_fingerprint(state);
}

// Moves each wheel centre relative to the middle of the model's box, scales it and then turns it
// into view axes. With s at 0.001 and a box from 0 to 4000, a centre at 3500 lies 1.5 from the
// middle. The result is empty without a list, with an axis that does not read or when placement
// fails.
std::vector<WheelInView> wheels_in_view_space(const std::array<float, 3>& min, const std::array<float, 3>& max,
                                              double import_scale, std::string_view unit, std::string_view up,
                                              std::string_view front,
                                              const std::optional<std::vector<std::pair<VehicleWheel, bool>>>& list) {
    if (!list) return {};
    const double s = unit_metres(unit) * import_scale;
    const auto up_axis = parse_axis(up);
    const auto front_axis = parse_axis(front);
    if (!up_axis || !front_axis) return {};
    const auto placement = place_model(min, max, s, *up_axis, *front_axis);
    if (!placement) return {};
    const AxisRows& a = placement->axes;
    const auto rotate = [&a](const std::array<double, 3>& v) {
        std::array<double, 3> out{};
        for (int r = 0; r < 3; ++r) out[r] = a[r][0] * v[0] + a[r][1] * v[1] + a[r][2] * v[2];
        return out;
    };
    std::array<double, 3> middle{};
    for (int k = 0; k < 3; ++k) middle[k] = 0.5 * (static_cast<double>(min[k]) + static_cast<double>(max[k]));
    std::vector<WheelInView> wheels;
    for (const auto& [wheel, rotates] : *list) {
        WheelInView view;
        view.centre = rotate({s * (wheel.center[0] - middle[0]), s * (wheel.center[1] - middle[1]),
                              s * (wheel.center[2] - middle[2])});
        const auto axis = rotate(wheel.axis);
        // The lower bound avoids a division by zero; an axis of zero length stays zero.
        const double length = std::max(std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]), 1e-12);
        view.axis = {axis[0] / length, axis[1] / length, axis[2] / length};
        view.radius = s * wheel.radius;
        view.half_width = 0.5 * s * wheel.width;
        view.rotates = rotates;
        wheels.push_back(view);
    }
    return wheels;
}

std::optional<std::vector<WheelInView>> frame_wheels_in_view(const AppState& state) {
    if (!state.scene_source || !state.scene_source->mesh || state.animation) return std::nullopt;
    const TriangleMesh& mesh = *state.scene_source->mesh;
    const Settings& s = state.settings;
    return wheels_in_view_space(mesh.min, mesh.max, import_scale(state), s.unit.value(), s.up.value(), s.front.value(),
                                state.wheel_list);
}

// The first value that reads wins. An argument with the prefix but an unreadable value is passed
// over, and the search goes on.
std::optional<double> speed_kmh_argument(std::span<const std::string> args) {
    constexpr std::string_view kPrefix = "--speed-kmh=";
    for (const std::string& arg : args) {
        if (!arg.starts_with(kPrefix)) continue;
        if (const auto value = parse_float_text(std::string_view(arg).substr(kPrefix.size()))) return *value;
    }
    return std::nullopt;
}

std::optional<double> shown_wind_speed(const Settings& settings, const SolverHandle* solver, bool recording_opened) {
    if (!solver || (settings.view_mode == "smoke" && settings.particle_flow == "live")) return std::nullopt;
    if (recording_opened) return speed_kmh_argument(solver->args);
    // The in-process solver's wind reaches the legend through its published views.
    if (solver->child) return current_wind_kmh(*solver);
    return std::nullopt;
}

// Only the last interval is compared, so ranges should arrive in order of their start. After {0,
// 2}, a range {1.5, 3} extends it to {0, 3}, while {4, 5} is added as a new one. An end that is
// NaN leaves the last interval's end unchanged.
void add_settling_interval(std::vector<std::pair<double, double>>& intervals, std::pair<double, double> range) {
    if (!intervals.empty() && range.first <= intervals.back().second) {
        if (!std::isnan(range.second)) intervals.back().second = std::max(intervals.back().second, range.second);
        return;
    }
    intervals.push_back(range);
}

std::optional<MergedStepWindow> settling_window(const SolverHandle& handle) {
    std::optional<StepWindow> wind, frames;
    if (handle.wind_change)
        wind = StepWindow{handle.wind_change->count, handle.wind_change->step, handle.wind_change->settle_until};
    if (handle.frame_count) frames = StepWindow{*handle.frame_count, handle.frame_start_step, handle.frame_settle_until};
    return merge_step_windows(wind, frames);
}

void update_settling_intervals(AppState& state, const std::optional<ViewsCopy>& batch) {
    if (!state.solver) return;
    const std::optional<MergedStepWindow> window = settling_window(*state.solver);
    // The count is marked as seen only once a batch is there to convert the steps, so a window
    // that comes before the first batch waits for a later frame and is still added just once.
    if (!window || window->count == state.ramp_count_seen || !batch) return;
    state.ramp_count_seen = window->count;
    // This is the distance the inflow travels in one step, in reference lengths. A velocity of
    // 0.05 with 20 cells per length gives 0.0025, so a window of 2000 steps from step 4000 becomes
    // the interval 10 to 15.
    const double du_per_step = batch->views.lattice_inflow_velocity / batch->views.cells_per_reference_length;
    add_settling_interval(state.settling_intervals,
                          {static_cast<double>(window->first) * du_per_step,
                           static_cast<double>(window->first + window->length) * du_per_step});
}

}  // namespace kestrum
