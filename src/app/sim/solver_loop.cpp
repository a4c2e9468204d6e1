#include "app/sim/solver_loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/sim/run_setup.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/elapsed.hpp"
#include "core/par.hpp"
#include "core/refinement_factors.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point start, Clock::time_point end) { return seconds_since(start, end) * 1000.0; }

std::uint64_t round_to_u64(double value) {
    if (!(value > 0.0)) return 0;
    const double rounded = std::round(value);
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// How a pass of the loop ended.
enum class Pass { Continue, EndNormally };

struct LoopState {
    std::uint64_t base_step = 0;
    double speed_factor = 1.0;
    BatchRate rate;
    std::uint64_t min_ramp_length = 0;
    Clock::time_point last_batch_end = Clock::now();
    std::uint32_t batch_counter = 0;
    double waited_s = 0.0;
    double step_s = 0.0;
    double publish_s = 0.0;
    PoseTimingSums pose_timing;
    SlotCell slot_cell;
};

struct LoopSwitches {
    bool solver_timing = false;
    bool pose_time = false;
    std::optional<std::uint64_t> forces_interval;
};

LoopSwitches read_loop_switches() {
    const std::optional<std::string> forces_env = platform::env_value("KESTRUM_PRINT_FORCES");
    const char* forces = forces_env ? forces_env->c_str() : nullptr;
    return LoopSwitches{
        .solver_timing = env_var_present("KESTRUM_SOLVER_TIMING"),
        .pose_time = env_var_present("KESTRUM_POSE_TIME"),
        .forces_interval =
            forces_interval_from_text(forces ? std::optional<std::string_view>(forces) : std::nullopt)};
}

void redraw_unless_stopped(const SolverLoopIo& io) {
    if (io.stop && io.stop->load(std::memory_order_relaxed)) return;
    if (io.redraw) io.redraw();
}

// Sends the built model's report, views and pose-window flag. Nothing when the window has
// gone (false); an error of the field publication ends the run.
std::expected<bool, std::string> publish_built_run(RunningModel& model, const SolverLoopIo& io, LoopState& state) {
    const StepStats stats = model.step_stats();
    if (!io.events.send(GridReport{stats.finest_cell_mm, stats.cells, stats.gpu_bytes})) return false;
    if (!io.events.send(LevelViews{model.level_views()})) return false;
    const ModelViews views = model.level_views();
    auto listening = publish_display_fields(io.device_mode, io.events, state.slot_cell, views);
    if (!listening) return std::unexpected(listening.error());
    if (!*listening) return false;
    if (!io.events.send(PoseWindow{model.has_pose_window()})) return false;
    redraw_unless_stopped(io);
    state.rate = BatchRate{};
    state.min_ramp_length = views.coarse_dims[0];
    return true;
}

std::expected<Pass, std::string> run_batch(RunningModel& model, const SolverLoopIo& io, LoopState& state,
                                           const LoopSwitches& switches, const Batch& batch, double base_wind_kmh,
                                           const std::string& mode_text) {
    const Clock::time_point t0 = Clock::now();
    state.speed_factor = clamp_speed_change(state.speed_factor, batch.wind_kmh.has_value(),
                                            batch.wind_kmh.value_or(0.0), base_wind_kmh, mode_text);
    model.set_speed_change_ramp(note_batch_request(state.rate, batch.steps, t0, state.min_ramp_length));

    const std::uint64_t steps_before = model.step();
    const bool first_batch = state.base_step == 0 && steps_before == 0;
    if (first_batch) log_startup_step("solver: first batch requested by the window");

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
        state.pose_timing.coarse_steps += result->step - steps_before;
    }
    if (first_batch) log_startup_step(fmt::format("solver: first batch done ({} coarse steps)", step));
    if (switches.forces_interval && (step / 32) % *switches.forces_interval == 0) {
        print_text(fmt::format("FORCES step {} cd {:.4f} cl {:.4f}\n", step, result->cd, result->cl));
    }

    const Clock::time_point t2 = Clock::now();
    publish_batch_result(state.slot_cell, step);
    const Clock::time_point t3 = Clock::now();
    state.waited_s += seconds_since(state.last_batch_end, t0);
    state.step_s += seconds_since(t0, t2);
    state.publish_s += seconds_since(t2, t3);
    state.batch_counter += 1;
    if (switches.solver_timing && state.batch_counter % 50 == 0) {
        const double per_batch = 1000.0 / state.batch_counter;
        print_text(fmt::format("SOLVER TIMING {} batches: wait {:.2f} ms, step {:.2f} ms, publish {:.2f} ms per batch\n",
                               state.batch_counter, state.waited_s * per_batch, state.step_s * per_batch,
                               state.publish_s * per_batch));
    }

    if (!io.events.send(BatchDone{result->drag_n, result->lift_n, step, result->cd, result->cl})) {
        return Pass::EndNormally;
    }
    redraw_unless_stopped(io);
    state.last_batch_end = Clock::now();
    return Pass::Continue;
}

// Model changes, poses and positions built ahead swap or patch the running model; until
// they are in the build the loop says so and goes on with the model it has.
void drop_unserved(const SolverCommand& command) {
    if (std::holds_alternative<std::unique_ptr<ModelChange>>(command)) {
        print_text("kestrum: model change dropped: changing the model of a running run is not in this build\n");
    } else if (std::holds_alternative<std::unique_ptr<PoseJob>>(command)) {
        print_text("kestrum: pose job dropped: posing moving parts in a running run is not in this build\n");
    } else if (std::holds_alternative<std::unique_ptr<ModelUpdateRequest>>(command)) {
        print_text("kestrum: model update request dropped: building positions ahead is not in this build\n");
    }
}

}  // namespace

void solver_timing_print(bool on, std::string_view phase, PoseTimingSums& sums) {
    if (on && sums.batches != 0) {
        print_text(fmt::format("GPU pose time: before {}: {} batches, {} coarse steps, {} ms ({:.2f} ms per coarse step)\n",
                               phase, sums.batches, sums.coarse_steps, sums.ms,
                               sums.ms / static_cast<double>(std::max<std::uint64_t>(sums.coarse_steps, 1))));
    }
    sums = PoseTimingSums{};
}

std::uint64_t note_batch_request(BatchRate& rate, std::uint32_t steps, Clock::time_point now, std::uint64_t minimum) {
    if (rate.last_request) {
        const double s = seconds_since(*rate.last_request, now);
        if (s > 0.0) {
            const double sample = steps / s;
            rate.estimate = rate.estimate > 0.0 ? 0.3 * sample + 0.7 * rate.estimate : sample;
        }
    }
    rate.last_request = now;
    return std::max(round_to_u64(0.5 * rate.estimate), minimum);
}

std::expected<void, std::string> serve_running_model(RunningModel& model, SolverLoopIo io, double base_wind_kmh,
                                                     const std::string& mode_text) {
    LoopState state;
    auto published = publish_built_run(model, io, state);
    if (!published) return std::unexpected(published.error());
    if (!*published) return {};

    const LoopSwitches switches = read_loop_switches();
    state.last_batch_end = Clock::now();
    for (;;) {
        // Frontal-area worker, spec ahead and swaps, pending pose jobs and prefetch lanes
        // (the model-change, pose and build-ahead work) take their turns here.
        if (io.stop && io.stop->load(std::memory_order_relaxed)) return {};
        // Without prefetch work the parallel-work utility runs uncapped.
        set_par_worker_cap(0);
        // Nothing is ever being prepared, so the receive blocks.
        auto command = io.commands.recv();
        if (!command) return {};
        if (const auto* batch = std::get_if<Batch>(&*command)) {
            auto pass = run_batch(model, io, state, switches, *batch, base_wind_kmh, mode_text);
            if (!pass) return std::unexpected(pass.error());
            if (*pass == Pass::EndNormally) return {};
        } else {
            drop_unserved(*command);
        }
    }
}

}  // namespace kestrum

namespace kestrum {
namespace {

// The running model as the loop drives it.
class FastMidRun final : public RunningModel {
public:
    explicit FastMidRun(FastMidModel model) : model_(std::move(model)) {}

    std::expected<AdvanceResult, std::string> advance(double speed_factor, std::uint32_t steps) override {
        return advance_steps_with_ramp(model_, speed_factor, steps);
    }
    void set_speed_change_ramp(std::uint64_t steps) override { model_.speed_change_ramp = steps; }
    std::uint64_t step() const override { return model_step_count(model_); }
    ModelViews level_views() const override { return model_level_views(model_); }
    StepStats step_stats() const override { return model_step_stats(model_); }
    bool has_pose_window() const override {
        const D3q19Model* single = model_.single_grid();
        return single && single->gpu_voxel_pose.has_value();
    }

private:
    FastMidModel model_;
};

}  // namespace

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
    const SolverLoopIo io{start.commands, start.events, start.stop.get(), start.redraw, start.devices->kind};
    return serve_running_model(run, io, start.description.speed_kmh, start.description.solver_mode);
}

}  // namespace kestrum
