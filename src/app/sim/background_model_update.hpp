#pragma once
// A new model for a running Precise run. Where the GPU has room the new run is built on a
// worker thread while the old one keeps stepping, and the whole flow state is copied across
// on the GPU at the same step; otherwise the flow is read back so that the solver thread can
// rebuild the run around it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "amr/run_settings.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/sim/watched_worker.hpp"
#include "gpu/gpu.hpp"
#include "lbm/flow_handover.hpp"
#include "precise/precise_run_build.hpp"

namespace kestrum {

inline constexpr std::string_view kNewGridDiffers = "Model update: the new grid does not match the old one";
inline constexpr std::string_view kNoFullForTest = "KESTRUM_NO_FULL (test)";
inline constexpr std::string_view kBackgroundThreadFailed = "thread failed";

using BackgroundBuildResult = std::expected<PreciseRun, std::string>;

// What the worker builds from: the new model's settings with the run's device and queue.
// It carries no flow to continue.
struct BackgroundBuildJob {
    RunSettings spec;
    gpu::Device device;
    gpu::Queue queue;
};

// The new run is built on this worker; an older one that is given up runs to its end
// unread on the list of threads left running.
struct BackgroundBuild {
    WatchedWorker<BackgroundBuildResult> worker;
    std::unique_ptr<ModelChange> change;
    std::chrono::steady_clock::time_point started;
};

// Thread body: the run built without a flow; its build time goes to `last_prepare_micros`.
BackgroundBuildResult model_update_precise_worker(const BackgroundBuildJob& job);

BackgroundBuild start_background_build(BackgroundBuildJob job, std::unique_ptr<ModelChange> change);

// Room for a second run beside this one and a quarter more: never with KESTRUM_NO_ROOM or
// without memory figures, else usage + ⌊5 × run bytes / 4⌋ < budget.
bool room_for_background_build(std::uint64_t run_gpu_bytes);

// The new model placed with the change's unit scale and the run's axes (from its description)
// and configured from the change's description; the run's own model variant values are kept. None when the model
// cannot be placed or configured (the change then waits for a rebuild).
std::optional<RunSettings> background_build_spec(const ModelChange& change, const RunDescription& run_description,
                                                const RunSettings& running);

// Why a finished worker gave no run: its error text, or "thread failed" when it failed
// unexpectedly. None for a built run.
std::optional<std::string> background_failure(const std::optional<BackgroundBuildResult>& result);

// Copies the old run's whole flow state into the new one on the GPU with its step counters,
// parities, SA step word and inflow ramp; every level snaps its walls once, and the words that
// follow from the new geometry (dead neighbours, nc cache, local-refinement image, SA wall
// distances) are the new run's own again. Fails, writing nothing, when the two grids' state
// buffers do not pair up.
std::expected<void, std::string> hand_over_precise_flow(PreciseBase& old_run, PreciseBase& new_run);

// The inflow the ramp gives at the run's current step.
double precise_inflow_now(const PreciseBase& base);

// The full state of a run for a rebuild through the CPU: every state buffer's image in list
// order, per level its step counter and parity, and the SA step word. Nothing is read when
// a buffer of the list cannot be copied from.
std::expected<FullFlowState, std::string> read_precise_state_images(const PreciseBase& base,
                                                                     std::span<const gpu::Buffer> buffers);

// The flow of a run left for a rebuild: velocity and density of every level, and its full
// state unless reading it failed or KESTRUM_NO_FULL is set (the reason is printed). Fails
// only when velocity and density cannot be read.
struct PreciseReadBack {
    VelocityDensity flow;
    std::optional<FullFlowState> full;
    std::uint64_t steps = 0;
};
std::expected<PreciseReadBack, std::string> read_back_precise_run(PreciseRun& run);

}  // namespace kestrum
