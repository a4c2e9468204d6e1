/*
 * Turns the in-memory loop into files in two ways: as a recording folder, or as a video taken
 * while the loop plays in the view. Both folder paths, the user's flow loop and the copy beside a
 * saved project, write the project files first and then share write_freeze_loop_recording for the
 * frames and recording.json. A dialog request enters through handle_save_animation_request, which
 * either saves a folder at once or sets app.animation_export. From then on animation_export_step
 * carries the video until its time is up or it is cancelled, and end_video_export restores the
 * view. The dialog's state, app.save_animation_state, carries the request, the progress text and
 * the cancel flag between these steps.
 */
#include "app/record/freeze_loop_saving.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/project/file_names.hpp"
#include "app/project/project_folder.hpp"
#include "app/project/stamps_and_copy.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/freeze_playback.hpp"
#include "app/record/recording_folder.hpp"
#include "app/record/recording_writer.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/gpu_devices.hpp"
#include "app/sim/solver_handle.hpp"
#include "core/decimal_text.hpp"
#include "platform/file_write.hpp"

namespace kestrum {
namespace fs = std::filesystem;
namespace {

// The run's level views; none without a solver or before its first views.
const ModelViews* run_views(const AppState& app) {
    // The pointer is borrowed from the solver's current views, so it must not be kept beyond the
    // call that asked for it.
    return app.solver && app.solver->views ? &app.solver->views->views : nullptr;
}

// The project files of a loop's folder: the scene's model and settings, without results.
std::expected<void, std::string> write_loop_project_files(const AppState& app, const fs::path& folder,
                                                          const std::string& name, JsonObject view_state) {
    // app.scene_source is dereferenced here without a test; both callers check it before they get
    // this far.
    ProjectFolderWrite input;
    input.folder = folder;
    input.project_name = name;
    take_scene_model(input, *app.scene_source);
    input.wheels = app.wheel_list;
    input.view_state = std::move(view_state);
    return write_project_files(app.settings, std::move(input));
}

void set_kind(JsonObject& header, std::string_view kind) {
    // Only an existing "kind" entry is changed; a header without one stays as it was.
    for (auto& [key, value] : header)
        if (key == "kind") value = JsonValue(std::string(kind));
}


// Limits on the requested length in seconds: a request of 0.2 records 1 s, and one of 1000 records
// 300 s.
constexpr double kLeastExportSeconds = 1.0;
constexpr double kMostExportSeconds = 300.0;

void print_check_line(const std::string& text) {
    fmt::print("Check anim: {}\n", text);
    // Flushed so that the line appears at once even when stdout is a pipe or a file and therefore
    // buffered.
    std::fflush(stdout);
}

void start_video_export(AppState& app, const SaveAnimationRequest& request, const RecordingDialogs& dialogs) {
    std::optional<fs::path> path = request.path;
    if (!path && dialogs.save_file)
        path = dialogs.save_file("Save animation video", fmt::format("{}.mp4", request.name), "MP4 video", "mp4");
    if (!path && platform::dialog_waiting(dialogs)) {
        // The handler has already taken the request out of the state, so it has to be put back for
        // a later call to find it.
        app.save_animation_state->request = request;  // asked again once the path is typed
        return;
    }
    if (!path) {
        app.save_animation_state->text.clear();
        return;
    }
    auto exported = std::make_shared<AnimationExport>();
    exported->path = *path;
    exported->duration = std::clamp(request.seconds, kLeastExportSeconds, kMostExportSeconds);
    // Both flags are noted before the live view is switched off and playback starts, because
    // end_video_export needs the earlier values.
    exported->live_view_before = app.live_view;
    exported->playing_before = app.freeze_playing;
    app.live_view = false;
    freeze_start_playback(app);
    exported->recorder = video_start(*path, false);
    // Set last: once this pointer is filled, new requests are held off and animation_export_step
    // begins to act on the export.
    app.animation_export = std::move(exported);
}

void save_flow_loop(AppState& app, const SaveAnimationRequest& request, const RecordingDialogs& dialogs) {
    std::optional<fs::path> folder = request.path;
    if (!folder && dialogs.pick_folder) folder = dialogs.pick_folder("Choose a folder for the flow loop", {});
    if (!folder && platform::dialog_waiting(dialogs)) {
        app.save_animation_state->request = request;  // asked again once the path is typed
        return;
    }
    if (!folder) {
        app.save_animation_state->text.clear();
        return;
    }
    // The loop goes into a new folder inside the chosen one, never directly into the chosen one.
    const auto target = flow_loop_target(*folder, request.name);
    const std::string text = target ? save_freeze_loop_animation(app, *target, request.name) : target.error();
    print_check_line(text);
    // Success is recognised by the opening words of the text from save_freeze_loop_animation, so
    // the two must change together. If they differed, a finished save would leave the dialog open
    // as a failure does.
    if (text.starts_with("Flow loop saved")) {
        app.recording_notice = text;
        app.save_animation_state.reset();
    } else {
        app.save_animation_state->text = text;
    }
}

double seconds_since_start(const VideoRecorder& recorder) {
    // Elapsed time comes from the recorder's own clock, the same one its start was taken from.
    return std::chrono::duration<double>(recorder.clock() - recorder.start).count();
}

void end_video_export(AppState& app, bool cancelled, double elapsed) {
    // Emptying the app's pointer first marks the export as over, while the local one keeps the
    // recorder alive until the end of this function.
    const std::shared_ptr<AnimationExport> exported = std::exchange(app.animation_export, nullptr);
    VideoRecorder& recorder = exported->recorder;
    fmt::print("Check anim: {} frames grabbed, {} dropped, {:.1f} s\n", recorder.frames_sent, recorder.frames_dropped,
               elapsed);
    // Holds the error for the case without devices, where video_finish is not called and the user
    // reads "Save animation failed: no GPU".
    std::expected<void, std::string> finished = std::unexpected(std::string("no GPU"));
    if (app.devices) finished = video_finish(recorder, app.devices->view_device);
    // Playback is only ever switched off here; if it was running before the export, its flag is
    // left alone.
    if (!exported->playing_before) app.freeze_playing = false;
    app.live_view = exported->live_view_before;
    std::string text;
    // Cancelling takes precedence over a failed finish. The file is removed after video_finish has
    // run, and a removal error is ignored.
    if (cancelled) {
        std::error_code ignored;
        fs::remove(exported->path, ignored);
        text = "Export cancelled.";
    } else if (!finished) {
        text = fmt::format("Save animation failed: {}", finished.error());
    } else {
        text = fmt::format("Video saved: {}", exported->path.string());
    }
    print_check_line(text);
    app.recording_notice = text;
    app.save_animation_state.reset();
}

}  // namespace

double wind_speed_kmh(const AppState& app) {
    return speed_kmh_of(app.settings.speed, app.settings.speed_unit.value());
}

std::expected<std::uint64_t, std::string> write_freeze_loop_recording(const fs::path& folder, JsonObject header,
                                                                      const FreezeLoop& loop, const AppState& app,
                                                                      const ModelViews& views) {
    std::error_code error;
    // Creates the recording folder too when it does not exist yet; folders already there are no
    // error.
    fs::create_directories(folder / "frames", error);
    if (error) return std::unexpected(format_display_text(error));
    // A recording filled in by hand, as the form write_recording_json takes; no disk recording is
    // started in the app.
    DiskRecording recording;
    recording.folder = folder;
    recording.name = folder.filename().string();
    recording.header = std::move(header);
    recording.every = std::max<std::uint64_t>(loop.interval, 1);
    recording.budget = std::numeric_limits<double>::infinity();
    recording.free_space = nullptr;
    for (const auto& [slot, step] : freeze_stored_frames(loop)) {
        const std::optional<std::vector<std::uint8_t>> bytes = freeze_frame_bytes(loop, slot);
        // A skipped frame adds nothing to the ring or to total_bytes, so the list and the sum
        // agree with the files written.
        if (!bytes) continue;
        RecordingFrameEntry entry = recording_frame_entry(app.force_history, step, bytes->size(), views);
        if (auto written = platform::write_whole_file(folder / "frames" / entry.file, *bytes); !written)
            return std::unexpected(written.error());
        recording.total_bytes += entry.bytes;
        recording.ring.push_back(std::move(entry));
    }
    // Written after the frames, so it lists only files that exist; a frame that fails to write
    // ends the function before this point.
    if (auto written = write_recording_json(recording, {{"source", JsonValue(std::string("freeze-loop"))}}); !written)
        return std::unexpected(written.error());
    // Can be smaller than loop.count when frames were skipped, and is 0 when none could be read.
    return recording.ring.size();
}

std::expected<fs::path, std::string> flow_loop_target(const fs::path& folder, const std::string& name) {
    std::string safe = sanitize_file_name(name);
    // Joined to the folder, these two names would mean the folder itself or its parent instead of
    // a new entry in it.
    if (safe == "." || safe == "..") safe = "loop";
    // With "wing" and "wing_1" already present, the name "wing" gives "wing_2".
    if (std::optional<fs::path> target = unique_path_in_folder(folder, safe, 0, 1000)) return *target;
    return std::unexpected(fmt::format("Save animation failed: {} already exists", (folder / safe).string()));
}

std::string save_freeze_loop_animation(AppState& app, const fs::path& target, const std::string& name) {
    if (!app.freeze || !app.scene_source) return "Save animation failed: no Freeze loop";
    const ModelViews* views = run_views(app);
    if (!views) return "Save animation failed: no run";
    JsonObject header = recording_header_json(run_recording_header(app, *views, name), *views);
    // Only the user's flow loop gets this kind; the project copy keeps the one its header was
    // built with.
    set_kind(header, "flow-recording-loop");
    // The project files come first, so a failure here means no frame is written. A later failure
    // does not remove them.
    if (auto written = write_loop_project_files(app, target, name, view_state_json(app)); !written)
        return fmt::format("Save animation failed: {}", written.error());
    auto frames = write_freeze_loop_recording(target, std::move(header), *app.freeze, app, *views);
    if (!frames) return fmt::format("Save animation failed: {}", frames.error());
    return fmt::format("Flow loop saved in {} · {} frames. Reopen with Open recording.", target.string(), *frames);
}

std::string save_project_freeze_copy(const AppState& app, const fs::path& folder, const std::string& name) {
    const ModelViews* views = run_views(app);
    // app.freeze is tested before its count is read, and a loop with a single frame does not count
    // as one worth copying.
    const bool due = app.freeze && app.scene_source && app.settings.freeze_save && app.freeze->count >= 2 &&
                     !app.opened_recording && views;
    if (!due) return {};
    // Two saves within one second take <stamp> and <stamp>_1 rather than one folder.
    auto recording = create_recording_folder(folder / "recordings", local_time_stamp());
    if (!recording) return fmt::format(" · Freeze loop NOT saved ({})", recording.error());
    JsonObject header = recording_header_json(run_recording_header(app, *views, name), *views);
    // The view state is left empty here, whereas the user's flow loop stores the current one.
    if (auto written = write_loop_project_files(app, *recording, name, {}); !written)
        return fmt::format(" · Freeze loop NOT saved ({})", written.error());
    auto frames = write_freeze_loop_recording(*recording, std::move(header), *app.freeze, app, *views);
    if (!frames) return fmt::format(" · Freeze loop NOT saved ({})", frames.error());
    return fmt::format(" · Freeze loop saved in recordings/{} ({} frames)", recording->filename().string(), *frames);
}

void handle_save_animation_request(AppState& app, const RecordingDialogs& dialogs) {
    if (app.animation_export || !app.save_animation_state || !app.save_animation_state->request) return;
    // Taking the request out makes it run once, even if it is then dropped or refused; only a
    // dialog still waiting for a typed path puts it back.
    const SaveAnimationRequest request = *std::exchange(app.save_animation_state->request, std::nullopt);
    if (!app.freeze || app.freeze->count < 2) return;
    if (app.recording || app.video) {
        app.save_animation_state->text = "Stop the current disk recording before exporting an animation.";
        return;
    }
    if (request.mp4) {
        start_video_export(app, request, dialogs);
    } else {
        save_flow_loop(app, request, dialogs);
    }
}

void animation_export_step(AppState& app) {
    if (!app.animation_export) return;
    const AnimationExport& exported = *app.animation_export;
    const double elapsed = seconds_since_start(exported.recorder);
    bool cancel = false;
    if (app.save_animation_state) {
        app.save_animation_state->text =
            fmt::format("Recording video · {} / {} s…", fixed_decimals(std::min(elapsed, exported.duration), 1),
                        fixed_decimals(exported.duration, 0));
        // Read only while the dialog's state exists; without it the export runs to its full
        // length.
        cancel = app.save_animation_state->cancel;
    }
    // Checked once per call, so a 10 s export goes on at 9.99 s and ends at the first call at or
    // past 10 s.
    if (!cancel && elapsed < exported.duration) return;
    // This call releases the export that the reference above points to, so nothing after it may
    // use that reference.
    end_video_export(app, cancel, elapsed);
}

}  // namespace kestrum
