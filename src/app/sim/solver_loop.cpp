/*
 * Builds a flow run and keeps it going on the solver thread, taking one command at a time from the
 * window and sending events back. A model change is prepared by a background worker while batches
 * go on, and the result is swapped in between two batches; a pose is applied directly on the GPU,
 * or turned into a model change when the GPU cannot take it. Steps reported to the window are the
 * loop's base step plus the model's own counter. Errors travel up as text and end the run, while a
 * closed channel or the stop flag ends it normally.
 */
#include "app/sim/solver_loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "amr/amr_flow_state.hpp"
#include "amr/build_ahead.hpp"
#include "amr/d3q19_model_amr_gpu_pose.hpp"
#include "amr/d3q19_model_amr_gpu_update.hpp"
#include "amr/model_builder.hpp"
#include "app/shell/vram.hpp"
#include "app/sim/frontal_area_worker.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/shared_state.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/ahead/prefetch_stock.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "core/par.hpp"
#include "core/prepare_timing.hpp"
#include "core/refinement_factors.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point start, Clock::time_point end) { return seconds_since(start, end) * 1000.0; }

// Negative values, zero and NaN all fail the comparison and give 0. The bound is 2^64, the first
// double too large for the type; casting it would be undefined, so it is capped at the largest
// value.
std::uint64_t round_to_u64(double value) {
    if (!(value > 0.0)) return 0;
    const double rounded = std::round(value);
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// How a pass of the loop ended.
enum class Pass { Continue, EndNormally };

// What outlives a single pass of the loop. `base_step` holds the steps done before the last full
// model swap, so `base_step + model.step()` is the step of the whole run; an in-place patch leaves
// both terms alone.
struct LoopState {
    std::uint64_t base_step = 0;
    double speed_factor = 1.0;
    BatchRate rate;
    // Lower bound of the speed-change ramp in coarse steps, taken from the first coarse grid
    // dimension of the initial build.
    std::uint64_t min_ramp_length = 0;
    Clock::time_point last_batch_end = Clock::now();
    std::uint32_t batch_counter = 0;
    // These three sums run over the whole run and are not reset, so the timing line shows averages
    // since the start, not over the last 50 batches.
    double waited_s = 0.0;
    double step_s = 0.0;
    double publish_s = 0.0;
    PoseTimingSums pose_timing;
    SlotCell slot_cell;
    std::unique_ptr<PoseJob> pending_pose;  // a newer job replaces it
    // A model change made from a pose the GPU could not take, dispatched without receiving.
    std::optional<SolverCommand> carried;
    // Measures the frontal area of the last pose that came without one. It is left whenever a
    // newer pose or a model change makes its answer outdated.
    FrontalAreaWorker area_worker;
};

struct LoopSwitches {
    bool solver_timing = false;
    bool pose_time = false;
    std::optional<std::uint64_t> forces_interval;
};

LoopSwitches read_loop_switches() {
    return LoopSwitches{.solver_timing = env_var_present("KESTRUM_SOLVER_TIMING"),
                        .pose_time = env_var_present("KESTRUM_POSE_TIME"),
                        .forces_interval = forces_interval_from_environment()};
}

// Once the stop flag is set no redraw is asked for. Both the flag and the callback may be absent:
// without a flag the redraw goes ahead, without a callback nothing happens.
void redraw_unless_stopped(const SolverLoopIo& io) {
    if (io.stop && io.stop->load(std::memory_order_relaxed)) return;
    if (io.redraw) io.redraw();
}

// Sends the built model's report, views and pose-window flag. Nothing when the window has
// gone (false); an error of the field publication ends the run.
// After a swapped-in model change `applied` goes out before the pose-window flag; only the
// initial build starts the batch-rate estimate and the speed-change ramp length afresh.
std::expected<bool, std::string> publish_built_run(RunningModel& model, const SolverLoopIo& io, LoopState& state,
                                                   std::optional<ModelApplied> applied = std::nullopt) {
    const bool applied_step = applied.has_value();
    const StepStats stats = model.step_stats();
    if (!io.events.send(GridReport{stats.finest_cell_mm, stats.cells, stats.gpu_bytes})) return false;
    if (!io.events.send(LevelViews{model.level_views()})) return false;
    const ModelViews views = model.level_views();
    auto listening = publish_display_fields({io.devices, io.events, state.slot_cell}, views);
    if (!listening) return std::unexpected(listening.error());
    if (!*listening) return false;
    if (applied && !io.events.send(std::move(*applied))) return false;
    if (!io.events.send(PoseWindow{model.has_pose_window()})) return false;
    redraw_unless_stopped(io);
    // A swapped-in model runs at the pace and in the tunnel of the one it replaced.
    if (!applied_step) {
        state.rate = BatchRate{};
        state.min_ramp_length = views.coarse_dims[0];
    }
    return true;
}

std::expected<Pass, std::string> run_batch(RunningModel& model, const SolverLoopIo& io, LoopState& state,
                                           const LoopSwitches& switches, const Batch& batch, double base_wind_kmh,
                                           const std::string& mode_text) {
    const Clock::time_point t0 = Clock::now();
    // The flag tells a batch without a wind wish apart from one that asks for 0 km/h, since both
    // pass 0.0 as the value. The resulting factor is kept in the state and is the starting point
    // for the next batch.
    state.speed_factor = clamp_speed_change(state.speed_factor, batch.wind_kmh.has_value(),
                                            batch.wind_kmh.value_or(0.0), base_wind_kmh, mode_text);
    // The ramp has to be set before `advance`, because this batch may already carry the new speed.
    model.set_speed_change_ramp(note_batch_request(state.rate, batch.steps, t0, state.min_ramp_length));

    const std::uint64_t steps_before = model.step();
    // Both counters are checked because a swapped-in model may count from zero again; the nonzero
    // base step then keeps its first batch from being logged as the first of the run.
    const bool first_batch = state.base_step == 0 && steps_before == 0;
    if (first_batch) log_first_batch_requested();

    const Clock::time_point t1 = Clock::now();
    auto result = model.advance(state.speed_factor, batch.steps);
    if (!result) return std::unexpected(result.error());
    const std::uint64_t step = state.base_step + result->step;
    const double step_ms = ms_between(t1, Clock::now());
    pose_trace(fmt::format("batch {} -> step {}, waited {} ms, step {} ms", batch.steps, step,
                           ms_between(state.last_batch_end, t0), step_ms));
    if (switches.pose_time) {
        state.pose_timing.ms += step_ms;
        state.pose_timing.batches += 1;
        // Both values come from the model's own counter, so the base step must not be added to one
        // of them.
        state.pose_timing.coarse_steps += result->step - steps_before;
    }
    if (first_batch) log_first_batch_done(step);
    print_forces_line(switches.forces_interval, step, result->cd, result->cl);

    const Clock::time_point t2 = Clock::now();
    // The step is published into the slot cell before `BatchDone` is sent, so a window that reacts
    // to the event finds the publication already made.
    publish_batch_result(state.slot_cell, step);
    const Clock::time_point t3 = Clock::now();
    // The wait runs from the end of the last batch to the start of this one, so swaps and poses
    // done in between count as waiting. Sending the event and the redraw fall into none of the
    // three sums.
    state.waited_s += seconds_since(state.last_batch_end, t0);
    state.step_s += seconds_since(t0, t2);
    state.publish_s += seconds_since(t2, t3);
    state.batch_counter += 1;
    if (switches.solver_timing && state.batch_counter % 50 == 0) {
        // Turns a sum in seconds into milliseconds per batch: after 100 batches the factor is 10,
        // so 0.5 s of stepping shows as 5.00 ms.
        const double per_batch = 1000.0 / state.batch_counter;
        print_text(fmt::format("SOLVER TIMING {} batches: wait {:.2f} ms, step {:.2f} ms, publish {:.2f} ms per batch\n",
                               state.batch_counter, state.waited_s * per_batch, state.step_s * per_batch,
                               state.publish_s * per_batch));
    }

    // A failed send means the window has dropped its end of the channel, which is a normal end of
    // the run and not an error.
    if (!io.events.send(BatchDone{result->drag_n, result->lift_n, step, result->cd, result->cl})) {
        return Pass::EndNormally;
    }
    redraw_unless_stopped(io);
    state.last_batch_end = Clock::now();
    return Pass::Continue;
}

using AheadWorker = WatchedWorker<AheadResult>;

// One model change on its way, from the command until `try_swap` takes it. The settings are held
// here as well as in the worker's input, because the swap needs them after the worker has consumed
// its own copy.
struct ModelPreparation {
    RunSettings run;  // placed and configured
    std::optional<std::uint64_t> apply_at_step;
    std::optional<std::vector<MovingPart>> parts;  // only with KESTRUM_CPU_PATCH
    AmrUpdateSnapshotHandle update_snapshot;
    bool room = false;
    Clock::time_point started;
    AheadWorker worker;
};

// A geometry being built, or already built, for a position no change has asked for yet. The mesh
// hash decides later whether it fits the change that arrives.
struct SpecAheadResult {
    std::uint64_t hash = 0;
    std::uint64_t step = 0;  // of the entry it was started for
    AheadWorker worker;
};

// The loop's state of model changes.
struct ModelChanges {
    // At most one change is in preparation. A newer change overwrites it, and the result of the
    // older one is then not read.
    std::optional<ModelPreparation> preparation;
    std::shared_ptr<const TriangleMesh> current_mesh;
    // Hash of the mesh of the last change that went through `match_spec_ahead`; `start_spec_ahead`
    // uses it to skip queued entries for that same position.
    std::uint64_t current_hash = 0;
    std::optional<SpecAheadResult> spec_result;
    PositionQueues queues;
};

bool cpu_patch_switch() { return env_var_present("KESTRUM_CPU_PATCH"); }

// The change placed with the run's axes and configured for the floor and levels.
std::expected<RunSettings, std::string> place_change(const RunDescription& change,
                                                     std::shared_ptr<const TriangleMesh> mesh,
                                                     const ModelChangeContext& run) {
    // The axes named in the change are overwritten with those of the run, because the flow that is
    // carried over lies in the run's axes.
    RunDescription placed = change;
    placed.front = run.description.front;
    placed.up = run.description.up;
    return assemble_model_spec(placed, std::move(mesh), run.mode);
}

// The factors come from the same functions that `run_fast_mid` uses, so a rebuilt model is refined
// by the same rules as the first one.
RefinementOptions process_refinement_options() {
    return RefinementOptions{.margin_factor = refinement_margin_factor(),
                             .downstream_factor = refinement_downstream_factor()};
}

// Matches the change's mesh against the positions queued ahead and adopts a geometry built
// ahead for it; a result built for another position is left to finish on its own.
std::optional<AheadWorker> match_spec_ahead(ModelChanges& changes, const TriangleMesh& mesh) {
    changes.current_hash = mesh_content_hash_cached(mesh);
    PositionQueues& queues = changes.queues;
    std::optional<std::uint64_t> matched;
    // The queue is sorted by step, so when a position occurs more than once the earliest entry
    // matches.
    for (const SpecAheadEntry& entry : queues.spec_ahead) {
        if (entry.hash == changes.current_hash) {
            matched = entry.step;
            break;
        }
    }
    // The entry of a build already started was taken out of the queue, so its step has to be
    // looked up in the result itself.
    if (!matched && changes.spec_result && changes.spec_result->hash == changes.current_hash) {
        matched = changes.spec_result->step;
    }
    if (matched) {
        queues.last_matched_step = *matched;
        // Everything up to the matched step is behind the animation now: with queued steps 10, 20
        // and 30 and a match at 20, only 30 stays.
        std::erase_if(queues.spec_ahead, [&](const SpecAheadEntry& entry) { return entry.step <= *matched; });
    }
    if (!changes.spec_result) return std::nullopt;
    // The held result is taken out in either case, which frees the single place for the next build
    // ahead even when the hash does not fit.
    SpecAheadResult held = std::move(*changes.spec_result);
    changes.spec_result.reset();
    if (held.hash == changes.current_hash) {
        pose_trace("spec hit");
        return std::move(held.worker);
    }
    print_text("Animation: position prepared ahead was another one (dropped)\n");
    return std::nullopt;
}

// Checks and places the change, then hands the slow part to a worker and returns; the running
// model is not altered here. A refused change is returned as an error, which ends the run. Because
// a preparation is stored only after the model was found swappable, `try_swap` can use the model
// pointer without checking it again.
std::expected<void, std::string> handle_model_change(ModelChanges& changes, const ModelChange& change,
                                                     RunningModel& model, const ModelChangeContext& context) {
    FastMidModel* running = model.swappable_model();
    if (!running || !context.devices) return std::unexpected(std::string("Model update: this run cannot change its model"));
    if (!change.mesh) return std::unexpected(std::string("Model update: the change carries no model"));
    auto run = place_change(change.description, change.mesh, context);
    if (!run) return std::unexpected(run.error());

    // Asked before the worker starts, so that the figures do not yet include memory the worker
    // itself takes.
    const bool room = room_for_second_model(model.step_stats().gpu_bytes);
    std::optional<ReusableKernels> kernels = amr_update_snapshot(*running);
    AmrUpdateSnapshotHandle snapshot =
        kernels ? std::make_shared<const ReusableKernels>(std::move(*kernels)) : AmrUpdateSnapshotHandle{};

    // Stays empty without the switch or without moving parts. An empty value means that `try_swap`
    // does not attempt the in-place patch and that the worker is not asked for the frontal area.
    std::optional<std::vector<MovingPart>> parts;
    std::optional<AheadWorker> adopted;
    if (cpu_patch_switch()) {
        std::vector<MovingPart> snapshot_parts = moving_parts_snapshot();
        if (!snapshot_parts.empty()) parts = std::move(snapshot_parts);
    }
    if (parts && spec_ahead_enabled()) {
        adopted = match_spec_ahead(changes, *change.mesh);
    } else {
        // Without the patch path a geometry built ahead has no use, so the held one is dropped.
        changes.spec_result.reset();
    }

    // `snapshot` is copied here and moved into the worker's input further down, so this has to
    // come first. The rebuild from a readback needs it again later.
    ModelPreparation preparation{.run = std::move(*run),
                                 .apply_at_step = change.apply_at_step,
                                 .parts = std::move(parts),
                                 .update_snapshot = snapshot,
                                 .room = room,
                                 .started = Clock::now(),
                                 .worker = {}};
    if (adopted) {
        // An adopted worker may still be running; `try_swap` waits for it exactly as for one
        // started here.
        preparation.worker = std::move(*adopted);
    } else {
        const GpuDevices& devices = *context.devices;
        PrepareAheadInput input{.run = AheadRun{preparation.run, context.mode},
                                .room = room,
                                .device = devices.solver_device(),
                                .queue = devices.solver_queue(),
                                .update_snapshot = std::move(snapshot),
                                .want_area = preparation.parts.has_value()};
        preparation.worker = AheadWorker::start([input = std::move(input), prepare = context.prepare]() mutable {
            // Timed on the worker thread, so the time a finished result waits for its swap step is
            // not counted as building time.
            const Clock::time_point begun = Clock::now();
            AheadResult result = prepare ? prepare(std::move(input)) : prepare_geometry_ahead(std::move(input));
            // The animation's stride weighs how long a position takes to build against its steps.
            const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
            last_position_build_us.store(static_cast<std::uint64_t>(took.count()), std::memory_order_relaxed);
            return result;
        });
    }
    changes.preparation = std::move(preparation);
    return {};
}

// Starts at most one build for a coming position, and only while no change is being prepared, so
// that it does not compete with a geometry needed sooner. It is called on every pass of the loop
// and returns at once when there is nothing to start.
void start_spec_ahead(ModelChanges& changes, SolverMode mode) {
    if (!spec_ahead_enabled() || changes.spec_result) return;
    if (changes.preparation && !changes.preparation->worker.finished()) return;
    PositionQueues& queues = changes.queues;
    while (!queues.spec_ahead.empty()) {
        const SpecAheadEntry& front = queues.spec_ahead.front();
        const bool passed = queues.last_matched_step && front.step <= *queues.last_matched_step;
        // Entries for the current position or for steps already matched are thrown away from the
        // front; the first one that is neither ends the search. With a last match at 20, a front
        // entry for step 30 with another mesh stays.
        if (front.hash != changes.current_hash && !passed) break;
        queues.spec_ahead.pop_front();
    }
    // The build needs the prefetched data of this mesh. Until the stock has it the entry stays in
    // the queue and is looked at again on a later pass.
    if (queues.spec_ahead.empty() || !prefetch_stock_contains(queues.spec_ahead.front().hash)) return;
    SpecAheadEntry entry = std::move(queues.spec_ahead.front());
    queues.spec_ahead.pop_front();
    pose_trace("spec start");
    SpecAheadInput input{.run = AheadRun{std::move(entry.run), mode}, .key = entry.hash};
    changes.spec_result = SpecAheadResult{
        .hash = entry.hash,
        .step = entry.step,
        .worker = AheadWorker::start([input = std::move(input)]() mutable { return build_spec_ahead(std::move(input)); })};
}

// Reads the flow back, releases the running model and builds the new one around the flow.
std::expected<void, std::string> rebuild_from_readback(FastMidModel& running, const ModelPreparation& preparation,
                                                       std::optional<std::vector<LevelGeometry>> geometry,
                                                       const ModelChangeContext& context) {
    const gpu::Device& device = context.devices->solver_device();
    const gpu::Queue& queue = context.devices->solver_queue();
    // Both readbacks must come before the old model is released. The first one is required and its
    // failure ends the run; the second only improves the continuation, so its failure is printed
    // and the new model starts from velocity and density.
    auto flow = read_back_running_flow(running, device, queue);
    if (!flow) return std::unexpected(flow.error());
    auto full = read_flow_state_for_update(running, device, queue);
    if (full) full = no_full_flag(std::move(*full));
    if (!full) print_text(fmt::format("{}; the new run starts from velocity and density only\n", full.error()));

    // The old model's memory is freed before the new one is built.
    running = FastMidModel{};
    const FlowSnapshot continued = std::move(*flow);
    // An empty `geometry` is accepted, as in the first build of the run. `continued` is passed by
    // pointer and has to live until the call returns.
    auto built = build_model(std::move(geometry), preparation.update_snapshot, process_refinement_options(), device,
                             queue, preparation.run, &continued, has_floor(preparation.run.tunnel.floor), context.mode);
    if (!built) return std::unexpected(built.error());
    running = std::move(*built);
    if (!full) return {};
    // The full state is written over the start from velocity and density. When it cannot be
    // written, the model built above is still usable and the run goes on with it.
    auto written = amr_write_flow_state(running, *full);
    if (!written) {
        print_text(fmt::format("{}; continuing from velocity and density only\n", written.error()));
        return {};
    }
    std::uint64_t bytes = 0;
    for (const auto& image : full->buffer_images) bytes += image.size();
    print_text(fmt::format("Model update: full flow state carried over via the CPU ({} MB: populations, fields)\n",
                           bytes / 1'000'000));
    return {};
}

// The new geometry written into the running model: the flow, the base step and the model
// stay; the window gets the new views and the new model.
std::expected<Pass, std::string> finish_in_place_swap(RunningModel& model, const SolverLoopIo& io, LoopState& state,
                                                      const LoopSwitches& switches, const ModelPreparation& preparation,
                                                      std::uint64_t step) {
    print_text(fmt::format("CPU geometry patch: continued in the same session at step {}\n", step));
    pose_trace("patch done");
    solver_timing_print(switches.pose_time, "in-place model swap", state.pose_timing);
    // The views are read after the patch and sent before `ModelApplied`, so the window has the new
    // geometry's views when it hears of the new model. No grid report or pose-window flag is sent
    // on this path.
    const ModelViews views = model.level_views();
    if (!io.events.send(LevelViews{views})) return Pass::EndNormally;
    auto listening = display_mask_readback({io.devices, io.events, state.slot_cell}, views);
    if (!listening) return std::unexpected(listening.error());
    if (!*listening) return Pass::EndNormally;
    if (!io.events.send(ModelApplied{step, preparation.run.mesh, true})) return Pass::EndNormally;
    pose_trace("display done");
    redraw_unless_stopped(io);
    return Pass::Continue;
}

// Called between batches, so the model is not replaced while it advances. Three ways are tried by
// what the worker delivered: a complete model takes the flow over on the GPU, a bare geometry is
// patched into the running model, and whatever fails to fit is rebuilt from a readback. A failed
// preparation ends the run.
std::expected<Pass, std::string> try_swap(RunningModel& model, const SolverLoopIo& io, LoopState& state,
                                          const LoopSwitches& switches, ModelChanges& changes) {
    if (!changes.preparation || !changes.preparation->worker.finished()) return Pass::Continue;
    const std::optional<std::uint64_t> due = changes.preparation->apply_at_step;
    // The change waits for the first batch end at or after its step. With base step 64, model step
    // 30 and a due step of 100, step 94 waits; after a batch of 8 the swap happens at 102.
    if (due && state.base_step + model.step() < *due) return Pass::Continue;
    ModelPreparation preparation = std::move(*changes.preparation);
    changes.preparation.reset();
    // The worker was seen finished above, so joining it does not hold up the loop.
    std::optional<AheadResult> prepared = preparation.worker.join();
    if (!prepared) return std::unexpected(std::string("Model update: preparing the new model failed"));
    if (const auto* failed = std::get_if<AheadFailed>(&*prepared)) return std::unexpected(failed->text);

    // Taken before the model is replaced, since the counter of the new model must not enter the
    // step at which the old one stopped.
    const std::uint64_t step = state.base_step + model.step();
    const Clock::time_point t_swap = Clock::now();
    pose_trace(fmt::format("swap begin step {}", step));
    FastMidModel& running = *model.swappable_model();
    const ModelChangeContext& context = *io.changes;

    bool kept_on_gpu = false;
    std::optional<std::vector<LevelGeometry>> geometry;
    if (auto* full_model = std::get_if<FastMidModel>(&*prepared)) {
        // The flow has to be moved into the prepared model before that model replaces the running
        // one, which is its source.
        auto handed = amr_flow_handover(*full_model, running);
        if (handed) {
            running = std::move(*full_model);
            kept_on_gpu = true;
        } else {
            print_text(fmt::format("{}; continuing from a readback\n", handed.error()));
        }
        // If the handover failed, this frees the unused second model before the rebuild below
        // needs the memory. `geometry` stays empty then, so the rebuild gets no prepared levels.
        prepared.reset();
    } else {
        AheadGeometry& ahead = std::get<AheadGeometry>(*prepared);
        if (preparation.parts) {
            auto patched = update_amr_model_geometry(running, preparation.run, has_floor(preparation.run.tunnel.floor),
                                                     *preparation.parts, ahead.levels,
                                                     FrontalAreaOverride{ahead.area_present, ahead.area_m2});
            if (!patched) return std::unexpected(patched.error());
            // False is not an error: the patch did not fit the running model, and the levels
            // already built are reused for the rebuild below.
            if (*patched) {
                // The patched position is a new base for the entries the lanes gave back.
                requeue_returned_entries(changes.queues);
                return finish_in_place_swap(model, io, state, switches, preparation, step);
            }
            print_text("CPU geometry patch: topology or bindings changed; rebuilding\n");
        }
        geometry = std::move(ahead.levels);
    }
    if (!kept_on_gpu) {
        auto rebuilt = rebuild_from_readback(running, preparation, std::move(geometry), context);
        if (!rebuilt) return std::unexpected(rebuilt.error());
    }

    const Clock::time_point now = Clock::now();
    // The first time is the pause in the run caused by the swap; the second runs from the arrival
    // of the change to the swap and so includes any wait for its step.
    print_text(fmt::format("Model update: continued from step {} in {:.3f} s (prepared in the background in {:.2f} s)\n",
                           step, seconds_since(t_swap, now), seconds_since(preparation.started, t_swap)));
    solver_timing_print(switches.pose_time, "model swap", state.pose_timing);
    log_ram_usage("after model swap");
    requeue_returned_entries(changes.queues);
    // Set before publishing and before the next batch, because every later step is this base plus
    // the counter of the new model.
    state.base_step = step;
    changes.current_mesh = preparation.run.mesh;
    auto published = publish_built_run(model, io, state, ModelApplied{step, preparation.run.mesh, kept_on_gpu});
    if (!published) return std::unexpected(published.error());
    return *published ? Pass::Continue : Pass::EndNormally;
}

// A command other than a batch.
std::expected<void, std::string> handle_model_command(SolverCommand& command, RunningModel& model,
                                                      const SolverLoopIo& io, ModelChanges& changes) {
    if (auto* change = std::get_if<std::unique_ptr<ModelChange>>(&command)) {
        if (!io.changes) return std::unexpected(std::string("Model update: this run cannot change its model"));
        return handle_model_change(changes, **change, model, *io.changes);
    }
    if (auto* request = std::get_if<std::unique_ptr<ModelUpdateRequest>>(&command)) {
        // A request for a later position is only a forecast, so a run that cannot change its model
        // ignores it, while a real change is refused with an error.
        if (io.changes) handle_model_update_request(changes.queues, **request, *io.changes);
        return {};
    }
    return {};
}

double run_reference_length(const SolverLoopIo& io) { return io.changes ? io.changes->description.length : 0.0; }

// The area of a worker that has finished becomes the model's reference area.
void apply_finished_frontal_area(RunningModel& model, const SolverLoopIo& io, LoopState& state) {
    if (!state.area_worker.finished()) return;
    // Joined only once finished, so the loop does not block. Without a usable result the old
    // reference area stays in force.
    const std::optional<FrontalAreaResult> result = state.area_worker.join();
    FastMidModel* running = model.swappable_model();
    if (result && result->ok && running) rescale_reference_value(*running, result->area, run_reference_length(io));
}

// Requires a pending pose. A job without a step is due at once.
bool pose_job_due(const RunningModel& model, const LoopState& state) {
    const std::optional<std::uint64_t> due = state.pending_pose->apply_at_step;
    return !due || state.base_step + model.step() >= *due;
}

// A newer worker replaces an older one, whose result is never read. Without the run's axes
// the area stays as it is.
void measure_posed_area(const SolverLoopIo& io, LoopState& state, const PoseJob& job) {
    if (!io.changes) return;
    const auto front = parse_axis(io.changes->description.front);
    const auto up = parse_axis(io.changes->description.up);
    if (!front || !up) return;
    state.area_worker = io.start_area_worker(job.mesh, job.description.unit_scale, *front, *up);
}

// True means the pose is in place, false that this model cannot take it, and an error that the
// attempt failed; `pose_pending_job` falls back in the last two cases alike. A job without a mesh
// passes an empty triangle list.
std::expected<bool, std::string> apply_gpu_pose(RunningModel& model, const PoseJob& job) {
    FastMidModel* running = model.swappable_model();
    if (!running) return false;
    const std::span<const Triangle> posed = job.mesh ? std::span<const Triangle>(job.mesh->triangles)
                                                     : std::span<const Triangle>();
    return amr_apply_gpu_pose(*running, job.parts, posed);
}

std::expected<Pass, std::string> finish_gpu_pose(RunningModel& model, const SolverLoopIo& io, LoopState& state,
                                                  const PoseJob& job, std::uint64_t step, Clock::time_point t0) {
    if (job.frontal_area) {
        if (FastMidModel* running = model.swappable_model()) {
            rescale_reference_value(*running, *job.frontal_area, run_reference_length(io));
        }
        // A worker still measuring an earlier pose would otherwise finish later and overwrite the
        // area just set.
        state.area_worker.leave();
    } else {
        measure_posed_area(io, state, job);
    }
    // Covers the pose and the start of an area worker, but not the measuring, which goes on in the
    // background.
    const Clock::duration took = Clock::now() - t0;
    last_prepare_micros.store(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    pose_trace(fmt::format("pose applied at step {} in {} ms", step, ms));
    if (env_var_present("KESTRUM_POSE_LOG")) print_text(fmt::format("GPU pose at step {} in {:.2f} ms\n", step, ms));
    if (!io.events.send(ModelApplied{step, job.mesh, true})) return Pass::EndNormally;
    redraw_unless_stopped(io);
    return Pass::Continue;
}

// The pending job's pose on the GPU. A pose the GPU cannot take is built the ordinary way as
// a model change, except a pose given only by part matrices, which has nothing to build from.
std::expected<Pass, std::string> pose_pending_job(RunningModel& model, const SolverLoopIo& io, LoopState& state,
                                                  const LoopSwitches& switches) {
    std::unique_ptr<PoseJob> job = std::move(state.pending_pose);
    const Clock::time_point t0 = Clock::now();
    const std::uint64_t step = state.base_step + model.step();
    // Printed before the pose is applied, so the sums describe the batches run since the last pose
    // or swap.
    solver_timing_print(switches.pose_time, "position", state.pose_timing);
    const std::expected<bool, std::string> applied = apply_gpu_pose(model, *job);
    if (applied && *applied) return finish_gpu_pose(model, io, state, *job, step, t0);
    if (!applied) print_text(fmt::format("GPU pose failed ({}); building the position as before\n", applied.error()));
    if (job->frontal_area) {
        print_text("GPU pose: position by matrices not applied (no window in this run)\n");
        return Pass::Continue;
    }
    // `serve_commands` picks this up later in the same pass, ahead of the command channel. The
    // step of the job has already been reached, so the swap follows as soon as the preparation is
    // finished.
    state.carried = SolverCommand(std::make_unique<ModelChange>(ModelChange{
        .description = std::move(job->description), .mesh = std::move(job->mesh), .apply_at_step = job->apply_at_step}));
    return Pass::Continue;
}
}  // namespace

std::optional<std::uint64_t> forces_interval_from_environment() {
    const std::optional<std::string> text = platform::env_value("KESTRUM_PRINT_FORCES");
    return forces_interval_from_text(text ? std::optional<std::string_view>(*text) : std::nullopt);
}

// Steps are grouped in blocks of 32 and each `interval`-th block prints: with an interval of 2,
// steps 64 to 95 print and 96 to 127 do not. Batches shorter than 32 steps can print several lines
// in one block.
void print_forces_line(std::optional<std::uint64_t> interval, std::uint64_t step, double cd, double cl) {
    if (interval && (step / 32) % *interval == 0) {
        print_text(fmt::format("FORCES step {} cd {:.4f} cl {:.4f}\n", step, cd, cl));
    }
}

void log_first_batch_requested() { log_startup_step("solver: first batch requested by the window"); }

void log_first_batch_done(std::uint64_t step) {
    log_startup_step(fmt::format("solver: first batch done ({} coarse steps)", step));
}

// The sums are cleared even when nothing is printed, so each phase starts from zero. At least one
// step is assumed in the division, which avoids dividing by zero.
void solver_timing_print(bool on, std::string_view phase, PoseTimingSums& sums) {
    if (on && sums.batches != 0) {
        print_text(fmt::format("GPU pose time: before {}: {} batches, {} coarse steps, {} ms ({:.2f} ms per coarse step)\n",
                               phase, sums.batches, sums.coarse_steps, sums.ms,
                               sums.ms / static_cast<double>(std::max<std::uint64_t>(sums.coarse_steps, 1))));
    }
    sums = PoseTimingSums{};
}

// Returns the length of the speed-change ramp: half a second of steps at the estimated rate, but
// at least `minimum`. The rate is smoothed over requests: an estimate of 100 steps per second and
// 32 steps requested 0.2 s after the last request give a sample of 160, a new estimate of 118 and
// a ramp of 59 steps.
std::uint64_t note_batch_request(BatchRate& rate, std::uint32_t steps, Clock::time_point now, std::uint64_t minimum) {
    if (rate.last_request) {
        const double s = seconds_since(*rate.last_request, now);
        // Two requests with the same time stamp give no sample, since the division would have no
        // finite result.
        if (s > 0.0) {
            const double sample = steps / s;
            rate.estimate = rate.estimate > 0.0 ? 0.3 * sample + 0.7 * rate.estimate : sample;
        }
    }
    rate.last_request = now;
    return std::max(round_to_u64(0.5 * rate.estimate), minimum);
}

namespace {
std::expected<void, std::string> serve_commands(RunningModel& model, const SolverLoopIo& io, LoopState& state,
                                                const LoopSwitches& switches, ModelChanges& changes,
                                                PrefetchLanes& lanes, double base_wind_kmh,
                                                const std::string& mode_text);
}  // namespace

// Publishes the model before any command is served, then runs the loop until it ends. A window
// that has gone counts as success. The queues and lanes live here and not in the loop, so the
// cleanup below runs for every way the loop can end, errors included.
std::expected<void, std::string> serve_running_model(RunningModel& model, SolverLoopIo io, double base_wind_kmh,
                                                     const std::string& mode_text) {
    LoopState state;
    auto published = publish_built_run(model, io, state);
    if (!published) return std::unexpected(published.error());
    if (!*published) return {};

    const LoopSwitches switches = read_loop_switches();
    state.last_batch_end = Clock::now();
    ModelChanges changes;
    PrefetchLanes lanes;
    auto served = serve_commands(model, io, state, switches, changes, lanes, base_wind_kmh, mode_text);
    // Entries no lane will take any more are no longer pending; the lanes still at work
    // count their own.
    drop_prefetch_work(changes.queues.prefetch, *changes.queues.returned);
    lanes.leave_running();
    // Lifts the limit that prefetch work may have put on the parallel workers, which would
    // otherwise outlast this run.
    set_par_worker_cap(0);
    return served;
}

namespace {

// Each pass first finishes what background work has made ready, then takes at most one command. A
// finished swap thus comes before a due pose, and both come before the next batch.
std::expected<void, std::string> serve_commands(RunningModel& model, const SolverLoopIo& io, LoopState& state,
                                                const LoopSwitches& switches, ModelChanges& changes,
                                                PrefetchLanes& lanes, double base_wind_kmh,
                                                const std::string& mode_text) {
    for (;;) {
        if (io.stop && io.stop->load(std::memory_order_relaxed)) return {};
        apply_finished_frontal_area(model, io, state);
        if (io.changes) start_spec_ahead(changes, io.changes->mode);
        auto swapped = try_swap(model, io, state, switches, changes);
        if (!swapped) return std::unexpected(swapped.error());
        if (*swapped == Pass::EndNormally) return {};
        if (io.changes) {
            run_prefetch_lanes(changes.queues.prefetch, lanes,
                               LaneSettings{.mode = io.changes->mode,
                                            .returned = changes.queues.returned,
                                            .build = io.changes->build_ahead});
        } else {
            // Without prefetch work the parallel-work utility runs uncapped.
            set_par_worker_cap(0);
        }
        if (state.pending_pose && pose_job_due(model, state)) {
            auto posed = pose_pending_job(model, io, state, switches);
            if (!posed) return std::unexpected(posed.error());
            if (*posed == Pass::EndNormally) return {};
        }

        // Work under way (a preparation, queued or running lanes) or a pose job waiting for
        // its step is looked at again within 5 ms.
        std::optional<SolverCommand> command;
        // A carried change goes before newer commands in the channel, which keeps the order in
        // which the positions were sent.
        if (state.carried) {
            command = std::move(state.carried);
            state.carried.reset();
        } else if (changes.preparation || state.pending_pose || !changes.queues.prefetch.empty() ||
                   lanes.running() != 0) {
            auto polled = io.commands.recv_for(std::chrono::milliseconds(5));
            if (!polled && polled.error() == RecvError::Closed) return {};
            // A timeout starts the whole pass again, which is how finished workers and the stop
            // flag get noticed while no command arrives.
            if (!polled) continue;
            command = std::move(*polled);
        } else {
            // Nothing is under way, so the thread sleeps until a command comes. The stop flag is
            // not looked at here; closing the command channel is what wakes the thread and ends
            // the run.
            command = io.commands.recv();
            if (!command) return {};
        }
        if (const auto* batch = std::get_if<Batch>(&*command)) {
            auto pass = run_batch(model, io, state, switches, *batch, base_wind_kmh, mode_text);
            if (!pass) return std::unexpected(pass.error());
            if (*pass == Pass::EndNormally) return {};
        } else if (auto* job = std::get_if<std::unique_ptr<PoseJob>>(&*command)) {
            // Only stored here; the next pass applies it once its step is reached. A job still
            // waiting is replaced without having been applied.
            state.pending_pose = std::move(*job);
        } else {
            // An area measured for the pose before the change would rescale the new model.
            if (std::holds_alternative<std::unique_ptr<ModelChange>>(*command)) state.area_worker.leave();
            auto handled = handle_model_command(*command, model, io, changes);
            if (!handled) return std::unexpected(handled.error());
        }
    }
}

}  // namespace

bool spec_ahead_enabled() { return env_var_present("KESTRUM_CPU_PATCH") && !env_var_present("KESTRUM_NO_SPEC"); }

void handle_model_update_request(PositionQueues& queues, const ModelUpdateRequest& request,
                                 const ModelChangeContext& run) {
    // A request that has no mesh or cannot be placed is skipped without a message;
    // `handle_model_change` reports the same problem when the change itself arrives.
    if (!request.mesh) return;
    auto placed = place_change(request.description, request.mesh, run);
    if (!placed) return;
    // Counted once per accepted request, although the position may enter both queues below.
    positions_pending_ahead().fetch_add(1, std::memory_order_relaxed);
    if (spec_ahead_enabled()) {
        const bool passed = queues.last_matched_step && request.step <= *queues.last_matched_step;
        if (!passed) {
            // Inserting before the first later step keeps the queue sorted, and equal steps stay
            // in order of arrival: a request for 20 into 10, 20, 30 goes between 20 and 30.
            const auto after = std::find_if(queues.spec_ahead.begin(), queues.spec_ahead.end(),
                                            [&](const SpecAheadEntry& entry) { return entry.step > request.step; });
            queues.spec_ahead.insert(after, SpecAheadEntry{.run = *placed,
                                                           .hash = mesh_content_hash_cached(*request.mesh),
                                                           .step = request.step});
        }
    }
    queues.prefetch.push_back(PrefetchEntry{.run = std::move(*placed), .value = 0});
}

// Puts entries that the lanes gave back at the head of the prefetch queue, in their order, so they
// are tried again before newer ones. The lock covers only the swap of the lists, so lanes are not
// held up by the insertion.
void requeue_returned_entries(PositionQueues& queues) {
    std::vector<PrefetchEntry> taken;
    {
        std::lock_guard lock(queues.returned->mutex);
        taken.swap(queues.returned->entries);
    }
    queues.prefetch.insert(queues.prefetch.begin(), std::make_move_iterator(taken.begin()),
                           std::make_move_iterator(taken.end()));
}

// With the variable set, a state that was read successfully is turned into an error, which sends
// `rebuild_from_readback` down its velocity-and-density path.
std::expected<FullFlowState, std::string> no_full_flag(FullFlowState state) {
    if (env_var_present("KESTRUM_NO_FULL")) return std::unexpected(std::string("KESTRUM_NO_FULL"));
    return state;
}

// Unknown memory figures count as no room. Otherwise the present usage plus the model's size and a
// quarter more must stay below the budget: with 4 GB in use and a 2 GB model, the budget must
// exceed 6.5 GB.
bool room_for_second_model(std::uint64_t model_gpu_bytes) {
    if (env_var_present("KESTRUM_NO_ROOM")) return false;
    const std::optional<GpuMemoryFigures> figures = query_gpu_memory();
    if (!figures) return false;
    return static_cast<double>(figures->usage) + 1.25 * static_cast<double>(model_gpu_bytes) <
           static_cast<double>(figures->budget);
}

FastMidRun::FastMidRun(FastMidModel model) : model_(std::move(model)) {}

std::expected<AdvanceResult, std::string> FastMidRun::advance(double speed_factor, std::uint32_t steps) {
    return advance_steps_with_ramp(model_, speed_factor, steps);
}

void FastMidRun::set_speed_change_ramp(std::uint64_t steps) { model_.speed_change_ramp = steps; }

std::uint64_t FastMidRun::step() const { return model_step_count(model_); }

ModelViews FastMidRun::level_views() const { return model_level_views(model_); }

StepStats FastMidRun::step_stats() const { return model_step_stats(model_); }

// A single-grid model needs its GPU voxel pose, a refined one its GPU voxelizer; `single_grid`
// gives null when the model is not a single grid.
bool FastMidRun::has_pose_window() const {
    const D3q19Model* single = model_.single_grid();
    return (single && single->gpu_voxel_pose.has_value()) || has_gpu_voxelizer(model_);
}

// Points at the member itself. A swap assigns a new model into it, so the address stays the same
// for as long as this object lives.
FastMidModel* FastMidRun::swappable_model() { return &model_; }

// Builds the first model and serves it until the run ends. Unlike a rebuild, this build gets no
// prepared geometry, no snapshot of the running model and no flow to continue.
std::expected<void, std::string> run_fast_mid(SolverThreadStart& start, RunSettings spec, SolverMode mode) {
    if (!start.devices) return std::unexpected(std::string("No GPU device for the solver."));
    const gpu::Device& device = start.devices->solver_device();
    const gpu::Queue& queue = start.devices->solver_queue();
    log_startup_step("solver thread: building the run");
    // The builders get the has-floor flag: a model resting on an enabled floor builds.
    const bool floor_on = has_floor(spec.tunnel.floor);
    const RefinementOptions factors{.margin_factor = refinement_margin_factor(),
                                    .downstream_factor = refinement_downstream_factor()};
    auto model = build_model(std::nullopt, nullptr, factors, device, queue, spec, nullptr, floor_on, mode);
    if (!model) return std::unexpected(model.error());
    log_startup_step("solver thread: run built");
    FastMidRun run(std::move(*model));
    // `prepare` is left empty, so changes are prepared by `prepare_geometry_ahead`. The loop keeps
    // only a pointer to this context, which therefore has to outlive the call below.
    const ModelChangeContext changes{
        .devices = start.devices.get(), .description = start.description, .mode = mode, .prepare = {}, .build_ahead = {}};
    const SolverLoopIo io{start.commands, start.events, start.stop.get(), start.redraw, start.devices.get(), &changes};
    // The described speed is the base against which the wind speeds of later batches are turned
    // into a speed factor.
    return serve_running_model(run, io, start.description.speed_kmh, start.description.solver_mode);
}

}  // namespace kestrum
