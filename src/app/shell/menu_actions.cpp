/*
 * Carries out what the menus and dialogs asked for, once per frame. Requests are flags or
 * optionals in `AppState`; each step takes one with `std::exchange`, so it runs once unless the
 * step puts it back. Requests that could lose unsaved work go through
 * `handle_unsaved_work_question` first, which sets them again for `carry_out_requests` later in
 * the same frame. A handler puts its request back while its dialog or its folder is still waiting,
 * and the next frame tries again. The camera steps come last, and each waits for or depends on the
 * window's graphics state.
 */
#include "app/shell/menu_actions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "app/project/file_names.hpp"
#include "app/project/model_import.hpp"
#include "app/project/new_scene.hpp"
#include "app/project/open_project.hpp"
#include "app/project/project_save.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/record/open_recording.hpp"
#include "app/record/recording_playback.hpp"
#include "app/shell/automation_outputs.hpp"
#include "app/shell/window_setup.hpp"
#include "platform/file_write.hpp"

namespace kestrum {

namespace fs = std::filesystem;

namespace {

constexpr double kHalfWidth = 0.364;  // tangent of the horizontal half-angle of the view
constexpr float kResetYaw = 1.1868238f;     // 68°
constexpr float kResetPitch = 0.31415927f;  // 18°

// Lower z bound of the whole tunnel. With dims[2] = 40, a symmetric tunnel spans −40 to 40, so its
// centre is at 0 and its half height is 40; otherwise it spans 0 to 40.
double low_z(const ViewDomain& d) { return d.symmetric ? -static_cast<double>(d.dims[2]) : 0.0; }

// Runs an action that no longer waits: closing and New here; the others put their request
// back for the handlers later in the frame.
void run_action(AppState& state, const PendingAction& action) {
    // Closing sets `exit_requested` and not `close_request`, which would go through the close
    // check again. The request flags set here are read by `carry_out_requests`, so this has to run
    // before it in the frame.
    switch (action.kind) {
        case PendingActionKind::CloseWindow: state.exit_requested = true; break;
        case PendingActionKind::NewScene: new_empty_scene(state); break;
        case PendingActionKind::OpenProject: state.open_project_request = true; break;
        case PendingActionKind::OpenOlderProject: state.open_old_project_request = true; break;
        case PendingActionKind::OpenProjectAt: state.open_recent_request = action.path; break;
        case PendingActionKind::OpenRecording: state.open_recording_request = true; break;
        case PendingActionKind::ImportModel: state.import_request = true; break;
    }
}

// Needs a non-null `pending_action`, which `handle_unsaved_work_question` checks before calling.
// Without an answer only the reasons are refreshed and the action goes on waiting.
void answer_pending_action(AppState& state) {
    state.unsaved_reasons = has_unsaved_work(state);
    if (!state.unsaved_answer) return;
    const UnsavedAnswer answer = *std::exchange(state.unsaved_answer, std::nullopt);
    // Answer and action are both cleared before the answer is looked at, so Cancel needs no
    // further work and the one branch that must keep them puts both back.
    const PendingAction action = *std::exchange(state.pending_action, nullptr);
    if (answer == UnsavedAnswer::Cancel) return;
    if (answer == UnsavedAnswer::Save) {
        start_project_save(state, false, ProjectSaver::SaveAnswer);
        // Another program is saving into the folder: the answer is taken again in a later frame.
        if (project_save_wait(state.folder_writes, ProjectSaver::SaveAnswer)) {
            // With both restored, the next frame comes through here with the same answer and
            // starts the save again, without asking the user twice.
            state.unsaved_answer = answer;
            state.pending_action = std::make_shared<PendingAction>(action);
            return;
        }
        // A project without a name opened the name window instead of saving; a failed save
        // keeps its own reason in the status line.
        if (has_unsaved_work(state).any()) {
            if (state.project_name_prompt) state.status_message = "Save the project first (give it a name), then try again.";
            // The action was already taken above, so it is dropped here: work that is still
            // unsaved is not lost, and the user has to ask for the action again.
            return;
        }
    }
    // Reached when the save left nothing unsaved, or with an answer that is neither Cancel nor
    // Save, in which case unsaved work is given up.
    run_action(state, action);
}

// The first guarded request present, taken and cleared; the others stay for later frames.
std::optional<PendingAction> take_guarded_request(AppState& state) {
    using K = PendingActionKind;
    // The order of these tests is the priority. At most one request is taken per call because
    // there is room for only one pending action.
    if (std::exchange(state.open_project_request, false)) return PendingAction{K::OpenProject, {}};
    if (std::exchange(state.open_old_project_request, false)) return PendingAction{K::OpenOlderProject, {}};
    if (auto path = std::exchange(state.open_recent_request, std::nullopt)) return PendingAction{K::OpenProjectAt, *path};
    if (std::exchange(state.open_recording_request, false)) return PendingAction{K::OpenRecording, {}};
    if (std::exchange(state.import_request, false)) return PendingAction{K::ImportModel, {}};
    // No handler in `carry_out_requests` reads `new_request`; `run_action` makes the empty scene
    // directly.
    if (std::exchange(state.new_request, false)) return PendingAction{K::NewScene, {}};
    return std::nullopt;
}

// ---- the request handlers ----

// A dialog's outcome: none while the question waits in the in-program dialog; else the
// chosen path, or none when the user cancelled.
using DialogOutcome = std::optional<std::optional<fs::path>>;

// The picker has already run when this body starts, because it is called in the argument. The
// waiting check therefore sees the state that the picker left behind.
DialogOutcome outcome(const AppState& state, std::optional<fs::path> chosen) {
    if (platform::dialog_waiting(state.file_dialogs)) return std::nullopt;
    // An empty `chosen` is wrapped in a filled outer optional. Callers can thus tell waiting
    // (`!result`) from cancelled (`result && !*result`).
    return chosen;
}

DialogOutcome ask_folder(const AppState& state, std::string_view title, const fs::path& start) {
    const platform::FileDialogs& d = state.file_dialogs;
    // A picker that is not set counts as a cancelled dialog, unless a question is waiting.
    return outcome(state, d.pick_folder ? d.pick_folder(title, start) : std::nullopt);
}

DialogOutcome ask_file(const AppState& state, std::string_view title, std::string_view filter,
                       const std::vector<std::string>& extensions, const fs::path& start) {
    const platform::FileDialogs& d = state.file_dialogs;
    return outcome(state, d.pick_file ? d.pick_file(title, filter, extensions, start) : std::nullopt);
}

DialogOutcome ask_save(const AppState& state, std::string_view title, std::string_view name, std::string_view filter,
                       std::string_view extension) {
    const platform::FileDialogs& d = state.file_dialogs;
    return outcome(state, d.save_file ? d.save_file(title, name, filter, extension) : std::nullopt);
}

// The projects folder when one is known, else nothing (the dialog's own choice).
fs::path known_projects_folder(const AppState& state) { return state.project_location.value_or(fs::path()); }

// The handlers return true when they found a request, even if it only goes on waiting.
// `carry_out_requests` then asks for a redraw, and that next frame looks for the answer.
bool choose_projects_folder(AppState& state) {
    if (!std::exchange(state.choose_projects_folder_request, false)) return false;
    const DialogOutcome folder = ask_folder(state, "Choose the folder for kestrum projects", {});
    if (!folder) state.choose_projects_folder_request = true;
    else if (*folder) state.project_location = **folder;
    return true;
}

bool open_project_folder(AppState& state) {
    // The unsaved-work question may have set this flag again earlier in the same frame through
    // `run_action`.
    if (!std::exchange(state.open_project_request, false)) return false;
    const DialogOutcome folder =
        ask_folder(state, "Choose the project folder containing project.wtproj", known_projects_folder(state));
    if (!folder) state.open_project_request = true;
    else if (!*folder) state.status_message = "Open cancelled.";
    else open_project_with_recording(state, **folder);
    return true;
}

bool open_recording_file(AppState& state) {
    if (!std::exchange(state.open_recording_request, false)) return false;
    // Starts in the open project's folder, then in the projects folder; an empty path leaves the
    // choice to the dialog.
    const fs::path start = state.project_folder ? *state.project_folder : known_projects_folder(state);
    const DialogOutcome file = ask_file(state, "Open recording: choose recording.json (project \u203a recordings \u203a \u2026)",
                                        "Kestrum recording", {"json"}, start);
    if (!file) state.open_recording_request = true;
    // A failed open reports itself in the status line and the notice window.
    else if (*file) (void)open_recording(state, chosen_recording_folder(**file));
    return true;
}

bool close_recording(AppState& state) {
    // The request is cleared even when no recording is open, so it cannot close one that is opened
    // later.
    if (!std::exchange(state.close_recording_request, false) || !state.opened_recording) return false;
    state.run_wanted = false;
    close_opened_recording(state);
    return true;
}

bool open_older_project_file(AppState& state) {
    if (!std::exchange(state.open_old_project_request, false)) return false;
    const DialogOutcome file =
        ask_file(state, "Open older project file (.wtproj)", "kestrum project", {"wtproj", "json"}, {});
    if (!file) state.open_old_project_request = true;
    else if (!*file) state.status_message = "Open cancelled.";
    else open_project_with_recording(state, **file);
    return true;
}

// The path comes with the request, so there is no dialog to wait for and the request is not put
// back.
bool open_recent_project(AppState& state) {
    const std::optional<fs::path> path = std::exchange(state.open_recent_request, std::nullopt);
    if (!path) return false;
    open_project_with_recording(state, *path);
    return true;
}

bool export_csv(AppState& state) {
    std::optional<ForcesCsv> csv = std::exchange(state.csv_export_request, std::nullopt);
    if (!csv) return false;
    const DialogOutcome file = ask_save(state, "Export CSV", csv->file_name, "CSV", "csv");
    if (!file) {
        // The finished text goes back with the request, so the file holds the data from when the
        // export was asked for, however long the dialog stays open.
        state.csv_export_request = std::move(csv);
        return true;
    }
    if (!*file) return true;
    const auto written = platform::write_whole_file(**file, platform::text_bytes(csv->text));
    if (written) {
        state.csv_notice = fmt::format("CSV saved: {}", (*file)->string());
    } else {
        // A failure shows in both the status line and the CSV notice; a success shows in the
        // notice alone.
        state.status_message = fmt::format("Could not write the CSV file: {}", written.error());
        state.csv_notice = state.status_message;
    }
    state.csv_notice_time = -1.0;
    return true;
}

bool save(AppState& state) {
    const std::optional<std::uint8_t> request = std::exchange(state.save_request, std::nullopt);
    if (!request) return false;
    // Only a request value of 1 passes true; 0 and other values pass false.
    start_project_save(state, *request == 1, ProjectSaver::Save);
    // Tried again in the next frame.
    if (project_save_wait(state.folder_writes, ProjectSaver::Save)) state.save_request = request;
    return true;
}

bool save_as_with_name(AppState& state) {
    std::optional<std::string> name = std::exchange(state.save_as_request, std::nullopt);
    if (!name) return false;
    std::error_code error;
    // The overload with an error code returns false instead of throwing, so a folder that was
    // deleted or cannot be read leads to the question below.
    const bool location_usable = state.project_location && fs::is_directory(*state.project_location, error);
    if (!location_usable) {
        const DialogOutcome folder = ask_folder(state, "Choose where to create the project folder", {});
        if (!folder) {
            state.save_as_request = std::move(name);
            return true;
        }
        if (!*folder) {
            state.status_message = "Save cancelled.";
            return true;
        }
        // Kept in the state, so a retry in the next frame finds a usable location and does not ask
        // again.
        state.project_location = **folder;
    }
    // Takes the name by reference, which leaves it intact to be moved back into the request if the
    // save has to wait.
    save_project_as(state, *name);
    // Tried again in the next frame.
    if (project_save_wait(state.folder_writes, ProjectSaver::SaveAs)) state.save_as_request = std::move(name);
    return true;
}

// The project "rec-check" of `--rec` into a named folder, saved there before the recording.
// A run that ends by itself cannot record where it was asked when the save fails: it ends with
// the reason instead of recording into the temporary folder, whose Save/Discard question
// nobody would answer.
bool save_rec_check_project(AppState& state) {
    const std::optional<fs::path> folder = std::exchange(state.rec_check_save, std::nullopt);
    if (!folder) return false;
    // `saved` is judged only after the wait check below, so a save that is still waiting for its
    // folder does not end an unattended run as failed.
    const bool saved = save_project(state, *folder, "rec-check", ProjectSaver::RecCheck);
    // Tried again in the next frame.
    if (project_save_wait(state.folder_writes, ProjectSaver::RecCheck)) state.rec_check_save = folder;
    else if (!saved && ends_by_itself(state))
        end_unattended_run(state, fmt::format("{} ({})", state.status_message, folder->string()));
    return true;
}

// Cancelling leaves no status message here, unlike the project dialogs.
bool import_model(AppState& state) {
    if (!std::exchange(state.import_request, false)) return false;
    const DialogOutcome file = ask_file(state, "Import model (STL)", "STL model", {"stl", "STL"}, {});
    if (!file) state.import_request = true;
    else if (*file) import_model_file(state, **file, true);
    return true;
}

}  // namespace

bool carry_out_requests(AppState& state) {
    bool handled = false;
    for (bool (*handler)(AppState&) : {choose_projects_folder, open_project_folder, open_recording_file,
                                       close_recording, open_older_project_file, open_recent_project, export_csv,
                                       save, save_as_with_name, save_rec_check_project, import_model})
        handled = handler(state) || handled;
    if (handled && state.window) state.window->request_redraw();
    return handled;
}

void carry_out_menu_actions(AppState& state, const std::optional<ImportAnswer>& import_answer,
                            const std::optional<ViewDomain>& domain) {
    // Runs before the question, so a close that the check turned into a pending action is already
    // in place when the question is handled.
    take_close_request(state);
    if (!dialog_in_progress(state)) handle_unsaved_work_question(state);
    carry_out_requests(state);
    carry_on_folder_writes(state.folder_writes);
    take_import_answer(state, import_answer);
    // This step, `reset_view` and `apply_kept_camera` all write the camera, and the later one
    // wins: a reset replaces a fit made in the same frame, and a kept camera replaces both.
    fit_view_to_tunnel(state, domain);
    reset_view(state, domain);
    finish_model_load(state);
    apply_kept_camera(state);
}

bool dialog_in_progress(const AppState& state) { return platform::dialog_waiting(state.file_dialogs); }

void save_project_as(AppState& state, const std::string& name) {
    const std::string folder_name = sanitize_file_name(name);
    // `save_as_with_name` has made sure of a location before it calls this. With none known, the
    // empty path would leave the target relative to the working directory.
    const fs::path target = known_projects_folder(state) / folder_name;
    std::error_code error;
    // The folder that this save made and now waits to lock is no other project.
    const FolderWait* waiting = project_save_wait(state.folder_writes, ProjectSaver::SaveAs);
    const bool own_waiting_folder = waiting && waiting->folder == target;
    // `symlink_status` does not follow links, so a link whose target is gone still counts as
    // existing and the save is refused.
    if (!own_waiting_folder && fs::exists(fs::symlink_status(target, error))) {
        // `save_as_with_name` looks for a wait right after this call. One left from an earlier
        // name would make it put the refused request back.
        forget_project_save(state.folder_writes, ProjectSaver::SaveAs);
        state.status_message = fmt::format(
            "Save failed: Project \"{}\" already exists in this location. Use another name for Save As.", folder_name);
        return;
    }
    save_project(state, target, folder_name, ProjectSaver::SaveAs);
}

fs::path chosen_recording_folder(const fs::path& chosen) {
    std::error_code error;
    // For example, `p/recordings/r1/recording.json` gives `p/recordings/r1`, while a bare
    // `recording.json` has no parent and is returned unchanged.
    if (fs::is_directory(fs::symlink_status(chosen, error)) || !chosen.has_parent_path()) return chosen;
    return chosen.parent_path();
}

void apply_kept_camera(AppState& state) {
    const std::optional<Camera> kept = std::exchange(state.restore_camera, std::nullopt);
    if (kept && state.graphics) state.camera = *kept;
}

// With scale 0.5, dims[0] = 200 and origin[0] = 20, the x value is 0.5 × (100 − 20) = 40. Dividing
// by 2.0 keeps the half of an odd size.
std::array<float, 3> tunnel_centre(const ViewDomain& d) {
    const double s = d.scale;
    return {static_cast<float>(s * (d.dims[0] / 2.0 - d.origin[0])),
            static_cast<float>(s * (d.dims[1] / 2.0 - d.origin[1])),
            static_cast<float>(s * ((d.dims[2] + low_z(d)) / 2.0 - d.origin[2]))};
}

// Keeps the camera's yaw and pitch, and needs a positive aspect because the distance divides by
// it. Half sizes 3, 4 and 12 give r = 13: at aspect 1 or wider the distance is about 13 × 5.26 =
// 68.4, and at aspect 0.5 about 13 × 9.52 = 123.7, so a narrow window moves the camera back.
Camera fitted_camera(const Camera& camera, const ViewDomain& d, float aspect) {
    const double s = d.scale;
    const double hx = s * d.dims[0] / 2.0, hy = s * d.dims[1] / 2.0, hz = s * (d.dims[2] - low_z(d)) / 2.0;
    const double r = std::sqrt(hx * hx + hy * hy + hz * hz);
    Camera fitted = camera;
    fitted.target = tunnel_centre(d);
    fitted.distance = static_cast<float>(r * (1.55 / (std::min(static_cast<double>(aspect), 1.0) * kHalfWidth) + 1.0));
    return fitted;
}

Camera reset_camera(const Camera& camera, const ViewDomain& d) {
    const double s = d.scale;
    // With scale 1, no symmetry and dims 100, 240 and 60, the candidates are 40, 10 and 10, so
    // span is 40 and the distance about 834. Symmetry doubles the height that counts, which makes
    // the last candidate 20.
    const double span = std::max({s * d.dims[1] / 6.0, s * d.dims[0] / 10.0, s * (d.dims[2] - low_z(d)) / 6.0});
    Camera reset = camera;
    reset.target = tunnel_centre(d);
    reset.yaw = kResetYaw;
    reset.pitch = kResetPitch;
    reset.distance = static_cast<float>(span * 6.6 * 1.15 / kHalfWidth);
    return reset;
}

void take_close_request(AppState& state) {
    if (!std::exchange(state.close_request, false)) return;
    // The request is already cleared, so a refused close is not tried again from here.
    if (check_close_request(state)) state.exit_requested = true;
}

// Handles one thing per call: a pending action first, then a leftover answer, then a new request.
// A new request is therefore not taken in the frame that deals with an earlier action.
void handle_unsaved_work_question(AppState& state) {
    if (state.pending_action) {
        answer_pending_action(state);
        return;
    }
    if (state.unsaved_answer) {
        // An answer with no action to apply to is dropped; if kept, it would answer the next
        // question before the user saw it.
        state.unsaved_answer.reset();
        return;
    }
    const std::optional<PendingAction> action = take_guarded_request(state);
    if (!action) return;
    if (has_unsaved_work(state).any()) {
        state.pending_action = std::make_shared<PendingAction>(*action);
    } else {
        run_action(state, *action);
    }
}

void take_import_answer(AppState& state, const std::optional<ImportAnswer>& answer) {
    if (!answer || !state.pending_import) return;
    // Taken out before the answer is read, so Cancel drops the model simply by returning. An
    // answer with no waiting import is ignored above.
    PendingImport pending = std::move(*std::exchange(state.pending_import, std::nullopt));
    if (!answer->import) return;
    // The dialog offers only the tables' values; one it could not take keeps the setting.
    (void)state.settings.unit.set(pending.unit);
    (void)state.settings.up.set(pending.up);
    (void)state.settings.front.set(pending.front);
    // Has to be set before the source is moved into the scene build on the next line.
    pending.source.scale = answer->ratio;
    start_scene_build(state, std::move(pending.source));
}

void fit_view_to_tunnel(AppState& state, const std::optional<ViewDomain>& domain) {
    const bool asked = state.settings.fit_domain || state.fit_camera_requested;
    if (!asked || !state.graphics || !domain) return;
    // Both flags are cleared only once the graphics state and the domain are there, so an early
    // request stays set for a later frame. One fit serves both.
    state.settings.fit_domain = false;
    state.fit_camera_requested = false;
    const gpu::SurfaceConfiguration& c = state.graphics->surface_config;
    state.camera = fitted_camera(state.camera, *domain, window_aspect(c.width, c.height));
}

void reset_view(AppState& state, const std::optional<ViewDomain>& domain) {
    // The one-time request becomes a lasting pending flag, which holds until a frame has both
    // graphics and a domain. Asking again in the meantime still gives a single reset.
    if (std::exchange(state.default_camera_request, false)) state.reset_view_pending = true;
    if (!state.reset_view_pending || !state.graphics || !domain) return;
    state.camera = reset_camera(state.camera, *domain);
    state.reset_view_pending = false;
}

}  // namespace kestrum
