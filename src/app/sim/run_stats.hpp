#pragma once
// What the window keeps of a running run for the panels, the chart and the unattended
// outputs: the solver's grid report, one force record per batch and the run statistics.
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kestrum {

// The solver's report once its grid is built.
struct GridReport {
    double finest_cell_mm = 0.0;
    std::uint64_t cells = 0;
    std::uint64_t gpu_bytes = 0;
};

// One batch of the force history.
struct ForceSample {
    double time_du = 0.0;  // steps × u ÷ D; 0 before the run's views arrived
    double cd = 0.0;
    double cl = 0.0;
    double drag_n = 0.0;
    double lift_n = 0.0;
    double wind_kmh = 0.0;  // the wind the run was stepping at after this batch (the inflow ramp included)
};

// Past this many records the history keeps every second one.
inline constexpr std::size_t kForceHistoryLimit = 20000;

// Appends `sample`; a history longer than the limit afterwards keeps records 0, 2, 4, ….
// Returns how many records the thinning dropped (0 when it did not thin).
std::size_t append_force_sample(std::vector<ForceSample>& history, const ForceSample& sample);

enum class RunPhase : std::uint8_t { None, WarmingUp, SettlingAfterUpdate, SettlingAfterSpeedChange, Averaging };

enum class ConvergenceState : std::uint8_t { WarmingUp, Measuring, Converged, NotConverged };

struct RunStats {
    RunPhase phase = RunPhase::None;
    std::uint64_t steps = 0;
    double steps_per_second = 0.0;  // smoothed; 0 before the first measurement
    double seconds_per_flow_through = 0.0;
    double cd = 0.0;
    double cl = 0.0;
    double drag_n = 0.0;
    double lift_n = 0.0;

    // Step-weighted averages since the averaging start.
    bool averaging = false;
    double avg_cd = 0.0;
    double avg_cl = 0.0;
    double avg_drag_n = 0.0;
    double avg_lift_n = 0.0;
    double avg_start_du = 0.0;
    double avg_duration_du = 0.0;

    // Settling and warm-up.
    double settle_fraction = 0.0;  // 0..1
    double settle_left_du = 0.0;
    std::uint32_t first_flow_through_percent = 0;  // 0..99

    // The run's scales for the forces panel: one flow-through of the tunnel in D/U, the
    // reference length D, the smallest cell, and whether the last model update carried the
    // flow over through the host rather than on the GPU.
    double flow_through_du = 0.0;
    double reference_length_m = 0.0;
    double smallest_cell_mm = 0.0;
    bool model_update_read_back = false;

    ConvergenceState convergence = ConvergenceState::WarmingUp;
    std::uint32_t convergence_progress = 0;  // % while warming up
    double convergence_change = 0.0;         // the relative change d of the last measurement
};

// The window's clocks of a run: frame interval, batch pace and the step-rate sample.
struct RunTiming {
    using Instant = std::chrono::steady_clock::time_point;
    std::optional<Instant> last_frame;
    double frame_interval = 0.0;  // s, smoothed
    std::optional<Instant> last_batch;
    double seconds_per_batch = 0.0;  // smoothed
    std::optional<std::pair<Instant, std::uint64_t>> rate_sample;  // (instant, steps)
};

}  // namespace kestrum
