/*
 * Carries the flow of a running Precise run over to a changed model, by two routes. In the first,
 * the memory check and the assembled settings decide whether a second run can be built on a
 * worker, and the hand-over then copies GPU buffers first and CPU-side step state second. In the
 * second, the run is read back into CPU memory, with the full state as an optional extra. Both
 * routes identify state buffers by their position in the list from `precise_state_buffers`, so its
 * order matters to pairing and indexing alike.
 */
#include "app/sim/background_model_update.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/shell/vram.hpp"
#include "app/sim/solver_thread.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/prepare_timing.hpp"
#include "lbm/soft_start.hpp"
#include "precise/precise_flow_handover.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_uniforms.hpp"
#include "precise/precise_views.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Compares only the number of buffers, the number of levels and each pair's byte size; cell
// positions are not looked at. The count check comes first because the loop indexes both lists
// with one counter.
bool grids_match(const PreciseBase& old_run, const PreciseBase& new_run, std::span<const gpu::Buffer> old_buffers,
                 std::span<const gpu::Buffer> new_buffers) {
    if (old_buffers.size() != new_buffers.size() || old_run.levels.size() != new_run.levels.size()) return false;
    for (std::size_t i = 0; i < old_buffers.size(); ++i) {
        if (old_buffers[i].size() != new_buffers[i].size()) return false;
    }
    return true;
}

// Pairs buffers by index and takes each length from the source, so `grids_match` must have passed.
// The copy is submitted on the new run's queue and not waited for here.
void copy_state_buffers(const PreciseBase& new_run, std::span<const gpu::Buffer> from,
                        std::span<const gpu::Buffer> to) {
    gpu::CommandEncoder encoder = new_run.device.create_command_encoder({"Precise model update flow handover"});
    for (std::size_t i = 0; i < from.size(); ++i) encoder.copy_buffer_to_buffer(from[i], 0, to[i], 0, from[i].size());
    new_run.queue.submit(encoder.finish());
}

// The ramp and the step counter travel together: `precise_inflow_now` computes from both, so the
// new run continues at the old run's inflow instead of starting its ramp again.
void carry_step_state(const PreciseBase& old_run, PreciseBase& new_run) {
    new_run.step_counter = old_run.step_counter;
    const std::size_t levels = std::min(old_run.levels.size(), new_run.levels.size());
    for (std::size_t k = 0; k < levels; ++k) {
        new_run.levels[k].step_count = old_run.levels[k].step_count;
        new_run.levels[k].parity = old_run.levels[k].parity;
        new_run.levels[k].wall_snap_pending = true;
    }
    // With SA in only one of the runs there is no step word to pass on, and a new run that has it
    // keeps its own.
    if (old_run.sa && new_run.sa) new_run.sa->k = old_run.sa->k;
    new_run.ramp = old_run.ramp;
}

std::expected<FullFlowState, std::string> full_state_for_rebuild(PreciseBase& base) {
    precise_submit(base);
    const std::vector<gpu::Buffer> buffers = precise_state_buffers(base);
    auto full = read_precise_state_images(base, buffers);
    if (!full) return full;
    // Tested after the real read, so a genuine read error is reported first and the switch only
    // discards a state that was read successfully.
    if (env_var_present("KESTRUM_NO_FULL")) return std::unexpected(std::string(kNoFullForTest));
    return full;
}

}  // namespace

BackgroundBuildResult model_update_precise_worker(const BackgroundBuildJob& job) {
    const Clock::time_point t0 = Clock::now();
    const PhysicalSettings settings{.run = job.spec, .ddes_length = std::nullopt, .no_gpu_voxels = false};
    BackgroundBuildResult run = precise_build_run(job.device, job.queue, settings);
    // Stored for a failed build as well, since the result is not examined here.
    last_prepare_micros.store(micros_since(t0));
    return run;
}

// The job moves into the thread's closure, so the worker owns its settings and handles, while the
// change stays in the returned struct for whoever collects the result.
BackgroundBuild start_background_build(BackgroundBuildJob job, std::unique_ptr<ModelChange> change) {
    return BackgroundBuild{
        .worker = WatchedWorker<BackgroundBuildResult>::start(
            [job = std::move(job)]() { return model_update_precise_worker(job); }),
        .change = std::move(change),
        .started = Clock::now()};
}

bool room_for_background_build(std::uint64_t run_gpu_bytes) {
    if (env_var_present("KESTRUM_NO_ROOM")) return false;
    const std::optional<GpuMemoryFigures> figures = query_gpu_memory();
    if (!figures) return false;
    // 5 × bytes / 4 without overflow: a quarter taken off before the multiplication.
    const std::uint64_t quarter = run_gpu_bytes / 4;
    // The second term restores what the division by 4 dropped: for 10 bytes, 5 × 2 + (5 × 2) / 4 =
    // 12, which is 12.5 rounded down.
    const std::uint64_t extra = 5 * quarter + (5 * (run_gpu_bytes % 4)) / 4;
    // Checking usage against budget first keeps the unsigned subtraction from wrapping. An exact
    // fit is refused: with budget 100, usage 80 and a run of 16, the 20 needed is not below the 20
    // free.
    return figures->usage < figures->budget && extra < figures->budget - figures->usage;
}

std::optional<RunSettings> background_build_spec(const ModelChange& change, const RunDescription& run_description,
                                                const RunSettings& running) {
    if (!change.mesh) return std::nullopt;
    // Works on a copy, so the change keeps its own axes and can still be used for a rebuild.
    RunDescription placed = change.description;
    placed.front = run_description.front;
    placed.up = run_description.up;
    auto spec = assemble_model_spec(placed, change.mesh, SolverMode::Precise);
    if (!spec) return std::nullopt;
    // These overwrite what the assembly set, so they have to follow it.
    spec->turbulence = running.turbulence;
    spec->c_des = running.c_des;
    spec->batch_sizes = running.batch_sizes;
    spec->verify = running.verify;
    return std::move(*spec);
}

// Two layers are told apart: an empty optional means the worker delivered nothing, while a held
// error is the build's own message.
std::optional<std::string> background_failure(const std::optional<BackgroundBuildResult>& result) {
    if (!result) return std::string(kBackgroundThreadFailed);
    if (!*result) return result->error();
    return std::nullopt;
}

std::expected<void, std::string> hand_over_precise_flow(PreciseBase& old_run, PreciseBase& new_run) {
    precise_submit(old_run);
    precise_submit(new_run);
    const std::vector<gpu::Buffer> from = precise_state_buffers(old_run);
    const std::vector<gpu::Buffer> to = precise_state_buffers(new_run);
    if (!grids_match(old_run, new_run, from, to)) return std::unexpected(std::string(kNewGridDiffers));
    copy_state_buffers(new_run, from, to);
    carry_step_state(old_run, new_run);
    // Runs after the step state is carried over, so the uniforms are written from a run that
    // already has the old counters, parities and ramp.
    precise_write_uniforms(new_run);
    // Words that follow from the new geometry, not from the flow, were overwritten by the copy.
    precise_restore_geometry_buffers(new_run);
    return {};
}

double precise_inflow_now(const PreciseBase& base) { return soft_start_value(base.ramp, base.step_counter); }

std::expected<FullFlowState, std::string> read_precise_state_images(const PreciseBase& base,
                                                                     std::span<const gpu::Buffer> buffers) {
    // Every level keeps its own parity in the state, so the even-step rule of a model with one
    // population copy per step does not apply: the images are read at step 0's terms.
    auto images = read_flow_state_images(base.device, base.queue, buffers, 0);
    if (!images) return images;
    FullFlowState full = std::move(*images);
    for (const PreciseLevel& level : base.levels) full.level_steps.push_back({level.step_count, level.parity});
    if (base.sa) {
        // Takes the SA buffer to be the last in the list, for example index 4 of 5; an empty list
        // gives 0 because `size() - 1` would wrap.
        full.sa_buffer_index = buffers.empty() ? 0 : buffers.size() - 1;
        full.sa_parity = base.sa->k;
    }
    return full;
}

std::expected<PreciseReadBack, std::string> read_back_precise_run(PreciseRun& run) {
    PreciseBase& base = run.solver;
    precise_submit(base);
    const ModelViews views = precise_display_mask(run);
    auto flow = read_back_flow(base.device, base.queue, views.levels, base.step_counter, precise_inflow_now(base));
    // Losing velocity and density ends the read-back, as does a failed brick level below; a
    // missing full state does not.
    if (!flow) return std::unexpected(flow.error());
    // The display leaves out a level stored in bricks; the rebuild needs every level.
    if (auto bricks = precise_read_back_brick_level(base, *flow); !bricks) return std::unexpected(bricks.error());
    PreciseReadBack read{.flow = std::move(*flow), .full = std::nullopt, .steps = base.step_counter};
    auto full = full_state_for_rebuild(base);
    if (full) {
        read.full = std::move(*full);
    } else {
        print_text(fmt::format("{}; the new run starts from velocity and density only\n", full.error()));
    }
    return read;
}

}  // namespace kestrum
