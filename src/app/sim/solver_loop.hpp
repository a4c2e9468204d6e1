#pragma once
// The Fast and Mid run on the solver thread: the model built and published, then the
// command loop that advances it batch by batch on the window's requests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "amr/model_advance.hpp"
#include "amr/run_settings.hpp"
#include "app/sim/field_publication.hpp"
#include "app/sim/solver_thread.hpp"
#include "core/solver_mode.hpp"

namespace kestrum {

// What the loop does with a running Fast or Mid model.
class RunningModel {
public:
    virtual ~RunningModel() = default;
    // Exactly `steps` coarse steps at `speed_factor` times the run's wind.
    virtual std::expected<AdvanceResult, std::string> advance(double speed_factor, std::uint32_t steps) = 0;
    // Coarse steps of a ramp that a speed change starts.
    virtual void set_speed_change_ramp(std::uint64_t steps) = 0;
    virtual std::uint64_t step() const = 0;
    virtual ModelViews level_views() const = 0;
    virtual StepStats step_stats() const = 0;
    // Moving parts can be re-voxelised on the GPU.
    virtual bool has_pose_window() const = 0;
};

// The ends of the run's channels and the window's flags, lent to the loop.
struct SolverLoopIo {
    Receiver<SolverCommand>& commands;
    const Sender<SolverEvent>& events;
    const std::atomic<bool>* stop = nullptr;
    const RedrawRequest& redraw;
    DeviceMode device_mode = DeviceMode::OneDevice;
};

// Builds the model of a checked run, publishes it and serves the window until it stops.
std::expected<void, std::string> run_fast_mid(SolverThreadStart& start, RunSettings spec, SolverMode mode);

// Publishes `model` and serves the commands until the window stops the run or an error
// ends it. `base_wind_kmh` and `mode_text` come from the run description.
std::expected<void, std::string> serve_running_model(RunningModel& model, SolverLoopIo io, double base_wind_kmh,
                                                     const std::string& mode_text);

// The batch-rate estimate that sizes the ramp of a speed change.
struct BatchRate {
    double estimate = 0.0;  // coarse steps per second
    std::optional<std::chrono::steady_clock::time_point> last_request;
};

// Takes the sample of a request of `steps` at `now` and gives the speed-change ramp length:
// half a second of steps at the present pace, never fewer than `minimum`.
std::uint64_t note_batch_request(BatchRate& rate, std::uint32_t steps, std::chrono::steady_clock::time_point now,
                                 std::uint64_t minimum);

// Time spent in batches since the last GPU pose or model swap (KESTRUM_POSE_TIME).
struct PoseTimingSums {
    double ms = 0.0;
    std::uint32_t batches = 0;
    std::uint64_t coarse_steps = 0;
};

// With `on` and at least one batch: prints the sums "before" the named phase ("position",
// "in-place model swap", "model swap"); then starts the sums again.
void solver_timing_print(bool on, std::string_view phase, PoseTimingSums& sums);

}  // namespace kestrum
