#include "app/link/animation_job_failure.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "app/link/animation_job.hpp"
#include "app/link/link_updates.hpp"
#include "app/shell/app_state.hpp"
#include "core/console_output.hpp"
#include "core/shared_state.hpp"

namespace kestrum {

namespace {

// The recording toggle request is carried out by the next frame.
void undo_animation_recording(AppState& app) {
    if (app.rec_video_set_by_animation) {
        app.settings.rec_video = false;
        app.rec_video_set_by_animation = false;
        // Withdraws a pending request when nothing records.
        app.rec_request = app.recording_active;
    } else if (app.recording_active) {
        app.rec_request = true;
    }
}

}  // namespace

// Each store under its own lock, one after the other, so the solver side sees no moving
// parts from its next read on.
void clear_published_animation() {
    set_moving_parts({});
    set_window_sweep_box(std::nullopt);
    set_animation_entries({});
    set_animation_sweep_box(std::nullopt);
}

void fail_animation_job(AppState& app, std::string_view text) {
    print_line(text);
    clear_published_animation();
    app.status_message = std::string(text);
    app.loaded_animation.reset();
    undo_animation_recording(app);
    send_to_add_on(app, {{"id", nullptr}, {"message", std::string(text)}, {"type", "error"}});
    app.animation.reset();
}

}  // namespace kestrum
