#include "app/project/new_scene.hpp"

#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/link/link_updates.hpp"
#include "app/project/model_import.hpp"
#include "app/project/settings_file.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/gpu_devices.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/slice.hpp"

namespace kestrum {
namespace {

// The loop and everything the frame keeps of it: a capture or playback left running would
// start again in the next scene's run.
void drop_freeze_loop(AppState& app) {
    app.freeze.reset();
    app.freeze_action.reset();
    app.freeze_recording = false;
    app.freeze_playing = false;
    app.playback_instant.reset();
    app.live_view = true;
    app.freeze_wind.reset();
    app.freeze_stored.reset();
    app.freeze_playable.reset();
    app.particle_coast.reset();
    app.playback_started.reset();
}

// The disk recording and then the video are finished, so that the video's notice wins; a
// video fails only on the console. Then the Rec state, the opened recordings and the Freeze
// store go. The queue of finished temporary recordings and its question stay.
void finish_recordings(AppState& app) {
    if (const std::shared_ptr<DiskRecording> recording = std::exchange(app.recording, nullptr))
        app.recording_notice = recording_finish(std::move(*recording));
    if (const std::shared_ptr<VideoRecorder> video = std::exchange(app.video, nullptr); video && app.devices) {
        if (auto finished = video_finish(*video, app.devices->view_device); finished) {
            app.recording_notice = fmt::format("Video finished: recordings/{}", video->folder_name);
        } else {
            fmt::print(stderr, "Kestrum: finishing the video failed: {}\n", finished.error());
            std::fflush(stderr);
        }
    }
    app.recording_active = false;
    app.recording_status.clear();
    app.rec_request = false;
    app.rec_armed = false;
    app.opened_recording.reset();
    app.waiting_recording.reset();
    app.recording_progress.reset();
    app.playback_label.clear();
    drop_freeze_loop(app);
}

// The view's per-run stores: the bind groups over the old run's fields and the two time
// means. The renderer's pipelines stay for the next run.
void drop_view_run_resources(AppState& app) {
    if (app.view_renderer) app.view_renderer->slice_groups = {};
    app.early_mean.reset();
    app.avg_mean.reset();
    app.time_mean_frame = {};
    app.mean_flow_ready = false;
    app.mean_flow_status.clear();
    app.playback_speed_text.clear();
}

void drop_run(AppState& app) {
    app.solver.reset();  // stops and joins the solver thread
    app.run_wanted = false;
    app.run_held = false;
    app.stop_request = false;
    app.apply_request = false;
    app.discard_request = false;
    app.report_request = false;
    app.last_error.reset();
    app.applied_settings.reset();
    app.changes_pending = false;
    app.live_speed_target.reset();
    app.live_speed_range.reset();
    app.run_speed_kmh.reset();
    app.running_solver_mode.reset();
    app.grid_report.reset();
    app.run_info.reset();
    app.force_history.clear();
    reset_force_chart(app);
    app.stop_reason.reset();
    app.stopped_by_rule = false;
    app.solving_seconds = 0.0;
    app.solving_clock.reset();
    app.model_updated = false;
}

void drop_model(AppState& app) {
    app.scene_source.reset();
    app.pending_import.reset();
    app.model_summary.reset();
    app.auto_cell_pending = false;
    app.placement_key.reset();
    app.placement_clearance = 0.0;
    forget_wheels(app);
}

// A later model counts as never saved; the next run starts with an empty force history.
void forget_project(AppState& app) {
    app.project_folder.reset();
    app.project_name.reset();
    app.saved_fingerprint.reset();
    app.saved_steps = 0;
    app.saved_freeze_frames = 0;
    app.unsaved_reasons = {};
    app.history_from_project = false;
    app.saved_result_text.reset();
    app.chart_average_start.reset();
    app.restore_camera.reset();
}

// What the view derived from the settings and the model goes with them.
void forget_view_derivations(AppState& app) {
    app.plan_text.reset();
    app.setup_summary.reset();
    app.setup_summary_key.clear();
    app.auto_cell_choice.reset();
    app.planned_domain.reset();
    app.domain_cache.reset();
    app.slice_range.reset();
    app.last_auto_slice.reset();
    app.remembered_slice_positions = {};
    app.last_auto_vortex_q.reset();
    app.nozzle_default.reset();
    app.move_tool.reset();
    app.auto_orthographic = false;
    app.section = false;
}

// The settings and the start text as at start-up: defaults, then settings.json.
void restore_start_settings(AppState& app) {
    AppState fresh{};
    load_settings(fresh.settings, fresh.link_listen, fresh.link_port);
    app.settings = fresh.settings;
    app.scene_status = fresh.scene_status;
}

void reset_view_model(AppState& app) {
    if (!app.model_view) return;
    app.model_view->model_vertices = {};
    app.model_view->model_vertex_count = 0;
    app.camera = Camera{};
    app.fit_camera_requested = true;
}

}  // namespace

void new_empty_scene(AppState& app) {
    finish_recordings(app);
    drop_view_run_resources(app);
    drop_run(app);
    // The Blender link's per-model lists and its pending domain reply come with the link.
    drop_model(app);
    forget_blender_domain(app, true);
    forget_project(app);
    forget_view_derivations(app);
    restore_start_settings(app);
    reset_view_model(app);
    // A notice belongs to the scene it was about.
    app.notice.reset();
    app.notice_on_console.reset();
    app.status_message = "New, empty scene.";
    if (app.window) app.window->request_redraw();
}

}  // namespace kestrum
