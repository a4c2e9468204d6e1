#include "app/sim/solver_events.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/panels/number_text.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_rates.hpp"
#include "app/sim/two_device_intake.hpp"
#include "core/diagnostic_logs.hpp"
#include "gpu/pipeline_cache_store.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum {
namespace {

// Process-wide count of published batches.
std::atomic<std::uint64_t> publication_counter{0};

// The background pipeline-cache save runs once per process.
std::atomic<bool> background_cache_save_started{false};

double seconds_between(RunClock::time_point from, RunClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void request_redraw(const AppState& state) {
    if (state.window) state.window->request_redraw();
}

// While the Freeze loop plays its stored frames instead of the run, the solving clock stands.
bool freeze_playing(const AppState& state) { return state.freeze_playing; }

// Smoke particles driven by the "early" mean flow: the redraw asks for the batch itself
// after the view's work.
bool early_smoke(const AppState& state) {
    return state.settings.view_mode == "smoke" && state.settings.particle_flow == "early";
}

double tunnel_cells(const ModelViews& views) { return static_cast<double>(views.coarse_dims[0]); }

void restart_averaging(SolverHandle& handle) {
    handle.force_average.reset();
    handle.convergence.clear();
    handle.converged = false;
}

std::uint64_t ramp_length_of(const ModelViews& views) {
    const auto levels = static_cast<std::int32_t>(views.levels.size());
    return soft_start_ramp_steps(std::max(levels - 1, 0));
}

void update_rate(SolverHandle& handle, std::uint64_t steps, RunClock::time_point now) {
    auto& sample = handle.timing.rate_sample;
    if (!sample || steps <= sample->second) {
        sample = std::pair{now, steps};
        return;
    }
    const double seconds = seconds_between(sample->first, now);
    if (seconds < 0.25) return;
    const double r = static_cast<double>(steps - sample->second) / seconds;
    handle.rate = handle.rate ? 0.3 * r + 0.7 * *handle.rate : r;
    sample = std::pair{now, steps};
}

void update_convergence(SolverHandle& handle, RunStats& stats, double cd, double d_cells, double l_cells, double u) {
    const std::uint64_t steps = stats.steps;
    handle.convergence.emplace_back(steps, cd);
    const double w = std::max(5.0 * d_cells / u, 0.5 * l_cells / u);
    const double s = static_cast<double>(steps);
    while (!handle.convergence.empty() && static_cast<double>(handle.convergence.front().first) < s - 2.0 * w) {
        handle.convergence.pop_front();
    }
    const double warm = 3.0 * l_cells / u;
    if (s < warm) {
        stats.convergence = ConvergenceState::WarmingUp;
        stats.convergence_progress =
            static_cast<std::uint32_t>(std::min(std::floor(100.0 * s / warm), 4294967295.0));
        return;
    }
    double sum_a = 0.0, sum_b = 0.0;
    std::size_t n_a = 0, n_b = 0;
    for (const auto& [step, value] : handle.convergence) {
        const double t = static_cast<double>(step);
        if (t > s - w && t <= s) {
            sum_a += value;
            ++n_a;
        } else if (t > s - 2.0 * w && t <= s - w) {
            sum_b += value;
            ++n_b;
        }
    }
    if (n_a == 0 || n_b == 0) {
        stats.convergence = ConvergenceState::Measuring;
        return;
    }
    const double a = sum_a / static_cast<double>(n_a);
    const double b = sum_b / static_cast<double>(n_b);
    const double d = std::abs(a - b) / std::max(std::abs(a), 0.05);
    stats.convergence_change = d;
    if (d < 0.02) handle.converged = true;
    if (d > 0.04) handle.converged = false;
    stats.convergence = handle.converged ? ConvergenceState::Converged : ConvergenceState::NotConverged;
}

void publish_views(SolverHandle& handle, ModelViews views) {
    const std::uint64_t number = publication_counter.fetch_add(1);
    handle.views = ViewsCopy{std::move(views), number};
    if (!handle.first_views_generation) handle.first_views_generation = number;
}

// The two-device mode's slots for the frame, and the display masks on the view's device.
void take_slots_ready(const AppState& state, SolverHandle& handle, const SlotsReady& ready) {
    handle.slots = ready.state;
    if (!handle.two_device || !handle.two_device_batch || !state.devices) return;
    take_display_masks(handle, ready.display_masks, state.devices->view_device, state.devices->view_queue);
    if (!handle.first_slots_generation) handle.first_slots_generation = handle.two_device_batch->generation;
}

void note_model_applied(AppState& state, SolverHandle& handle, const ModelApplied& applied) {
    handle.model_applied_count += 1;
    handle.model_applied_step = applied.step;
    handle.last_model_applied = AppliedModel{applied.mesh, applied.kept_on_gpu};
    if (handle.awaiting_pose_window) {
        handle.awaiting_pose_window = false;
        fmt::print("Window: GPU voxel window in the run at step {} (no new settling)\n", applied.step);
    } else if (!handle.anim_limit) {
        double until = static_cast<double>(applied.step);
        if (handle.views) {
            until += std::ceil(tunnel_cells(handle.views->views) / handle.views->views.lattice_inflow_velocity);
        }
        handle.update_settle_until = until;
        fmt::print("Window: model update at step {}, settling until step {}\n", applied.step, until);
        restart_averaging(handle);
    }
    std::fflush(stdout);
    handle.model_applied = true;
    state.model_updated = true;
}

enum class EventOutcome { Go, Stopped };

// u ÷ D: from the published views, or for the separate solver, which publishes none, from
// the arguments it was started with.
std::optional<double> reference_lengths_per_step(const SolverHandle& handle) {
    if (handle.views) {
        const ModelViews& v = handle.views->views;
        return v.lattice_inflow_velocity / v.cells_per_reference_length;
    }
    if (!handle.child) return std::nullopt;
    const auto scales = arg_scales(handle.args);
    if (!scales) return std::nullopt;
    return scales->lattice_speed / scales->reference_cells;
}

EventOutcome take_batch(AppState& state, SolverHandle& handle, const BatchDone& batch, RunClock::time_point now) {
    end_startup_timeline("first flow steps on screen", now);
    save_pipeline_cache_after_batch(state);
    if (!std::isfinite(batch.cd) || !std::isfinite(batch.cl)) {
        stop_run_with_error(state, kDivergedText);
        return EventOutcome::Stopped;
    }
    update_rate(handle, batch.step, now);
    const std::uint64_t ds = batch.step >= handle.last_step ? batch.step - handle.last_step : batch.step;
    if (handle.views) update_run_stats(handle, batch, ds);
    else keep_batch_forces(handle, batch);

    if (handle.pending_requests > 0) handle.pending_requests -= 1;
    if (!handle.outstanding.empty()) handle.outstanding.pop_front();
    handle.last_step = batch.step;
    handle.batch_seen = true;

    // Taken once the batch is booked: the wind is then the one the solver runs with after it.
    ForceSample sample{.cd = batch.cd, .cl = batch.cl, .drag_n = batch.drag_n, .lift_n = batch.lift_n};
    if (const auto per_step = reference_lengths_per_step(handle)) sample.time_du = static_cast<double>(batch.step) * *per_step;
    sample.wind_kmh = current_wind_kmh(handle).value_or(0.0);
    state.force_records_dropped += append_force_sample(state.force_history, sample);
    return EventOutcome::Go;
}

// Takes every waiting event; false when the run stopped on one of them.
bool take_events(AppState& state, SolverHandle& handle, RunClock::time_point now) {
    std::vector<SolverEvent> events;
    while (auto event = handle.events.try_recv()) events.push_back(std::move(*event));

    const auto batches = static_cast<std::uint32_t>(
        std::count_if(events.begin(), events.end(), [](const SolverEvent& e) { return std::holds_alternative<BatchDone>(e); }));
    if (batches > 0) {
        note_batch_pace(handle, batches, now);
    } else if (!state.run_wanted || handle.pending_requests == 0) {
        handle.timing.last_batch.reset();
    }

    for (SolverEvent& event : events) {
        if (auto* report = std::get_if<GridReport>(&event)) {
            state.grid_report = *report;
        } else if (auto* batch = std::get_if<BatchDone>(&event)) {
            if (take_batch(state, handle, *batch, now) == EventOutcome::Stopped) return false;
        } else if (auto* views = std::get_if<LevelViews>(&event)) {
            publish_views(handle, std::move(views->views));
            if (handle.two_device) begin_two_device_batch(handle, *handle.views);
        } else if (auto* slots = std::get_if<SlotsReady>(&event)) {
            take_slots_ready(state, handle, *slots);
        } else if (auto* stopped = std::get_if<Stopped>(&event)) {
            stop_run_with_error(state, stopped->text);
            return false;
        } else if (auto* applied = std::get_if<ModelApplied>(&event)) {
            note_model_applied(state, handle, *applied);
        } else if (auto* flag = std::get_if<PoseWindow>(&event)) {
            handle.pose_window = flag->present;
        }
    }
    return true;
}

void update_solving_time(AppState& state, RunClock::time_point now) {
    if (!state.run_wanted || freeze_playing(state)) {
        state.solving_clock.reset();
        return;
    }
    if (state.solving_clock) state.solving_seconds += std::min(seconds_between(*state.solving_clock, now), 1.0);
    state.solving_clock = now;
}

std::optional<std::string> fired_stop_rule(const AppState& state, const SolverHandle& handle) {
    const RunStats& stats = *handle.stats;
    const std::string_view rule = state.settings.stop_when.value();
    const double n = state.settings.stop_n;
    if (rule == "steps") {
        if (static_cast<double>(stats.steps) >= n) return fmt::format("step {}", stats.steps);
        return std::nullopt;
    }
    if (stats.phase != RunPhase::Averaging) return std::nullopt;
    double f = 0.0;
    if (handle.views) {
        const ModelViews& v = handle.views->views;
        f = static_cast<double>(stats.steps) * v.lattice_inflow_velocity / tunnel_cells(v);
    }
    if (rule == "pass" && f >= n) return fmt::format("{} flow-throughs", fixed_decimals(f, 1));
    if (rule == "time" && state.solving_seconds >= 60.0 * n) {
        return fmt::format("{} min of solving", fixed_decimals(state.solving_seconds / 60.0, 1));
    }
    if (rule == "conv" && stats.convergence == ConvergenceState::Converged) {
        return fmt::format("converged after {} flow-throughs", fixed_decimals(f, 1));
    }
    return std::nullopt;
}

void apply_stop_rule(AppState& state, const SolverHandle& handle) {
    if (!handle.stats || !state.run_wanted || state.stopped_by_rule) return;
    const auto text = fired_stop_rule(state, handle);
    if (!text) return;
    state.stopped_by_rule = true;
    state.run_wanted = false;
    state.stop_reason = fmt::format("Stopped: {}", *text);
    fmt::print("Check stop: {}\n", *state.stop_reason);
    std::fflush(stdout);
}

std::uint64_t whole_number(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::llround(value));
}

void update_status(AppState& state, const SolverHandle& handle, const std::string& text, std::uint64_t steps_before,
                   bool had_stats) {
    // The run's text goes into the scene's slot only: a message written this frame or earlier
    // (a save, the animation's progress) stays until its own writer or a new run text replaces it.
    std::string shown = text;
    if (state.run_wanted) {
        state.stop_reason.reset();
    } else if (state.stop_reason) {
        if (state.stopped_by_rule && state.settings.stop_when == "steps" && state.stop_reason->starts_with("Stopped: step")) {
            state.stop_reason = fmt::format("Stopped: step {} (set {})", format_thousands(handle.last_step),
                                            format_thousands(whole_number(state.settings.stop_n)));
        }
        shown = *state.stop_reason;
    }
    const bool changed =
        state.scene_status != shown || handle.last_step != steps_before || had_stats != handle.stats.has_value();
    set_scene_status(state, std::move(shown));
    if (changed) request_redraw(state);
}

}  // namespace

std::uint8_t batches_in_flight_limit(double seconds_per_batch, double frame_interval) {
    const double t = 0.1 + 1.5 * frame_interval;
    const double wanted = std::clamp(std::ceil(t / std::max(seconds_per_batch, 0.0001)), 0.0, 255.0);
    return static_cast<std::uint8_t>(std::clamp(wanted, 2.0, 16.0));
}

void note_batch_pace(SolverHandle& handle, std::uint32_t batches, RunClock::time_point now) {
    RunTiming& timing = handle.timing;
    if (!timing.last_batch) {
        timing.last_batch = now;
        timing.seconds_per_batch = 0.016;
        return;
    }
    const double b = seconds_between(*timing.last_batch, now) / batches;
    if (b < 1.0) timing.seconds_per_batch = 0.3 * b + 0.7 * timing.seconds_per_batch;
    timing.last_batch = now;
    handle.ahead = batches_in_flight_limit(timing.seconds_per_batch, timing.frame_interval);
}

// A solver in its own process sends no level views, so the run's phases, scales and averages
// cannot be worked out; its step and forces still make the forces panel and the CSV.
void keep_batch_forces(SolverHandle& handle, const BatchDone& batch) {
    RunStats& stats = handle.stats ? *handle.stats : handle.stats.emplace();
    stats.steps = batch.step;
    stats.cd = batch.cd;
    stats.cl = batch.cl;
    stats.drag_n = batch.drag_n;
    stats.lift_n = batch.lift_n;
}

void update_run_stats(SolverHandle& handle, const BatchDone& batch, std::uint64_t ds) {
    const ModelViews& v = handle.views->views;
    const double u = v.lattice_inflow_velocity;
    const double l_cells = tunnel_cells(v);
    const double d_cells = v.cells_per_reference_length;
    const std::uint64_t steps = batch.step;
    const double s = static_cast<double>(steps);
    const double m = static_cast<double>(ramp_length_of(v)) + std::ceil(l_cells / u);

    keep_batch_forces(handle, batch);
    RunStats& stats = *handle.stats;
    stats.first_flow_through_percent = static_cast<std::uint32_t>(std::min(std::floor(100.0 * s * u / l_cells), 99.0));
    stats.flow_through_du = l_cells / d_cells;
    stats.reference_length_m = d_cells * v.cell_size;
    std::uint32_t finest_scale = 1;
    for (const ModelLevelView& level : v.levels) finest_scale = std::max(finest_scale, level.scale);
    stats.smallest_cell_mm = 1000.0 * v.cell_size / finest_scale;
    stats.model_update_read_back = handle.last_model_applied && !handle.last_model_applied->kept_on_gpu;

    const bool update_settling = handle.model_applied_count > 0 && handle.update_settle_until > s;
    const bool speed_settling = handle.wind_change && handle.wind_change->settle_until > s;
    if (update_settling) {
        const double from = static_cast<double>(handle.model_applied_step);
        stats.phase = RunPhase::SettlingAfterUpdate;
        stats.settle_fraction = (s - from) / std::max(handle.update_settle_until - from, 1.0);
        stats.settle_left_du = u * (handle.update_settle_until - s) / d_cells;
    } else if (speed_settling) {
        const WindChange& change = *handle.wind_change;
        const double from = static_cast<double>(change.step);
        stats.phase = RunPhase::SettlingAfterSpeedChange;
        stats.settle_fraction = (s - from) / (change.settle_until - from);
        stats.settle_left_du = change.lattice_speed * (change.settle_until - s) / d_cells;
    } else if (s < m) {
        stats.phase = RunPhase::WarmingUp;
        stats.settle_fraction = s / m;
        stats.settle_left_du = u * (m - s) / d_cells;
    } else {
        stats.phase = RunPhase::Averaging;
        if (!handle.force_average) handle.force_average = ForceAverage{.start_step = steps - std::min(ds, steps)};
        ForceAverage& avg = *handle.force_average;
        const double w = static_cast<double>(ds);
        avg.weight_sum += w;
        avg.cd_sum += w * batch.cd;
        avg.cl_sum += w * batch.cl;
        avg.drag_sum += w * batch.drag_n;
        avg.lift_sum += w * batch.lift_n;
    }
    stats.averaging = handle.force_average.has_value();
    if (const auto& avg = handle.force_average; avg && avg->weight_sum > 0.0) {
        stats.avg_cd = avg->cd_sum / avg->weight_sum;
        stats.avg_cl = avg->cl_sum / avg->weight_sum;
        stats.avg_drag_n = avg->drag_sum / avg->weight_sum;
        stats.avg_lift_n = avg->lift_sum / avg->weight_sum;
        stats.avg_start_du = u * static_cast<double>(avg->start_step) / d_cells;
        stats.avg_duration_du = u * static_cast<double>(steps - avg->start_step) / d_cells;
    }

    if (!update_settling && !speed_settling && s >= m) update_convergence(handle, stats, batch.cd, d_cells, l_cells, u);

    stats.steps_per_second = handle.rate.value_or(0.0);
    if (stats.steps_per_second > 0.0) stats.seconds_per_flow_through = (l_cells / u) / stats.steps_per_second;
}

std::optional<double> applied_wind_kmh(const SolverHandle& handle) {
    return handle.applied_wind ? handle.applied_wind : speed_arg_value(handle.args);
}

void apply_live_speed(SolverHandle& handle, double target_kmh, bool run_wanted) {
    if (!handle.views) return;
    const auto v = speed_arg_value(handle.args);
    if (!v) return;
    const bool precise = std::find(handle.args.begin(), handle.args.end(), "--solver=precise") != handle.args.end();
    const auto [lo, hi] = live_speed_range_of(*v, precise);
    const double target = std::clamp(target_kmh, lo, std::max(lo, hi));
    const std::uint64_t a = handle.last_step;
    if (!run_wanted) return;
    if (a == 0) {
        handle.applied_wind = target;
        return;
    }
    if (std::abs(target - handle.applied_wind.value_or(*v)) < 1e-9) return;

    const ModelViews& views = handle.views->views;
    const double u = views.lattice_inflow_velocity;
    const double l_cells = tunnel_cells(views);
    handle.applied_wind = target;
    const double u_new = target * u / *v;
    double length = l_cells;
    if (handle.stats) length = std::max(l_cells, std::round(0.5 * handle.rate.value_or(0.0)));
    // The solver takes the new wind with the next batch asked of it, after the steps already on
    // their way, and ramps from the speed it has there: during an earlier change's ramp that is
    // where the ramp has got to, not the run's first wind.
    const double from = estimated_inflow_speed(handle).value_or(u);
    const std::uint64_t start = a + outstanding_steps(&handle);
    handle.ramp_override = InflowRamp{.start_step = start, .from = from, .to = u_new, .steps = length};
    WindChange change = handle.wind_change.value_or(WindChange{});
    change.count += 1;
    change.wind_kmh = target;
    change.step = a;
    change.settle_until = static_cast<double>(a) + length + std::ceil(l_cells / u_new);
    change.lattice_speed = u_new;
    handle.wind_change = change;
    restart_averaging(handle);
}

void stop_run_with_error(AppState& state, const std::string& text) {
    state.solver.reset();
    state.run_wanted = false;
    state.last_error = text;
    set_scene_status(state, text);
    request_redraw(state);
}

void save_pipeline_cache_after_batch(AppState& state) {
    const bool sync = env_var_present("KESTRUM_CACHE_SYNC");
    if (!sync && background_cache_save_started.load()) return;
    if (!gpu::claim_pipeline_cache_save()) return;
    if (sync) {
        gpu::save_pipeline_cache();
        return;
    }
    background_cache_save_started.store(true);
    try {
        state.pipeline_cache_saver = std::jthread([] { gpu::save_pipeline_cache(); });
    } catch (const std::system_error&) {
        gpu::pipeline_cache_saving.store(false);
    }
}

void handle_solver_events(AppState& state, RunClock::time_point now) {
    // The state owns the handle; a stop below drops it, so keep it alive for this call.
    const std::shared_ptr<SolverHandle> owner = state.solver;
    if (!owner) return;
    SolverHandle& handle = *owner;
    const bool held = state.run_held || early_smoke(state);
    const std::uint64_t steps_before = handle.last_step;
    const bool had_stats = handle.stats.has_value();

    RunTiming& timing = handle.timing;
    if (timing.last_frame) {
        const double dt = seconds_between(*timing.last_frame, now);
        if (dt < 0.5) timing.frame_interval = 0.2 * dt + 0.8 * timing.frame_interval;
    }
    timing.last_frame = now;

    if (!take_events(state, handle, now)) return;

    if (state.live_speed_target) apply_live_speed(handle, *state.live_speed_target, state.run_wanted);

    if (!held) {
        auto requested = request_batch(handle, state.run_wanted, state.live_speed_target, handle.ahead);
        if (!requested) {
            stop_run_with_error(state, requested.error());
            return;
        }
    }

    std::string text;
    if (state.run_wanted) {
        if (!handle.batch_seen) text = "Preparing mesh and solver...";
    } else if (handle.pending_requests > 0) {
        text = "Pausing after the current batch...";
    }

    const double rate = handle.rate.value_or(0.0);
    const bool summary = state.setup_summary && state.setup_summary->has_value();
    if (state.run_wanted && !freeze_playing(state) && handle.stats && summary && rate > 0.0) {
        const std::string mode = state.running_solver_mode.value_or(std::string(state.settings.solver_mode.value()));
        write_solver_rates(mode, (*state.setup_summary)->updates_per_step * rate);
    }

    update_solving_time(state, now);
    apply_stop_rule(state, handle);
    update_status(state, handle, text, steps_before, had_stats);
    state.run_info = handle.stats;
    if (auto wind = applied_wind_kmh(handle)) state.run_speed_kmh = wind;
}

}  // namespace kestrum
