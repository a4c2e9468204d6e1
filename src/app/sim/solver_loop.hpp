#pragma once
// The Fast and Mid run on the solver thread: the model built and published, then the
// command loop that advances it batch by batch on the window's requests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "amr/build_ahead.hpp"
#include "amr/model_advance.hpp"
#include "amr/run_settings.hpp"
#include "app/sim/field_publication.hpp"
#include "app/sim/frontal_area_worker.hpp"
#include "app/sim/prefetch_lanes.hpp"
#include "app/sim/solver_thread.hpp"
#include "core/solver_mode.hpp"
#include "lbm/flow_handover.hpp"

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
    // The model a model change patches or replaces; none for a run that cannot change it.
    virtual FastMidModel* swappable_model() { return nullptr; }
};

// A Fast or Mid model as the loop drives it.
class FastMidRun : public RunningModel {
public:
    explicit FastMidRun(FastMidModel model);
    std::expected<AdvanceResult, std::string> advance(double speed_factor, std::uint32_t steps) override;
    void set_speed_change_ramp(std::uint64_t steps) override;
    std::uint64_t step() const override;
    ModelViews level_views() const override;
    StepStats step_stats() const override;
    bool has_pose_window() const override;
    FastMidModel* swappable_model() override;

private:
    FastMidModel model_;
};

// What a model change needs of the run beyond its model: the solver's device, the run's
// description (its axes place every new model) and its mode.
struct ModelChangeContext {
    const GpuDevices* devices = nullptr;
    RunDescription description;
    SolverMode mode = SolverMode::Fast;
    // The work that prepares a change on its worker thread; empty: `prepare_geometry_ahead`.
    std::function<AheadResult(PrepareAheadInput)> prepare;
    // The work of a prefetch lane; empty: the run's model configuration.
    LaneBuild build_ahead;
};

// The ends of the run's channels and the window's flags, lent to the loop.
struct SolverLoopIo {
    Receiver<SolverCommand>& commands;
    const Sender<SolverEvent>& events;
    const std::atomic<bool>* stop = nullptr;
    const RedrawRequest& redraw;
    const GpuDevices* devices = nullptr;  // none: one device
    // Absent: model changes end the run, update requests are ignored.
    const ModelChangeContext* changes = nullptr;
    // Measures a posed model's frontal area beside the loop; a test can hold the measurement back.
    std::function<FrontalAreaWorker(std::shared_ptr<const TriangleMesh>, double unit_scale, SignedAxis front,
                                    SignedAxis up)>
        start_area_worker = start_frontal_area_worker;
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

// The KESTRUM_PRINT_FORCES interval of this process's environment.
std::optional<std::uint64_t> forces_interval_from_environment();

// With an interval m, the "FORCES" line of the batch that ended at `step` when
// floor(step / 32) mod m is 0.
void print_forces_line(std::optional<std::uint64_t> interval, std::uint64_t step, double cd, double cl);

// The start-up timeline's lines of a run's first batch.
void log_first_batch_requested();
void log_first_batch_done(std::uint64_t step);

// Time spent in batches since the last GPU pose or model swap (KESTRUM_POSE_TIME).
struct PoseTimingSums {
    double ms = 0.0;
    std::uint32_t batches = 0;
    std::uint64_t coarse_steps = 0;
};

// With `on` and at least one batch: prints the sums "before" the named phase ("position",
// "in-place model swap", "model swap"); then starts the sums again.
void solver_timing_print(bool on, std::string_view phase, PoseTimingSums& sums);

// --- Positions announced ahead ---

// An announced position whose level geometry may be built ahead, due at `step`.
struct SpecAheadEntry {
    RunSettings run;
    std::uint64_t hash = 0;  // content hash of the position's mesh
    std::uint64_t step = 0;
};

struct PositionQueues {
    std::deque<SpecAheadEntry> spec_ahead;  // sorted by step, equal steps in arrival order
    std::deque<PrefetchEntry> prefetch;
    std::shared_ptr<ReturnedEntries> returned = std::make_shared<ReturnedEntries>();
    // Step of the queued position that the last model change matched.
    std::optional<std::uint64_t> last_matched_step;
};

// KESTRUM_CPU_PATCH set and KESTRUM_NO_SPEC not set.
bool spec_ahead_enabled();

// Places the announced position with the run's axes and queues it for the lanes (and, with
// the spec-ahead feature, for building its geometry ahead). A position that cannot be placed
// or configured is dropped silently.
void handle_model_update_request(PositionQueues& queues, const ModelUpdateRequest& request,
                                 const ModelChangeContext& run);

// Puts the returned entries back in front of the prefetch queue, in their order.
void requeue_returned_entries(PositionQueues& queues);

// With KESTRUM_NO_FULL set the full state is dropped and the reason is "KESTRUM_NO_FULL".
std::expected<FullFlowState, std::string> no_full_flag(FullFlowState state);

// Whether a second model of `model_gpu_bytes` fits beside the running one: never with
// KESTRUM_NO_ROOM or without memory figures, else usage + 1.25 × the model < budget.
bool room_for_second_model(std::uint64_t model_gpu_bytes);

}  // namespace kestrum
