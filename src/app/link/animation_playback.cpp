/*
 * Plays an animation against the running solver by turning flow time into solver steps and handing
 * over one position after another. Starting works out the time step of the run, adds still frames
 * when the air begins at rest, splits the motion and fixes the step at which playback begins;
 * stepping relies on those values and must come after it. A step call either skips a position
 * whose pose is unchanged, sends matrices, or falls back to handing over a full model and
 * preparing the next one. The job carries the state between calls, above all the next position,
 * the stride, the pending update and the position last landed. Once no position is left, further
 * calls wait for the run to pass the last target step and then end the job.
 */
#include "app/link/animation_playback.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/link/animation_end.hpp"
#include "app/link/animation_end_worker.hpp"
#include "app/link/animation_job_failure.hpp"
#include "app/link/animation_job_tick.hpp"
#include "app/link/animation_motion.hpp"
#include "app/link/animation_wheels.hpp"
#include "app/link/blender_model_load.hpp"
#include "app/link/blender_settings_message.hpp"
#include "app/link/frame_model_route.hpp"
#include "app/link/frames_built_ahead.hpp"
#include "app/link/geometry_cache_ram.hpp"
#include "app/link/link_message_handling.hpp"
#include "app/link/link_service.hpp"
#include "app/link/pose_by_matrices.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/console_output.hpp"
#include "core/diagnostic_logs.hpp"
#include "core/fatal_error.hpp"
#include "core/heavy_parts.hpp"
#include "core/saturating_cast.hpp"
#include "core/shared_state.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum {

namespace {

using Clock = std::chrono::steady_clock;

// ⌈value⌉ as an unsigned count: 0 for negative or not-a-number values, the largest count
// above its range.
std::uint64_t ceil_to_u64(double value) { return truncate_to_u64(std::ceil(value)); }

double ms_since(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

// The run's current step; 0 without a solver or before its first batch report.
std::uint64_t run_step(const AppState& app) { return app.solver && app.solver->batch_seen ? app.solver->last_step : 0; }

// The shared mesh wins when the source has both kinds. The generation serves as the identity of
// the model that a pending update was requested with.
std::optional<std::uint64_t> loaded_mesh_generation(const AppState& app) {
    if (!app.scene_source) return std::nullopt;
    const auto& source = *app.scene_source;
    if (source.shared_mesh) return source.shared_mesh->generation.value();
    if (source.mesh) return source.mesh->generation.value();
    return std::nullopt;
}

// The running flow's lattice inflow speed: its latest wind change's, else the grid's.
double run_lattice_speed(const SolverHandle& solver) {
    if (solver.wind_change) return solver.wind_change->lattice_speed;
    return solver.views ? solver.views->views.lattice_inflow_velocity : 0.0;
}

// Without a grid this is 0, which makes coarse_step_seconds report an unknown time step instead of
// starting playback.
double run_coarse_cell_mm(const SolverHandle& solver) {
    return solver.views ? solver.views->views.cell_size * 1000.0 : 0.0;
}

// A run without a grid or without listed levels counts as one level, so the finest cell is then
// the coarse cell and levels - 1 cannot wrap below zero.
std::uint64_t run_level_count(const SolverHandle& solver) {
    if (!solver.views || solver.views->views.levels.empty()) return 1;
    return solver.views->views.levels.size();
}

// Still copies of each object's first pose in front of its motion.
void prepend_first_pose(AnimationJob& job, std::uint64_t copies) {
    for (MovingObject& object : job.moving_objects) {
        if (object.matrices.empty()) continue;
        const AnimationMatrix first = object.matrices.front();
        object.matrices.insert(object.matrices.begin(), copies, first);
    }
    // The count grows with the matrices, so what was position p is now position p + copies.
    job.position_count += copies;
}

// Must run before the motion is split: the frames added here are whole Blender frames, and the
// split then divides them like the others. The negated comparison also turns away a not-a-number
// step count.
void start_from_rest(AnimationJob& job, std::uint64_t level_index, std::uint64_t step, double steps_per_frame) {
    if (!(steps_per_frame > 0.0) || !job.from_rest) return;
    const std::uint64_t ramp =
        soft_start_ramp_steps(static_cast<std::int32_t>(std::min<std::uint64_t>(level_index, 16)));
    const RestFrames rest = rest_frames_before_motion(ramp, step, steps_per_frame);
    if (rest.needed == 0) return;
    prepend_first_pose(job, rest.added);
    print_text(rest_frames_line(ramp, rest.added));
}

// Names the frame that has landed, not the one just requested, so the text trails the requests.
// The max keeps an empty job from wrapping below zero.
std::string frame_status(const AnimationJob& job) {
    const std::uint64_t last = std::max<std::uint64_t>(job.position_count, 1) - 1;
    return fmt::format("Animation: frame {} of {}", blender_frame_of(job, job.landed_position),
                       blender_frame_of(job, last));
}

// The request stride follows the time a position's build takes against the time it runs.
void follow_build_time(AnimationJob& job) {
    // Until the solver's rate is known and a position has been requested there is nothing to
    // compare, and the stride stays as it is.
    if (!(job.steps_per_second > 0.0) || job.requested_count == 0) return;
    const double position_seconds = job.steps_per_position / job.steps_per_second;
    // Relaxed order is enough because this single number is read on its own and no other data
    // depends on it.
    const double build_seconds = static_cast<double>(last_position_build_us.load(std::memory_order_relaxed)) * 1e-6;
    const std::uint64_t stride = position_stride(build_seconds, position_seconds, job.positions_per_frame);
    // Leaving on an unchanged stride keeps the line from being printed at every tick.
    if (stride == job.stride) return;
    print_text(stride_line(build_seconds, position_seconds, stride));
    job.stride = stride;
}

// Records the request as in flight. The next position follows the requested one, so positions that
// the stride jumped over are dropped and not made up later.
void await_update(const AppState& app, AnimationJob& job, std::uint64_t position, std::uint64_t landed_count) {
    job.pending_kind = PendingUpdateKind::UpdateAwaited;
    job.pending_position = position;
    job.pending_model = loaded_mesh_generation(app);
    job.pending_count = landed_count;
    job.next_position = position + 1;
}

void take_frontal_image(AnimationJob& job) {
    // Joining only a finished worker keeps the window thread from waiting; an unfinished image is
    // looked for again at the next request.
    if (!job.frontal_worker.finished()) return;
    std::optional<std::optional<FrontalRaster>> raster = job.frontal_worker.join();
    // Both a join without a result and a worker that made no image end up as no raster.
    job.frontal_raster = raster ? std::move(*raster) : std::nullopt;
}

// Tries the cheap route, which moves the parts by their matrices without a new model. On false
// nothing has been recorded in the job here, and the caller goes on to request_full_model for the
// same position.
bool request_by_matrices(AppState& app, AnimationJob& job, std::uint64_t position, std::uint64_t landed_count) {
    const Clock::time_point t0 = Clock::now();
    if (!pose_moving_parts_by_matrices(app, job, position)) return false;
    const std::uint64_t step = run_step(app);
    await_update(app, job, position, landed_count);
    job.matrices_count += 1;
    pose_trace(fmt::format("pose sent frame {} at step {}", blender_frame_of(job, position), step));
    app.status_message = frame_status(job);
    print_text(fmt::format("Animation: frame {} by matrices in {:.1f} ms, requested at step {} for step {} (+{} in "
                           "flight; frame {} landed at step {})\n",
                           blender_frame_of(job, position), ms_since(t0), step, frame_target_step(job).value_or(0),
                           outstanding_steps(app.solver.get()), blender_frame_of(job, job.landed_position),
                           job.landed_step));
    return true;
}

// The heavy objects are measured against this position from now on; the geometry builders
// keep the GPU window off only while one of them still moves.
void follow_heavy_objects(AnimationJob& job, std::uint64_t position) {
    std::vector<std::uint64_t> heavy;
    heavy.reserve(job.heavy_objects.size());
    for (HeavyObject& object : job.heavy_objects) {
        object.reference_frame = position;
        heavy.push_back(object.object);
    }
    const bool moving = any_object_moves_after(heavy, job.moving_objects, position);
    // The old flag has to be read before it is overwritten below; that way the line appears only
    // when the heavy parts change from moving to still.
    if (!moving && heavy_parts_moving()) {
        print_text(fmt::format("Animation: heavy parts stand still from frame {} on: GPU window in the next run\n",
                               blender_frame_of(job, position)));
    }
    set_heavy_parts_moving(moving);
}

// Publishes the motion of this position for the model hand-over that follows, so it has to run
// before hand_frame_model. The box spans the landed position and the requested one, because the
// run still shows the landed pose until the new one arrives.
void publish_frame_motion(AppState& app, const AnimationJob& job, std::uint64_t position) {
    set_moving_parts(moving_parts_for_frame(job, position));
    set_window_sweep_box(sweep_box_between_positions(job, job.landed_position, position));
    std::vector<AnimationEntry> entries;
    entries.reserve(job.moving_objects.size());
    for (const MovingObject& object : job.moving_objects) entries.push_back({object.first, object.end});
    set_animation_entries(std::move(entries));
    app.animation_frame_hand_over = true;
    app.animation_frame_due_step = frame_target_step(job);
}

// Where the frame's model went.
struct HandedInPlace {};
// Stands for a load that could not be taken into the running solver; request_full_model ends the
// animation on it.
struct RunRestarts {};
using FrameOutcome = std::variant<HandedInPlace, RunRestarts, std::string>;

FrameOutcome hand_frame_model(AppState& app, const nlohmann::json& header, FrameGeometry frame) {
    if (!frame.posed) return std::string("the position has no model");
    // Counted first, since the mesh pointer is moved away in the next call.
    const std::uint64_t triangles = frame.posed->triangles.size();
    FrameModelRoute route =
        apply_animation_frame_model(app, header, std::move(frame.posed), std::move(frame.settings), triangles);
    // The route holds a mesh only when the frame still needs the full load; any other outcome
    // means it has been dealt with in place.
    TriangleMesh* full = std::get_if<TriangleMesh>(&route);
    if (!full) return HandedInPlace{};
    std::expected<bool, std::string> loaded = load_blender_model(app, header, std::move(*full), triangles);
    if (!loaded) return loaded.error();
    if (*loaded) return HandedInPlace{};
    return RunRestarts{};
}

// The next workers prepare the position after this one while the solver runs it.
std::optional<std::string> prepare_ahead(AppState& app, AnimationJob& job, std::uint64_t position) {
    // await_update has already advanced next_position, so this is true once the last position has
    // been requested and nothing is left to prepare.
    if (job.next_position >= job.position_count) return std::nullopt;
    job.prefetch_on = true;
    const std::uint64_t last = job.position_count - 1;
    // Aims at the position that position_to_request will pick if the stride holds: from position 4
    // with stride 3 and last position 8 it is 7, from 6 it is 8. Comparing with the distance to
    // the end avoids an overflowing sum.
    const std::uint64_t ahead = job.stride > last - std::min(position, last) ? last : position + job.stride;
    auto prefetched = spawn_animation_prefetch(job, ahead, animation_frame_settings(app, job));
    if (!prefetched) return prefetched.error();
    auto built = spawn_animation_build_ahead(job, ahead, animation_frame_settings(app, job));
    if (!built) return built.error();
    return std::nullopt;
}

// Takes the geometry of the position, publishes its motion, hands the model over and only then
// records the request and starts on the next position. A returned text is the reason the animation
// stops; none means the request is under way.
std::optional<std::string> request_full_model(AppState& app, AnimationJob& job, std::uint64_t position,
                                              std::uint64_t landed_count) {
    const std::int64_t frame_number = blender_frame_of(job, position);
    log_geometry_cache_ram(app, job, fmt::format("frame {} before take_frame", frame_number));
    const Clock::time_point t1 = Clock::now();
    FrameSettings settings = animation_frame_settings(app, job);
    const Clock::time_point t2 = Clock::now();
    FrameGeometry frame = take_frame(job, position, std::move(settings));
    pose_trace(fmt::format("window take_frame {:.0f} ms", ms_since(t2)));
    log_ram_usage(fmt::format("frame {} after take_frame", frame_number));
    if (frame.placed && frame.posed) {
        // The mesh is shared with the prepared load here, before the hand-over below moves it out
        // of the frame.
        app.model_load_ahead = PreparedModelLoad{frame.posed, std::move(*frame.placed)};
    } else {
        // Clears a load prepared for an earlier position, which would not belong to this mesh.
        app.model_load_ahead.reset();
    }
    frame.placed.reset();
    const double mesh_ms = ms_since(t1);

    // The wheels are replaced in a copy, so the job's own header keeps the original wheels from
    // which every position is posed.
    nlohmann::json header = job.header;
    if (std::optional<nlohmann::json> wheels = pose_animation_wheels(job.header, job.moving_objects, position)) {
        header["wheels"] = std::move(*wheels);
    }
    start_startup_timeline(fmt::format("animation frame {}", frame_number));
    follow_heavy_objects(job, position);
    publish_frame_motion(app, job, position);

    const Clock::time_point t3 = Clock::now();
    const FrameOutcome outcome = hand_frame_model(app, header, std::move(frame));
    if (env_var_present("KESTRUM_POSE_TIME")) {
        print_text(fmt::format("Animation: frame {} handed over in {:.0f} ms (mesh {:.0f} ms)\n", frame_number,
                               ms_since(t1), mesh_ms));
    }
    pose_trace(fmt::format("window link_anim_frame {:.0f} ms", ms_since(t3)));
    // The hand-over marks are taken back before the outcome is looked at, so they do not linger
    // when one of the error returns below is taken.
    app.animation_frame_hand_over = false;
    app.animation_frame_due_step.reset();

    if (const std::string* error = std::get_if<std::string>(&outcome)) {
        spawn_animation_settings_worker(app, job);
        return fmt::format("Animation stopped at frame {}: {}", frame_number, *error);
    }
    if (std::holds_alternative<RunRestarts>(outcome)) {
        return fmt::format("Animation stopped at frame {}: this model update restarts the run.", frame_number);
    }
    link_side(app).domain_model_id.reset();
    // Recorded only after both failure checks, so a failed hand-over leaves no update pending. It
    // must also precede prepare_ahead, which reads the advanced next_position.
    await_update(app, job, position, landed_count);
    if (auto failed = prepare_ahead(app, job, position)) return failed;
    app.status_message = frame_status(job);
    const std::uint64_t step = run_step(app);
    print_text(fmt::format("Animation: frame {} requested at step {} for step {} (+{} in flight; frame {} landed at "
                           "step {})\n",
                           frame_number, step, frame_target_step(job).value_or(0), outstanding_steps(app.solver.get()),
                           blender_frame_of(job, job.landed_position), job.landed_step));
    log_geometry_cache_ram(app, job, fmt::format("frame {} handed over", frame_number));
    pose_trace(fmt::format("handover frame {} at step {}", frame_number, step));
    return std::nullopt;
}

// Every position was requested or skipped: the job ends once the run has passed the step of
// the last one, and waits in its slot for its recording to stop.
void finish_when_passed(AppState& app, AnimationJob& job) {
    const std::optional<std::uint64_t> last_due = frame_target_step(job);
    const std::uint64_t step = run_step(app);
    // All three must hold: no update in flight, a known target step and a run that has reached it.
    // Otherwise the call changes nothing and a later tick asks again.
    if (job.pending_kind != PendingUpdateKind::Nothing || !last_due || step < *last_due) return;
    switch_off_animation_recording(app, job);
    clear_published_animation();
    app.status_message = fmt::format("Animation finished: {} frames", animation_frame_count(job));
    print_text(fmt::format("Animation finished at step {} ({} of {} positions built, {} by matrices, {} skipped: "
                           "nothing moved)\n",
                           step, job.requested_count, std::max<std::uint64_t>(job.position_count, 1) - 1,
                           job.matrices_count, job.skipped_count));
    job.ended = true;
    app.animation_playing = false;
    spawn_animation_settings_worker(app, job);
    app.blender_model_id.reset();
    if (app.solver) {
        // The flow goes on without the animation: from here it settles and averages anew.
        app.solver->anim_limit = false;
        begin_animation_frame(*app.solver, step);
    }
}

}  // namespace

// One step is the time in which the real wind crosses the distance that the lattice wind covers in
// a step. Lattice speed 0.05, 20 mm cells and 36 km/h (10 m/s) give 0.05 * 0.02 / 10 = 0.0001 s. A
// wind of zero or a missing grid yields infinity, not-a-number or 0, and all of these become the
// error.
std::expected<double, std::string> coarse_step_seconds(double lattice_speed, double coarse_cell_mm,
                                                       double speed_kmh) {
    const double dt = lattice_speed * (coarse_cell_mm / 1000.0) / (speed_kmh / 3.6);
    if (!std::isfinite(dt) || !(dt > 0.0)) return std::unexpected(std::string("Animation: the time step of this run is unknown."));
    return dt;
}

// Each level halves the cell: 20 mm with 4 levels is halved 3 times to 2.5 mm. A count of 0 is
// taken as 1, and the halvings stop at 16.
double finest_cell_metres(double coarse_cell_mm, std::uint64_t level_count) {
    const std::uint64_t halvings = std::min<std::uint64_t>(level_count > 0 ? level_count - 1 : 0, 16);
    return (coarse_cell_mm / 1000.0) / std::ldexp(1.0, static_cast<int>(halvings));
}

// Splits finely enough that no corner moves more than half a finest cell per position, as far as
// the two other limits allow. A 9 mm step on 2.5 mm cells asks for 7.2, so 8 positions; 200 steps
// per frame allow 200 / 32, so 6; the result is 6 unless kMaxPositionsPerFrame is lower.
FrameSubdivision subdivide_frame(double largest_step_m, double finest_cell_m, double steps_per_frame) {
    FrameSubdivision out;
    out.half_cells = ceil_to_u64(largest_step_m / (0.5 * finest_cell_m));
    // The factor is 1/32, so a split frame leaves at least 32 coarse steps to each position; a
    // frame with fewer than 64 steps is not split.
    out.step_spans = std::max<std::uint64_t>(1, truncate_to_u64(steps_per_frame * 0.03125));
    // Without motion half_cells is 0 and would win the minimum, so one position is set directly.
    out.positions = out.half_cells == 0 ? 1 : std::min({out.half_cells, out.step_spans, kMaxPositionsPerFrame});
    return out;
}

RestFrames rest_frames_before_motion(std::uint64_t ramp_steps, std::uint64_t current_step, double steps_per_frame) {
    if (!(steps_per_frame > 0.0)) return {};
    // The comparison guards the unsigned subtraction, which would wrap once the run is past the
    // ramp.
    const double remaining = ramp_steps > current_step ? static_cast<double>(ramp_steps - current_step) : 0.0;
    // Rounded up so that the stillness covers the rest of the ramp: ramp 1000 at step 300 with 200
    // steps per frame is 3.5, so 4 frames. The number added can be lower because of the cap.
    const std::uint64_t needed = ceil_to_u64(remaining / steps_per_frame);
    return {needed, std::min(needed, kMaxRestFrames)};
}

std::string rest_frames_line(std::uint64_t ramp_steps, std::uint64_t frames_added) {
    return fmt::format("Animation: from air at rest, the wind rises over {} coarse steps ({} frame(s) in the first position)\n",
                       ramp_steps, frames_added);
}

std::string subdivision_line(std::uint64_t positions_per_frame, double largest_step_m, double finest_cell_m) {
    return fmt::format("Animation: {} position(s) per Blender frame (largest step {:.1f} mm, finest cell {:.1f} mm)\n",
                       positions_per_frame, largest_step_m * 1000.0, finest_cell_m * 1000.0);
}

std::string playback_start_line(std::uint64_t current_step, double steps_per_position, double step_seconds) {
    return fmt::format("Animation: playback from step {} · {:.1f} coarse steps per frame (dt {:.3f} s)\n", current_step,
                       steps_per_position, step_seconds);
}

std::uint64_t round_up_to_even(std::uint64_t step) {
    if (step % 2 == 0) return step;
    // The largest count is odd and adding 1 would wrap to 0, so it goes down instead.
    return step == std::numeric_limits<std::uint64_t>::max() ? step - 1 : step + 1;
}

// Steps already sent to the solver will still run, so playback begins after them: step 101 with 4
// in flight gives 105, rounded up to 106. The sum stops at the largest count instead of wrapping.
std::uint64_t playback_start_step(std::uint64_t current_step, std::uint64_t steps_in_flight) {
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t total = steps_in_flight > top - current_step ? top : current_step + steps_in_flight;
    return round_up_to_even(total);
}

std::uint64_t position_stride(double build_seconds, double position_seconds, std::uint64_t positions_per_frame) {
    const std::uint64_t k = ceil_to_u64(1.1 * build_seconds / position_seconds);
    if (k == 0) return 1;
    return std::min(k, std::max<std::uint64_t>(positions_per_frame, 1));
}

std::string stride_line(double build_seconds, double position_seconds, std::uint64_t stride) {
    return fmt::format("Animation: build {:.0f} ms, a position runs {:.0f} ms -> every {} position(s)\n",
                       build_seconds * 1000.0, position_seconds * 1000.0, stride);
}

// Picks the last position of the next stride, held at the end of the animation: with 9 positions
// and stride 3, next position 5 gives 7 and next position 7 gives 8. The final pose is therefore
// never jumped over.
std::uint64_t position_to_request(std::uint64_t next_position, std::uint64_t stride, std::uint64_t position_count) {
    const std::uint64_t last = position_count > 0 ? position_count - 1 : 0;
    const std::uint64_t ahead = stride > 0 ? stride - 1 : 0;
    return next_position > last || ahead > last - next_position ? last : next_position + ahead;
}

// Counts Blender frames, not positions: 9 positions at 4 per frame are 8 / 4 + 1 = 3 frames. An
// empty job counts as 1.
std::uint64_t animation_frame_count(const AnimationJob& job) {
    const std::uint64_t n = std::max<std::uint64_t>(job.positions_per_frame, 1);
    return (std::max<std::uint64_t>(job.position_count, 1) - 1) / n + 1;
}

std::int64_t blender_frame_of(const AnimationJob& job, std::uint64_t position) {
    const std::uint64_t n = std::max<std::uint64_t>(job.positions_per_frame, 1);
    // Whole-number division keeps all positions of one split frame on the same number: with 4 per
    // frame, positions 0 to 3 show frame_start and 4 shows the next.
    return job.frame_start + static_cast<std::int64_t>(position / n);
}

bool any_object_moves_after(std::span<const std::uint64_t> objects, std::span<const MovingObject> moving_objects,
                            std::uint64_t position) {
    for (const std::uint64_t index : objects) {
        if (index >= moving_objects.size()) {
            // An index past the list means the heavy objects and the moving objects no longer
            // belong together, so this is fatal and not passed over.
            throw FatalError(fmt::format("moving object {} of {} asked for its motion", index, moving_objects.size()));
        }
        const std::vector<AnimationMatrix>& matrices = moving_objects[index].matrices;
        if (position >= matrices.size()) continue;
        const AnimationMatrix& at = matrices[position];
        // Every later pose is compared with the one at this position, so an object that rests for
        // a while and moves afterwards still counts as moving.
        for (std::size_t later = position + 1; later < matrices.size(); ++later) {
            if (!matrices_equal(matrices[later], at)) return true;
        }
    }
    return false;
}

bool same_pose_at(std::span<const MovingObject> moving_objects, std::uint64_t a, std::uint64_t b) {
    return std::all_of(moving_objects.begin(), moving_objects.end(), [&](const MovingObject& object) {
        const std::uint64_t count = object.matrices.size();
        // An object that has neither position counts as unchanged; one that has only one of them
        // counts as moved.
        if (a >= count || b >= count) return a >= count && b >= count;
        return matrices_equal(object.matrices[a], object.matrices[b]);
    });
}

// Prepares the job and switches it to Playing. Without a solver it returns none and leaves the job
// as it was, so none alone does not prove that playback began; an unknown time step returns its
// text before anything is changed.
std::optional<std::string> start_animation_playback(AppState& app, AnimationJob& job) {
    if (!app.solver) return std::nullopt;
    const SolverHandle& solver = *app.solver;
    const double coarse_cell_mm = run_coarse_cell_mm(solver);
    // The speed the solver was started with comes first, as the settings may have been edited
    // since.
    const double wind_kmh = speed_arg_value(solver.args).value_or(speed_kmh(app.settings));
    const std::expected<double, std::string> dt = coarse_step_seconds(run_lattice_speed(solver), coarse_cell_mm, wind_kmh);
    if (!dt) return dt.error();

    const std::uint64_t levels = run_level_count(solver);
    const double finest = finest_cell_metres(coarse_cell_mm, levels);
    const double largest_step = largest_part_step(job);
    // Taken while flow_seconds_per_position still spans a whole Blender frame; the split below
    // divides that time by n.
    const double steps_per_frame = job.flow_seconds_per_position / *dt;
    const std::uint64_t n = subdivide_frame(largest_step, finest, steps_per_frame).positions;
    job.steps_per_second = solver.rate.value_or(0.0);
    const std::uint64_t step = run_step(app);
    start_from_rest(job, levels - 1, step, steps_per_frame);
    subdivide_animation_positions(job, n);
    print_text(subdivision_line(n, largest_step, finest));
    print_text(playback_start_line(step, job.flow_seconds_per_position / *dt, *dt));

    const std::uint64_t start = playback_start_step(step, outstanding_steps(app.solver.get()));
    job.playback_start_step = start;
    job.state = AnimationJobState::Playing;
    // The same quotient as steps_per_frame, but after the split, so it now holds the steps of a
    // single position.
    job.steps_per_position = job.flow_seconds_per_position / *dt;
    // Position 0 counts as landed at the start step, which gives the following positions their
    // point of reference.
    job.landed_step = start;
    job.landed_position = 0;
    app.status_message = frame_status(job);
    return std::nullopt;
}

std::optional<std::string> step_animation_playback(AppState& app, AnimationJob& job) {
    if (job.next_position >= job.position_count) {
        finish_when_passed(app, job);
        return std::nullopt;
    }
    follow_build_time(job);
    const std::uint64_t position = position_to_request(job.next_position, job.stride, job.position_count);
    // Position 0 is never skipped. The others are compared with the position last requested and
    // not with their neighbour, since that is the pose the solver was last given.
    if (position != 0 && !env_var_present("KESTRUM_NO_SKIP") &&
        same_pose_at(job.moving_objects, position, job.last_requested)) {
        // A skip uses up this call, and last_requested stays unchanged; the next call looks at the
        // following position.
        job.next_position = position + 1;
        job.skipped_count += 1;
        return std::nullopt;
    }
    job.last_requested = position;
    job.requested_count += 1;
    // Read before either route runs, so the pending update holds the count from before its own
    // hand-over.
    const std::uint64_t landed_count = app.solver ? app.solver->model_applied_count : 0;
    take_frontal_image(job);
    if (request_by_matrices(app, job, position, landed_count)) return std::nullopt;
    return request_full_model(app, job, position, landed_count);
}

}  // namespace kestrum
