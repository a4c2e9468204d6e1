#pragma once
// Reading a recording's recording.json and the names in its frames folder. Both come from
// the user's disk: every member is checked, elements that do not fit are skipped, and a
// frame's file must lie inside the recording folder.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/project/json.hpp"

namespace kestrum {

// One frame of an opened recording. The forces are NaN where the file gives none.
struct RecordingFrame {
    std::string file;  // relative to the recording folder, "/" between components
    std::int64_t step = 0;
    bool forces = false;
    double cd = 0.0;
    double cl = 0.0;
    double drag_n = 0.0;
    double lift_n = 0.0;
};

// What recording.json says of a recording.
struct RecordingDescription {
    std::vector<RecordingFrame> frames;  // as listed, in list order
    std::vector<std::array<std::uint32_t, 3>> levels;
    std::uint64_t every = 1;        // at least 1
    std::uint64_t frame_bytes = 0;  // 0 when not given
};

// Whether a "file" value names a file inside the recording folder: relative, without ".."
// and without empty components.
bool is_inside_recording(std::string_view file);

// A "frames" element as a frame: an object whose first "file" is a string naming a file
// inside the recording and whose first "step" is a number (saturated, NaN 0); cd, cl, dragN
// and liftN are their numbers or NaN. None for any other element.
std::optional<RecordingFrame> recording_frame_from_json(const JsonValue& element);

// A "levels" element's "dims": three numbers each clamped to 0..2^32 − 1 (NaN 0); none for
// an element without exactly three numbers there.
std::optional<std::array<std::uint32_t, 3>> recording_level_from_json(const JsonValue& element);

// The step of a frame file's name: f_<signed decimal>.bin; none for any other name.
std::optional<std::int64_t> recording_frame_step_from_name(std::string_view name);

// The text of recording.json read: its frames, levels, interval and frame size. The error is
// the JSON reader's message.
std::expected<RecordingDescription, std::string> read_recording_description(std::string_view text);

}  // namespace kestrum
