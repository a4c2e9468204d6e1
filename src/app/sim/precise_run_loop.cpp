#include "app/sim/precise_run_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "app/sim/run_setup.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "core/prepare_timing.hpp"
#include "moving/gpu_pose.hpp"
#include "precise/precise_passes.hpp"
#include "precise/precise_run_build.hpp"
#include "precise/precise_run_steps.hpp"
#include "precise/precise_uniforms.hpp"
#include "precise/precise_views.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

// How a pass of the loop ended; an error text fails the run.
enum class Pass { Next, Stopped };
using PassResult = std::expected<Pass, std::string>;

// What lives only as long as one built run.
struct PreciseLoop {
    PreciseRun run;
    std::uint64_t min_ramp_length = 0;  // coarse cells along the flow
    bool pose_time = false;
    PoseTimingSums pose_timing{};
};

void wake_window(const PreciseRunContext& context) {
    if (context.redraw) context.redraw();
}

double ms_since(Clock::time_point start) { return seconds_since(start, Clock::now()) * 1000.0; }

// The lattice speed the coefficients refer to: the inflow the flow meets now, so that a
// coefficient reads the same during a soft start or a wind change as once it has settled. A
// ramp towards no wind keeps the run's own speed rather than dividing by nothing.
double reference_speed(const PreciseBase& base) {
    const double now = precise_inflow_now(base);
    return now > 0.0 ? now : base.inflow;
}

// A reference area of `area` m² in the run's coarse cells; an area that is not positive
// keeps the present one.
void set_reference_area(PreciseRun& run, double area) {
    if (area > 0.0) run.reference_area = area / (run.setup.dx * run.setup.dx);
}

// The area of a finished frontal-area worker, taken over; true ends the pass.
bool take_frontal_area(PreciseRunContext& context, PreciseLoop& loop) {
    if (!context.area_worker.finished()) return false;
    const std::optional<FrontalAreaResult> result = context.area_worker.join();
    if (!result || !result->ok) return false;
    set_reference_area(loop.run, result->area);
    return true;
}


void measure_posed_area(PreciseRunContext& context, const PoseJob& job) {
    const ModelAxes& axes = context.build.axes;
    const SignedAxis front{static_cast<std::uint8_t>(axes.front_axis), axes.front_sign};
    const SignedAxis up{static_cast<std::uint8_t>(axes.up_axis), axes.up_sign};
    context.area_worker = start_frontal_area_worker(job.mesh, job.description.unit_scale, front, up);
}

std::uint64_t micros_between_two_readings() {
    const Clock::time_point first = Clock::now();
    const Clock::time_point second = Clock::now();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(second - first).count());
}

void wait_for_idle(const gpu::Device& device) { (void)device.poll(gpu::Maintain::wait()); }

void verify_pose(const PreciseBase& base, const gpu::Device& device, const gpu::Queue& queue, const PoseJob& job) {
    if (!base.pose_state) return;
    const GpuVoxelizer& voxels = *base.voxelizer;
    // The Precise mask is the compact form and its link buffer carries the bulk bits.
    const GpuPoseOutputs outputs{voxels.mask, voxels.links, voxels.normals, true, voxels.fluid_bits_offset};
    const std::span<const Triangle> posed =
        job.mesh ? std::span<const Triangle>(job.mesh->triangles) : std::span<const Triangle>();
    print_text(fmt::format("GPU pose {}: {}\n", voxels.pose_count,
                           verify_gpu_pose_window(*base.pose_state, outputs, device, queue, posed)));
}

// The pose's voxel passes on the GPU inside a validation scope; the finest level then
// adapts its wall populations once.
std::expected<void, std::string> pose_on_gpu(PreciseBase& base, const PoseJob& job, bool pose_time) {
    precise_submit(base);
    const gpu::Device device = base.device;
    const gpu::Queue queue = base.queue;
    Clock::time_point t1 = Clock::now();
    if (pose_time) {
        wait_for_idle(device);
        t1 = Clock::now();
    }
    device.push_error_scope(gpu::ErrorFilter::Validation);
    gpu::CommandEncoder encoder = device.create_command_encoder({"gpu pose"});
    if (auto recorded = gpu_voxelize_pose(*base.voxelizer, queue, encoder, job.parts); !recorded) {
        (void)device.pop_error_scope();
        return std::unexpected(recorded.error());
    }
    queue.submit(encoder.finish());
    if (pose_time) {
        wait_for_idle(device);
        print_text(fmt::format("GPU pose time: position {} update {:.2f} ms\n", base.voxelizer->pose_count,
                               ms_since(t1)));
    }
    if (const auto error = device.pop_error_scope()) return std::unexpected("GPU voxels: " + error->message);
    base.levels.back().wall_snap_pending = true;
    if (env_var_present("KESTRUM_POSE_VERIFY")) verify_pose(base, device, queue, job);
    return {};
}

PassResult apply_pose_job(PreciseRunContext& context, PreciseLoop& loop) {
    const std::unique_ptr<PoseJob> job = std::move(context.pending_pose);
    if (job->frontal_area) {
        context.area_worker.leave();
    } else {
        measure_posed_area(context, *job);
    }
    if (!context.events.send(ModelApplied{context.global_step, job->mesh, true})) return Pass::Stopped;
    wake_window(context);
    if (env_var_present("KESTRUM_POSE_LOG")) {
        print_text(fmt::format("GPU pose (Precise) at step {}\n", context.global_step));
    }
    last_prepare_micros.store(micros_between_two_readings());
    solver_timing_print(loop.pose_time, "position", loop.pose_timing);

    PreciseBase& base = loop.run.solver;
    if (!base.voxelizer) return std::unexpected(std::string("GPU voxels: this Precise run has no window"));
    if (!env_var_present("KESTRUM_POSE_SKIP")) {
        if (auto posed = pose_on_gpu(base, *job, loop.pose_time); !posed) return std::unexpected(posed.error());
    }
    if (job->frontal_area) set_reference_area(loop.run, *job->frontal_area);
    return Pass::Next;
}

PassResult run_batch(PreciseRunContext& context, PreciseLoop& loop, const Batch& batch) {
    const Clock::time_point requested = Clock::now();
    context.speed_factor = clamp_speed_change(context.speed_factor, batch.wind_kmh.has_value(),
                                              batch.wind_kmh.value_or(0.0), context.description.speed_kmh,
                                              context.description.solver_mode);
    // A request of 0 steps counts as 0 in the rate but still advances the flow by one.
    const std::uint64_t ramp = note_batch_request(context.rate, batch.steps, requested, loop.min_ramp_length);
    const std::uint32_t steps = std::max<std::uint32_t>(batch.steps, 1);

    PreciseBase& base = loop.run.solver;
    const bool first_batch = context.base_step == 0 && base.step_counter == 0;
    if (first_batch) log_first_batch_requested();
    // The soft start of a fresh run is left alone until the flow has made a step.
    if (base.step_counter > 0) precise_set_inflow(base, context.speed_factor, ramp);

    const std::uint64_t steps_before = base.step_counter;
    const Clock::time_point t0 = Clock::now();
    const auto reduced = precise_run_steps(base, steps);
    if (!reduced) return std::unexpected(reduced.error());
    if (loop.pose_time) {
        loop.pose_timing.batches += 1;
        loop.pose_timing.ms += ms_since(t0);
        loop.pose_timing.coarse_steps += base.step_counter - steps_before;
    }

    const PreciseBatchForces forces =
        precise_batch_forces((*reduced)[0], (*reduced)[1], reference_speed(base), loop.run.reference_area,
                             loop.run.symmetry_factor, loop.run.force_scale);
    const std::uint64_t step = base.step_counter + context.base_step;
    context.global_step = step;
    if (first_batch) log_first_batch_done(step);
    print_forces_line(context.forces_interval, step, forces.cd, forces.cl);
    publish_batch_result(context.slot_cell, step);

    const bool sent = context.events.send(BatchDone{forces.drag_n, forces.lift_n, step, forces.cd, forces.cl});
    wake_window(context);
    return sent ? Pass::Next : Pass::Stopped;
}

// A new model is built beside the running one when the GPU has room for it and it can be
// placed and configured; otherwise it waits to be built around the read-back flow.
void receive_model_change(PreciseRunContext& context, std::unique_ptr<ModelChange> change) {
    std::optional<RunSettings> spec;
    if (room_for_background_build(context.run_gpu_bytes)) {
        spec = background_build_spec(*change, context.description, context.build);
    }
    if (!spec) {
        context.pending_rebuild = std::move(change);
        return;
    }
    BackgroundBuildJob job{.spec = std::move(*spec),
                           .device = context.devices.solver_device(),
                           .queue = context.devices.solver_queue()};
    // An older build still running is left to end on its own; its run is never used.
    context.background = start_background_build(std::move(job), std::move(change));
}

PassResult handle_command(PreciseRunContext& context, PreciseLoop& loop, SolverCommand& command) {
    if (const auto* batch = std::get_if<Batch>(&command)) return run_batch(context, loop, *batch);
    if (auto* job = std::get_if<std::unique_ptr<PoseJob>>(&command)) {
        context.pending_pose = std::move(*job);
    } else if (auto* change = std::get_if<std::unique_ptr<ModelChange>>(&command)) {
        if (*change) receive_model_change(context, std::move(*change));
    }
    // A Precise run builds no positions ahead: an update request has nothing to do.
    return Pass::Next;
}

bool due_at(const std::optional<std::uint64_t>& apply_at_step, std::uint64_t global_step) {
    return !apply_at_step || global_step >= *apply_at_step;
}

bool rebuild_due(const PreciseRunContext& context) {
    return context.pending_rebuild && due_at(context.pending_rebuild->apply_at_step, context.global_step);
}

bool background_build_due(const PreciseRunContext& context) {
    return context.background && context.background->worker.finished() &&
           due_at(context.background->change->apply_at_step, context.global_step);
}

// Reads the flow back for the solver thread, which rebuilds the run around it for `change`.
PreciseOutcome leave_for_rebuild(PreciseRunContext& context, PreciseLoop& loop, std::unique_ptr<ModelChange> change) {
    context.rebuild_output = std::move(change);
    auto read = read_back_precise_run(loop.run);
    if (!read) return PreciseFailed{read.error()};
    return PreciseRebuild{std::move(*read)};
}

// The finished background build takes over the flow at this step, or, when it failed, the
// flow is read back for a rebuild. None: the loop goes on with the new run.
std::optional<PreciseOutcome> join_background_build(PreciseRunContext& context, PreciseLoop& loop) {
    BackgroundBuild build = std::move(*context.background);
    context.background.reset();
    std::optional<BackgroundBuildResult> result = build.worker.join();
    if (const std::optional<std::string> failure = background_failure(result)) {
        print_text(fmt::format("Model update in the background failed ({}); reading the flow back\n", *failure));
        return leave_for_rebuild(context, loop, std::move(build.change));
    }
    print_text(fmt::format("Model update: prepared in the background in {:.2f} s\n",
                           seconds_since(build.started, Clock::now())));
    context.continued_from_step = context.global_step;
    context.kept_on_gpu = true;
    context.current_mesh = build.change->mesh;
    context.area_worker.leave();
    solver_timing_print(loop.pose_time, "model swap", loop.pose_timing);

    PreciseRun next = std::move(**result);
    if (auto handed = hand_over_precise_flow(loop.run.solver, next.solver); !handed) {
        return PreciseFailed{handed.error()};
    }
    loop.run = std::move(next);
    precise_pose_window_flag.store(loop.run.solver.voxelizer.has_value());
    const ModelViews views = precise_display_mask(loop.run);
    if (!publish_precise_run(context, precise_gpu_bytes(loop.run), views)) return PreciseStopped{};
    return std::nullopt;
}

// With a pose job, a model build or a rebuild waiting the channel is polled every 5 ms;
// otherwise the loop sleeps until a command comes. None: nothing arrived in time; a closed
// channel stops.
std::expected<std::optional<SolverCommand>, Pass> receive_command(PreciseRunContext& context) {
    if (context.pending_pose || context.background || context.pending_rebuild) {
        auto polled = context.commands.recv_for(std::chrono::milliseconds(5));
        if (polled) return std::optional<SolverCommand>(std::move(*polled));
        if (polled.error() == RecvError::Closed) return std::unexpected(Pass::Stopped);
        return std::optional<SolverCommand>();
    }
    std::optional<SolverCommand> command = context.commands.recv();
    if (!command) return std::unexpected(Pass::Stopped);
    return command;
}

PreciseOutcome serve_commands(PreciseRunContext& context, PreciseLoop& loop) {
    for (;;) {
        if (context.stop && context.stop->load(std::memory_order_relaxed)) return PreciseStopped{};
        if (take_frontal_area(context, loop)) continue;
        if (rebuild_due(context)) return leave_for_rebuild(context, loop, std::move(context.pending_rebuild));
        PassResult pass = Pass::Next;
        if (context.pending_pose && due_at(context.pending_pose->apply_at_step, context.global_step)) {
            pass = apply_pose_job(context, loop);
        } else if (background_build_due(context)) {
            if (std::optional<PreciseOutcome> left = join_background_build(context, loop)) return std::move(*left);
        } else {
            auto command = receive_command(context);
            if (!command) return PreciseStopped{};
            if (*command) pass = handle_command(context, loop, **command);
        }
        if (!pass) return PreciseFailed{pass.error()};
        if (*pass == Pass::Stopped) return PreciseStopped{};
    }
}

std::expected<PreciseRun, std::string> build_run(PreciseRunContext& context) {
    log_startup_step("solver thread: building the run");
    const PhysicalSettings settings{.run = context.build, .ddes_length = std::nullopt, .no_gpu_voxels = false};
    auto run = precise_build_run(context.devices.solver_device(), context.devices.solver_queue(), settings,
                                 context.flow ? &*context.flow : nullptr,
                                 context.full_state ? &*context.full_state : nullptr);
    if (run) log_startup_step("solver thread: run built");
    return run;
}

// The next run continues the read-back flow from the step the old one reached, with the
// new model placed and configured from its own description.
std::expected<void, std::string> prepare_rebuild(PreciseRunContext& context, PreciseRebuild rebuild) {
    const std::unique_ptr<ModelChange> change = std::move(context.rebuild_output);
    context.base_step += rebuild.flow.steps;
    context.global_step = context.base_step;
    context.continued_from_step = context.base_step;
    context.kept_on_gpu = false;
    context.current_mesh = change->mesh;
    if (!change->mesh) return std::unexpected(std::string("Model update: the change carries no model"));
    auto spec = assemble_model_spec(change->description, change->mesh, SolverMode::Precise);
    if (!spec) return std::unexpected(spec.error());
    context.description = change->description;
    context.build = std::move(*spec);
    context.flow = std::move(rebuild.flow.flow);
    context.full_state = std::move(rebuild.flow.full);
    return {};
}

}  // namespace

PreciseBatchForces precise_batch_forces(double fx, double fy, double speed, double reference_area,
                                        double force_factor, double newton_factor) {
    const double q = 0.5 * speed * speed * reference_area;
    const double x = fx * force_factor;
    const double y = fy * force_factor;
    return {x * newton_factor, y * newton_factor, x / q, y / q};
}

bool model_update_continued_text(const Sender<SolverEvent>& events, bool kept_on_gpu,
                                 const std::shared_ptr<const TriangleMesh>& mesh, std::uint64_t step) {
    print_text(fmt::format("Model update: continued from step {}\n", step));
    return events.send(ModelApplied{step, mesh, kept_on_gpu});
}

bool publish_precise_run(PreciseRunContext& context, const StepStats& report, const ModelViews& views) {
    const auto published = [&] {
        context.run_gpu_bytes = report.gpu_bytes;
        if (!context.events.send(GridReport{report.finest_cell_mm, report.cells, report.gpu_bytes})) return false;
        if (!context.events.send(LevelViews{views})) return false;
        auto listening = publish_display_fields({&context.devices, context.events, context.slot_cell}, views);
        if (!listening) {
            context.publication_error = listening.error();
            return false;
        }
        if (!*listening) return false;
        if (const std::optional<std::uint64_t> step = std::exchange(context.continued_from_step, std::nullopt)) {
            if (!model_update_continued_text(context.events, context.kept_on_gpu, context.current_mesh, *step)) {
                return false;
            }
        }
        return context.events.send(PoseWindow{precise_pose_window_flag.load()});
    }();
    wake_window(context);
    return published;
}

PreciseOutcome run_precise(PreciseRunContext& context) {
    auto built = build_run(context);
    if (!built) return PreciseFailed{built.error()};
    PreciseLoop loop{.run = std::move(*built)};
    precise_pose_window_flag.store(loop.run.solver.voxelizer.has_value());
    const ModelViews views = precise_display_mask(loop.run);
    if (!publish_precise_run(context, precise_gpu_bytes(loop.run), views)) return PreciseStopped{};
    loop.min_ramp_length = views.coarse_dims[0];
    loop.pose_time = env_var_present("KESTRUM_POSE_TIME");
    return serve_commands(context, loop);
}

std::expected<void, std::string> run_precise_mode(SolverThreadStart& start, RunSettings spec) {
    if (!start.devices) return std::unexpected(std::string("No GPU device for the solver."));
    PreciseRunContext context{.devices = *start.devices,
                              .build = std::move(spec),
                              .description = start.description,
                              .commands = start.commands,
                              .events = start.events,
                              .stop = start.stop.get(),
                              .redraw = start.redraw,
                              .forces_interval = forces_interval_from_environment()};
    context.current_mesh = context.build.mesh;
    context.global_step = context.base_step;
    for (;;) {
        PreciseOutcome outcome = run_precise(context);
        if (const auto* failed = std::get_if<PreciseFailed>(&outcome)) return std::unexpected(failed->text);
        auto* rebuild = std::get_if<PreciseRebuild>(&outcome);
        if (!rebuild || !context.rebuild_output) break;
        if (auto prepared = prepare_rebuild(context, std::move(*rebuild)); !prepared) {
            return std::unexpected(prepared.error());
        }
    }
    if (context.publication_error) return std::unexpected(*context.publication_error);
    return {};
}

}  // namespace kestrum
