#pragma once
// A disk recording's folder: recording.json, frames/f_<step>.bin with one flow frame each
// (every level's packed field at the Freeze loop's resolution, coarse level first), a copy of
// the project and, with video, video.mp4. Here are the file names and the JSON document.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "amr/model_advance.hpp"
#include "app/project/json.hpp"
#include "platform/file_write.hpp"

namespace kestrum {

struct DiskRecording;

// One frame file of a recording, with the force sample closest to it when there was one.
struct RecordingFrameEntry {
    bool forces = false;
    double cd = 0.0;
    double cl = 0.0;
    double drag_n = 0.0;
    double lift_n = 0.0;  // positive upward
    std::string file;     // "f_{:09}.bin" of the step
    std::int64_t step = 0;
    std::uint64_t bytes = 0;
};

// The text of recording.json's "encoding" and "forces" members.
inline constexpr std::string_view kRecordingEncoding =
    "per cell 2 × uint32 (little-endian): pack2x16float(ux, uy), pack2x16float(uz, rho − 1); lattice units, free "
    "stream ux = u; levels concatenated in order";
inline constexpr std::string_view kRecordingForces =
    "per frame: cd, cl (dimensionless, frontal area), dragN, liftN (newtons, lift positive upward); from the solver "
    "block closest to the frame";

// "f_{:09}.bin": the step zero-padded to nine digits, longer steps in full.
std::string recording_frame_file_name(std::int64_t step);

// The value of "project" for a project name (empty: none) and a model name (empty: no model).
std::string recording_project_name(std::string_view project_name, std::string_view model_name);

// What the header of recording.json is made of.
struct RecordingHeaderInput {
    std::string project;  // the project's name, or the one recording_project_name gives
    std::string model;    // the model's name; empty without a model
    double u = 0.0;       // lattice inflow velocity
    double speed_kmh = 0.0;
    double reference_length_m = 0.0;  // 0 when the run has none
    std::string ground;               // the floor setting's code
    std::uint64_t frame_bytes = 0;
};

// The 18 header members in their fixed order, "created" now.
JsonObject recording_header_json(const RecordingHeaderInput& input, const ModelViews& views);

// Appends one "frames" element per entry, in order.
void recording_frames_json(std::span<const RecordingFrameEntry> entries, JsonArray& frames);

// The whole document: the header, "everySteps", the extras in order, then "frames".
JsonObject recording_document(const JsonObject& header, std::uint64_t every, const JsonObject& extras,
                              std::span<const RecordingFrameEntry> frames);

// The text of the recording's recording.json: its header, interval, these extras and its
// frame ring.
std::string recording_json_text(const DiskRecording& recording, const JsonObject& extras);

// Writes the recording's recording.json: its header, interval, these extras and its frame
// ring, under a temporary name forced to the disk and then renamed over the earlier one, so
// a kill leaves the earlier document or this one, whole. The error is the system's text.
std::expected<void, std::string> write_recording_json(const DiskRecording& recording, const JsonObject& extras,
                                                      const platform::FileSteps& steps = {});

// A folder holding video.mp4 (not a folder) and no recording.json file.
bool is_video_only_recording(const std::filesystem::path& folder);

}  // namespace kestrum
