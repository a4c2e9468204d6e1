/*
 * Takes an animation's recording from switch-on to the closing message for the add-on. Starting
 * and stopping are only requested through app.rec_request, so the later steps test
 * app.recording_active before they act. The job's recording_started flag marks a recording as the
 * animation's own, and one that was already running is left to the user. While the recording runs,
 * a borrowed video setting is given back and the video's path is stored in the job; at the end
 * that path decides what is discarded, copied or reported.
 */
#include "app/link/animation_end.hpp"

#include <cctype>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "app/link/animation_job.hpp"
#include "app/link/animation_video.hpp"
#include "app/link/link_updates.hpp"
#include "app/project/json.hpp"
#include "app/record/finished_recordings.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/app_state.hpp"
#include "core/console_output.hpp"

namespace kestrum {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kVideoFileName = "video.mp4";
constexpr std::string_view kVideoExtension = ".mp4";
constexpr std::string_view kRefusedVideoPath = "the video path must be an absolute path ending in .mp4";

// The newest recording that waits for the keep-or-discard question, when `path` lies in it.
bool in_last_waiting_recording(const AppState& app, const fs::path& path) {
    const auto& waiting = app.finished_temp_recordings;
    // The emptiness test guards back(), which must not be called on an empty list.
    return !waiting.empty() && path_lies_inside(path, waiting.back());
}

// The redraw removes the newest waiting recording's folder with everything in it.
void discard_last_waiting_recording(AppState& app) { app.recording_prompt_answer = kDiscardRecording; }

// Upper case passes, as in "clip.MP4", because each character of the tail is lowered before the
// comparison; the constant itself must therefore stay in lower case. The length test keeps the
// substr start from wrapping below zero.
bool ends_in_mp4(const fs::path& destination) {
    const std::string name = destination.filename().string();
    if (name.size() < kVideoExtension.size()) return false;
    const std::string_view tail = std::string_view(name).substr(name.size() - kVideoExtension.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(tail[i])) != kVideoExtension[i]) return false;
    }
    return true;
}

// The recording's video, once the recorder runs and its folder is known; false while the
// video file is not known.
bool remember_video_file(const AppState& app, AnimationJob& job) {
    // A path found earlier is kept, so the job still knows its video after the recorder has gone.
    if (job.video_file) return true;
    if (!app.video || !app.recording_folder) return false;
    job.video_file = *app.recording_folder / kVideoFileName;
    return true;
}

// The recording that runs keeps its video; the user's Recording settings are back.
void give_back_recording_settings(AppState& app) {
    // Without this flag a rec_video that the user had switched on would be cleared. Resetting it
    // below makes repeated calls harmless.
    if (!app.rec_video_set_by_animation) return;
    app.settings.rec_video = false;
    app.rec_video_set_by_animation = false;
}

void end_cancelled_job(AppState& app, const AnimationJob& job) {
    if (job.video_file && in_last_waiting_recording(app, *job.video_file)) {
        // The folder goes with the video; the file itself is left to that removal.
        discard_last_waiting_recording(app);
    } else if (const std::optional<fs::path> video = file_exists(job.video_file)) {
        // A failed removal is ignored, so the add-on still gets its message.
        std::error_code ignored;
        fs::remove(*video, ignored);
    }
    print_line("Animation cancelled: recording discarded");
    send_to_add_on(app, cancelled_animation_done());
}

// Whether the video lies in a temporary recording, before any copy.
bool video_is_temporary(const AppState& app, const std::optional<fs::path>& video) {
    if (app.recording_folder && in_temp_recordings_folder(*app.recording_folder)) return true;
    return video && in_last_waiting_recording(app, *video);
}

void end_finished_job(AppState& app, const AnimationJob& job, std::uint64_t frames) {
    const std::optional<fs::path> video = file_exists(job.video_file);
    // Starts as the recording's own file and changes to the destination only after a successful
    // copy. It stays empty when no file exists, and the message then carries a null video.
    std::optional<fs::path> reported = video;
    bool temporary = video_is_temporary(app, video);
    if (job.video_path && video) {
        const fs::path destination(*job.video_path);
        const std::string destination_text = path_text(destination);
        // A failed copy does not end the job: reported and temporary keep their values, so the
        // add-on is pointed to the original file.
        if (auto saved = save_animation_video(*video, destination); !saved) {
            print_line(fmt::format("Animation: the video could not be saved to {} ({}); it stays in the temporary folder",
                                   destination_text, saved.error()));
            app.status_message = fmt::format("Video not saved to {} ({}) · it is in the temporary folder",
                                             destination_text, saved.error());
        } else {
            print_line(fmt::format("Animation: video saved to {}", destination_text));
            // The copy stands on its own: the recording it came from is not kept.
            if (in_last_waiting_recording(app, *video)) discard_last_waiting_recording(app);
            reported = destination;
            temporary = false;
        }
    }
    if (reported) {
        print_line(fmt::format("Animation: video written to {}", path_text(*reported)));
    } else if (job.recording_started) {
        print_line("Animation: no video was written");
    }
    send_to_add_on(app, finished_animation_done(frames, reported, temporary));
}

}  // namespace

// When a recording already runs, this returns before recording_started is set, so the functions
// below neither stop that recording nor wait for it.
void switch_on_animation_recording(AppState& app, AnimationJob& job) {
    if (!job.record || app.recording_active) return;
    // Either kind of recording is enough to leave the settings alone; with only rec_data on, video
    // is not added.
    if (!app.settings.rec_video && !app.settings.rec_data) {
        app.settings.rec_video = true;
        app.rec_video_set_by_animation = true;
        print_line("Animation: video recording switched on for this animation (Recording settings had none)");
    }
    app.rec_request = true;
    job.recording_started = true;
}

void switch_off_animation_recording(AppState& app, AnimationJob& job) {
    if (!job.recording_started || !app.recording_active) return;
    // A cancel in the tick right after the recording started comes before the video set-up:
    // the settings must still be given back and the video known for it to be discarded.
    give_back_recording_settings(app);
    (void)remember_video_file(app, job);
    // The same flag that asked for the start now asks for the stop; the recording_active test
    // above is what makes it a stop.
    app.rec_request = true;
}

// May be called again and again while the recording runs: the frame timing is set at most once, in
// the call that first learns the video's path.
void set_up_animation_video(AppState& app, AnimationJob& job, std::uint64_t current_step) {
    if (!job.recording_started || !app.recording_active) return;
    give_back_recording_settings(app);
    // The first test is needed because remember_video_file also returns true for a path already
    // known; without it each later call would set the timing anew.
    if (job.video_file || !remember_video_file(app, job)) return;
    // Written as a negated comparison so that a NaN step count is turned away as well as zero and
    // negative ones.
    if (job.state != AnimationJobState::Playing || !(job.steps_per_position > 0.0)) return;
    const double frame_steps = animation_video_frame_steps(job.steps_per_position, job.positions_per_frame, job.fps);
    const std::uint64_t first_step = animation_first_video_step(job.playback_start_step.value_or(0), current_step);
    video_use_simulation_time(*app.video, frame_steps, first_step);
    print_text(animation_video_line(frame_steps, job.steps_per_position));
}

// False means not yet: a request is still pending or the job's own recording still runs, and the
// caller has to ask again. Copying or deleting the video has to wait for that. After true the
// closing message has been sent, so a further call would send it twice.
bool end_animation_job(AppState& app, const AnimationJob& job, std::uint64_t frames) {
    if (app.rec_request || (job.recording_started && app.recording_active)) return false;
    if (job.cancelled) {
        end_cancelled_job(app, job);
    } else {
        end_finished_job(app, job, frames);
    }
    return true;
}

// Has the same type as the finished message, so the cancelled key tells them apart; frames is 0
// however much was played.
Json cancelled_animation_done() {
    return Json{{"cancelled", true}, {"frames", 0}, {"id", nullptr}, {"type", "animation_done"}, {"video", nullptr}};
}

// Without a video, video_temporary is false even if the caller passes true, which happens when the
// recording folder is a temporary one but no file was written.
Json finished_animation_done(std::uint64_t frames, const std::optional<fs::path>& video, bool temporary) {
    return Json{{"frames", frames},
                {"id", nullptr},
                {"type", "animation_done"},
                {"video", video ? Json(path_text(*video)) : Json(nullptr)},
                {"video_temporary", video && temporary}};
}

std::optional<std::string> video_path_refusal(const fs::path& destination) {
    if (destination.is_absolute() && ends_in_mp4(destination)) return std::nullopt;
    return std::string(kRefusedVideoPath);
}

// The path is checked before anything touches the disk, so a refused destination leaves no new
// folders behind. Missing parent folders are created, and a file already at the destination is
// overwritten.
std::expected<void, std::string> save_animation_video(const fs::path& video, const fs::path& destination) {
    if (auto refusal = video_path_refusal(destination)) return std::unexpected(std::move(*refusal));
    std::error_code error;
    if (const fs::path folder = destination.parent_path(); !folder.empty()) {
        fs::create_directories(folder, error);
        if (error) return std::unexpected(error.message());
    }
    fs::copy_file(video, destination, fs::copy_options::overwrite_existing, error);
    if (error) return std::unexpected(error.message());
    return {};
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Hands the path back instead of a bool, so callers can test and use it in one step. A status that
// cannot be read counts as missing.
std::optional<fs::path> file_exists(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    std::error_code error;
    const fs::file_status status = fs::status(*path, error);
    if (error || !fs::exists(status)) return std::nullopt;
    return path;
}

}  // namespace kestrum
