/*
 * Keeps a queue of finished recordings that lie in the temporary folder and asks about them one at
 * a time. A new one joins at the back; the prompt describes the back entry and the answer takes
 * the back entry, so both must use the same end. Each answer is carried out by a handler whose
 * Outcome says whether the folder leaves the queue, moves to the front or is asked about again.
 * During a close request, recording_prompt_closing links the questions until the queue is empty
 * and the window may close.
 */
#include "app/record/finished_recordings.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/project/unsaved_work.hpp"
#include "app/record/recording_folder.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/temp_recordings.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/shell/gpu_devices.hpp"

namespace kestrum {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kFinishedInTempText = "Recording finished · in a temporary folder";

// Links are not followed, so a link to a folder does not count; a missing path or a failed query
// gives false as well.
bool is_real_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::symlink_status(folder, ec).type() == fs::file_type::directory;
}

void request_redraw(AppState& app) {
    if (app.window) app.window->request_redraw();
}

// What became of the answered folder: done with it, or back at the front of the queue.
// Wait: the path is being asked in the program's own dialog; the answer is taken again.
enum class Outcome : std::uint8_t { Done, PutBack, Wait };

Outcome save_in_project(AppState& app, const fs::path& folder, const std::string& name) {
    if (!app.project_folder) return Outcome::PutBack;
    // copy_recording_folder returns a text only on failure, so a value here means the copy did not
    // succeed and the folder goes back to the queue.
    if (auto error = copy_recording_folder(folder, *app.project_folder / "recordings" / name)) {
        app.recording_notice = fmt::format("Moving the recording failed: {}", *error);
        return Outcome::PutBack;
    }
    app.recording_notice = fmt::format("Saved in the project: recordings/{}", name);
    return Outcome::Done;
}

Outcome save_video_elsewhere(AppState& app, const fs::path& folder, const std::string& name,
                             const RecordingDialogs& dialogs) {
    const std::optional<fs::path> target =
        dialogs.save_file ? dialogs.save_file("Save the video", fmt::format("{}.mp4", name), "MP4 video", "mp4")
                          : std::nullopt;
    // No path means one of two things: the program's own dialog is still open, and the same answer
    // is tried again later, or the user chose nothing, and the recording stays queued.
    if (!target) return platform::dialog_waiting(dialogs) ? Outcome::Wait : Outcome::PutBack;
    std::error_code ec;
    fs::copy_file(folder / "video.mp4", *target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        app.recording_notice = fmt::format("Saving the video failed: {}", ec.message());
        return Outcome::PutBack;
    }
    // The source goes only after the copy has succeeded. An error in removing it is not looked at,
    // as the video already stands at its target.
    fs::remove_all(folder, ec);
    app.recording_notice = fmt::format("Video saved: {}", target->string());
    return Outcome::Done;
}

Outcome save_folder_elsewhere(AppState& app, const fs::path& folder, const std::string& name,
                              const RecordingDialogs& dialogs) {
    const std::optional<fs::path> place =
        dialogs.pick_folder ? dialogs.pick_folder("Choose where to save the recording folder", {}) : std::nullopt;
    if (!place) return platform::dialog_waiting(dialogs) ? Outcome::Wait : Outcome::PutBack;
    // The recording keeps its own folder name below the chosen place: /data and run1 give
    // /data/run1.
    const fs::path target = *place / name;
    if (auto error = copy_recording_folder(folder, target)) {
        app.recording_notice = fmt::format("{}{}", kRecordingSaveFailedText, *error);
        return Outcome::PutBack;
    }
    app.recording_notice = fmt::format("Recording saved: {}", target.string());
    return Outcome::Done;
}

Outcome discard(AppState& app, const fs::path& folder) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    app.recording_notice = "Recording discarded";
    return Outcome::Done;
}

// Keeping ends the questions of a close request: every other queued folder stays too.
Outcome keep(AppState& app, const fs::path& folder) {
    app.recording_notice = fmt::format("Recording kept in {}", folder.string());
    // Outside a close request the folder returns to the queue. During one, the emptied queue
    // together with Done leads answer_recording_prompt to end_close_questions; the folders on disk
    // are not touched.
    if (!app.recording_prompt_closing) return Outcome::PutBack;
    app.finished_temp_recordings.clear();
    return Outcome::Done;
}

Outcome carry_out(AppState& app, std::uint8_t answer, const fs::path& folder, const RecordingDialogs& dialogs) {
    const std::string name = folder.filename().string();
    switch (answer) {
        case kSaveInProject: return save_in_project(app, folder, name);
        case kSaveElsewhere:
            return is_video_only_recording(folder) ? save_video_elsewhere(app, folder, name, dialogs)
                                                   : save_folder_elsewhere(app, folder, name, dialogs);
        case kDiscardRecording: return discard(app, folder);
        case kKeepInTemporaryFolder: return keep(app, folder);
        // An unknown answer changes nothing on disk and keeps the recording queued.
        default: return Outcome::PutBack;
    }
}

// The last answer of a close request: the window closes, after the unsaved-work question
// when work is unsaved.
void end_close_questions(AppState& app) {
    app.recording_prompt.reset();
    app.recording_prompt_closing = false;
    if (has_unsaved_work(app).any()) {
        app.pending_action = std::make_shared<PendingAction>(PendingAction{PendingActionKind::CloseWindow, {}});
    } else {
        app.exit_requested = true;
    }
    request_redraw(app);
}

}  // namespace

// Compares whole components of the normalized texts without asking the disk: /tmp/rec2 is not
// inside /tmp/rec, though it starts with the same letters, and /tmp/rec/../x counts as /tmp/x.
bool path_lies_inside(const fs::path& path, const fs::path& folder) {
    const fs::path inner = path.lexically_normal();
    const fs::path outer = folder.lexically_normal();
    auto it = inner.begin();
    for (const fs::path& part : outer) {
        // A trailing separator leaves an empty last component.
        if (part.empty()) continue;
        if (it == inner.end() || *it != part) return false;
        ++it;
    }
    // Something must remain after the shared part, so a folder does not lie inside itself, with or
    // without a trailing separator.
    return it != inner.end() && !it->empty();
}

// Without a temporary folder the answer is false, and the recording is never queued.
bool in_temp_recordings_folder(const fs::path& folder) {
    const std::optional<fs::path> temp = temp_recordings_folder();
    return temp && path_lies_inside(folder, *temp);
}

void recording_finished_notice(AppState& app) {
    // Taking the flag and the folder with exchange makes one finish count once, however often this
    // is called. The folder is cleared even when the test below then refuses it.
    if (!std::exchange(app.recording_just_finished, false)) return;
    const std::optional<fs::path> folder = std::exchange(app.recording_folder, std::nullopt);
    if (!folder || !in_temp_recordings_folder(*folder) || !is_real_folder(*folder)) return;
    app.recording_notice = std::string(kFinishedInTempText);
    app.finished_temp_recordings.push_back(*folder);
    show_next_recording_prompt(app);
}

void show_next_recording_prompt(AppState& app) {
    const auto& queue = app.finished_temp_recordings;
    if (queue.empty()) {
        app.recording_prompt.reset();
        return;
    }
    const fs::path& folder = queue.back();
    // The count is of the others still waiting: with three queued it is 2. The return above keeps
    // the subtraction from wrapping at zero.
    app.recording_prompt = std::make_shared<RecordingPrompt>(RecordingPrompt{
        folder.filename().string(), folder.string(), queue.size() - 1, is_video_only_recording(folder),
        app.recording_prompt_closing});
}

// Acts only on a recording or video that is still running into the temporary folder; one that goes
// elsewhere is left as it is.
void finish_temp_recording_for_close(AppState& app) {
    if (!app.recording_folder || !in_temp_recordings_folder(*app.recording_folder)) return;
    if (!app.recording && !app.video) return;
    // Without the view's device the recording cannot be finished here; it is asked about all
    // the same.
    if (app.devices) app.recording_notice = stop_recording(app.recording, app.video, app.devices->view_device);
    app.rec_request = false;
    app.rec_armed = false;
    // Raises the flag that recording_finished_notice consumes and calls it at once, so the folder
    // is already queued when check_close_request looks at the queue next.
    app.recording_just_finished = true;
    recording_finished_notice(app);
}

void answer_recording_prompt(AppState& app, std::uint8_t answer, const RecordingDialogs& dialogs) {
    auto& queue = app.finished_temp_recordings;
    if (queue.empty()) {
        app.recording_prompt.reset();
        return;
    }
    // Taken out before the answer is carried out, since keeping during a close clears the whole
    // queue; the outcomes below put it back where needed.
    const fs::path folder = std::move(queue.back());
    queue.pop_back();
    const bool closing = app.recording_prompt_closing;
    const Outcome outcome = carry_out(app, answer, folder, dialogs);
    if (outcome == Outcome::Wait) {
        // Back to the same end, so the prompt on screen still describes this folder when the
        // stored answer is taken again.
        queue.push_back(folder);
        app.recording_prompt_answer = answer;
        return;
    }
    if (outcome == Outcome::PutBack) {
        // To the far end, so another recording comes up first next time: with A and B queued,
        // putting back B leaves B, A, and A is asked about next.
        queue.push_front(folder);
        app.recording_prompt.reset();
        app.recording_prompt_closing = false;  // the window stays open
        return;
    }
    // Outside a close request one answer ends the asking; the other folders stay queued until a
    // prompt is raised again.
    if (!closing) {
        app.recording_prompt.reset();
    } else if (!queue.empty()) {
        show_next_recording_prompt(app);
    } else {
        end_close_questions(app);
    }
}

}  // namespace kestrum
