/*
 * Moves the animation job forward by one tick: it is taken out of its slot, led through cancel,
 * end, landing of the awaited update, preparation, start or playback, and put back unless the tick
 * ended it. While a model update is awaited, a job that has not ended goes no further, so
 * preparation and playback build on a model that has landed. Positions posed ahead by workers are
 * passed to the solver on the way. What the 3D view needs is parked in thread-local caches, which
 * a separate call empties into the display.
 */
#include "app/link/animation_job_tick.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/link/animation_end.hpp"
#include "app/link/animation_end_worker.hpp"
#include "app/link/animation_job_failure.hpp"
#include "app/link/animation_playback.hpp"
#include "app/link/blender_model_load.hpp"
#include "app/link/frames_built_ahead.hpp"
#include "app/link/link_json_kinds.hpp"
#include "app/link/link_updates.hpp"
#include "app/link/pose_ahead_workers.hpp"
#include "app/link/pose_by_matrices.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/console_output.hpp"
#include "core/decimal_text.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/placement.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr std::string_view kCancelledWaiting = "Animation cancelled in kestrum.";

// The view's caches live on the window thread only: the tick fills them and the application
// tick empties them in the same frame.
struct ViewCaches {
    // Generations of the loaded mesh and of the job's base mesh for which the view was last made.
    // The key stays when the view itself is handed to the display, so the same pair does not have
    // the view built again.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> state_key;
    std::optional<MovingView> state;
    std::optional<std::vector<PoseMatrix>> matrices;
    std::optional<std::vector<ViewPiece>> pieces;
};

// One set per thread: a value stored from another thread would land in that thread's own set, and
// the window thread would not find it when it empties the caches.
thread_local ViewCaches view_caches;

// The run's current step; 0 without a solver or before its first batch report.
std::uint64_t current_step(const AppState& app) {
    return app.solver && app.solver->batch_seen ? app.solver->last_step : 0;
}

// A solver without statistics counts as not settling; the caller rules out a run that has not
// stepped yet by a check of its own.
bool run_settling(const SolverHandle& solver) {
    if (!solver.stats) return false;
    const RunPhase phase = solver.stats->phase;
    return phase == RunPhase::WarmingUp || phase == RunPhase::SettlingAfterUpdate ||
           phase == RunPhase::SettlingAfterSpeedChange;
}

// The source's shared mesh goes before its plain one. The result can be null, so callers test it
// before they read the generation.
std::shared_ptr<const TriangleMesh> loaded_model_mesh(const AppState& app) {
    if (!app.scene_source) return nullptr;
    if (app.scene_source->shared_mesh) return app.scene_source->shared_mesh;
    return app.scene_source->mesh;
}

// Blender frames: the positions' frames counted from the first, n positions a frame.
std::uint64_t frames_of(const AnimationJob& job) { return animation_frame_count(job); }

// --- Positions prepared ahead ---

std::optional<std::string> hand_prepared_position(AppState& app, const AnimationJob& job, std::uint64_t position,
                                                  PreparedPosition prepared) {
    // Without a solver the position is dropped with no error, so nothing is printed for it.
    if (!app.solver) return std::nullopt;
    SolverHandle& solver = *app.solver;
    // The mesh travels as a pointer inside the command, so this path is for a solver in this
    // process.
    if (solver.child || !solver.transport.commands) return std::string("the solver runs in its own process");
    // Without a kept domain the position runs under the application's settings.
    const Settings& settings = prepared.settings ? *prepared.settings : app.settings;
    // The settings are checked before the mesh is moved into the request; an error text ends the
    // hand-over with nothing sent.
    auto description = check_start(settings, 1.0);
    if (!description) return description.error();
    auto request = std::make_unique<ModelUpdateRequest>(ModelUpdateRequest{
        .description = std::move(*description),
        .mesh = std::move(prepared.posed),
        .step = position_due_step(job, position).value_or(position),
    });
    if (!solver.transport.commands->send(SolverCommand{std::move(request)})) {
        return std::string("Solver connection closed.");
    }
    return std::nullopt;
}

// Sorts the workers into finished and running, keeps the running ones in their order and joins the
// finished ones, so the join does not hold up the window thread. A worker that yields no mesh is
// skipped without a line. A position the solver cannot take costs a printed line, and the job
// plays on.
void take_prefetch_results(AppState& app, AnimationJob& job) {
    const auto finished = [](const PrefetchWorker& entry) { return entry.worker.finished(); };
    if (std::none_of(job.prefetch_workers.begin(), job.prefetch_workers.end(), finished)) return;
    std::vector<PrefetchWorker> done;
    std::vector<PrefetchWorker> running;
    for (PrefetchWorker& entry : job.prefetch_workers) (finished(entry) ? done : running).push_back(std::move(entry));
    // The running workers are back in the job before the first hand-over, which is given the job
    // to read.
    job.prefetch_workers = std::move(running);
    for (PrefetchWorker& entry : done) {
        std::optional<PreparedPosition> prepared = entry.worker.join();
        if (!prepared || !prepared->posed) continue;
        if (auto error = hand_prepared_position(app, job, entry.position, std::move(*prepared))) {
            print_line(fmt::format("Animation: frame {} not built ahead: {}", entry.position, *error));
        }
    }
}

// --- Test switches ---

void apply_test_switches(AppState& app, const AnimationJob& job, Clock::time_point now) {
    // The playing flag is set earlier in the same tick and is false for an ended job, so the
    // switches do not act during preparation or after the end.
    if (!app.animation_playing) return;
    const std::uint64_t step = current_step(app);
    const std::optional<std::uint64_t> pause_at = env_unsigned("KESTRUM_TEST_PAUSE_AT");
    // The pause record doubles as the mark that Pause was pressed: while it is held, later ticks
    // do not press again, even after a resume.
    if (pause_at && job.landed_position >= *pause_at && !app.test_pause) {
        app.run_wanted = false;
        app.test_pause = TestPause{.time = now, .step = step, .reported = false};
        print_line(fmt::format("Test: Pause pressed at frame {} (step {})", job.landed_position, step));
    }
    const std::optional<std::uint64_t> cancel_at = env_unsigned("KESTRUM_TEST_CANCEL_AT");
    // Uses the same request flag as a user's cancel; the cancel check further on in this tick
    // picks it up.
    if (cancel_at && job.landed_position >= *cancel_at) app.drop_animation_requested = true;
}

// A standstill counts once the step has stopped changing between ticks and no steps are asked.
void follow_test_pause(AppState& app, Clock::time_point now) {
    if (!app.test_pause || app.test_pause->reported) return;
    TestPause& pause = *app.test_pause;
    const std::uint64_t step = current_step(app);
    // Example: Pause at step 500, the next tick sees 520 and stores it, the one after sees 520
    // again and goes on to the check of outstanding steps.
    if (step != pause.step) {
        pause.step = step;
        return;
    }
    if (outstanding_steps(app.solver.get()) != 0) return;
    // Counted from the press of Pause to the tick that notices the standstill, so the tick
    // interval is part of the figure.
    const double ms = std::chrono::duration<double, std::milli>(now - pause.time).count();
    print_line(fmt::format("Test: solver stands still {:.0f} ms after Pause (step {})", ms, step));
    pause.reported = true;
    if (env_var_present("KESTRUM_TEST_RESUME")) app.run_wanted = true;
}

// --- Cancel while playing ---

bool cancel_while_playing(AppState& app, AnimationJob& job) {
    // A request met in any other state is left standing here; a job that waits for its start takes
    // it in wait_for_start.
    if (job.state != AnimationJobState::Playing || job.ended || !app.drop_animation_requested) return false;
    app.drop_animation_requested = false;
    const std::uint64_t step = current_step(app);
    // The job is marked, not dropped: it returns to the slot, and later ticks run its end until
    // the recording has stopped.
    job.ended = true;
    job.cancelled = true;
    app.animation_playing = false;
    switch_off_animation_recording(app, job);
    clear_published_animation();
    if (app.solver) {
        // The flow goes on without the animation: from here it settles and averages anew.
        app.solver->anim_limit = false;
        app.solver->step_cap.reset();
        begin_animation_frame(*app.solver, step);
    }
    // The worker reads the awaited position from the job, so the pending fields are left as they
    // were at the cancel.
    spawn_animation_settings_worker(app, job);
    print_line(fmt::format("Animation cancelled in kestrum at step {} (frame {})", step, job.landed_position));
    app.status_message = "Animation cancelled · the recording so far is discarded";
    return true;
}

// --- Landing of the awaited update ---

bool awaited_update_landed(const AppState& app, const AnimationJob& job) {
    // Example for a new run, with step 0 wrapping to the largest value when 1 is taken off: queued
    // at step 1000, step 1200 gives 1199 < 999, not landed; after the restart step 50 gives 49 <
    // 999, landed; step 0 never passes. Queued at step 0, the right side is the largest value, so
    // any step from 1 on has landed.
    switch (job.pending_kind) {
        case PendingUpdateKind::NewRunAwaited:
            // Wrapping arithmetic: a stepping run, and either no solver at queue time or a restart.
            return current_step(app) - 1 < job.queue_step - 1;
        case PendingUpdateKind::UpdateAwaited: {
            if (!app.solver) return false;
            const SolverHandle& solver = *app.solver;
            // The count alone is not enough, since other updates such as the GPU window's raise it
            // too; the generation below tells whether the mesh that landed is the awaited one.
            if (solver.model_applied_count <= job.pending_count) return false;
            if (!solver.last_model_applied || !solver.last_model_applied->mesh || !job.pending_model) return false;
            return solver.last_model_applied->mesh->generation.value() == *job.pending_model;
        }
        case PendingUpdateKind::Nothing:
            return false;
    }
    return false;
}

// Builds the moving-parts view anew when the loaded or the base mesh has changed since the last
// build. After a failure the key is not stored, so the next landing that shows matrices tries
// again.
void refresh_moving_parts_view(const AppState& app, const AnimationJob& job) {
    const std::shared_ptr<const TriangleMesh> loaded = loaded_model_mesh(app);
    if (!loaded || !app.model_view) return;
    const std::uint64_t loaded_id = loaded->generation.value();
    const std::uint64_t base_id = job.base->generation.value();
    if (anim_cache_key_matches(loaded_id, base_id)) return;
    auto view = moving_parts_view(*app.model_view, *loaded, job, app.settings.unit.value(), app.settings.up.value(),
                                  app.settings.front.value());
    if (!view) {
        print_line(fmt::format("Animation: moving parts on screen by matrices not possible ({})", view.error()));
        return;
    }
    set_anim_cached_state(AnimCachedState{std::move(*view), loaded_id, base_id});
}

std::vector<PoseMatrix> matrices_at(const AnimationJob& job, std::uint64_t position) {
    std::vector<PoseMatrix> matrices;
    for (const MovingObject& object : job.moving_objects) {
        // An object with no matrix at this position adds no entry, so the list can be shorter than
        // the list of objects.
        if (position < object.matrices.size()) matrices.push_back(object.matrices[position]);
    }
    return matrices;
}

void take_pending_view(const AppState& app, AnimationJob& job) {
    // Taken out of the job first, so one set of pieces is shown at most once, whichever path
    // follows.
    std::optional<std::vector<ViewPiece>> pieces = std::exchange(job.pending_view, std::nullopt);
    if (!pieces) return;
    // Normally the pieces wait in the cache for the hand-over to the display; with the switch set
    // they are written into the model view at once, and dropped when it has no vertices.
    if (!env_var_present("KESTRUM_VIEW_EARLY")) {
        set_anim_cached_list(std::move(*pieces));
        return;
    }
    if (!app.model_view || !app.model_view->model_vertices) return;
    for (const ViewPiece& piece : *pieces) write_view_piece(*app.model_view, piece);
}

// False while the awaited update has not landed.
bool land_awaited_update(AppState& app, AnimationJob& job) {
    if (job.pending_kind == PendingUpdateKind::Nothing) return true;
    if (!awaited_update_landed(app, job)) return false;
    // Cleared at once, so the landing is handled a single time; the old kind is kept to choose the
    // step below.
    const PendingUpdateKind awaited = std::exchange(job.pending_kind, PendingUpdateKind::Nothing);
    // The matrices reach the view at the landing and not at the request, so that picture and flow
    // change position together.
    if (const std::optional<std::uint64_t> shown = std::exchange(job.view_matrix_frame, std::nullopt)) {
        refresh_moving_parts_view(app, job);
        set_anim_cached_matrices(matrices_at(job, *shown));
    }
    take_pending_view(app, job);
    // An update is dated by the step at which the solver applied it, which can lie before the step
    // this tick sees; a new run is dated by the current step.
    job.landed_step = awaited == PendingUpdateKind::UpdateAwaited && app.solver ? app.solver->model_applied_step
                                                                                  : current_step(app);
    job.landed_position = job.pending_position;
    if (job.state == AnimationJobState::Playing) {
        // The last position is the count less one; a count of 0 is raised to 1 first, as 0 - 1
        // would wrap to a huge number.
        app.status_message = fmt::format("Animation: frame {} of {}", blender_frame_of(job, job.landed_position),
                                         blender_frame_of(job, std::max<std::uint64_t>(job.position_count, 1) - 1));
    }
    return true;
}

// --- Preparing ---

void request_gpu_window(AppState& app, AnimationJob& job) {
    // Each path below leaves this state, so the window is asked for once per job.
    if (job.gpu_window_state != GpuWindowState::NotRequested) return;
    const Settings settings = app.settings;
    auto args = settings_to_args(kBlenderModelName, settings, 1.0);
    const std::shared_ptr<const TriangleMesh> mesh = loaded_model_mesh(app);
    if (!app.solver || !mesh || !args) {
        // Done here means that nothing is awaited: the job goes on without a window and no later
        // tick asks again.
        job.gpu_window_state = GpuWindowState::Done;
        return;
    }
    SolverHandle& solver = *app.solver;
    // Published before the description is sent, so the parts are there when the solver side takes
    // it up.
    set_moving_parts(job.window_parts);
    // Its landing opens no new settling window.
    solver.awaiting_pose_window = true;
    // Read before the send: preparation waits for a count above this one, and a later reading
    // could already include the landing.
    const std::uint64_t count = solver.model_applied_count;
    auto sent = send_run_description(solver, mesh, settings, std::move(*args), std::nullopt);
    if (sent) {
        job.gpu_window_state = GpuWindowState::Building;
        job.gpu_window_count = count;
        print_line("Animation: GPU voxel window being built while the flow settles");
    } else {
        // Nothing will land, so the mark is taken back; left set, it would apply to some other
        // update.
        solver.awaiting_pose_window = false;
        print_line(fmt::format("Animation: no GPU voxel window ({})", sent.error()));
        job.gpu_window_state = GpuWindowState::Done;
    }
}

// False while the job waits: for a run, for settling, for the GPU window.
bool preparation_done(AppState& app, AnimationJob& job) {
    request_gpu_window(app, job);
    if (job.gpu_window_state == GpuWindowState::Building && app.solver &&
        app.solver->model_applied_count > job.gpu_window_count) {
        job.gpu_window_state = GpuWindowState::Done;
    }
    // Step 0 stands for no solver or no batch report yet, so the job waits for a run that has
    // really stepped.
    if (!app.solver || current_step(app) == 0) return false;
    // A run from air at rest is not waited for, since its start belongs to the animation. The
    // statistics read below exist whenever run_settling is true. A settle fraction of 0.42 shows
    // as 42 %.
    if (run_settling(*app.solver) && !job.from_rest) {
        app.status_message = fmt::format("Animation: settling before playback · {} %",
                                         fixed_decimals(app.solver->stats->settle_fraction * 100.0, 0));
        return false;
    }
    if (job.gpu_window_state != GpuWindowState::Done) {
        app.status_message = "Animation: settled · preparing the moving parts on the GPU";
        return false;
    }
    return true;
}

enum class StartWait { Go, Wait, Cancelled };

// Holds a loaded job until someone asks for the recording. The add-on hears once that the job is
// ready, while the frame count and the status line are renewed on each waiting tick. Both requests
// are cleared as they are read, so neither carries over to a later job.
StartWait wait_for_start(AppState& app, AnimationJob& job) {
    if (!job.wait_for_start || job.started) return StartWait::Go;
    const std::uint64_t frames = frames_of(job);
    if (!job.ready_sent) {
        job.ready_sent = true;
        print_line(fmt::format("Animation: loaded and settled, waiting for the start ({} frames)", frames));
        send_to_add_on(app, Json{{"animation_id", job.id}, {"frames", frames}, {"id", nullptr}, {"type", "animation_ready"}});
    }
    app.loaded_animation = frames;
    app.status_message =
        fmt::format("Animation loaded ({} frames): set the view, then Record animation (here or in Blender)", frames);
    if (std::exchange(app.record_animation_requested, false)) {
        job.started = true;
        send_to_add_on(app, Json{{"animation_id", job.id}, {"id", nullptr}, {"type", "animation_started"}});
    }
    // Looked at after the start request, so when both stand in one tick the cancel wins, although
    // the start has already been announced.
    if (std::exchange(app.drop_animation_requested, false)) {
        app.loaded_animation.reset();
        return StartWait::Cancelled;
    }
    return job.started ? StartWait::Go : StartWait::Wait;
}

void take_start(AppState& app, AnimationJob& job) {
    // A started job stays here until playback takes it on: the start is announced once.
    if (!job.wait_for_start || std::exchange(job.start_taken, true)) return;
    app.loaded_animation.reset();
    // A job started on request records, whatever its record flag said before.
    job.record = true;
    // From here the frames use the application's settings.
    if (job.header.is_object()) job.header.erase("settings");
    print_line("Animation: started (frames use the current settings)");
}

// The job's tick on the job taken out of the slot; the job goes back into the slot unless
// the tick ended it.
void tick_job(AppState& app, std::shared_ptr<AnimationJob> held, Clock::time_point now) {
    // The reference outlives the move of the pointer: after put_back the slot owns the same job.
    // It ends when the slot is reset, as fail_animation_job does, so the job is not touched after
    // that call.
    AnimationJob& job = *held;
    // Called at most once on a path, as it leaves the held pointer empty. Until then the slot is
    // empty, and a function that looks for the job there finds none.
    const auto put_back = [&] { app.animation = std::move(held); };

    // Workers are topped up before finished ones are collected, and only while a position is left
    // to hand over.
    if (job.state == AnimationJobState::Playing && job.prefetch_on && job.next_position < job.position_count) {
        auto spawned = spawn_animation_prefetch(job, job.next_position, animation_frame_settings(app, job));
        if (!spawned) {
            put_back();
            fail_animation_job(app, spawned.error());
            return;
        }
    }
    take_prefetch_results(app, job);
    // Set before the test switches, which read it in this same tick.
    app.animation_playing = job.state == AnimationJobState::Playing && !job.ended;
    apply_test_switches(app, job, now);
    follow_test_pause(app, now);
    // A playback step that fails the job drops it; any other keeps it in the slot.
    const auto play = [&](std::optional<std::string> failed) {
        put_back();
        if (failed) fail_animation_job(app, *failed);
    };
    if (cancel_while_playing(app, job)) return put_back();
    set_up_animation_video(app, job, current_step(app));
    if (job.ended) {
        // When the end is complete the job is not put back, and the tick's hold on it goes with
        // the return.
        if (!end_animation_job(app, job, frames_of(job))) put_back();
        return;
    }
    if (!land_awaited_update(app, job)) return put_back();
    if (job.state == AnimationJobState::Playing) return play(step_animation_playback(app, job));

    // From here on the job is still preparing; an ended or playing one has left above.
    if (!preparation_done(app, job)) return put_back();
    switch (wait_for_start(app, job)) {
        case StartWait::Wait:
            return put_back();
        case StartWait::Cancelled:
            // The job goes back first because the failure path drops it through the slot; the
            // add-on gets the text as an error message.
            put_back();
            fail_animation_job(app, kCancelledWaiting);
            return;
        case StartWait::Go:
            break;
    }
    take_start(app, job);
    if (!app.solver) return put_back();
    // An error text means that playback could not start; the recording has not been asked for yet
    // at this point.
    if (auto failed = start_animation_playback(app, job)) return play(std::move(failed));
    // Asked for between the start and the first playback step, so the request stands before the
    // first step is taken.
    switch_on_animation_recording(app, job);
    play(step_animation_playback(app, job));
}

}  // namespace

bool anim_cache_key_matches(std::uint64_t loaded_mesh, std::uint64_t base_mesh) {
    // Before the first view is stored the key is empty and equals no pair, so the first call leads
    // to a build.
    return view_caches.state_key == std::pair{loaded_mesh, base_mesh};
}

// Key and view are stored together; a key without its view would keep the view from being built.
void set_anim_cached_state(AnimCachedState state) {
    view_caches.state_key = std::pair{state.loaded_mesh, state.base_mesh};
    view_caches.state = std::move(state.view);
}

void set_anim_cached_matrices(std::vector<PoseMatrix> matrices) { view_caches.matrices = std::move(matrices); }

// A second list stored before the hand-over replaces the first one; the two are not joined.
void set_anim_cached_list(std::vector<ViewPiece> pieces) { view_caches.pieces = std::move(pieces); }

// Moves what the caches hold into the display, which is created when first needed. A part with
// nothing new keeps its earlier value there, so new matrices can arrive without a new view.
void post_animation_view_caches(AppState& app) {
    if (!view_caches.state && !view_caches.matrices && !view_caches.pieces) return;
    if (!app.moving_parts) app.moving_parts = std::make_shared<MovingPartsDisplay>();
    MovingPartsDisplay& display = *app.moving_parts;
    // The key is left in place on purpose: it says that the display already has the view of this
    // pair of meshes.
    if (view_caches.state) display.view = std::move(*std::exchange(view_caches.state, std::nullopt));
    if (view_caches.matrices) display.matrices = std::exchange(view_caches.matrices, std::nullopt);
    if (view_caches.pieces) display.pieces = std::exchange(view_caches.pieces, std::nullopt);
}

std::expected<MovingView, std::string> moving_parts_view(const ModelView& view, const TriangleMesh& loaded,
                                                        const AnimationJob& job, std::string_view unit_text,
                                                        std::string_view up_text, std::string_view front_text) {
    // The unit factor comes from the placement texts, while the axes are parsed again because the
    // view update takes them as values; if either fails to parse, the axis error is returned.
    const double unit = view_placement(unit_text, up_text, front_text).unit;
    const auto up = parse_axis(up_text);
    const auto front = parse_axis(front_text);
    if (!up || !front) return std::unexpected(axis_error_text());
    std::vector<PartTriangleRange> ranges;
    ranges.reserve(job.moving_objects.size());
    // One range per moving object in the job's order, which is also the order in which matrices_at
    // lists the matrices.
    for (const MovingObject& object : job.moving_objects) ranges.push_back(PartTriangleRange{object.first, object.end});
    return update_moving_parts_view(view.device, view.queue, loaded, unit, *up, *front, unit, ranges);
}

std::string axis_error_text() { return std::string(message(MeshError::InvalidAxis)); }

std::optional<DomainRecord> clone_domain_record(const AppState& app) { return app.domain_record; }

// Gathers copies on the window thread, so a worker that gets them reads neither the application
// nor the job. Once a waiting job has started, its header has no settings left, and the frames
// rest on the application's settings.
FrameSettings animation_frame_settings(const AppState& app, const AnimationJob& job) {
    FrameSettings frame;
    frame.base = app.settings;
    if (const Json* object = link_json_member(job.header, "settings")) frame.settings_object = *object;
    frame.record = clone_domain_record(app);
    return frame;
}

void tick_animation_job(AppState& app, Clock::time_point now) {
    if (!app.animation) {
        app.animation_playing = false;
        // Repeated on every tick without a job, so an override set for an animation does not last
        // beyond it. Relaxed order is enough for a lone number that announces no other data.
        ramp_steps_override.store(0, std::memory_order_relaxed);
        return;
    }
    // The move empties the slot before the tick begins; tick_job decides whether the job returns
    // to it.
    tick_job(app, std::move(app.animation), now);
}

// Reads the clock once, so the pause time and the time measured against it within a tick come from
// the same reading.
void tick_animation_job(AppState& app) { tick_animation_job(app, Clock::now()); }

}  // namespace kestrum
