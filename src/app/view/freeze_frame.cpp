/*
 * Runs the Freeze loop's share of a frame: frames of the flow are captured into a loop and later
 * played back in place of the live run. run_freeze_loop first drops or empties a loop that no
 * longer fits the model, then creates, captures and plays. The functions after it tell the rest of
 * the view what to draw, which inflow and wind speed go with it, and whether live smoke particles
 * may coast on. They share their state through AppState, where a null freeze pointer means there
 * is no loop.
 */
#include "app/view/freeze_frame.hpp"

#include <cmath>
#include <limits>
#include <memory>

#include "app/record/freeze_capture.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/freeze_playback.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/view_preparation.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/particle_pacing.hpp"

namespace kestrum {
namespace {

bool live_smoke_view(const Settings& settings) {
    return settings.view_mode == "smoke" && settings.particle_flow == "live";
}

bool playable(const FreezeLoop& loop) { return loop.count >= 2; }

// A model update reached the run: the frames show the old geometry, so the loop starts over.
void take_model_update(AppState& app) {
    if (!app.model_updated) return;
    // The flag is taken here, so one update empties the loop once. The loop object itself stays
    // and can be filled again for the same grid.
    app.model_updated = false;
    if (app.freeze) freeze_empty_loop(*app.freeze);
    freeze_stop_playback(app);
}

// The loop belongs to one grid: a new publication number, or no run at all, ends it.
void drop_stale_loop(AppState& app, const FreezeFrameRun& run) {
    if (!app.freeze) return;
    // While the run has no views for this frame but a solver still exists, the loop is kept; only
    // with the solver gone too does it count as stale.
    const bool stale = run.views ? app.freeze->grid_id != run.model_key : !app.solver;
    if (!stale) return;
    app.freeze.reset();
    freeze_stop_playback(app);
}

bool capture_enabled(const AppState& app) {
    return (app.recording != nullptr || app.freeze_recording) && !app.freeze_playing;
}

// A loop the device cannot hold ends the recording with the reason, instead of being tried
// again every frame.
void create_loop(AppState& app, const gpu::Device& device, const FreezeFrameRun& run) {
    // An existing loop is kept, so the buffers are built once per grid, and not before something
    // wants to record.
    if (app.freeze || !run.views || !capture_enabled(app)) return;
    // Without a grid report the memory already in use is taken as 0.
    const std::uint64_t in_use = app.grid_report ? app.grid_report->gpu_bytes : 0;
    auto loop = build_freeze_pipelines(device, run.model_key, *run.views, in_use, freeze_settings_of(app.settings));
    if (!loop) {
        app.freeze_recording = false;
        set_scene_status(app, loop.error());
        return;
    }
    app.freeze = std::make_shared<FreezeLoop>(std::move(*loop));
}

std::uint64_t saturated_steps(double steps) {
    constexpr double kPastLargest = 18446744073709551616.0;
    if (!(steps > 0.0)) return 0;
    // The conversion would be undefined from 2^64 upwards, so such values become the largest
    // count. The first test has already turned negative values and NaN into 0.
    if (steps >= kPastLargest) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(steps);
}

}  // namespace

void take_freeze_command(AppState& app, std::chrono::steady_clock::time_point now) {
    // Set up before the action is applied, while the loop is still as the user left it. The speed
    // setting is an exponent of ten: 0 gives factor 1 and -1 gives 0.1.
    if (app.freeze_action == FreezeAction::Resume && live_smoke_view(app.settings) && app.freeze &&
        playable(*app.freeze))
        app.particle_coast = ParticleCoast{now, now, std::pow(10.0, app.settings.play_speed)};
    freeze_apply_action(app);
}

FreezeFrameResult run_freeze_loop(AppState& app, const gpu::Device& device, const gpu::Queue& queue,
                                  gpu::CommandEncoder& encoder, const FreezeFrameRun& run,
                                  std::chrono::steady_clock::time_point now) {
    FreezeFrameResult result;
    // The two clean-up steps come first, so that nothing below captures into or plays a loop of an
    // older geometry or grid.
    take_model_update(app);
    drop_stale_loop(app, run);
    create_loop(app, device, run);
    result.completed = freeze_collect_readbacks(app, device);
    freeze_memory_stop(app);
    if (run.views) freeze_capture_frame(app, device, queue, encoder, run.step, *run.views);
    freeze_playback_clock(app, queue, encoder, now);
    // Outstanding read-backs also ask for another frame, because they are collected only when this
    // function runs again.
    result.redraw = app.freeze_playing || app.freeze_recording || (app.freeze && !app.freeze->readbacks.empty());
    // Comes last, so the numbers include what this frame captured or dropped.
    publish_freeze_numbers(app);
    return result;
}

void request_freeze_readbacks(AppState& app) {
    if (app.freeze) freeze_request_readbacks(*app.freeze);
}

void publish_freeze_numbers(AppState& app) {
    // Cleared first, so a loop that has ended or is too short leaves no old numbers behind.
    app.freeze_stored.reset();
    app.freeze_playable.reset();
    if (!app.freeze) return;
    const FreezeLoop& loop = *app.freeze;
    app.freeze_stored = std::pair{loop.count, loop.capacity};
    // A recording opened for playback will hold its frames elsewhere once it can be opened.
    if (playable(loop)) app.freeze_playable = std::pair{loop.count, loop.count * loop.frame_bytes};
}

std::optional<SliceSource> freeze_playback_source(const AppState& app) {
    if (!app.freeze_playing || !app.freeze || !app.freeze->drawn) return std::nullopt;
    const FreezeLoop& loop = *app.freeze;
    // The source points into the loop's own views, so it is valid only as long as app.freeze keeps
    // that loop. Flipping the bit gives playback a key different from the grid's own number.
    return SliceSource{&loop.views, loop.grid_id ^ kFreezeSourceBit, saturated_steps(loop.played_steps)};
}

std::optional<double> freeze_playback_inflow(const AppState& app) {
    if (!app.freeze_playing || !app.freeze_wind) return std::nullopt;
    return app.freeze_wind->lattice_speed;
}

std::optional<double> shown_wind_speed(AppState& app) {
    // Not a plain query: during a Freeze recording each call also stores the current wind for
    // later playback. The target falls back from the shown speed to the live target and then to
    // the speed setting converted to km/h.
    std::optional<double> shown = shown_wind_speed(app.settings, app.solver.get(), app.opened_recording != nullptr);
    if (app.freeze_recording) {
        FreezeWind wind;
        wind.target_kmh = shown.value_or(
            app.live_speed_target.value_or(speed_kmh_of(app.settings.speed, app.settings.speed_unit.value())));
        if (app.solver) wind.lattice_speed = estimated_inflow_speed(*app.solver);
        app.freeze_wind = wind;
    }
    // A Freeze loop plays with the wind of its recording.
    if (app.freeze_playing && !app.opened_recording && app.freeze_wind) shown = app.freeze_wind->target_kmh;
    return shown;
}

bool coast_smoke(AppState& app, std::chrono::steady_clock::time_point now) {
    const bool ended = app.freeze_playing || !live_smoke_view(app.settings);
    // Null while there is no renderer; coast_particles is called all the same, so it still learns
    // whether coasting has ended.
    double* accumulator = app.view_renderer ? &app.view_renderer->pacing.coast : nullptr;
    return coast_particles(app.particle_coast, accumulator, ended, now);
}

}  // namespace kestrum
