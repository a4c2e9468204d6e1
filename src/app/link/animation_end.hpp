#pragma once
// The recording of an animation that the add-on asked to record, and the end of a job: the
// recording is switched on when playback starts (with the video switched on for this one
// animation when the Recording settings record nothing), its video is put on simulation time
// so that the file plays the animation at its own speed, and the recording is switched off at
// the finish or a cancel. Once the recording has stopped, a cancelled job discards it and a
// finished one copies its video where the add-on asked; either way the add-on is told with
// `animation_done`. Runs on the window thread, from the animation job's tick.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrum {

struct AppState;
struct AnimationJob;

// At the start of playback of a job that records, while nothing records yet: asks the redraw
// to start the recording and marks the job as its owner. With neither video nor flow data
// chosen, the video is switched on until the recording runs.
void switch_on_animation_recording(AppState& app, AnimationJob& job);

// At the finish and at a cancel: asks the redraw to stop the recording this job started; what
// the video set-up has not yet done (the Recording settings given back, the video file
// remembered) is done here.
void switch_off_animation_recording(AppState& app, AnimationJob& job);

// Every tick while the job's recording runs: gives the user's Recording settings back and,
// once the recorder and its folder exist, remembers the video file and puts the recorder on
// simulation time from the later of playback's start and `current_step`.
void set_up_animation_video(AppState& app, AnimationJob& job, std::uint64_t current_step);

// An ended job, every tick: false while its recording is still stopping (the job stays);
// otherwise the recording is discarded (cancelled) or its video saved (finished), the add-on
// is told, and true (the job is done). `frames` is the job's count of Blender frames.
bool end_animation_job(AppState& app, const AnimationJob& job, std::uint64_t frames);

// The `animation_done` messages: a cancelled job's, and a finished job's with its video.
nlohmann::json cancelled_animation_done();
nlohmann::json finished_animation_done(std::uint64_t frames, const std::optional<std::filesystem::path>& video,
                                       bool temporary);

// Why the add-on's destination cannot take the video, or none: it must be an absolute path
// whose file name ends in ".mp4" (any case), so that a local program that talks to the link
// cannot have folders made or files overwritten anywhere else.
std::optional<std::string> video_path_refusal(const std::filesystem::path& destination);

// Copies the video to the destination, creating the destination's folder and its parents and
// replacing a file already there; the refusal or the file system's error text otherwise.
std::expected<void, std::string> save_animation_video(const std::filesystem::path& video,
                                                      const std::filesystem::path& destination);

// The path as text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path when its metadata can be read, else none.
std::optional<std::filesystem::path> file_exists(const std::optional<std::filesystem::path>& path);

}  // namespace kestrum
