#pragma once
// The window's side of a running run, once per frame: the solver's events, the run
// statistics and force history, divergence, a wind change without a restart, the next
// batch request within the in-flight limit, solver rates, solving time, the stop rule and
// the status line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/shell/app_state.hpp"
#include "app/sim/solver_handle.hpp"

namespace kestrum {

using RunClock = std::chrono::steady_clock;

inline constexpr const char* kDivergedText =
    "Simulation diverged (stability limit exceeded). These settings cannot be used.";

// Batches to keep asked for: enough to cover 0.1 s plus one and a half frame intervals at
// the present pace, within 2..16.
std::uint8_t batches_in_flight_limit(double seconds_per_batch, double frame_interval);

// Folds one frame's batch-progress events (`batches` > 0) arriving at `now` into the pace
// and the in-flight limit of the handle.
void note_batch_pace(SolverHandle& handle, std::uint32_t batches, RunClock::time_point now);

// The statistics of one batch at `steps` with its forces; `ds` steps since the previous one.
// Needs the run's published views.
void update_run_stats(SolverHandle& handle, const BatchDone& batch, std::uint64_t ds);

// The statistics of a run without published views (a solver in its own process): the
// batch's step and forces only.
void keep_batch_forces(SolverHandle& handle, const BatchDone& batch);

// A wind change of the running run toward `target_kmh` (clamped to what it accepts).
void apply_live_speed(SolverHandle& handle, double target_kmh, bool run_wanted);

// The wind (km/h) last applied to the run: its live change, else the speed it started with;
// none when its arguments name no speed.
std::optional<double> applied_wind_kmh(const SolverHandle& handle);

// Ends the run with `text`: the solver goes, the run is no longer wanted, and the text
// becomes the last error and the status line.
void stop_run_with_error(AppState& state, const std::string& text);

// Every frame with a solver.
void handle_solver_events(AppState& state, RunClock::time_point now = RunClock::now());

// The pipeline-cache save after a batch: synchronous with KESTRUM_CACHE_SYNC, else once per
// process on the state's saver thread.
void save_pipeline_cache_after_batch(AppState& state);

}  // namespace kestrum
