/*
 * Turns the wish for a run into a running solver or a recorded refusal. The entry point checks the
 * preconditions one after the other, builds the argument list, picks the in-process thread or the
 * separate executable and hands the resulting handle to the state. The state of the new run is
 * installed only after a solver has started, so a refusal at any earlier step leaves the present
 * solver handle and force history untouched.
 */
#include "app/sim/run_start.hpp"

#include "app/shell/window_events.hpp"

#include <fmt/format.h>

#include "app/sim/solver_args.hpp"
#include "app/sim/solver_events.hpp"
#include "app/sim/solver_process.hpp"
#include "core/diagnostic_logs.hpp"
#include "platform/child_process.hpp"

namespace kestrum {
namespace {

using Started = std::expected<std::unique_ptr<SolverHandle>, std::string>;

// The run goes to the separate solver executable beside the running program.
Started start_separate_solver(std::vector<std::string> args, RedrawRequest redraw) {
    // The solver is looked up relative to the running program, so failing to find that program's
    // own path is already a refusal.
    const auto executable = platform::current_executable();
    if (!executable) return std::unexpected(executable.error());
    return start_solver_process(separate_solver_path(*executable), std::move(args), std::move(redraw));
}

// Clearing the wish keeps the state from still asking for a run that was just refused. The solver
// handle and the history are not touched here.
void refuse(AppState& state, const std::string& text) {
    state.run_wanted = false;
    state.last_error = text;
    set_scene_status(state, text);
    // The status cell shortens a long reason; the notice shows it whole. A hidden run has
    // nobody to read it.
    if (!state.hidden) state.notice = Notice{"Could not start the run", text};
    if (state.window) state.window->request_redraw();
}

// Call this only with a handle from a successful start: it drops the previous run's history,
// report, clocks and stop reason, so nothing of the old run is shown as belonging to the new one.
void install_run(AppState& state, std::unique_ptr<SolverHandle> handle) {
    state.history_from_project = false;
    state.force_history.clear();
    reset_force_chart(state);
    state.grid_report.reset();
    state.live_speed_target.reset();
    state.solver = std::move(handle);
    // A copy of the settings the run was started with; later edits change only the current
    // settings.
    state.applied_settings = state.settings;
    state.solving_seconds = 0.0;
    state.stopped_by_rule = false;
    state.stop_reason.reset();
    state.solving_clock.reset();
    state.last_error.reset();
    if (state.window) state.window->request_redraw();
}

}  // namespace

// Only the last path component changes: /opt/bin/kestrum gives /opt/bin/kestrum-gpu-smoke.
std::filesystem::path separate_solver_path(const std::filesystem::path& executable) {
    std::filesystem::path path = executable;
    // The platform's executable suffix: none here.
    path.replace_filename("kestrum-gpu-smoke");
    return path;
}

// The first three checks must stay ahead of the rest, because the devices and the scene source are
// dereferenced below. The frame's argument list serves only as a check; the list handed to the
// solver is built afresh from the settings.
void start_wanted_run(AppState& state, const RunArguments& current_args, SolverThreadBody body) {
    if (!current_args) return refuse(state, current_args.error());
    if (!state.devices) return refuse(state, "No GPU device.");
    if (!state.scene_source) return refuse(state, "Load a model (STL file) to start");
    const SceneSource& model = *state.scene_source;

    log_startup_step("before the memory check");
    if (auto fits = check_gpu_memory(state.settings, *model.mesh, model.scale); !fits) return refuse(state, fits.error());
    log_startup_step("solver run starting");

    auto args = settings_to_args(model.path, state.settings, model.scale);
    if (!args) return refuse(state, args.error());

    // Stays empty when there is no window to redraw.
    RedrawRequest redraw;
    if (state.window) redraw = make_request_window_redraw(state.window->redraw_requester());
    // A placeholder that both branches overwrite, so its empty text never reaches a refusal.
    Started started = std::unexpected(std::string());
    // A precise run stays in the process even when the variable is set, and only this branch uses
    // the replacement thread body.
    if (state.settings.solver_mode == "precise" || !env_var_present("KESTRUM_UI_CHILD_SOLVER")) {
        started = start_solver_thread(state.settings, model.scale, RunModel{model.mesh, model.path}, std::move(*args),
                                      state.devices, std::move(redraw), std::move(body));
        if (started) (*started)->two_device = state.devices->kind != DeviceMode::OneDevice;
    } else {
        started = start_separate_solver(std::move(*args), std::move(redraw));
    }
    if (!started) return refuse(state, started.error());
    install_run(state, std::move(*started));
}

}  // namespace kestrum
