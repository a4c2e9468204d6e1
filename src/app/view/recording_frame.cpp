/*
 * Carries recording work through a frame, with AppState as the shared state between the calls. A
 * request flag or an armed start becomes a start or stop, and the recording and video pointers
 * then decide what the later calls do. Video images are taken either before or after the panels
 * are drawn, depending on include_panels, and their read-backs are collected after the submission.
 * The status text is rebuilt from whichever of the two recorders exists.
 */
#include "app/view/recording_frame.hpp"

#include <algorithm>

#include "app/record/finished_recordings.hpp"
#include "app/record/freeze_loop_saving.hpp"
#include "app/record/open_recording.hpp"
#include "app/record/recording_playback.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/temp_recordings.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/frame_target.hpp"
#include "app/sim/solver_handle.hpp"

namespace kestrum {
namespace {

bool wants_something_recorded(const Settings& settings) { return settings.rec_data || settings.rec_video; }

bool recording_exists(const AppState& app) { return app.recording != nullptr || app.video != nullptr; }

bool simulation_runs(const AppState& app) { return app.run_wanted && app.solver != nullptr; }

// The result of stop_recording becomes the notice first; the temporary-folder text replaces it
// only if that result does not count as a failure.
void stop_active_recording(AppState& app, const gpu::Device& device) {
    app.recording_notice = stop_recording(app.recording, app.video, device);
    // A recording that could not be saved keeps the notice that says why.
    const bool saved = !recording_failed(app.recording_notice);
    if (saved && app.recording_folder && in_temp_recordings_folder(*app.recording_folder))
        app.recording_notice = "Recording finished · in a temporary folder";
    app.recording_active = false;
    app.recording_just_finished = true;
}

// The flag is cleared before anything else, so one request acts once whichever branch it takes. An
// existing recording is tested before the settings, so it can still be stopped after both choices
// have been switched off. When start_recording returns false, the notice is not cleared here.
void take_rec_request(AppState& app, const ModelViews& views, const gpu::Device& device) {
    if (!app.rec_request) return;
    app.rec_request = false;
    if (recording_exists(app)) {
        stop_active_recording(app, device);
    } else if (!wants_something_recorded(app.settings)) {
        app.recording_notice = std::string(kChooseWhatToRecord);
    } else if (start_recording(app, views, device)) {
        // What the notice asked for or announced is done: the button now offers Stop.
        app.recording_notice.clear();
    }
}

// The request to choose what Rec records ends once something is chosen.
void end_answered_choice_notice(AppState& app) {
    if (app.recording_notice == kChooseWhatToRecord && wants_something_recorded(app.settings))
        app.recording_notice.clear();
}

}  // namespace

// This reads the flag without clearing it, so it has to be asked before run_recording_step or
// take_rec_request_without_batch consumes the request.
bool rec_request_refused(const AppState& app) {
    return app.rec_request && !recording_exists(app) && !wants_something_recorded(app.settings);
}

void take_rec_request_without_batch(AppState& app) {
    end_answered_choice_notice(app);
    if (!app.rec_request) return;
    app.rec_request = false;
    if (!wants_something_recorded(app.settings)) {
        app.recording_notice = std::string(kChooseWhatToRecord);
        return;
    }
    // Each accepted request flips the arming: the first arms and shows the notice, a second
    // disarms and empties it. With nothing chosen the function has already returned, and the
    // arming stays as it was.
    app.rec_armed = !app.rec_armed;
    app.recording_notice = app.rec_armed ? "Armed · recording starts with the simulation" : "";
}

void run_recording_step(AppState& app, const ModelViews& views, const gpu::Device& device,
                        std::chrono::steady_clock::time_point now) {
    end_answered_choice_notice(app);
    // The armed start is turned into an ordinary request, which take_rec_request handles in this
    // same call. Disarming first keeps it from firing again next frame. A request already waiting
    // merges with it into one start, rather than a start followed by a stop.
    if (app.rec_armed && simulation_runs(app) && !recording_exists(app)) {
        app.rec_armed = false;
        app.rec_request = true;
    }
    take_rec_request(app, views, device);
    // Frames the disk could not take are said at once; the recording goes on (the oldest
    // frames make room when the disk is full).
    if (app.recording)
        if (std::optional<std::string> notice = recording_write_notice(*app.recording)) app.recording_notice = *notice;
    app.recording_active = recording_exists(app);
    if (app.waiting_recording) {
        // Holding the old playback keeps its address from being reused, so the pointer comparison
        // below reliably tells a newly opened recording from the earlier one. Only a new one
        // resets playback_started, and that happens before frames are requested for it.
        const std::shared_ptr<RecordingPlayback> before = app.opened_recording;
        check_opened_recording_grid(app, views, device);
        if (app.opened_recording && app.opened_recording != before) app.playback_started = now;
    }
    if (app.opened_recording) request_recording_frames(app, now);
}

// Completed captures are passed on only while both the recording and the Freeze state exist, since
// both are dereferenced here.
void hand_off_frame_captures(AppState& app, std::span<const std::pair<std::uint64_t, std::int64_t>> completed,
                             const ModelViews& views) {
    if (!app.recording || !app.freeze || completed.empty()) return;
    hand_off_recording_frames(*app.recording, completed, *app.freeze, app.force_history, views);
}

// The held flag is passed on both when set and when clear, so the video also learns that the run
// has been released.
void account_video_pause(AppState& app, std::chrono::steady_clock::time_point now) {
    if (app.video) video_set_held(*app.video, app.run_held, now);
}

namespace {

std::uint64_t run_step(const AppState& app) { return app.solver ? app.solver->last_step : 0; }

// The recording video when it leaves the panels out; none otherwise.
VideoRecorder* video_without_panels(AppState& app) {
    return app.video && !app.video->include_panels ? app.video.get() : nullptr;
}

VideoRecorder* export_video(AppState& app) { return app.animation_export ? &app.animation_export->recorder : nullptr; }

// Answers whether the overlay is worth drawing this frame. The export counts only with RealTime
// timing, while the recording video is asked about its due frame whatever its timing.
bool capture_due_before_panels(AppState& app) {
    const std::uint64_t step = run_step(app);
    if (VideoRecorder* video = video_without_panels(app); video && video_frame_due(*video, video->clock(), step))
        return true;
    VideoRecorder* exported = export_video(app);
    return exported && std::holds_alternative<RealTime>(exported->timing) &&
           video_frame_due(*exported, exported->clock(), step);
}

const gpu::Texture& overlaid_source(AppState& app, const gpu::Device& device, const gpu::Queue& queue,
                                    gpu::CommandEncoder& encoder, const gpu::Texture& texture,
                                    gpu::TextureFormat format, const VideoOverlayContent& overlay) {
    // The overlay object stays in app between frames and is rebuilt only when the target format
    // differs from the one it was made for.
    if (!app.video_overlay || app.video_overlay->format() != format)
        app.video_overlay = std::make_shared<VideoOverlay>(device, format);
    return app.video_overlay->draw(device, queue, encoder, texture, overlay);
}

}  // namespace

void capture_video_before_panels(AppState& app, const gpu::Device& device, const gpu::Queue& queue,
                                 gpu::CommandEncoder& encoder, const gpu::Texture& texture,
                                 gpu::TextureFormat format, const VideoOverlayContent* overlay) {
    VideoRecorder* video = video_without_panels(app);
    VideoRecorder* exported = export_video(app);
    if (!video && !exported) return;
    // The overlay is drawn at most once and shared by both recorders. It is drawn before the ticks
    // below because they take its result as their source.
    const bool overlaid = overlay && video_copy_source(texture) && capture_due_before_panels(app);
    const gpu::Texture& source =
        overlaid ? overlaid_source(app, device, queue, encoder, texture, format, *overlay) : texture;
    const bool bgra = is_bgra_format(format);
    if (video) {
        video_tick(*video, device, encoder, source, bgra);
        video_sim_time_tick(*video, device, encoder, source, bgra, run_step(app));
    }
    if (exported) video_tick(*exported, device, encoder, source, bgra);
}

void capture_video_after_panels(AppState& app, const gpu::Device& device, gpu::CommandEncoder& encoder,
                                const gpu::Texture& texture, gpu::TextureFormat format) {
    // This is the opposite of the test in video_without_panels, so a recording video is captured
    // at one of the two points in the frame and not at both.
    if (!app.video || !app.video->include_panels) return;
    const bool bgra = is_bgra_format(format);
    video_tick(*app.video, device, encoder, texture, bgra);
    video_sim_time_tick(*app.video, device, encoder, texture, bgra, run_step(app));
}

bool collect_video_frames(AppState& app, const gpu::Device& device) {
    if (app.video) video_collect_frames(*app.video, device);
    if (VideoRecorder* exported = export_video(app)) video_collect_frames(*exported, device);
    // The result reflects that a recorder exists, not that a read-back was finished, so polling
    // goes on while frames are still in flight.
    return app.video || app.animation_export;
}

bool update_recording_status(AppState& app, std::chrono::steady_clock::time_point now) {
    if (!recording_exists(app)) return false;
    std::optional<DiskRecordingStatus> disk;
    if (app.recording) disk = disk_recording_status(*app.recording, now);
    std::optional<VideoStatus> video;
    if (app.video) video = video_status(*app.video, now);
    // When no new text is produced the previous one stays, yet the function still returns true.
    app.recording_status = recording_status_text(disk, video).value_or(app.recording_status);
    return true;
}

}  // namespace kestrum
