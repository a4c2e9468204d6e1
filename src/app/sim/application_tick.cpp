/*
 * Moves the application forward by one tick: link messages, the animation job, the wheels, pending
 * requests, the solver and finished model builds, in a fixed order. Requests are flags in AppState
 * that the matching step clears as it reads them, so each acts once. Steps rely on the ones
 * before: the step limit follows the animation's tick, old run data is cleared after a stop or
 * apply, and the new run is started after that. The scripted checks raise the same flags as a user
 * would and keep their progress in phase counters between ticks.
 */
#include "app/sim/application_tick.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/link/animation_end_worker.hpp"
#include "app/link/animation_job_tick.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/pose_by_matrices.hpp"
#include "app/project/model_build_job.hpp"
#include "app/record/finished_recordings.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/automation_outputs.hpp"
#include "app/shell/command_line.hpp"
#include "app/shell/error_report.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_events.hpp"
#include "app/view/movview.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "geometry/mesh/placement.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

// Traces a stretch of the tick that took more than 100 ms.
void trace_slow(std::string_view label, Clock::time_point since) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    if (ms > 100.0) pose_trace(fmt::format("window {} {:.0f} ms", label, ms));
}

void request_redraw(const AppState& state) {
    if (state.window) state.window->request_redraw();
}

std::string geometry_cache_pair() {
    // The two counters are loaded one after the other, so a build counting at the same time can
    // fall between them.
    const GeometryCacheCounters& counters = geometry_cache_counters();
    return fmt::format("({}, {})", counters.hits.load(), counters.misses.load());
}

double current_speed_kmh(const Settings& settings) {
    return speed_kmh_of(settings.speed, settings.speed_unit.value());
}

// The first match wins. "--solver=precise" gives "precise", and a bare "--solver=" gives an empty
// string, which is not the same as none.
std::optional<std::string> solver_arg_value(const std::vector<std::string>& args) {
    constexpr std::string_view prefix = "--solver=";
    for (const std::string& arg : args) {
        if (arg.starts_with(prefix)) return arg.substr(prefix.size());
    }
    return std::nullopt;
}

void take_wheel_search_result(AppState& state) {
    if (!state.wheel_search) return;
    auto message = state.wheel_search->results.try_recv();
    // Empty means that the search is still running, so it is asked again at the next tick. Any
    // other receive error counts as a failed search below.
    if (!message && message.error() == RecvError::Empty) return;
    if (message && *message) {
        std::vector<std::pair<VehicleWheel, bool>> list;
        for (const VehicleWheel& wheel : **message) list.emplace_back(wheel, true);
        state.wheels_found = !list.empty();
        // Found wheels open their header; nothing here closes it again.
        if (!list.empty()) state.wheels_open = true;
        state.wheel_list = std::move(list);
    } else {
        // Stores an empty list, not none: start_wanted_wheel_search starts by itself while there
        // is no list, so none would repeat a failed search at every tick.
        state.wheel_list.emplace();
        state.wheel_message = message ? message->error() : std::string("Wheel search failed");
    }
    state.wheel_search.reset();
    state.wheel_search_running = false;
}

// The scene source must exist, as it is dereferenced at once; update_wheels checks this before
// calling.
void start_wanted_wheel_search(AppState& state) {
    const SceneSource& model = *state.scene_source;
    const bool automatic = state.settings.floor == "2" && !state.wheel_list;
    // The exchange stands on the left so that it runs even when the automatic case holds. A
    // request made during a running search is therefore used up and does not start a second one.
    const bool wanted = std::exchange(state.wheel_search_request, false) || automatic;
    if (state.wheel_search_running || !wanted) return;

    const double unit = unit_metres(state.settings.unit.value()) * model.scale;
    const auto up = parse_axis(state.settings.up.value());
    const auto front = parse_axis(state.settings.front.value());
    // Returning here leaves wheel_list unset, so an automatic search is tried again at the next
    // tick, while an explicit request has already been consumed.
    if (!up || !front) return;
    const auto placement = place_model(model.mesh->min, model.mesh->max, unit, *up, *front);
    if (!placement) return;
    WheelAxisMap axes{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) axes[r][k] = placement->axes[r][k];
    }
    state.wheel_search = start_wheel_search(model.mesh->triangles, axes);
    state.wheel_search_running = true;
    state.wheel_message.reset();
    // Without a list the automatic condition holds again, and it is wheel_search_running that
    // keeps a second search from starting before the result comes in.
    state.wheel_list.reset();
}

// Values are compared exactly and in order, so the smallest change of a wheel, a changed flag or a
// different order counts as a new list.
bool same_wheels(const std::vector<std::pair<VehicleWheel, bool>>& a, const std::vector<std::pair<VehicleWheel, bool>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const VehicleWheel& x = a[i].first;
        const VehicleWheel& y = b[i].first;
        if (x.center != y.center || x.axis != y.axis || x.radius != y.radius || x.width != y.width ||
            x.score != y.score || a[i].second != b[i].second) {
            return false;
        }
    }
    return true;
}

void share_wheel_list(const AppState& state) {
    static const std::vector<std::pair<VehicleWheel, bool>> none;
    const auto& current = state.wheel_list ? *state.wheel_list : none;
    SharedWheelList& shared = shared_wheel_list();
    // Comparison and copy happen under one lock, so a reader holding the mutex sees a whole list.
    // The copy is skipped while nothing has changed, which is the usual case from tick to tick.
    std::lock_guard lock(shared.mutex);
    if (!same_wheels(shared.wheels, current)) shared.wheels = current;
}

void take_stop_request(AppState& state) {
    // Reading the flag also clears it, so one request stops one run. With run_wanted false,
    // start_run_when_wanted does not start again later in this tick, unless a recording waits for
    // a run.
    if (!std::exchange(state.stop_request, false)) return;
    state.solver.reset();
    state.run_wanted = false;
    state.scene_status.clear();
    state.status_message.clear();
}

void take_apply_request(AppState& state) {
    if (!std::exchange(state.apply_request, false)) return;
    // The timeline starts before the old solver is released, so the time taken to stop it is
    // counted. run_wanted is left alone, and that is what lets start_run_when_wanted begin the new
    // run in the same tick.
    start_startup_timeline(fmt::format("Apply ({})", state.settings.solver_mode.value()));
    state.solver.reset();
    log_startup_step("old run stopped");
}

void take_discard_request(AppState& state) {
    // The flag is cleared before applied_settings is tested, so a request made with nothing
    // applied is dropped and does not wait for later.
    if (!std::exchange(state.discard_request, false) || !state.applied_settings) return;
    discard_changes(state.settings, *state.applied_settings);
    state.status_message = "Changes discarded";
}

void clear_run_without_solver(AppState& state) {
    if (state.solver) return;
    // A force history loaded with a project belongs to no run and is kept; one left by an ended
    // run is removed together with its chart.
    if (!state.history_from_project && !state.force_history.empty()) {
        state.force_history.clear();
        reset_force_chart(state);
    }
    state.grid_report.reset();
    state.run_info.reset();
    state.live_speed_range.reset();
    // A solver chosen with no run applies at the next Start: no run is left to switch.
    state.running_solver_mode.reset();
    state.changes_pending = false;
}

// A recording opened for playback waits for a running model of its project copy.
bool recording_waits_for_run(const AppState& state) { return state.waiting_recording != nullptr; }

void start_run_when_wanted(AppState& state, const RunArguments& current_args) {
    if (state.solver || !(state.run_wanted || recording_waits_for_run(state))) return;
    // Only a wanted run waits for the wheel search; one started just for a waiting recording goes
    // ahead. The redraw request brings another tick, so that the end of the search is noticed.
    if (state.wheel_search_running && state.run_wanted) {
        state.status_message = "Finding wheels… the run starts when the search is done";
        request_redraw(state);
        return;
    }
    start_wanted_run(state, current_args);
}

}  // namespace

SharedWheelList& shared_wheel_list() {
    // Built once on first use and shared by all callers, who have to hold its mutex while they
    // touch the list.
    static SharedWheelList list;
    return list;
}

namespace {

// The step a playing animation must not be passed at: the due step of its awaited or next
// position, never before its last landing + 2. None while no job plays.
std::optional<std::uint64_t> animation_stop_step(const AppState& state) {
    if (!state.animation) return std::nullopt;
    const AnimationJob& job = *state.animation;
    if (job.state != AnimationJobState::Playing || job.ended) return std::nullopt;
    return frame_target_step(job);
}

// None stands for no limit: 10 and none give 10, 10 and 7 give 7, and two nones leave the run
// unlimited.
std::optional<std::uint64_t> lower_step(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
}

}  // namespace

bool capture_step_reached(const AppState& state) {
    const std::optional<std::uint64_t> stop = animation_stop_step(state);
    if (!stop || !state.solver) return false;
    const SolverHandle& solver = *state.solver;
    // Before the first batch of this run has been seen, last_step is not used and the count starts
    // from 0. Steps already requested are added: 100 acknowledged and 20 outstanding reach a stop
    // at 120, so no further batch may be asked for.
    const std::uint64_t acknowledged = solver.batch_seen ? solver.last_step : 0;
    return acknowledged + outstanding_steps(&solver) >= *stop;
}

void set_capture_step_limit(AppState& state) {
    // The run stops at whichever comes first: the animation's next position, which must be in
    // the flow before the run passes it, or the recording video's next frame on simulation
    // time. While an animation plays, its landing positions open no settling window.
    const std::optional<std::uint64_t> animation = animation_stop_step(state);
    if (state.solver) {
        const std::optional<std::uint64_t> video = state.video ? video_stop_step(*state.video) : std::nullopt;
        // Set at every call, so a cap from an ended animation or video disappears when both are
        // none.
        state.solver->step_cap = lower_step(animation, video);
        state.solver->anim_limit = animation.has_value();
    }
    // Looks at the animation's stop alone. A video's next frame caps the steps but does not mark
    // the run as held.
    state.run_held = capture_step_reached(state);
}

void update_wheels(AppState& state) {
    // Collected first, so wheels found since the last tick reach the settings in this one.
    take_wheel_search_result(state);
    if (!state.scene_source) {
        state.settings.wheels.clear();
    } else {
        start_wanted_wheel_search(state);
        static const std::vector<std::pair<VehicleWheel, bool>> none;
        // Computed again from wheel_list at every call, which makes that list the source: a value
        // written straight into settings.wheels lasts only until the next tick.
        state.settings.wheels = wheels_in_tunnel_frame(*state.scene_source->mesh, state.settings,
                                                       state.scene_source->scale,
                                                       state.wheel_list ? *state.wheel_list : none);
    }
    share_wheel_list(state);
}

// Decides whether the settings differ from the running solver in a way that needs a new run. A
// speed inside the live range does not: it becomes the target of the running solver. Everything
// else that changes the arguments sets changes_pending.
void compare_with_running_run(AppState& state, const RunArguments& current_args) {
    if (!state.solver) return;
    const SolverHandle& handle = *state.solver;
    const double now_kmh = current_speed_kmh(state.settings);
    // The range is built around the speed the run was started with, not the one set now, so moving
    // the speed does not shift the range.
    const double v = speed_arg_value(handle.args).value_or(now_kmh);
    state.running_solver_mode = solver_arg_value(handle.args);
    state.live_speed_range = live_speed_range_of(v, state.running_solver_mode == "precise");
    // Settings that give no valid arguments cannot match the run, so they count as a pending
    // change.
    if (!current_args) {
        state.changes_pending = true;
        return;
    }
    // The speed is taken out on both sides because it is judged separately against the live range
    // below.
    if (without_speed_argument(*current_args) != without_speed_argument(handle.args)) {
        state.changes_pending = true;
        return;
    }
    const auto [lo, hi] = *state.live_speed_range;
    // With a range of 50 to 200 km/h, 120 is passed on as the live target, while 250 is pending
    // and leaves the old target in place. Both ends of the range are still allowed.
    state.changes_pending = now_kmh < lo || now_kmh > hi;
    if (!state.changes_pending) state.live_speed_target = now_kmh;
}

void run_automation_switches(AppState& state) {
    const std::uint64_t batches = batches_taken(state);
    // With no batch count given, n is 0 and the conditions hold as soon as a wanted run has a
    // solver.
    const std::uint64_t n = state.start_batches.value_or(0);
    const bool running = state.run_wanted && state.solver && batches >= n;

    // Takes one mode off the front at a time and asks for an apply, which tick_application
    // consumes right after this function. Once the list is empty, the branch below ends the run,
    // unless a screenshot or frame statistics are still asked for.
    if (state.switch_given && running && !state.switch_modes.empty()) {
        const std::string next = state.switch_modes.front();
        state.switch_modes.erase(state.switch_modes.begin());
        print_text(fmt::format("Check switch {} -> {} after {} batches; geometry cache (hits, misses) {}\n",
                               state.settings.solver_mode.value(), next, batches, geometry_cache_pair()));
        state.settings.solver_mode.set(next);
        state.force_history.clear();
        reset_force_chart(state);
        state.apply_request = true;
    } else if (state.switch_given && running && !state.screenshot_path && !state.frame_stats_enabled) {
        print_text(fmt::format("Check switch end {} after {} batches; geometry cache (hits, misses) {}\n",
                               state.settings.solver_mode.value(), batches, geometry_cache_pair()));
        state.exit_requested = true;
    }

    if (state.wind_at && state.run_wanted && state.solver && batches >= state.wind_at->first) {
        const double new_kmh = state.wind_at->second;
        // The speed is stored in the unit on display, and factor is the km/h in one such unit.
        // With metres per second it is 3.6, so 90 km/h is stored as 25.
        const double factor = speed_kmh_of(1.0, state.settings.speed_unit.value());
        print_text(fmt::format("Check wind {} -> {} km/h after {} batches ({})\n",
                               plain_decimal(current_speed_kmh(state.settings)), plain_decimal(new_kmh), batches,
                               status_line(state)));
        state.settings.speed = new_kmh / factor;
        // Clearing the request makes the change happen once; otherwise it would override the speed
        // at every later tick.
        state.wind_at.reset();
    }
    run_freeze_automation(state);
    run_rec_automation(state);
}

namespace {

// The failed recording's notice with the folder it went to, or the one --rec named.
std::string rec_failure(const AppState& state) {
    // rec_at must be set, since its folder is used when no recording folder exists. The only
    // caller has already tested it.
    const std::string folder = state.recording_folder ? state.recording_folder->string() : state.rec_at->first;
    return fmt::format("{} ({})", state.recording_notice, folder);
}

}  // namespace

// Moves through phases, at most one a tick: 0 waits for the moment to ask for a recording, 1 waits
// for batch n and asks for the stop, 2 waits until the recording has ended and reports it, and 3
// does nothing more.
void run_rec_automation(AppState& state) {
    if (!state.rec_at) return;
    const auto& [mode, n] = *state.rec_at;
    const std::uint64_t batches = batches_taken(state);
    if (state.rec_phase == 0) {
        // A named folder is recorded into once the project saved there first is done; a run
        // (or job) that the failed save ended records nothing.
        if (state.rec_check_save || state.exit_requested || state.exit_error || state.job_error) return;
        // In this mode the request is made as soon as a scene is loaded, without waiting for a
        // run. The other modes wait for run_info.
        if (mode == "temp-armed" && state.scene_source && !state.rec_armed) {
            state.rec_request = true;
            print_text("Check rec: armed before Start\n");
            state.rec_phase = 1;
        } else if (state.run_info) {
            state.rec_request = true;
            state.rec_phase = 1;
        }
    } else if (state.rec_phase == 1 && batches >= n) {
        print_text(fmt::format("Check rec: stop after {} batches ({})\n", batches, state.recording_notice));
        // A recording that already stopped by itself (a full disk) stays stopped: the request
        // toggles, and would start another one.
        if (state.recording_active || state.rec_armed) state.rec_request = true;
        state.rec_phase = 2;
    } else if (state.rec_phase == 2 && !state.recording_active && !state.rec_request) {
        print_text(fmt::format("Check rec: {}\n", state.recording_notice));
        // The recording asked for is an output of the run: one that could not be made or saved
        // fails the run, whose other outputs still come.
        if (recording_failed(state.recording_notice)) report_failed_output(state, rec_failure(state));
        if (state.recording_prompt) {
            print_text(fmt::format("Check rec: asks Save/Discard for {} (video only {})\n",
                                   state.recording_prompt->name, state.recording_prompt->video_only));
            // Only this mode answers the question itself, by discarding. In the others the prompt
            // is left open here.
            if (mode == "temp-armed") state.recording_prompt_answer = kDiscardRecording;
        }
        state.run_wanted = false;
        state.rec_phase = 3;
    }
}

// Capture, stop and playback are all the same Toggle action, so the phase tells which one is being
// asked for. Phase 0 begins once a solver exists, phase 1 stops at the given batch, and phase 2
// plays once recording has ended with at least two frames.
void run_freeze_automation(AppState& state) {
    if (!state.freeze_at) return;
    const std::uint64_t batches = batches_taken(state);
    const std::uint64_t frames = state.freeze ? state.freeze->count : 0;
    if (state.freeze_phase == 0 && state.solver) {
        state.freeze_action = FreezeAction::Toggle;
        state.freeze_phase = 1;
    } else if (state.freeze_phase == 1 && batches >= *state.freeze_at) {
        print_text(fmt::format("Check freeze: stop after {} batches, {} frames\n", batches, frames));
        state.freeze_action = FreezeAction::Toggle;
        state.freeze_phase = 2;
    } else if (state.freeze_phase == 2 && !state.freeze_recording && frames > 1) {
        // state.freeze exists here, because without it frames is 0 and the branch is not entered.
        const FreezeLoop& loop = *state.freeze;
        print_text(fmt::format("Check freeze: play {} / {} frames, f = {}, every {} steps\n", frames, loop.capacity,
                               loop.position, loop.interval));
        state.freeze_action = FreezeAction::Toggle;
        state.playback_started = Clock::now();
        state.freeze_phase = 3;
    }
}

// Copies field by field, so settings outside the list, such as view_mode and particle_flow, keep
// their current values. A new setting that takes part in a run has to be added here, or discarding
// would leave it changed.
void discard_changes(Settings& settings, const Settings& applied) {
    Settings& s = settings;
    const Settings& a = applied;
    s.solver_mode = a.solver_mode;
    s.speed = a.speed;
    s.length = a.length;
    s.speed_unit = a.speed_unit;
    s.cell_levels = a.cell_levels;
    s.cell_min = a.cell_min;
    s.cell_preset = a.cell_preset;
    s.ref_margin = a.ref_margin;
    s.ref_len = a.ref_len;
    s.unit = a.unit;
    s.up = a.up;
    s.front = a.front;
    s.edge = a.edge;
    s.domain_preset = a.domain_preset;
    s.dom_front = a.dom_front;
    s.dom_back = a.dom_back;
    s.dom_side = a.dom_side;
    s.dom_top = a.dom_top;
    s.floor = a.floor;
    s.clearance = a.clearance;
    s.shift_x = a.shift_x;
    s.shift_y = a.shift_y;
    s.shift_z = a.shift_z;
    s.anchor_x = a.anchor_x;
    s.anchor_y = a.anchor_y;
    s.anchor_z = a.anchor_z;
    s.anchor_clearance = a.anchor_clearance;
    s.sym = a.sym;
    s.clip_res = a.clip_res;
    s.clip_full_mb = a.clip_full_mb;
    s.wheels = a.wheels;
}

namespace {

// The animation goes on at once when its position reached the view, instead of waiting a
// frame for its next request: the run would otherwise idle for that frame.
void continue_animation_at_hand_over(AppState& state) {
    if (env_var_present("KESTRUM_LATE_HANDOVER") || !state.animation) return;
    tick_animation_job(state, Clock::now());
    // The tick above can move the animation to its next position, so the step cap and run_held are
    // computed again before they are read below.
    set_capture_step_limit(state);
    if (state.settings.view_mode == "smoke" && state.settings.particle_flow == "early") return;
    if (state.run_held || !state.solver) return;
    SolverHandle& solver = *state.solver;
    // A failed request is only printed; the animation job and the run are left as they are.
    if (auto requested = request_batch(solver, state.run_wanted, state.live_speed_target, solver.ahead); !requested) {
        print_text(fmt::format("Animation: batch request after the handover failed: {}\n", requested.error()));
    }
}

// The pointer serves only to compare identities and is not owned. It is null without a run or
// before the run has applied a model.
const TriangleMesh* mesh_adopted_by_run(const AppState& state) {
    const SolverHandle* solver = state.solver.get();
    return solver && solver->last_model_applied ? solver->last_model_applied->mesh.get() : nullptr;
}

// Whether the job's window model goes to the view in this frame.
bool window_model_due(const AppState& state) {
    if (!state.model_build_job || !state.model_build_job->pending || state.model_build_job->check_only) return false;
    // Without a run there is no flow to keep in step with, so a pending model is due at once.
    if (!state.solver) return true;
    const auto mesh = state.model_build_job->mesh.lock();
    // The first test matters: if the mesh is gone, lock() gives null, which would otherwise equal
    // the null of a run that has adopted none.
    return mesh && mesh.get() == mesh_adopted_by_run(state);
}

// A window model built in the background waits until the run has taken its mesh, so that the
// view and the flow change together. The job's messages are taken first (no run adopts a null
// mesh), so that the animation goes on before the model is installed.
void hand_over_scene_build(AppState& state) {
    bool changed = hand_over_model_build(state, true, nullptr);
    const bool due = window_model_due(state);
    const Clock::time_point hand_over_start = Clock::now();
    if (due) continue_animation_at_hand_over(state);
    // The call stands left of the ||, so it runs even when the first hand-over already changed
    // something. The solver and the adopted mesh are read afresh, since the animation step before
    // it may have changed them.
    changed = hand_over_model_build(state, state.solver != nullptr, mesh_adopted_by_run(state)) || changed;
    if (changed) request_redraw(state);
    if (due) trace_slow("finish_pending_model", hand_over_start);
}

}  // namespace

void tick_application(AppState& state) {
    const Clock::time_point link_start = Clock::now();
    run_blender_link_service(state);
    trace_slow("link_service", link_start);
    const Clock::time_point animation_start = Clock::now();
    tick_animation_job(state, animation_start);
    trace_slow("animation_tick", animation_start);
    // The end-of-animation worker is collected right after the job's tick.
    const Clock::time_point final_start = Clock::now();
    collect_animation_settings_worker(state);
    trace_slow("anim_final_poll", final_start);
    post_animation_view_caches(state);
    const Clock::time_point rest_start = Clock::now();
    // Placed after the animation's tick, which sets the due position, and before solver events are
    // handled, so that they work with the current cap.
    set_capture_step_limit(state);
    // A requested error report, whether or not a model is loaded.
    run_error_report_step(state);

    update_wheels(state);
    if (state.scene_source) {
        const SceneSource& model = *state.scene_source;
        // Computed after update_wheels, which rewrites settings.wheels. Both the comparison with
        // the running solver and the start of a new run use this one result.
        const RunArguments current_args = settings_to_args(model.path, state.settings, model.scale);
        take_stop_request(state);
        run_automation_switches(state);
        take_apply_request(state);
        take_discard_request(state);
        // Comes after the stop and apply requests, so the data of a run they just ended is gone
        // before the comparison and a new start.
        clear_run_without_solver(state);
        compare_with_running_run(state, current_args);
        start_run_when_wanted(state, current_args);
        // The solver is tested again here because the line above may have just started one.
        if (state.solver) handle_solver_events(state);
    }
    trace_slow("session.update + rest", rest_start);
    if (state.moving_parts && state.model_view) update_moving_parts_display(*state.model_view, *state.moving_parts);
    // Runs after the solver's events, so the test for an adopted mesh uses the latest model the
    // run has applied.
    hand_over_scene_build(state);
}

}  // namespace kestrum
