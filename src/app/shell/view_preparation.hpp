#pragma once
// What every frame prepares before its GUI pass: the view-projection matrix, the run-setup
// summary of the current settings with the automatic cell size, the view's tunnel domain
// (or the text that says why there is none), the domain kept for the next frame's tools and
// the floor the model view draws under the model.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/camera.hpp"
#include "app/view/overlay.hpp"
#include "app/view/view_domain.hpp"

namespace kestrum {

struct WindowGraphics;

// The camera's matrix for the window's aspect ratio; none without the window's GPU state.
std::optional<Mat4> frame_view_projection(const AppState& state);

// The key of the inputs of the run-setup summary: the grid and tunnel settings, the GPU
// memory limit, the model's import scale and its name.
std::string setup_summary_key(const Settings& settings, double import_scale, const std::string& model_name);

// What the automatic cell size judges an estimate by.
struct CellEstimate {
    std::uint64_t total_cells = 0;
    std::uint64_t gpu_bytes = 0;
};
using CellEstimator = std::function<std::expected<CellEstimate, std::string>(const Settings&)>;

// The first cell size for a model of `settings.length` metres: a fiftieth of it in
// millimetres, to 0.5 mm below 10 mm and to 1 mm above, at least 0.5 mm; two levels.
void first_auto_cell_size(Settings& settings);

// The automatic cell size: the first size, grown by the cube root of 2 (kept to 0.1 mm) for
// at most 40 tries until the run has at most 5 million cells within `budget_bytes`. When
// the tries end without a fit and the settings then cannot run at all, the first size
// stays.
void choose_auto_cell_size(Settings& settings, double budget_bytes, const CellEstimator& estimate);

// Remakes the run-setup summary when its inputs changed, fitting the tunnel to the model
// and, when the rule is armed, choosing the cell size first. Without a model there is none.
void update_setup_summary(AppState& state);

// The frame's tunnel domain: from the published batch, else planned from the settings for
// the model (a plan that cannot be made leaves its text in `plan_text`), else none.
std::optional<ViewDomain> prepare_view_domain(AppState& state, const std::optional<ViewsCopy>& batch);

// Adds a settling range (D/U) to the chart's list: a range that starts no later than the
// end of the last one extends it to the greater end (a NaN end changes nothing); any other
// is appended.
void add_settling_interval(std::vector<std::pair<double, double>>& intervals, std::pair<double, double> range);

// The handle's two settling windows (its wind change and its animation-frame settling) as
// one merged window, when it has either.
std::optional<MergedStepWindow> settling_window(const SolverHandle& handle);

// A merged settling window not seen before becomes a range of the chart, in D/U by the
// published batch's inflow speed and reference length; without a batch the window waits.
void update_settling_intervals(AppState& state, const std::optional<ViewsCopy>& batch);

// The floor of the model view: the planned domain while no run publishes and the floor
// setting is not "0"; none otherwise.
std::optional<ViewDomain> floor_domain_for(const std::optional<ViewDomain>& domain, bool has_batch,
                                           std::string_view floor_setting);

// The smoke nozzle (`particle_nozzle`: x, centre y, centre z, width, height, all fractions of
// the tunnel) fitted to the tunnel: on a new grid a nozzle still at its last default size
// (0.48 × 0.45 at first) takes 1.5 reference lengths each way; then width, height and x are
// kept within 0 … 1 and the centre within the tunnel. When the settings were saved unchanged
// before, these changes do not count as unsaved work.
void fit_smoke_nozzle(AppState& state, const ViewDomain& domain);

// The wheels of `wheel_list` (model units) in view space for a model with bounds `min`, `max`
// (file units): the unit text read as a number (0.001 when it is none) times the import
// scale, the placement's axis rows, the centres measured from the model's box centre, unit
// axes, radius and half width scaled. Empty without a list, with `up` or `front` other than a
// sign and an axis letter, or when the model cannot be placed.
std::vector<WheelInView> wheels_in_view_space(const std::array<float, 3>& min, const std::array<float, 3>& max,
                                              double import_scale, std::string_view unit, std::string_view up,
                                              std::string_view front,
                                              const std::optional<std::vector<std::pair<VehicleWheel, bool>>>& list);

// The frame's wheels: none without a model or while an animation job runs.
std::optional<std::vector<WheelInView>> frame_wheels_in_view(const AppState& state);

// The number after "--speed-kmh=" in the first argument that begins with it and reads as a
// number.
std::optional<double> speed_kmh_argument(std::span<const std::string> args);

// The wind speed the colour legend shows, in km/h: none without a solver or while the smoke
// view shows the live flow; with an opened recording the speed its run was started with;
// otherwise the separate solver's speed along its start-up ramp, and none for the in-process
// solver.
std::optional<double> shown_wind_speed(const Settings& settings, const SolverHandle* solver, bool recording_opened);

}  // namespace kestrum
