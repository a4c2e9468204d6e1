#pragma once
// Opening a recording folder again: recording.json (or, when it lists no frames, the frames
// folder) is read and checked, the project copy is read, and only then is the running scene
// replaced by the copy, whose grid is built in the background. The opened recording waits
// for that grid with a frame loader thread of its own, which reads frame files on request.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/record/recording_reader.hpp"
#include "core/channel.hpp"

namespace kestrum {

struct AppState;

// The largest recording.json read.
inline constexpr std::uint64_t kRecordingJsonLimitBytes = 256ull << 20;

struct FrameLoadRequest {
    std::uint64_t index = 0;
    std::filesystem::path path;
    std::uint64_t max_bytes = 0;  // a longer file is refused
};

struct FrameLoadResult {
    std::uint64_t index = 0;
    std::expected<std::vector<std::uint8_t>, std::string> bytes;  // or why the file could not be read
};

// One opened recording: what recording.json says, the loader thread with its two channels,
// and the state of its playback once its grid has been checked.
struct RecordingPlayback {
    std::optional<Sender<FrameLoadRequest>> requests;
    Receiver<FrameLoadResult> results;
    std::thread loader;
    std::filesystem::path folder;
    std::vector<RecordingFrame> frames;  // in playback order, at least one
    std::vector<std::array<std::uint32_t, 3>> levels;
    std::uint64_t every = 1;
    std::uint64_t frame_bytes = 0;  // 0 when recording.json gives none
    bool grid_from_frames = false;  // recording.json was unreadable: no levels, the frame files' size

    // Playback, from the grid check on.
    std::uint64_t window = 8;      // frames kept loaded at once
    std::uint64_t load_limit = 0;  // bytes a frame file may have: the loop's frame size
    std::optional<std::uint64_t> in_flight;
    std::optional<std::uint64_t> labelled;
    std::optional<std::chrono::steady_clock::time_point> label_time;
    std::optional<std::string> last_error;
    std::uint64_t loaded = 0;

    RecordingPlayback() = default;
    RecordingPlayback(const RecordingPlayback&) = delete;
    RecordingPlayback& operator=(const RecordingPlayback&) = delete;
    // Closes the request channel, which ends the loader, and joins it.
    ~RecordingPlayback();
};

// The loader thread's body: reads each requested file (at most its byte limit, no link as
// the file itself) and sends its bytes or the reason it failed, until the requests close or
// nobody receives the results.
void recording_frame_loader(Receiver<FrameLoadRequest> requests, Sender<FrameLoadResult> results);

// The non-empty f_<step>.bin files of a frames folder (links and other names left out),
// sorted by step; empty when the folder cannot be read.
std::vector<RecordingFrame> recording_frames_from_folder(const std::filesystem::path& frames_folder);

// The newest recording of a recordings folder: the entry with the greatest name among those
// holding a recording.json that is not a folder; none when there is none or no listing.
std::optional<std::filesystem::path> latest_recording_in_folder(const std::filesystem::path& folder);

// Opens the recording folder: on success the scene is the recording's project copy, its run
// is to be built, and the recording waits for the grid ("Building the grid for the
// recording…"); temporary files that killed writers left in the folder are cleared (those of
// ended processes only). On failure nothing is replaced; the status line says "Open recording
// failed: {}", the notice "Could not open the recording" shows the reason, and the reason is
// returned.
std::expected<void, std::string> open_recording(AppState& app, const std::filesystem::path& folder);

}  // namespace kestrum
