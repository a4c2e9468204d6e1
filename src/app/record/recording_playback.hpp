#pragma once
// Playing an opened recording: once its project's grid is reported the recording is checked
// against it and becomes a Freeze loop with one ring slot per frame; the frames near the
// playback position are then loaded from disk one request at a time, the chart shows the
// recorded forces and a label names the frame on screen.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "amr/model_advance.hpp"
#include "app/record/recording_reader.hpp"
#include "app/sim/run_stats.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct AppState;
struct RecordingPlayback;

// The chart's history of recorded frames: one sample per frame at t = step × u / cellsPerD,
// Cd and Cl as recorded (NaN without forces), drag and lift 0 where not finite, wind 0.
std::vector<ForceSample> frame_collect_records(std::span<const RecordingFrame> frames, const ModelViews& views);

// Frames kept loaded: the playback memory (clip_ram within 0.1..64 GB, at most the RAM
// budget) in frames, at most the recording's, at least 8.
std::uint64_t recording_load_window(double memory_gb, std::uint64_t frame_bytes, std::uint64_t frames);

// The waiting recording against the grid the rebuilt project reported: a matching one
// becomes the playing recording with a Freeze loop of its frames, the recorded forces in
// the chart and the status "Playing recording …"; otherwise the status says why it cannot
// play. The waiting slot is empty afterwards.
void check_opened_recording_grid(AppState& app, const ModelViews& views, const gpu::Device& device);

// Asks the loader for frame `index` (below the frame count); a loader that has ended gives
// the frame as empty with its reason as the last load error.
void send_frame_request(RecordingPlayback& playback, AppState& app, std::uint64_t index);

// Every frame while a recording plays: takes the loaded frames into the loop, asks for the
// next missing frame ahead of the playback position (evicting frames outside the window),
// updates the label at most every 0.5 s and the progress.
void request_recording_frames(AppState& app,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// "Recording · step {} · Cd {} · Cl {}\nDrag {} N · {} {} N" of one frame.
std::string recording_playback_label(const RecordingFrame& frame);

// Closes the playing recording: its label and progress, the Freeze playback and loop and the
// solver go; "Recording closed.".
void close_opened_recording(AppState& app);

}  // namespace kestrum
