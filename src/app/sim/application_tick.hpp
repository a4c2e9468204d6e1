#pragma once
// The window thread's per-frame bookkeeping of everything that is not drawing: a requested
// error report, the wheel search and the run's wheels, stop, Apply and Discard, the
// automation switches of the command line, whether the settings still fit the running run,
// the start of a wanted run and the solver's events. It owns no thread; everything lives in
// the application state.
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "app/shell/app_state.hpp"
#include "app/sim/run_start.hpp"

namespace kestrum {

// Once per frame, after the menu and dialog actions.
void tick_application(AppState& state);

// The wheels in model coordinates as the animation side reads them, behind a mutex.
struct SharedWheelList {
    std::mutex mutex;
    std::vector<std::pair<VehicleWheel, bool>> wheels;
};
SharedWheelList& shared_wheel_list();

// The steps asked of the solver reach the capture step of the next animation position.
bool capture_step_reached(const AppState& state);

// The capture step limit and the animation-hold flag of the run.
void set_capture_step_limit(AppState& state);

// Collects a finished wheel search and starts a wanted one; keeps the run's wheel list.
void update_wheels(AppState& state);

// The live speed range, the running solver mode, and whether the settings need Apply or
// only a new wind speed; `current_args` is the frame's argument list.
void compare_with_running_run(AppState& state, const RunArguments& current_args);

// The `--switch`, `--wind-at` and `--freeze` automation of unattended runs.
void run_automation_switches(AppState& state);

// `--freeze`: records a Freeze loop once the run exists, stops it after the given batches
// and plays it once it holds two frames, saying so on its "Check freeze" lines.
void run_freeze_automation(AppState& state);

// `--rec`: arms the recording before Start ("temp-armed") or starts it with the run's first
// batch (into a named folder only once the project "rec-check" is saved there), stops it after
// the given batches and reports the outcome on its "Check rec" lines.
void run_rec_automation(AppState& state);

// Copies the run-relevant settings back from those the running run started with.
void discard_changes(Settings& settings, const Settings& applied);

}  // namespace kestrum
