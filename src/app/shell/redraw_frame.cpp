#include "app/shell/redraw_frame.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <optional>

#include "app/panels/path_dialog.hpp"
#include "app/project/model_import.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/open_recording.hpp"
#include "app/shell/automation_outputs.hpp"
#include "app/shell/frame_stats.hpp"
#include "app/shell/frame_target.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/gui_window.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/step_timer.hpp"
#include "app/shell/unsaved_work_checks.hpp"
#include "app/shell/view_input_stages.hpp"
#include "app/shell/view_keys.hpp"
#include "app/shell/view_preparation.hpp"
#include "app/shell/window_events.hpp"
#include "app/shell/window_setup.hpp"
#include "app/sim/application_tick.hpp"
#include "app/sim/dual_device.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/sim/two_device_intake.hpp"
#include "app/view/animation_frame.hpp"
#include "app/view/cp_histogram.hpp"
#include "app/view/early_mean.hpp"
#include "app/view/freeze_frame.hpp"
#include "app/view/gui_draw_data.hpp"
#include "app/view/move_tool.hpp"
#include "app/view/recording_frame.hpp"
#include "app/view/section_view.hpp"
#include "app/view/slice.hpp"
#include "app/view/slice_frame.hpp"
#include "app/view/time_mean_frame.hpp"
#include "app/view/view_pass.hpp"
#include "app/view/viewport.hpp"
#include "app/view/vortex_particles.hpp"
#include "core/shared_state.hpp"

namespace kestrum {
namespace {

// Values that live for one frame and pass between its stages.
struct Frame {
    StepTimer timer;
    std::optional<Mat4> view_proj;         // the camera's matrix for the window
    std::optional<ViewsCopy> batch;        // the published batch the frame works with
    std::uint64_t model_key = 0;           // the batch's publication number
    std::uint64_t step = 0;                // the step of the batch's fields
    std::optional<ViewDomain> domain;      // the tunnel of the view
    std::optional<double> shown_wind_kmh;  // the wind speed the colour legend shows
    std::optional<std::vector<WheelInView>> wheels;  // the wheel outlines' wheels, in view space
    LegendInfo legend;                               // the legend as the viewport painted it
    bool outputs_due = false;              // the unattended job ends in this frame
    bool screenshot_due = false;           // ... and its screenshot is taken
    std::optional<FrameTarget> target;     // none: the frame ended before drawing
    std::optional<gpu::CommandEncoder> encoder;
    std::chrono::steady_clock::time_point submitted_at{};
    std::optional<ScreenshotReadback> screenshot;  // the frame's "screenshot readback" copy
    const FrameTargetCopy* copy_target = nullptr;
    int escape_presses = 0;  // the Escape key presses that reached the window since the last frame
    GuiFrameKeys gui_keys;   // the keys the GUI took this frame, for the view's shortcuts
    // The Freeze captures stored this frame, (slot, step), for the disk recording.
    std::vector<std::pair<std::uint64_t, std::int64_t>> freeze_completed;
    // The import dialog's answer, carried out with the menu and dialog actions.
    std::optional<ImportAnswer> import_answer;
    // Two devices: the hold on the slot copy the frame draws, from the upkeep to the
    // submission. A frame that ends before submitting gives it up when it goes.
    std::optional<SlotReadGuard> guard;
};

constexpr std::uint64_t kStaticGeometryIdleSeconds = 20;

// The single-device publication as the solver left it.
std::optional<ViewsCopy> current_published_batch(const AppState& state) {
    if (!state.solver || !state.solver->views) return std::nullopt;
    return state.solver->views;
}

// The batch the view draws with the step of its fields: with two devices the batch of the
// bound slot copy, else the solver's own publication at its acknowledged step.
std::optional<PublishedFrameBatch> published_batch_of_frame(const AppState& state) {
    if (!state.solver) return std::nullopt;
    if (state.solver->two_device) return two_device_frame_batch(*state.solver);
    auto batch = current_published_batch(state);
    if (!batch) return std::nullopt;
    return PublishedFrameBatch{std::move(*batch), state.solver->last_step};
}

std::optional<ViewsCopy> batch_of_frame(const AppState& state) {
    auto published = published_batch_of_frame(state);
    if (!published) return std::nullopt;
    return std::move(published->batch);
}

void request_window_redraw(AppState& state) {
    if (state.window) state.window->request_redraw();
}

// ---- the stages, in their order ----

// 1. Double-click in the view: the section view and the slice orientation.
void double_click_in_view(AppState& state, Frame&) {
    const std::optional<ViewsCopy> batch = batch_of_frame(state);
    double_click_step(state, batch ? &*batch : nullptr);
}

// 2. Move and scale tool: the slice plane or the smoke nozzle follows the pointer or the typed
// number.
void move_and_scale_tool(AppState& state, Frame&) { move_tool_step(state); }

// 3. The GUI's input of this frame from the window.
void gather_gui_input(AppState& state, Frame& frame) {
    WindowGraphics& g = *state.graphics;
    ImGui::SetCurrentContext(state.gui.get());
    if (g.gui_window) {
        frame.gui_keys = g.gui_window->new_frame();
        frame.escape_presses = g.gui_window->take_escape_presses();
        return;
    }
    // Without a window (off-screen use) the GUI spans the configured surface.
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<float>(g.surface_config.width), static_cast<float>(g.surface_config.height));
    io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    io.DeltaTime = 1.0f / 60.0f;
}

// 4. View preparation: the matrix, the run-setup summary, the batch the previous frame
// left, the tunnel domain, the domain kept for the next frame and the floor.
void prepare_view(AppState& state, Frame& frame) {
    frame.view_proj = frame_view_projection(state);
    update_setup_summary(state);
    frame.batch = batch_of_frame(state);
    frame.wheels = frame_wheels_in_view(state);
    frame.shown_wind_kmh = shown_wind_speed(state);
    frame.domain = prepare_view_domain(state, frame.batch);
    if (frame.domain) fit_smoke_nozzle(state, *frame.domain);
    state.domain_cache = frame.domain;
    update_settling_intervals(state, frame.batch);
    state.graphics->floor_domain = floor_domain_for(frame.domain, frame.batch.has_value(), state.settings.floor.value());
}

// Until the notice window is drawn, a window's new notice goes to standard error, so that
// an error is never lost. Hidden runs report their errors on their own lines.
void echo_new_notice(AppState& state) {
    if (state.hidden || !state.notice || state.notice == state.notice_on_console) return;
    fmt::print(stderr, "{}\n", notice_console_line(state.notice->title, state.notice->message));
    std::fflush(stderr);
    state.notice_on_console = state.notice;
}

// 5. The GUI pass: the panels and the viewport overlay lay themselves out and leave their
// requests for the stages below.
void run_gui_pass(AppState& state, Frame& frame) {
    echo_new_notice(state);
    ImGui::NewFrame();
    ViewportInputs inputs;
    inputs.state = &state;
    inputs.view_proj = frame.view_proj;
    inputs.domain = frame.domain ? &*frame.domain : nullptr;
    inputs.batch = frame.batch ? &*frame.batch : nullptr;
    inputs.camera = state.camera;
    inputs.shown_wind_kmh = frame.shown_wind_kmh;
    inputs.wheels = frame.wheels ? &*frame.wheels : nullptr;
    inputs.escape_presses = frame.escape_presses;
    if (state.move_tool) inputs.tool_hint = move_tool_hint(*state.move_tool);
    viewport_ui(inputs);
    // The in-program path dialog, over everything else while a question waits in it.
    path_dialog_ui(*state.path_dialog, frame.escape_presses);
    ImGui::EndFrame();
    // The frame's keys reach the view's shortcuts only once the layout has shown whether a
    // text field took them.
    for (const platform::KeyInput& key : keys_for_view(frame.gui_keys, gui_text_field_active()))
        handle_view_key(state, key);
    frame.legend = inputs.legend;
    frame.import_answer = inputs.import_answer;
    // A direction chosen on the axis marks turns the camera.
    if (inputs.axis_marks) {
        state.camera.yaw = inputs.axis_marks->yaw;
        state.camera.pitch = inputs.axis_marks->pitch;
    }
}

// 6. Automation check lines: the unsaved-work checks of automation runs.
void automation_check_lines(AppState& state, Frame&) { run_unsaved_work_checks(state); }

// 7. Save animation: --anim, a running video export, a new export request.
void save_animation(AppState& state, Frame&) { run_save_animation(state); }

// 8. Finished recordings: the recordings that finished in the temporary folder and the
// answer to their question.
void finished_recordings(AppState& state, Frame&) { run_finished_recordings(state); }

// 9. Menu and dialog actions: the close request, the unsaved-work question, the file and
// project requests, the writes that wait for their folders, the import answer, fit and reset
// of the view, the model load and the camera a project open kept.
void menu_and_dialog_actions(AppState& state, Frame& frame) {
    carry_out_menu_actions(state, frame.import_answer, frame.domain);
}

// 10. Side-view override of KESTRUM_CAMERA_SIDE.
void side_view_override(AppState& state, Frame& frame) { camera_side_step(state, frame.domain); }

// 11. The application tick, timed.
void tick_application_stage(AppState& state, Frame& frame) {
    frame.timer.restart();
    tick_application(state);
    frame.timer.lap("update_simulation");
}

// 12. GUI textures. The GUI renderer uploads its one texture, the font atlas, when it is
// made; there are no texture changes to hand on.
void update_gui_textures(AppState&, Frame&) {}

// 0. The automation job's frame counter, whether the job ends in this frame and whether a
// screenshot is due. Decided before anything of the frame runs, so that the check lines of
// this frame, which the run's last batch may have let start, come before the job's end.
void advance_automation_frame(AppState& state, Frame& frame) {
    frame.outputs_due = end_of_run_due(state);
    frame.screenshot_due = frame.outputs_due && state.screenshot_path.has_value();
}

// 13. The frame's target: off-screen or the surface's current texture. Without one the
// frame ends here.
void choose_target(AppState& state, Frame& frame) {
    WindowGraphics& g = *state.graphics;
    OffScreenReasons reasons;
    reasons.hidden = state.hidden;
    reasons.screenshot_due = frame.screenshot_due;
    reasons.preview_pending = state.project_preview_request.has_value();
    reasons.minimised = state.minimized || g.surface_config.width == 0 || g.surface_config.height == 0;
    reasons.images_needed = state.video != nullptr || state.animation_export != nullptr;
    frame.target = choose_frame_target(g, reasons, [&state] { request_window_redraw(state); });
}

void take_two_device_publication(AppState& state, Frame& frame) {
    if (!state.solver) return;
    SlotIntake intake = take_slot_publication(*state.solver);
    if (!intake.guard) return;
    frame.guard.emplace(std::move(*intake.guard));
    if (intake.new_publication && state.frame_stats) state.frame_stats->new_solver_copies += 1;
}

// Whether the settings are as last saved or opened (false when never saved).
bool settings_as_saved(const AppState& state) {
    return state.saved_fingerprint && settings_fingerprint(state) == *state.saved_fingerprint;
}

// 14. Publication intake and frame state: the batch the rest of the frame uses with its key,
// step and domain, the vortex threshold and the slice position kept in the grid (changes the
// program makes by itself never count as unsaved work), the view renderer from the first
// batch on, the encoder, the static geometry. With two devices the newest finished
// publication is taken first, under the frame's read guard.
void frame_state_upkeep(AppState& state, Frame& frame) {
    WindowGraphics& g = *state.graphics;
    take_two_device_publication(state, frame);
    frame.batch.reset();
    std::optional<std::uint64_t> model_key;
    if (auto published = published_batch_of_frame(state)) {
        frame.batch = std::move(published->batch);
        frame.domain = level_boxes_from_model(frame.batch->views);
        frame.model_key = frame.batch->generation;
        frame.step = published->step;
        model_key = frame.model_key;
    }
    const bool as_saved = settings_as_saved(state);
    const double position_before = state.settings.position;
    const double vortex_q_before = state.settings.vortex_q;
    if (frame.batch)
        keep_vortex_threshold(state.settings, state.last_auto_vortex_q, frame.batch->views.cells_per_reference_length,
                              frame.model_key);
    state.slice_range = keep_slice_position(state.settings, state.last_auto_slice,
                                            frame.domain ? &*frame.domain : nullptr, model_key);
    const bool adjusted =
        state.settings.position != position_before || state.settings.vortex_q != vortex_q_before;
    if (as_saved && adjusted) state.saved_fingerprint = settings_fingerprint(state);
    if (frame.batch && !state.view_renderer)
        state.view_renderer = std::make_shared<ViewRenderer>(create_view_pipelines(g.view_device, g.surface_config.format));
    frame.encoder = g.view_device.create_command_encoder({});
    if (state.solver) {
        touch_static_geometry();
    } else {
        expire_static_geometry(kStaticGeometryIdleSeconds);
    }
}

// 15. Freeze command: the recording toolbar's request, read and cleared.
void freeze_command(AppState& state, Frame&) { take_freeze_command(state, std::chrono::steady_clock::now()); }

// Whether the recording is the one `--open-recording` named.
bool named_on_command_line(const AppState& state, const RecordingPlayback& recording) {
    if (!state.recording_path) return false;
    std::error_code error;
    return std::filesystem::equivalent(recording.folder, *state.recording_path, error);
}

// 16. Recording and playback: Rec requests (only arming before the run has published a
// batch), the start and stop of disk recordings and videos, and an opened recording's grid
// check and playback. A hidden run has nobody to choose in the Settings what Rec records: a Rec request that
// finds nothing chosen ends it. A recording named on the command line that does not fit the
// grid its project built ends the run as one that cannot be opened does.
void recording_and_playback(AppState& state, Frame& frame) {
    const bool refused = rec_request_refused(state);
    const std::shared_ptr<RecordingPlayback> waiting = state.waiting_recording;
    if (!frame.batch) {
        take_rec_request_without_batch(state);
    } else {
        run_recording_step(state, frame.batch->views, state.graphics->view_device);
        if (state.opened_recording) request_window_redraw(state);
    }
    if (refused && state.hidden) end_unattended_run(state, std::string(kChooseWhatToRecord));
    const bool failed = waiting && !state.waiting_recording && state.opened_recording != waiting;
    if (failed && named_on_command_line(state, *waiting)) end_unattended_run(state, state.status_message);
}

// 17. Freeze loop: dropping or creating it, its read-backs, the capture of this step, the
// memory stop, playback and the panels' numbers.
void freeze_loop(AppState& state, Frame& frame) {
    WindowGraphics& g = *state.graphics;
    const FreezeFrameRun run{frame.batch ? &frame.batch->views : nullptr, frame.model_key, frame.step};
    FreezeFrameResult result =
        run_freeze_loop(state, g.view_device, g.view_queue, *frame.encoder, run, std::chrono::steady_clock::now());
    frame.freeze_completed = std::move(result.completed);
    if (frame.batch) hand_off_frame_captures(state, frame.freeze_completed, frame.batch->views);
    if (result.redraw) request_window_redraw(state);
}

// The solver's two inflow-ramp windows (a wind change, an animation frame's settling) as one.
std::optional<MergedStepWindow> ramp_window(const SolverHandle& handle) {
    std::optional<StepWindow> wind;
    if (handle.wind_change)
        wind = StepWindow{handle.wind_change->count, handle.wind_change->step, handle.wind_change->settle_until};
    std::optional<StepWindow> frame;
    if (handle.frame_count) frame = StepWindow{*handle.frame_count, handle.frame_start_step, handle.frame_settle_until};
    return merge_step_windows(wind, frame);
}

// The Freeze loop's part of the playback rate text; none without a loop.
std::optional<FreezeRate> freeze_rate(const AppState& state, const ModelViews& batch) {
    if (!state.freeze) return std::nullopt;
    const FreezeLoop& loop = *state.freeze;
    const double wind = std::max(speed_kmh_of(state.settings.speed, state.settings.speed_unit.value()) / 3.6, 1e-9);
    FreezeRate rate;
    rate.speed_ratio = std::pow(10.0, state.settings.play_speed) * batch.cell_size * batch.lattice_inflow_velocity / wind;
    rate.steps_per_frame = freeze_steps_per_frame(loop);
    rate.frame_bytes = loop.frame_bytes;
    rate.loading = state.freeze_playing && !loop.drawn;
    return rate;
}

// 18. The time means of the view (streamlines and vortex particles on average A, the Flow 2
// smoke on average B), their clocks and status, and the playback rate text.
void early_mean_and_rates(AppState& state, Frame& frame) {
    WindowGraphics& g = *state.graphics;
    TimeMeanRun run;
    run.batch = frame.batch ? &frame.batch->views : nullptr;
    run.model_key = frame.model_key;
    run.step = frame.step;
    run.freeze_source = freeze_playback_source(state).has_value();
    if (state.solver) {
        run.window = ramp_window(*state.solver);
        run.live_u = estimated_inflow_speed(*state.solver);
        run.run_started = state.solver->last_step > 0;
        run.running = state.run_wanted && state.solver->views.has_value();
    }
    run.buffer_limit = g.view_device.limits().max_buffer_size;
    run.now = std::chrono::steady_clock::now();
    const TimeMeanOutcome outcome = update_time_means(state, g.view_device, g.view_queue, *frame.encoder, run);
    if (outcome.too_large) {
        const Notice budget{"Early Mean", "Early Mean: use a coarser grid to fit the 512 MiB mean-field budget."};
        if (state.notice != budget) state.notice = budget;
    }
    if (outcome.redraw) request_window_redraw(state);
    if (frame.batch)
        state.playback_speed_text = playback_rate_text(frame.batch->views.levels.size(), state.settings.play_speed,
                                                       freeze_rate(state, frame.batch->views));
}

// The smoke's fade from the live field into the Flow 2 mean while that mean is the source.
std::optional<SmokeFade> smoke_fade(AppState& state, const Frame& frame, const std::optional<SliceSource>& source,
                                    std::optional<double> live_u) {
    std::optional<std::pair<std::uint64_t, std::uint64_t>>& record = state.time_mean_frame.fade;
    if (!source || !is_flow2_source(source->key) || !frame.batch) {
        record.reset();
        return std::nullopt;
    }
    const ModelViews& live = frame.batch->views;
    const double u = live_u.value_or(live.lattice_inflow_velocity);
    const double blend = flow2_fade(record, source->key, source->time, u, live.cells_per_reference_length);
    return SmokeFade{&live, frame.model_key, frame.step, blend};
}

// 19. View source, the particle and vortex pacing and the slice uniform.
void view_source_and_slice(AppState& state, Frame& frame) {
    frame.timer.restart();
    const auto now = std::chrono::steady_clock::now();
    if (coast_smoke(state, now)) request_window_redraw(state);
    if (!state.view_renderer) return;
    WindowGraphics& g = *state.graphics;
    ViewSourceInputs inputs;
    inputs.freeze = freeze_playback_source(state);
    inputs.modes = mean_flow_modes(state.settings);
    inputs.batch = frame.batch ? &frame.batch->views : nullptr;
    inputs.model_key = frame.model_key;
    inputs.step = frame.step;
    inputs.avg = state.avg_mean.get();
    inputs.early = state.early_mean.get();
    inputs.clocks = &state.time_mean_frame;
    const std::optional<SliceSource> source = choose_view_source(inputs);
    // Under the Freeze playback the Flow 2 mean is not kept.
    if (inputs.freeze) state.early_mean.reset();
    SliceFrame view;
    view.camera = state.camera;
    view.width = frame.target->width;
    view.height = frame.target->height;
    if (state.solver) view.live_inflow_speed = estimated_inflow_speed(*state.solver);
    if (const auto recorded = freeze_playback_inflow(state)) view.live_inflow_speed = recorded;
    view.pressure_scale = state.view_renderer->pressure_scale;
    view.section_on = model_section(frame.batch ? &*frame.domain : nullptr, state.section, state.settings,
                                    state.camera)[3] > 0.5f;
    view.pacer = pacer_switches(state);
    view.now = now;
    if (state.window) view.scale_factor = static_cast<float>(state.window->scale_factor());
    // The streamlines' manual refresh follows the panel's "Update" count.
    state.view_renderer->pacing.lines_update_counter = state.streamline_request;
    view.fade = smoke_fade(state, frame, source, view.live_inflow_speed);
    update_slice_view(*state.view_renderer, g.view_device, g.view_queue, source, state.settings, view);
}

// The compute passes: the vortex particles', then the particles'; the pressure histogram
// follows in its own step.
void record_compute_passes(AppState& state, Frame& frame) {
    if (!state.view_renderer) return;
    record_vortex_pass(*frame.encoder, *state.view_renderer);
    record_particle_passes(*frame.encoder, *state.view_renderer);
}

// The run's simulated time of the frame's batch and the end of its start-up phase, in D/U.
std::optional<CpClock> simulated_clock(const Frame& frame) {
    if (!frame.batch) return std::nullopt;
    const ModelViews& v = frame.batch->views;
    if (v.cells_per_reference_length <= 0.0) return std::nullopt;
    return CpClock{static_cast<double>(frame.step) * v.lattice_inflow_velocity / v.cells_per_reference_length,
                   static_cast<double>(v.coarse_dims[0]) / v.cells_per_reference_length};
}

// The surface-pressure histogram and the pressure scale it keeps.
void record_pressure_histogram(AppState& state, Frame& frame) {
    if (!state.view_renderer) return;
    const ModelView* view = state.model_view ? &*state.model_view : nullptr;
    const gpu::Buffer* vertices = view && view->model_vertices ? &view->model_vertices : nullptr;
    record_cp_histogram(*state.view_renderer, state.graphics->view_device, *frame.encoder, vertices,
                        view ? view->model_vertex_count : 0, simulated_clock(frame));
}

void record_3d_view(AppState& state, Frame& frame) {
    if (!state.model_view) return;
    WindowGraphics& g = *state.graphics;
    const FrameTarget& target = *frame.target;
    ensure_view_targets(g.view_targets, g.view_device, target.width, target.height, target.format);
    const auto section = model_section(frame.batch ? &*frame.domain : nullptr, state.section, state.settings, state.camera);
    const ViewUniform uniform = frame_view_uniform(state.camera, window_aspect(target.width, target.height),
                                                   state.settings.orthographic, section, floor_grid_of(g.floor_domain));
    g.view_queue.write_buffer(state.model_view->pipelines.view_uniform, 0, std::span<const ViewUniform>(&uniform, 1));
    record_view_pass(*frame.encoder, g.view_targets, target.view, *state.model_view, state.settings.model == "1",
                     g.floor_domain.has_value(), state.view_renderer.get());
}

void record_gui_pass(AppState& state, Frame& frame) {
    WindowGraphics& g = *state.graphics;
    ImGui::Render();
    // A project's preview shows the view and panels, not the question that led to the save;
    // the question closes with the save, so the window loses it for this one frame only.
    std::vector<ImDrawList*> kept;
    const ImDrawData draw_data = state.project_preview_request
                                     ? draw_data_without_modals(*ImGui::GetDrawData(), kept)
                                     : *ImGui::GetDrawData();
    if (!g.gui_renderer) return;
    g.gui_renderer->update_buffers(g.view_queue, draw_data);
    gpu::RenderPassColorAttachment colour;
    colour.view = frame.target->view;
    colour.load_op = gpu::LoadOp::Load;
    colour.store_op = gpu::StoreOp::Store;
    gpu::RenderPassEncoder pass = frame.encoder->begin_render_pass({"UI panels", {colour}, std::nullopt});
    g.gui_renderer->render(pass, draw_data);
    pass.end();
}

// The overlay of a video frame without the panels shows what the viewport showed this frame.
VideoOverlayContent video_overlay_content(const AppState& state, const Frame& frame) {
    VideoOverlayContent content;
    content.settings = &state.settings;
    content.legend = frame.legend;
    content.camera = CameraAngles{state.camera.yaw, state.camera.pitch};
    content.model_loaded = state.scene_source && state.scene_source->mesh;
    content.pressure_scale = state.view_renderer ? state.view_renderer->pressure_scale : 1.0f;
    content.pixels_per_point = ImGui::GetIO().DisplayFramebufferScale.x;
    return content;
}

// 20. The GPU passes of the frame, all in the one encoder, and its one submission.
void record_and_submit(AppState& state, Frame& frame) {
    frame.timer.lap("slice update");
    record_compute_passes(state, frame);
    record_pressure_histogram(state, frame);
    frame.timer.lap("particles + pressure scale");
    record_3d_view(state, frame);
    frame.timer.lap("view render");
    // The recording video takes the image before the panels or after them, as it was asked;
    // one without the panels gets the legend painted over it.
    const gpu::Device& device = state.graphics->view_device;
    account_video_pause(state);
    const VideoOverlayContent overlay = video_overlay_content(state, frame);
    capture_video_before_panels(state, device, state.graphics->view_queue, *frame.encoder, frame.target->texture,
                                frame.target->format, &overlay);
    record_gui_pass(state, frame);
    capture_video_after_panels(state, device, *frame.encoder, frame.target->texture, frame.target->format);
    if (frame.copy_target && *frame.copy_target) (*frame.copy_target)(*frame.encoder, frame.target->texture);
    // The screenshot copy is the encoder's last command.
    if (!frame.target->on_surface && (frame.screenshot_due || state.project_preview_request))
        frame.screenshot = record_screenshot_copy(state.graphics->view_device, *frame.encoder, *frame.target);
    gpu::CommandBuffer commands = frame.encoder->finish();
    // One frame in flight at most: on a queue the solver keeps busy, frames submitted
    // faster than they finish would otherwise pile up with their targets in memory.
    WindowGraphics& g = *state.graphics;
    if (g.last_frame_submission) (void)g.view_device.poll(gpu::Maintain::wait_for(*g.last_frame_submission));
    frame.submitted_at = std::chrono::steady_clock::now();
    g.last_frame_submission = submit_frame(g.view_queue, std::move(commands), frame.guard);
    frame.encoder.reset();
}

// The frame statistics of --frame-stats: the lines once the window has passed, then the exit.
void measure_frame_stats(AppState& state, Frame& frame) {
    if (!state.frame_stats_enabled) return;
    if (!state.frame_stats) {
        state.frame_stats = std::make_shared<FrameStats>();
        state.frame_stats->enabled = true;
        state.frame_stats->window_seconds = state.frame_stats_seconds;
    }
    WindowGraphics& g = *state.graphics;
    std::optional<std::uint64_t> steps;
    if (state.run_info) steps = state.run_info->steps;
    const SubmittedFrame submitted{frame.submitted_at, g.view_device, g.view_queue, steps,
                                   std::chrono::steady_clock::now()};
    const auto report = frame_stats_after_submit(*state.frame_stats, submitted);
    if (!report) return;
    const std::string devices = state.devices ? describe_device_queues(*state.devices) : std::string("one device");
    const std::string args = state.solver ? fmt::format("{}", fmt::join(state.solver->args, " ")) : std::string();
    fmt::print("{}\nCheck devices: {} · run {}\n", frame_stats_line(*report), devices, args);
    std::fflush(stdout);
    // A job with end-of-run outputs ends with them; they have waited for these lines.
    if (!end_of_run_outputs_asked(state)) state.exit_requested = true;
}

// The Flow 2 smoke asks for one batch at a time of its own, so the mean keeps sampling while
// the view is shown; a refused request stops the run with its text.
void request_flow2_batch(AppState& state) {
    if (!state.solver || !mean_flow_modes(state.settings).flow2) return;
    auto requested = request_batch(*state.solver, !state.run_held && state.run_wanted, state.live_speed_target, 1);
    if (requested) return;
    state.run_wanted = false;
    set_scene_status(state, requested.error());
    request_window_redraw(state);
}

// 21. After the submission: the frame statistics, the Freeze read-backs, the video frames,
// the recording status line, the Flow 2 smoke's batch request; the surface texture is
// presented.
void after_submission(AppState& state, Frame& frame) {
    measure_frame_stats(state, frame);
    request_freeze_readbacks(state);
    if (collect_video_frames(state, state.graphics->view_device)) request_window_redraw(state);
    if (update_recording_status(state)) request_window_redraw(state);
    request_flow2_batch(state);
    present_frame_target(*state.graphics, *frame.target);
    // Finished frames give back what they held (the off-screen target of a hidden window is
    // made fresh every frame) only when the device is polled; nothing else polls it here.
    (void)state.graphics->view_device.poll();
}

// 22. Automation outputs: the project preview, then the outputs of an unattended run. While
// a write waits for its folder, the next frame tries it again.
void automation_outputs(AppState& state, Frame& frame) {
    const gpu::Device& device = state.graphics->view_device;
    FrameReadBack read_back;
    if (frame.screenshot) read_back = [&] { return read_back_screenshot(*frame.screenshot, device); };
    finish_project_preview(state, frame.screenshot_due, read_back);
    if (end_failed_queue_job(state)) return;  // the next job, or the exit, has asked for its frame
    if (frame.screenshot_due && frame.screenshot) write_end_of_run_outputs(state, read_back());
    if (frame.outputs_due && !frame.screenshot_due) write_end_of_run_outputs(state, std::nullopt);
    if (!frame.outputs_due) end_job_after_check_runs(state);
    if (frame.outputs_due || state.exit_requested || !state.folder_writes.waiting.empty()) request_window_redraw(state);
}

void run_frame(AppState& state, Frame& frame) {
    advance_automation_frame(state, frame);
    double_click_in_view(state, frame);
    move_and_scale_tool(state, frame);
    gather_gui_input(state, frame);
    prepare_view(state, frame);
    run_gui_pass(state, frame);
    automation_check_lines(state, frame);
    save_animation(state, frame);
    finished_recordings(state, frame);
    menu_and_dialog_actions(state, frame);
    side_view_override(state, frame);
    tick_application_stage(state, frame);
    update_gui_textures(state, frame);
    choose_target(state, frame);
    if (!frame.target) return;
    frame_state_upkeep(state, frame);
    freeze_command(state, frame);
    recording_and_playback(state, frame);
    freeze_loop(state, frame);
    early_mean_and_rates(state, frame);
    view_source_and_slice(state, frame);
    record_and_submit(state, frame);
    after_submission(state, frame);
    automation_outputs(state, frame);
}

}  // namespace

void redraw_frame(AppState& state) { redraw_frame(state, FrameTargetCopy{}); }

void redraw_frame(AppState& state, const FrameTargetCopy& copy_target) {
    if (!state.graphics || !state.gui) return;
    Frame frame;
    frame.copy_target = &copy_target;
    run_frame(state, frame);
}

}  // namespace kestrum
