/*
 * Builds the JSON description of a disk recording and replaces recording.json with it. The header
 * is made once and held by the recording; each write copies it and appends the interval, the
 * extras and the frames in the ring at that moment, so rewrites keep the same "created" time.
 * Values pass through small helpers that keep non-finite forces out of the document. The folder
 * test at the end only reads file status.
 */
#include "app/record/recording_folder.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "app/project/project_folder.hpp"
#include "app/record/recording_writer.hpp"
#include "app/shell/frame_utilities.hpp"
#include "platform/file_write.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// A whole text read as a decimal number; none when any of it is left over.
std::optional<double> whole_number(std::string_view text) {
    double value = 0.0;
    // from_chars ignores the locale and takes neither leading spaces nor a plus sign, so "0.5"
    // gives 0.5 while " 0.5", "+0.5", "0.5 m" and an empty text give none.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A force value as written: null when not finite, else rounded to five decimals through its
// text (the value itself when that text does not read back).
JsonValue force_value(double value) {
    // JSON has no NaN or infinity. A finite 0.1234567 becomes the text "0.12346" and is stored as
    // the double 0.12346.
    if (!std::isfinite(value)) return JsonValue(nullptr);
    return JsonValue(whole_number(fmt::format("{:.5f}", value)).value_or(value));
}

JsonValue number_triple(double a, double b, double c) { return JsonValue(JsonArray{a, b, c}); }

JsonObject level_json(std::size_t index, const ModelLevelView& level) {
    const GridDims& d = level.dims;
    // The cell count is multiplied in doubles: 2048 × 2048 × 2048 is 8,589,934,592, more than 32
    // bits hold.
    return JsonObject{
        {"level", static_cast<double>(index)},
        {"dims", number_triple(d.nx, d.ny, d.nz)},
        {"origin", number_triple(level.origin[0], level.origin[1], level.origin[2])},
        {"scale", static_cast<double>(level.scale)},
        {"cells", static_cast<double>(d.nx) * static_cast<double>(d.ny) * static_cast<double>(d.nz)},
    };
}

// Follows symbolic links, and gives false both for an absent path and for one whose status cannot
// be read.
bool is_plain_file(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

}  // namespace

// The width of nine includes a minus sign: step 1200 gives "f_000001200.bin" and -5 gives
// "f_-00000005.bin".
std::string recording_frame_file_name(std::int64_t step) { return fmt::format("f_{:09}.bin", step); }

std::string recording_project_name(std::string_view project_name, std::string_view model_name) {
    if (!project_name.empty()) return std::string(project_name);
    // The last component without its extension; a leading full stop is no extension.
    return recording_state_text(fs::path(model_name));
}

JsonObject recording_header_json(const RecordingHeaderInput& input, const ModelViews& views) {
    JsonArray levels;
    // Levels keep the order of the views, because opening a recording compares them with the grid
    // position by position.
    for (std::size_t i = 0; i < views.levels.size(); ++i) levels.emplace_back(level_json(i, views.levels[i]));
    const double dx = views.cell_size;
    // The time of one lattice step: u 0.05, cells of 0.01 m and 90 km/h (25 m/s) give 0.05 × 0.01
    // / 25 = 0.00002 s. The lower bound keeps a speed of 0 from dividing by zero.
    const double dt = input.u * dx / std::max(input.speed_kmh / 3.6, 1e-9);
    // A floor code that is not wholly a number is written as "ground" 0.
    return JsonObject{
        {"app", "rivo-vivuzo"},
        {"kind", "flow-recording"},
        {"version", 1},
        {"created", utc_time_stamp()},
        {"project", input.project},
        {"model", input.model},
        {"encoding", kRecordingEncoding},
        {"u", input.u},
        {"speedKmh", input.speed_kmh},
        {"dtSeconds", dt},
        {"dxMetres", dx},
        {"referenceLengthMetres", input.reference_length_m},
        {"cellsPerD", views.cells_per_reference_length},
        {"symmetry", views.symmetry},
        {"ground", whole_number(input.ground).value_or(0.0)},
        {"forces", kRecordingForces},
        {"levels", std::move(levels)},
        {"frameBytes", static_cast<double>(input.frame_bytes)},
    };
}

void recording_frames_json(std::span<const RecordingFrameEntry> entries, JsonArray& frames) {
    for (const RecordingFrameEntry& entry : entries) {
        JsonObject frame{{"file", "frames/" + entry.file}, {"step", static_cast<double>(entry.step)}};
        // Without a force sample the four members are left out; the reader turns absent and null
        // members alike into NaN.
        if (entry.forces) {
            frame.push_back({"cd", force_value(entry.cd)});
            frame.push_back({"cl", force_value(entry.cl)});
            frame.push_back({"dragN", force_value(entry.drag_n)});
            frame.push_back({"liftN", force_value(entry.lift_n)});
        }
        frames.emplace_back(std::move(frame));
    }
}

JsonObject recording_document(const JsonObject& header, std::uint64_t every, const JsonObject& extras,
                              std::span<const RecordingFrameEntry> frames) {
    // Works on a copy, so the recording's header stays reusable. Nothing here checks for repeated
    // names, so extras must not reuse a header name, "everySteps" or "frames".
    JsonObject document = header;
    document.push_back({"everySteps", static_cast<double>(every)});
    document.insert(document.end(), extras.begin(), extras.end());
    JsonArray list;
    recording_frames_json(frames, list);
    document.push_back({"frames", std::move(list)});
    return document;
}

std::string recording_json_text(const DiskRecording& recording, const JsonObject& extras) {
    // recording_document takes a span, which needs contiguous elements, so the ring is copied into
    // a vector first.
    const std::vector<RecordingFrameEntry> frames(recording.ring.begin(), recording.ring.end());
    std::string text;
    write_json_value(JsonValue(recording_document(recording.header, recording.every, extras, frames)), text);
    return text;
}

std::expected<void, std::string> write_recording_json(const DiskRecording& recording, const JsonObject& extras,
                                                      const platform::FileSteps& steps) {
    const std::string text = recording_json_text(recording, extras);
    return platform::replace_whole_file(recording.folder / "recording.json", platform::text_bytes(text), steps);
}

bool is_video_only_recording(const fs::path& folder) {
    if (!is_plain_file(folder / "video.mp4")) return false;
    std::error_code error;
    const fs::path description = folder / "recording.json";
    const fs::file_status status = fs::status(description, error);
    // The status alone decides; the error argument keeps fs::status from throwing. A directory
    // named recording.json counts as no description.
    return !fs::exists(status) || fs::is_directory(status);
}

}  // namespace kestrum
