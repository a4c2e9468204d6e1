#include "app/project/new_scene.hpp"

#include "app/project/model_import.hpp"
#include "app/project/settings_file.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/slice.hpp"

namespace kestrum {
namespace {

// Disk recordings, videos, opened recordings and the Freeze store.
void drop_recordings(AppState& app) {
    app.recording.reset();
    app.video.reset();
    app.freeze.reset();
}

// The view's per-run stores: the bind groups over the old run's fields and the two time
// means. The renderer's pipelines stay for the next run.
void drop_view_run_resources(AppState& app) {
    if (app.view_renderer) app.view_renderer->slice_groups = {};
    app.early_mean.reset();
    app.avg_mean.reset();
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
    app.running_solver_mode.reset();
    app.grid_report.reset();
    app.run_info.reset();
    app.force_history.clear();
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
    forget_wheels(app);
}

// A later model counts as never saved; the next run starts with an empty force history.
void forget_project(AppState& app) {
    app.project_folder.reset();
    app.project_name.reset();
    app.saved_fingerprint.reset();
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
    app.section = false;
}

// The settings and the start text as at start-up: defaults, then settings.json.
void restore_start_settings(AppState& app) {
    AppState fresh{};
    load_settings(fresh.settings, fresh.link_listen, fresh.link_port);
    app.settings = fresh.settings;
    app.status = fresh.status;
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
    drop_recordings(app);
    drop_view_run_resources(app);
    drop_run(app);
    // The Blender link's per-model lists and its pending domain reply come with the link.
    drop_model(app);
    forget_project(app);
    forget_view_derivations(app);
    restore_start_settings(app);
    reset_view_model(app);
    app.status = "New, empty scene.";
    if (app.window) app.window->request_redraw();
}

}  // namespace kestrum
