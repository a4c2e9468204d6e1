#pragma once
// The whole state of the window side: settings, document, the requests the GUI leaves
// for the frame, dialog answers, the run, the view's stores, recording and video, the
// command-line and automation options, and the window objects. One value lives on the
// main thread's stack from start-up to exit; no other thread sees it.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/panels/forces_csv.hpp"
#include "app/project/folder_writes.hpp"
#include "app/project/model_build_job.hpp"
#include "app/project/model_placement_check.hpp"
#include "app/project/scene_source.hpp"
#include "app/record/freeze_action.hpp"
#include "app/shell/settings.hpp"
#include "app/sim/run_setup.hpp"
#include "app/sim/run_stats.hpp"
#include "app/sim/wheel_search.hpp"
#include "app/view/camera.hpp"
#include "app/view/model_pipelines.hpp"
#include "app/view/move_tool.hpp"
#include "app/view/particle_pacing.hpp"
#include "app/view/slice_position.hpp"
#include "app/view/time_mean_frame.hpp"
#include "app/view/view_domain.hpp"
#include "app/view/vortex_threshold.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/window.hpp"

#include <nlohmann/json_fwd.hpp>

struct ImGuiContext;

namespace kestrum {

// Members whose owners come later. Each slot stays empty until its owner fills it; the
// slots are shared handles so the state can be built without their definitions.
struct SolverHandle;
struct DiskRecording;
struct RecordingPlayback;
struct VideoRecorder;
struct FreezeLoop;
struct EarlyMeanState;
struct TimeMeanState;
struct ViewRenderer;
struct LinkWindowSide;
struct AnimationJob;
struct MovingPartsDisplay;
struct GpuDevices;
struct WindowGraphics;
struct PendingAction;
struct RecordingPrompt;
struct AnimationExport;
class VideoOverlay;
struct FrameStats;

struct GuiContextRelease {
    void operator()(ImGuiContext* context) const;
};
using GuiContext = std::unique_ptr<ImGuiContext, GuiContextRelease>;

// A fresh GUI context, made current.
GuiContext create_gui_context();

// A message the notice window shows until the user closes it.
struct Notice {
    std::string title;
    std::string message;
    bool operator==(const Notice&) const = default;
};

// The Save-animation dialog: its line (progress or a message), the export its button asks
// for, and its cancel of a running video export.
struct SaveAnimationRequest {
    std::string name;
    double seconds = 10.0;  // the video's length
    bool mp4 = true;        // false: a reopenable flow loop
    std::optional<std::filesystem::path> path{};  // a file or folder already chosen
};
struct SaveAnimationState {
    std::string text;
    std::optional<SaveAnimationRequest> request{};
    bool cancel = false;
    // What the dialog edits: the file name, video (MP4) or a reopenable flow loop, and the
    // video's length in seconds.
    std::string file_name{};
    bool video = true;
    double video_seconds = 5.0;
};

// A Check run of the automation: present = active, counting frames from 0.
using CheckCounter = std::optional<std::uint32_t>;

// The unsaved-work question: the action that waits for it, its answer and what would be lost.
enum class PendingActionKind : std::uint8_t {
    CloseWindow, NewScene, OpenProject, OpenOlderProject, OpenProjectAt, OpenRecording, ImportModel
};
struct PendingAction {
    PendingActionKind kind = PendingActionKind::CloseWindow;
    std::filesystem::path path{};  // the project of OpenProjectAt
};
enum class UnsavedAnswer : std::uint8_t { Save, DontSave, Cancel };
// In this order: the computed results, the Freeze loop, the settings are not saved.
struct UnsavedReasons {
    bool results = false;
    bool freeze = false;
    bool settings = false;
    bool any() const { return results || freeze || settings; }
};

// The wind a Freeze loop was recorded with: km/h and the run's lattice inflow speed then.
struct FreezeWind {
    double target_kmh = 0.0;
    std::optional<double> lattice_speed{};
};

// The pause the test switch pressed while an animation played: when, at which step (the last
// step seen since), and whether the standstill was reported. Recorded once per process.
struct TestPause {
    std::chrono::steady_clock::time_point time{};
    std::uint64_t step = 0;
    bool reported = false;
};

struct AppState {
    // Settings and document.
    Settings settings{};
    // The status line has two sources that must not overwrite each other: the scene and the
    // run rewrite theirs every frame, while an action's message (a save, an open, the animation)
    // has to stay until another message or a new scene text takes its place.
    std::string scene_status = "Load a model (STL file) to start";
    std::string status_message{};
    std::optional<std::string> saved_fingerprint{};  // none: never saved
    std::optional<std::string> plan_text{};
    std::optional<std::expected<SetupSummary, std::string>> setup_summary{};  // a summary or the refusal
    std::optional<Notice> notice{};
    std::optional<Notice> notice_on_console{};  // the notice last printed on standard error

    // The current model.
    std::optional<SceneSource> scene_source{};
    std::optional<ModelSummary> model_summary{};
    bool auto_cell_pending = false;  // derive the cell size from the new model on the next frame
    std::optional<std::string> placement_key{};  // settings under which the model was placed
    // The background scene build: the job whose messages the tick takes, a window model built
    // ahead by the animation side, and whether the current model update is an animation
    // position (whose mesh checks are skipped). The job threads come last among the members,
    // so that they are joined before the rest goes.
    std::optional<ModelBuildJob> model_build_job{};
    std::optional<PreparedModelLoad> model_load_ahead{};
    bool model_update_from_animation = false;
    // The domain worked out for the last model from the Blender link.
    std::optional<DomainRecord> domain_record{};

    // Panel layout.
    bool show_panels = true;
    bool left_open = true;
    bool right_open = true;
    bool wheels_open = false;
    bool section = false;  // the model cut at the slice plane
    bool open_project_window = false;

    // The forces chart's view: the width of its time window (D/U), its right end (absent:
    // follow the newest sample), the average line and the two curves shown.
    double chart_span = 20.0;
    std::optional<double> chart_end{};
    bool chart_average = true;
    bool chart_show_cd = true;
    bool chart_show_cl = true;
    // What an opened project brings for the chart: its saved result line and the time (D/U)
    // its average starts at.
    std::optional<std::string> saved_result_text{};
    std::optional<double> chart_average_start{};

    // Forces panel and chart. The wind (km/h) the tick last applied to the run, at its start
    // or by a live change; the flow-time ranges (D/U) in which the forces settled, shaded by
    // the chart, with the count of settling windows already turned into ranges.
    std::optional<double> run_speed_kmh{};
    std::vector<std::pair<double, double>> settling_intervals{};
    std::uint64_t ramp_count_seen = 0;
    // The chart's working state. Input is handled before the chart is drawn, so gestures act
    // on what the last frame drew: its value range and range key, time window, history ends
    // and plot width. Automatic value ranges (lo, hi, time of the newest sample seen) and the
    // user's ranges are kept per range key. A drag: 0 armed, 1 panning, 2 none.
    std::optional<std::pair<double, double>> chart_value_range{};
    std::string chart_range_key{};
    std::map<std::string, std::array<double, 3>> chart_auto_ranges{};
    std::map<std::string, std::pair<double, double>> chart_range_overrides{};
    double chart_shown_span = 0.0;
    double chart_shown_end = 0.0;
    double chart_history_start = 0.0;
    double chart_history_end = 0.0;
    double chart_plot_width = 1.0;
    double chart_drag_end = 0.0;
    float chart_drag_x = 0.0f;
    std::uint8_t chart_drag_state = 2;
    // The outcome of the last CSV save and the GUI time it was first shown at (−1: not yet).
    std::optional<std::string> csv_notice{};
    double csv_notice_time = -1.0;

    // Requests from the GUI to the frame.
    bool import_request = false;
    bool new_request = false;
    bool close_request = false;
    bool open_project_request = false;
    bool open_old_project_request = false;
    bool choose_projects_folder_request = false;
    bool open_recording_request = false;
    bool close_recording_request = false;
    bool default_camera_request = false;
    std::optional<std::filesystem::path> open_recent_request{};
    std::optional<ForcesCsv> csv_export_request{};  // left by "Export CSV" for the frame to save
    std::optional<std::string> save_as_request{};  // a project name
    std::optional<SaveAnimationState> save_animation_state{};  // present: the dialog is open
    std::optional<std::uint8_t> save_request{};  // 0 Save, 1 Save As
    // The settings, recent-list and preview writes and the project saves that wait for their folders.
    FolderWrites folder_writes{};

    // Answers of open dialogs.
    std::shared_ptr<PendingAction> pending_action{};
    std::optional<UnsavedAnswer> unsaved_answer{};
    std::shared_ptr<RecordingPrompt> recording_prompt{};
    std::optional<std::uint8_t> recording_prompt_answer{};  // 0 project, 1 save as, 2 discard, 3 keep
    std::uint32_t recording_prompt_frames = 0;  // frames the question has been shown; 0 without one
    std::optional<PendingImport> pending_import{};

    // Blender link.
    double link_port = 47615.0;
    bool link_listen = true;
    bool link_restart_requested = false;  // the link service drops its listener and listens anew
    std::shared_ptr<LinkWindowSide> link{};  // the link's window side, from the first frame on
    std::shared_ptr<AnimationJob> animation{};
    // What the animation posts for the view's moving-parts pass of the tick.
    std::shared_ptr<MovingPartsDisplay> moving_parts{};
    // Recording toolbar: a Blender animation loaded and waiting for its start (its frame
    // count), and the toolbar's requests to record it or to drop it; the animation job's tick
    // fills the count and takes the requests.
    std::optional<std::uint64_t> loaded_animation{};
    bool record_animation_requested = false;
    bool drop_animation_requested = false;
    // Set while the animation job plays and has not ended.
    bool animation_playing = false;
    std::optional<TestPause> test_pause{};
    // The animation job's hand-over of a position to the running flow: set around it, with
    // the solver step at which the position is due; and whether the job switched rec_video
    // on for itself, so that its end can switch it off again.
    bool animation_frame_hand_over = false;
    std::optional<std::uint64_t> animation_frame_due_step{};
    bool rec_video_set_by_animation = false;

    // Blender link: the model that the add-on may name again by "reuse_model_id": the id of
    // the message that delivered it (null is an id too; empty while no model can be named)
    // and a share of that model's mesh, kept and replaced together.
    std::shared_ptr<const nlohmann::json> blender_model_id{};
    std::shared_ptr<const TriangleMesh> blender_model_mesh{};

    // Run.
    std::shared_ptr<SolverHandle> solver{};
    bool run_wanted = false;

    // Run lifecycle: the tick's requests, the run's statistics and stop rule, the wheels.
    bool run_held = false;  // the steps asked of the solver reach the next capture step
    bool stop_request = false;
    bool apply_request = false;
    bool discard_request = false;
    bool report_request = false;
    std::optional<std::string> last_error{};
    std::optional<Settings> applied_settings{};  // the settings the running run started with
    bool changes_pending = false;                // the settings need Apply
    std::optional<double> live_speed_target{};   // km/h for the running run without a restart
    std::optional<std::pair<double, double>> live_speed_range{};  // km/h
    std::optional<std::string> running_solver_mode{};
    std::optional<GridReport> grid_report{};
    std::optional<RunStats> run_info{};
    std::vector<ForceSample> force_history{};  // one record per batch, thinned past its limit
    std::uint64_t force_records_dropped = 0;   // records the thinning took out of the history
    bool history_from_project = false;         // kept while no solver runs
    std::optional<std::string> stop_reason{};
    bool stopped_by_rule = false;
    double solving_seconds = 0.0;
    std::optional<std::chrono::steady_clock::time_point> solving_clock{};
    bool model_updated = false;  // a model update reached the run; the Freeze loop starts over
    std::optional<std::vector<std::pair<VehicleWheel, bool>>> wheel_list{};  // unset until searched
    std::optional<WheelSearch> wheel_search{};
    bool wheel_search_running = false;
    bool wheel_search_request = false;
    bool wheels_found = false;
    std::optional<std::string> wheel_message{};
    std::jthread pipeline_cache_saver{};  // the background save of the pipeline cache

    // View.
    std::shared_ptr<ViewRenderer> view_renderer{};
    std::shared_ptr<EarlyMeanState> early_mean{};
    std::shared_ptr<TimeMeanState> avg_mean{};
    std::shared_ptr<FreezeLoop> freeze{};
    // Freeze: the pending request, recording into the loop, playing it, the instant of the
    // last playback step, and whether the view shows the running simulation.
    std::optional<FreezeAction> freeze_action{};
    bool freeze_recording = false;
    bool freeze_playing = false;
    std::optional<std::chrono::steady_clock::time_point> playback_instant{};
    bool live_view = true;
    // What the frame keeps of the Freeze loop for the others: the wind of its recording, the
    // panels' numbers ((stored, capacity) with a loop; (stored, bytes) once it can play), the
    // smoke's coast after Resume, and when the playback that --freeze waits for began.
    std::optional<FreezeWind> freeze_wind{};
    std::optional<std::pair<std::uint64_t, std::uint64_t>> freeze_stored{};
    std::optional<std::pair<std::uint64_t, std::uint64_t>> freeze_playable{};
    std::optional<ParticleCoast> particle_coast{};
    std::optional<std::chrono::steady_clock::time_point> playback_started{};
    Camera camera{};
    bool fit_camera_requested = false;
    std::optional<Camera> restore_camera{};  // a saved camera for the view to take once
    std::optional<ModelView> model_view{};  // the model and floor pipelines and the model; from the window set-up on

    // Time-averaged views: the frame's clocks and records of the two means above, and what
    // the Visualization panel and the run control bar read of them each frame.
    TimeMeanFrame time_mean_frame{};
    bool mean_flow_ready = false;        // average A exists and has a sample
    std::string mean_flow_status{};      // "Start the simulation first", "Waiting for flow samples" or empty
    std::string playback_speed_text{};   // "{} finest steps/s" and the Freeze playback's parts

    // Recording: the disk recording and its video, the outcome of recordings for the
    // recording toolbar, the folder of the newest recording (kept after it stops), and the
    // start-up clean-up of the temporary recordings folder.
    std::shared_ptr<DiskRecording> recording{};
    std::shared_ptr<VideoRecorder> video{};
    // Whether a recording or video exists (recomputed each frame) and the status line of the
    // running recording.
    bool recording_active = false;
    std::string recording_status{};
    std::string recording_notice{};
    std::optional<std::filesystem::path> recording_folder{};
    std::jthread temp_recordings_cleanup{};
    // Rec: the toolbar's request and a recording armed to start with the simulation. A stopped
    // recording is just finished until its folder is taken; finished recordings in the
    // temporary folder wait in the queue (oldest first) for their question, which may belong
    // to a close request.
    bool rec_request = false;
    bool rec_armed = false;
    bool recording_just_finished = false;
    std::deque<std::filesystem::path> finished_temp_recordings{};
    bool recording_prompt_closing = false;
    // The in-program path dialog, which the GUI pass draws while a question waits in it.
    std::shared_ptr<platform::PathDialog> path_dialog = std::make_shared<platform::PathDialog>();
    // The system's file dialogs, which the frame's answers and exports open.
    platform::FileDialogs file_dialogs = platform::system_file_dialogs(path_dialog);
    // Opened recordings: the one that waits for its grid and the one that plays, with the
    // playback label and (frames, frames loaded) of the one that plays.
    std::shared_ptr<RecordingPlayback> waiting_recording{};
    std::shared_ptr<RecordingPlayback> opened_recording{};
    std::string playback_label{};
    std::optional<std::pair<std::uint64_t, std::uint64_t>> recording_progress{};

    // Command-line and automation options.
    std::vector<std::filesystem::path> recent_projects{};
    std::optional<std::string> stl_path{};
    std::optional<std::string> project_path{};
    std::optional<std::string> recording_path{};
    std::optional<std::string> screenshot_path{};
    std::optional<std::string> csv_path{};
    bool frame_stats_enabled = false;
    double frame_stats_seconds = 0.0;
    std::optional<std::uint64_t> start_batches{};
    std::vector<std::string> switch_modes{};
    bool switch_given = false;
    std::optional<std::pair<std::uint64_t, double>> wind_at{};  // (batch, km/h)
    std::optional<std::uint64_t> freeze_at{};
    std::uint8_t freeze_phase = 0;
    std::optional<std::pair<std::string, std::uint64_t>> rec_at{};  // (folder or mode, batch)
    // The named --rec folder while the project "rec-check" waits to be saved there.
    std::optional<std::filesystem::path> rec_check_save{};
    std::uint8_t rec_phase = 0;
    std::optional<std::pair<std::uint64_t, std::string>> save_at{};  // (batch, folder)
    std::optional<std::pair<double, std::string>> anim_at{};       // (seconds, file)
    bool check_report = false;
    CheckCounter check_exit{};
    CheckCounter check_new{};
    CheckCounter ask_close{};
    bool check_new_save = false;
    bool hidden = false;
    bool fullscreen = false;
    bool open_target_given = false;
    bool file_menu_open = false;
    bool help_menu_open = false;
    bool settings_window_open = false;
    bool settings_cancel_requested = false;  // Escape asked the Settings panel to cancel
    // What the Settings panel opened with, put back by its Cancel: the settings and the link's
    // switch and port. Kept when the panel closes through the menu bar.
    std::optional<Settings> settings_snapshot{};
    std::optional<bool> kept_link_listen{};
    double kept_link_port = 0.0;
    bool about_open = false;
    bool cell_override = false;

    // Settings panel: the folder new projects are made in (the "Change…" button asks for it)
    // and the Blender link's status line that the panel shows.
    std::optional<std::filesystem::path> project_location{};
    std::string link_status{};

    // GUI, window and GPU.
    GuiContext gui{};
    std::optional<platform::Window> window{};
    std::shared_ptr<WindowGraphics> graphics{};
    std::shared_ptr<GpuDevices> devices{};
    std::string gpu_description{};
    bool exit_requested = false;
    std::optional<std::string> exit_error{};
    std::optional<std::string> job_error{};  // a later queued job that cannot go on, until the frame's end
    bool window_setup_failed = false;  // the first resume could not open the window and GPU

    // Event loop and frame pacing.
    bool minimized = false;  // the last resize reported a zero width or height
    // The program limits the frame rate itself (present modes without vertical sync),
    // at most one frame per display refresh.
    bool frame_limit = false;
    std::chrono::steady_clock::duration frame_limit_interval{};
    std::optional<std::chrono::steady_clock::time_point> next_frame_deadline{};
    bool redraw_deferred = false;  // a redraw request waits for next_frame_deadline
    // Schedule of frames drawn without redraw requests (hidden or minimised window).
    std::optional<std::chrono::steady_clock::time_point> next_paced_frame{};
    std::uint32_t modifiers = 0;  // platform::Modifier bits
    std::shared_ptr<AnimationExport> animation_export{};  // a "Save animation" video export runs
    // The legend painted over video frames that leave the panels out; made on first use.
    std::shared_ptr<VideoOverlay> video_overlay{};

    // The redraw's view preparation and upkeep.
    std::string setup_summary_key{};  // the inputs setup_summary was made from
    std::optional<std::pair<double, std::string>> auto_cell_choice{};  // (cell_min, cell_levels) set automatically
    std::optional<ViewDomain> domain_cache{};  // the last frame's domain, for the next frame's tools
    // The domain planned for the view, keyed by the settings text and the model it was made for.
    std::optional<std::pair<std::string, std::expected<ViewDomain, std::string>>> planned_domain{};
    bool reset_view_pending = false;  // a reset of the view waits for a tunnel domain
    // The smoke nozzle's last default size (width, height; NaN once the user's own size is kept)
    // and the coarse grid it was made for.
    std::optional<std::pair<std::array<std::uint32_t, 3>, std::array<double, 2>>> nozzle_default{};

    // The slice plane kept in line with the grid: the range its position may take (reference
    // lengths) and the grid the last automatic position was made for.
    std::optional<std::pair<double, double>> slice_range{};
    std::optional<AutoSlicePosition> last_auto_slice{};
    // The model the last automatic vortex threshold was made for, and the value it set.
    std::optional<AutoVortexThreshold> last_auto_vortex_q{};

    // Streamlines: the Visualization panel's "Update" count; with manual refresh the view
    // traces the streamlines again whenever it differs from the count of its last trace.
    std::uint64_t streamline_request = 0;

    // Unattended runs: the frames of the current job, the measurement of --frame-stats, and
    // whether an end-of-run output failed (the exit code is then 1).
    std::uint32_t job_frames = 0;
    std::shared_ptr<FrameStats> frame_stats{};
    bool outputs_failed = false;
    std::optional<std::string> project_preview_request{};  // a project folder; set by saving a project

    // Batch job files, the project and its saved marks, and the unsaved-work question.
    std::deque<std::vector<std::string>> job_queue{};  // the remaining jobs, each its words
    std::uint64_t job_number = 0;                       // 1 for the first job of a file
    std::vector<std::string> job_env_names{};           // variables the current job set, in order
    std::uint32_t queue_nesting = 0;                    // job files being read inside one another
    bool job_failed = false;                            // a job failed: the exit code is then 1
    std::optional<std::filesystem::path> project_folder{};  // set by saving and opening a project
    std::optional<std::string> project_name{};
    std::optional<std::string> project_name_prompt{};  // present: the "Project name" window is open
    std::uint64_t saved_steps = 0;
    std::uint64_t saved_freeze_frames = 0;
    UnsavedReasons unsaved_reasons{};  // refreshed every frame while an action waits

    // View keys, camera navigation, the move and scale tool and the double-click in the view.
    // A view preset's orthographic camera (back to perspective with the next orbit), the
    // camera drag in progress, the last pointer position the view saw (window pixels), the
    // last left press and a double-click waiting for the frame.
    bool auto_orthographic = false;
    bool drag_orbit = false;
    bool drag_pan = false;
    bool drag_zoom = false;
    std::optional<std::array<double, 2>> cursor_position{};
    std::optional<std::chrono::steady_clock::time_point> last_left_press{};
    std::optional<std::array<double, 2>> double_click_position{};
    std::optional<MoveTool> move_tool{};  // present while the tool is active
    // The slice position last used with each orientation (`plane` "0", "1", "2").
    std::array<std::optional<double>, 3> remembered_slice_positions{};
    // The ground clearance the model was placed with, beside placement_key.
    double placement_clearance = 0.0;

    ModelBuildThreads model_build_threads{};
};

// Every member at its initial value, the settings at their defaults.
AppState default_app_state();

// A new scene or run text; when it is a text of its own (not empty, not the one already shown)
// it is newer than any message, which is dropped so that it cannot hide the new text.
void set_scene_status(AppState& state, std::string text);

// What the status line shows: the message while there is one, else the scene's text.
const std::string& status_line(const AppState& state);

// Starts the forces chart over after its history was emptied: follows the newest sample
// again, forgets the averaging start, the settling ranges and the value ranges; keeps the
// span, the average switch and the shown curves.
void reset_force_chart(AppState& state);

// The batches the history's run has taken: the history's records and those its thinning
// dropped. Batch counts of the command line (--start, --wind-at, …) go by this, since the
// history alone stops growing past its limit.
std::uint64_t batches_taken(const AppState& state);

// Whether the command line asked for a run that ends by itself: a hidden window, `--start`
// batches, a screenshot or a forces CSV. Such a run has nothing to wait for once the project,
// recording or model it names cannot be opened.
bool ends_by_itself(const AppState& state);

// Releases the state in its fixed order: recording, video, Freeze store, the two
// time-mean states, view renderer, solver, then the rest.
void drop_app_state(AppState& state);

}  // namespace kestrum
