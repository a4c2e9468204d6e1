#pragma once
// One run of the solver as the window thread sees it: the messages to the solver thread and
// from it, the handle that owns the thread and the event channel, and the window's running
// estimates of the run. Dropping the handle stops the run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/sim/run_setup.hpp"
#include "app/sim/run_stats.hpp"
#include "core/channel.hpp"
#include "geometry/mesh/mesh.hpp"
#include "amr/model_advance.hpp"
#include "core/moving_parts.hpp"

namespace kestrum {

// --- Commands, window to solver thread ---

// `steps` coarse steps (1 to 32), optionally at a new wind speed in km/h.
struct Batch {
    std::optional<double> wind_kmh;
    std::uint32_t steps = 0;
};

// A new model or new settings for the running run, swapped into the flow.
struct ModelChange {
    RunDescription description;
    std::shared_ptr<const TriangleMesh> mesh;
    std::optional<std::uint64_t> apply_at_step;
};

// A new pose of the moving parts; a newer job replaces a pending one.
struct PoseJob {
    RunDescription description;
    std::optional<std::uint64_t> apply_at_step;
    std::vector<MovingPart> parts;
    std::shared_ptr<const TriangleMesh> mesh;
    std::optional<double> frontal_area;  // m²; present for poses given by part matrices
};

// A position that will be needed at `step`, to be built ahead.
struct ModelUpdateRequest {
    RunDescription description;
    std::shared_ptr<const TriangleMesh> mesh;
    std::uint64_t step = 0;
};

using SolverCommand = std::variant<Batch, std::unique_ptr<ModelChange>, std::unique_ptr<PoseJob>,
                                   std::unique_ptr<ModelUpdateRequest>>;

// --- Events, solver to window ---

// GridReport: app/sim/run_stats.hpp.

struct BatchDone {
    double drag_n = 0.0;
    double lift_n = 0.0;
    std::uint64_t step = 0;  // coarse steps since the run started
    double cd = 0.0;
    double cl = 0.0;
};

struct LevelViews {
    ModelViews views;
};

// The two-device publication state; made by the two-device mode.
struct SharedSlotsState;

struct SlotsReady {
    std::vector<std::vector<std::uint8_t>> display_masks;  // one per level
    std::shared_ptr<SharedSlotsState> state;
};

struct Stopped {
    std::string text;
};

struct ModelApplied {
    std::uint64_t step = 0;
    std::shared_ptr<const TriangleMesh> mesh;
    bool kept_on_gpu = false;
};

struct PoseWindow {
    bool present = false;
};

using SolverEvent = std::variant<GridReport, BatchDone, LevelViews, SlotsReady, Stopped, ModelApplied, PoseWindow>;

// The empty message of the done channel: the solver thread has finished its run.
struct SolverThreadDone {};

// --- The handle ---

// The run of the separate solver executable: app/sim/solver_process.hpp.
class ChildProcessTransport;

struct ThreadTransport {
    std::optional<Sender<SolverCommand>> commands;  // absent after the stop
    Receiver<SolverThreadDone> done;
    std::shared_ptr<std::atomic<bool>> stop;
    std::optional<std::thread> thread;
    // How long the drop waits for the thread to end.
    std::chrono::milliseconds stop_limit = std::chrono::seconds(60);
};

// The window's copy of the inflow ramp after a wind change (lattice units).
struct InflowRamp {
    std::uint64_t start_step = 0;
    double from = 0.0;
    double to = 0.0;
    double steps = 0.0;
};

struct WindChange {
    std::uint64_t count = 0;
    double wind_kmh = 0.0;
    std::uint64_t step = 0;
    double settle_until = 0.0;  // step
    double lattice_speed = 0.0;
};

struct ForceAverage {
    std::uint64_t start_step = 0;
    double weight_sum = 0.0;
    double cd_sum = 0.0;
    double cl_sum = 0.0;
    double drag_sum = 0.0;
    double lift_sum = 0.0;
};

struct ViewsCopy {
    ModelViews views;
    std::uint64_t generation = 0;
};

// The slot copy the two-device batch's fields point at, with the step published into it.
struct BoundCopy {
    std::uint32_t copy = 0;
    std::uint64_t step = 0;
};

struct AppliedModel {
    std::shared_ptr<const TriangleMesh> mesh;
    bool kept_on_gpu = false;
};

struct SolverHandle {
    SolverHandle();
    SolverHandle(const SolverHandle&) = delete;
    SolverHandle& operator=(const SolverHandle&) = delete;
    ~SolverHandle();

    // The in-process solver thread; left empty (no command sender) when `child` is there.
    ThreadTransport transport;
    // The separate solver executable driven over pipes, for a run handed to it.
    std::unique_ptr<ChildProcessTransport> child;
    Receiver<SolverEvent> events;
    std::vector<std::string> args;

    // Batch requests on their way, oldest first.
    std::deque<std::uint32_t> outstanding;
    std::uint8_t pending_requests = 0;
    std::uint8_t ahead = 2;
    std::optional<std::uint64_t> step_cap;
    bool anim_limit = false;
    bool pose_window = false;
    std::uint64_t last_step = 0;
    std::uint64_t steps_since_report = 0;
    std::optional<ViewsCopy> views;
    std::optional<double> rate;  // coarse steps per second
    std::optional<InflowRamp> ramp_override;
    std::optional<WindChange> wind_change;

    // Animation-frame settling.
    std::optional<std::uint64_t> frame_count;
    std::uint64_t frame_start_step = 0;
    double frame_settle_until = 0.0;

    std::optional<ForceAverage> force_average;
    std::deque<std::pair<std::uint64_t, double>> convergence;  // (step, Cd)
    bool converged = false;

    // The two-device mode: the view draws on its own device and never binds the solver's
    // buffers. Its batch is `views` with every level's fields pointed at the bound slot copy
    // and its masks turned into bit masks on the view device (empty handles until then).
    bool two_device = false;
    std::shared_ptr<SharedSlotsState> slots;
    std::optional<ViewsCopy> two_device_batch;
    std::optional<BoundCopy> bound;

    // Bookkeeping of the window's ticks.
    std::optional<double> applied_wind;  // km/h
    std::optional<std::uint64_t> first_views_generation;
    std::optional<std::uint64_t> first_slots_generation;
    std::optional<AppliedModel> last_model_applied;
    std::uint64_t model_applied_step = 0;
    std::uint64_t model_applied_count = 0;
    bool awaiting_pose_window = false;
    bool model_applied = false;
    bool first_batch = false;

    // The window's statistics of the run.
    std::optional<RunStats> stats;  // none before the first statistics
    RunTiming timing;
    double update_settle_until = 0.0;  // step; settling after a model update
    bool batch_seen = false;           // a batch-progress event has arrived
};

// Asks for batches until `ahead` requests are on their way, within the step cap and the
// animation limit; a run of the separate solver executable keeps one request on its way
// whatever `ahead` is. Errors: "Solver connection closed.", "Solver connection: {}".
std::expected<void, std::string> request_batch(SolverHandle& handle, bool enabled, std::optional<double> wind_kmh,
                                               std::uint8_t ahead);

// Sets the stop flag, closes the commands, drops the queued events and waits for the
// thread within the handle's limit; a thread that does not end is kept running and
// reported once. A separate solver executable is killed and its readers joined. Called by
// the handle's destructor; safe to call twice.
void stop_solver_thread(SolverHandle& handle);

std::string solver_thread_start_error(const std::system_error& error);

std::uint64_t outstanding_steps(const SolverHandle* handle);

// The duration of the last model-update geometry build on the solver side, in microseconds;
// an animation requests fewer positions while building one takes longer than running it.
inline std::atomic<std::uint64_t> last_position_build_us{0};

// The inflow speed the solver uses now, in lattice units, as far as the window can tell.
std::optional<double> estimated_inflow_speed(const SolverHandle& handle);

// The run's wind speed scaled by the current ramp factor.
std::optional<double> current_wind_kmh(const SolverHandle& handle);

// Resets the run statistics for a new animation frame starting at `start_step`.
void begin_animation_frame(SolverHandle& handle, std::uint64_t start_step);

// The KESTRUM_ANIM_MIN_BATCH rule: an unsigned number with an optional "+", clamped to
// 2..32; 8 when unset or unreadable.
std::uint32_t anim_min_batch_from_text(std::optional<std::string_view> text);

// The largest batch while an animation runs: a quarter second of steps, within
// min_batch..32 and even.
std::uint32_t animation_batch_limit(double rate, std::uint32_t min_batch);

// "60s", "200ms", "1.5s": a duration in its short notation.
std::string short_duration_text(std::chrono::milliseconds duration);

// Threads whose stop timed out: joined here when they have ended since, else left to run
// until the process ends. Called once on the way out of the process.
void release_left_solver_threads();

// Hands a worker thread whose result is no longer wanted to the same list: joined at the
// process end when `finished` is set by then, else left to run. Finished ones are joined
// whenever another is left.
void leave_worker_thread(std::thread thread, std::shared_ptr<const std::atomic<bool>> finished);

// Hands a changed model or changed settings to a running run of the same solver: as a pose
// job when the run takes poses and parts move, else as a model change. On success the
// handle's arguments become `args`. Errors: "this solver does not continue the flow", "the
// solver runs in its own process", the settings' own text, "Solver connection closed.".
std::expected<void, std::string> send_run_description(SolverHandle& handle, std::shared_ptr<const TriangleMesh> mesh,
                                                      const Settings& settings, std::vector<std::string> args,
                                                      std::optional<std::uint64_t> apply_at_step);

// Hands a new pose of the moving parts, with the posed model's frontal area (m²), to a running
// run. Errors: "this run takes no poses", "the solver runs in its own process", the settings'
// own text, "Solver connection closed.".
std::expected<void, std::string> send_pose_to_solver(SolverHandle& handle, std::shared_ptr<const TriangleMesh> mesh,
                                                     const Settings& settings, std::optional<std::uint64_t> apply_at_step,
                                                     std::vector<MovingPart> parts, double frontal_area);

}  // namespace kestrum
