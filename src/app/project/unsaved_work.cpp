/*
 * Decides whether the scene differs from its last saved marks: a step count, a Freeze frame count
 * and a text of the settings. The marks and the later test both build that text with
 * settings_fingerprint, so an unchanged state compares equal. A close request first deals with
 * finished temporary recordings and only then with unsaved work.
 */
#include "app/project/unsaved_work.hpp"

#include <memory>

#include <fmt/format.h>

#include "app/record/finished_recordings.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/open_recording.hpp"

namespace kestrum {
namespace {

// The step count of the results the window holds; 0 without results.
std::uint64_t result_steps(const AppState& app) { return app.run_info ? app.run_info->steps : 0; }

// The frames of the Freeze loop held in memory; 0 without one.
std::uint64_t freeze_frames(const AppState& app) { return app.freeze ? app.freeze->count : 0; }

// No list and an empty list give different texts, "none" and "[]", so going from one to the other
// counts as changed settings.
void append_wheel_candidates(const AppState& app, std::string& out) {
    if (!app.wheel_list) {
        out += " wheel candidates none";
        return;
    }
    out += " wheel candidates [";
    bool first = true;
    for (const auto& [wheel, on] : *app.wheel_list) {
        out += fmt::format("{}{{center: [{}, {}, {}], axis: [{}, {}, {}], radius: {}, width: {}, score: {}, on: {}}}",
                           first ? "" : ", ", wheel.center[0], wheel.center[1], wheel.center[2], wheel.axis[0],
                           wheel.axis[1], wheel.axis[2], wheel.radius, wheel.width, wheel.score, on);
        first = false;
    }
    out += "]";
}

}  // namespace

std::string settings_fingerprint(const AppState& app) {
    // A copy, because the wheels are cleared for the text and the window still needs its own.
    Settings copy = app.settings;
    copy.wheels.clear();
    std::string out = settings_text(copy);
    append_wheel_candidates(app, out);
    return out;
}

void record_saved_marks(AppState& app) {
    app.saved_steps = result_steps(app);
    const std::uint64_t frames = freeze_frames(app);
    app.saved_freeze_frames = frames >= 2 ? frames : 0;
    app.saved_fingerprint = settings_fingerprint(app);
}

UnsavedReasons has_unsaved_work(const AppState& app) {
    // An opened recording plays what is already on disk.
    if (!app.model_summary || app.opened_recording) return {};
    const std::uint64_t steps = result_steps(app);
    const std::uint64_t frames = freeze_frames(app);
    if (!app.saved_fingerprint) return {steps != 0, frames >= 2, true};
    // Steps count only when they have grown, frames when they differ either way: after saving 500
    // steps and 40 frames, 300 steps are not unsaved, but 30 frames are.
    return {app.saved_steps < steps, frames >= 2 && frames != app.saved_freeze_frames,
            settings_fingerprint(app) != *app.saved_fingerprint};
}

bool check_close_request(AppState& app) {
    const bool prompting = !app.screenshot_path.has_value();
    if (prompting) {
        finish_temp_recording_for_close(app);
        // The close stops here while recordings are queued; the unsaved-work test below is then
        // made by end_close_questions after the last answer.
        if (!app.finished_temp_recordings.empty()) {
            app.recording_prompt_closing = true;
            show_next_recording_prompt(app);
            if (app.window) app.window->request_redraw();
            return false;
        }
    }
    if (!has_unsaved_work(app).any() || !prompting) return true;
    app.pending_action = std::make_shared<PendingAction>(PendingAction{PendingActionKind::CloseWindow, {}});
    if (app.window) app.window->request_redraw();
    return false;
}

}  // namespace kestrum
