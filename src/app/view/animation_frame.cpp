/*
 * Carries out the animation export and the recording questions one step per frame, with all
 * progress kept in AppState. A pending --anim option is turned into an ordinary save request
 * before the request handler runs, so it can be picked up in the same frame.
 */
#include "app/view/animation_frame.hpp"

#include <utility>

#include "app/record/finished_recordings.hpp"
#include "app/record/freeze_loop_saving.hpp"
#include "app/shell/app_state.hpp"

namespace kestrum {
namespace {

constexpr std::uint8_t kFreezeRunFinished = 3;

void take_anim_option(AppState& app) {
    if (!app.anim_at || !app.freeze_playing || app.animation_export) return;
    if (app.freeze_phase != kFreezeRunFinished) return;
    // The exchange empties the option, so it fires once; the early returns above leave it pending
    // for a later frame.
    const auto [seconds, path] = *std::exchange(app.anim_at, std::nullopt);
    if (!app.save_animation_state) app.save_animation_state.emplace();
    app.save_animation_state->cancel = false;
    app.save_animation_state->request = anim_option_request(seconds, path);
}

}  // namespace

SaveAnimationRequest anim_option_request(double seconds, const std::filesystem::path& path) {
    SaveAnimationRequest request;
    request.name = "check";
    request.seconds = seconds;
    // "run.MP4" does not match, nor does a file named just ".mp4", which has no extension.
    request.mp4 = path.filename().has_extension() && path.filename().extension() == ".mp4";
    request.path = path;
    return request;
}

void run_save_animation(AppState& app) {
    take_anim_option(app);
    animation_export_step(app);
    handle_save_animation_request(app, app.file_dialogs);
}

void run_finished_recordings(AppState& app) {
    recording_finished_notice(app);
    app.recording_prompt_frames = app.recording_prompt ? app.recording_prompt_frames + 1 : 0;
    if (const std::optional<std::uint8_t> answer = std::exchange(app.recording_prompt_answer, std::nullopt))
        answer_recording_prompt(app, *answer, app.file_dialogs);
}

}  // namespace kestrum
