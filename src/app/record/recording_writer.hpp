#pragma once
// A disk recording of the running flow. The window thread chooses the frames that the Freeze
// store completes, keeps the frame list within a byte budget and decides everything; one
// writer thread per recording only writes and deletes the frame files, so a slow disk never
// holds up a frame. recording.json is written when the recording starts and when it ends.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "amr/model_advance.hpp"
#include "app/project/json.hpp"
#include "app/record/recording_folder.hpp"
#include "app/shell/frame_target.hpp"
#include "app/sim/run_stats.hpp"
#include "core/channel.hpp"
#include "gpu/gpu.hpp"
#include "platform/file_write.hpp"

namespace kestrum {

struct AppState;
struct FreezeLoop;
struct Settings;
struct SolverHandle;
struct VideoRecorder;

// The jobs of the writer thread, performed strictly in the order sent.
struct WriteRecordingFile {
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;  // the whole file
};
struct DeleteRecordingFile {
    std::filesystem::path path;
};
// recording.json listing these frames, built and replaced whole by the writer, so that a kill or
// a full disk keeps the last one written; never one that names a frame whose write failed.
struct WriteRecordingDescription {
    std::filesystem::path path;
    JsonObject header;
    std::uint64_t every = 1;
    std::vector<RecordingFrameEntry> frames;
};
using RecordingJob = std::variant<WriteRecordingFile, DeleteRecordingFile, WriteRecordingDescription>;

// What the writer tells the window. The text of its most recent failed file operation stays;
// the file names are news that the window takes: the frames whose writes failed (removed, so
// that no half frame is left) and the frames over the budget that were not deleted because the
// recording.json on the disk still lists them.
struct RecordingErrorSlot {
    std::mutex mutex;
    std::optional<std::string> text;
    std::vector<std::string> unwritten;  // under the mutex
    std::vector<std::string> kept;       // under the mutex
    std::atomic<std::uint64_t> failed_writes{0};
};

// How the writer thread writes one whole file; the error is the system's text.
using RecordingFileWrite =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, std::span<const std::uint8_t>)>;

// The step before any frame: the first frame offered is always due.
inline constexpr std::int64_t kNoRecordedStep = -4611686018427387904;  // −2^62
// Writes on their way at which due frames are skipped.
inline constexpr std::uint64_t kMostPendingWrites = 3;
// Room the disk keeps beside two frames before the budget shrinks, and how often it is asked.
inline constexpr double kDiskReserveBytes = 2'000'000'000.0;
inline constexpr std::chrono::seconds kDiskCheckInterval{2};

using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

struct DiskRecording {
    std::optional<Sender<RecordingJob>> jobs;  // none once finishing
    std::string name;                          // the folder's name, for the notices
    std::filesystem::path folder;
    std::deque<RecordingFrameEntry> ring;  // every frame file written or queued, oldest first
    JsonObject header;                     // the 18 header members
    std::chrono::steady_clock::time_point start{};
    std::chrono::steady_clock::time_point last_disk_check{};
    std::shared_ptr<std::atomic<std::uint64_t>> pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<RecordingErrorSlot> last_error = std::make_shared<RecordingErrorSlot>();
    std::uint64_t every = 1;  // run steps between frames, at least 1
    double budget = 0.0;      // bytes
    std::int64_t last_step = kNoRecordedStep;
    std::uint64_t total_bytes = 0;  // of the ring's entries
    std::uint64_t skipped = 0;      // due frames not taken because the writer was behind
    std::uint64_t removed_oldest = 0;
    // The frames most recently taken out of the ring for the budget: those the writer kept
    // (the recording.json on the disk still listed them) go back into the ring.
    std::deque<RecordingFrameEntry> trimmed;
    std::uint64_t unwritten = 0;  // frames whose writes failed
    std::thread writer;
    bool disk_low = false;     // the budget was lowered because the disk fills up
    bool memory_full = false;  // the Freeze store could not reserve memory: no more frames come
    FreeSpaceQuery free_space;
    platform::FileSteps description_steps;  // how recording.json is replaced

    DiskRecording();
    DiskRecording(DiskRecording&&) noexcept;
    DiskRecording& operator=(DiskRecording&&) = delete;
    DiskRecording(const DiskRecording&) = delete;
    DiskRecording& operator=(const DiskRecording&) = delete;
    // Closes the job channel and waits for the writer to finish what it was sent; it does not
    // write the final recording.json (recording_finish does).
    ~DiskRecording();
};

// The writer thread's body: performs each job as it comes until the channel is closed and
// empty. A finished write lowers `pending`, failed or not; a failure's text replaces the
// last one. A frame that cannot be written whole is removed, never listed in recording.json,
// and the next frame is tried as usual; no frame is deleted that the recording.json written
// last still lists.
void recording_writer_thread(Receiver<RecordingJob> jobs, std::shared_ptr<std::atomic<std::uint64_t>> pending,
                             std::shared_ptr<RecordingErrorSlot> last_error, RecordingFileWrite write,
                             platform::FileSteps description_steps = {});

// Creates <folder>/frames, starts the writer and writes the first recording.json (no frames).
// `every` below 1 counts as 1; `budget` is in bytes. The error is the system's text.
std::expected<DiskRecording, std::string> start_recording_writer(const std::filesystem::path& folder,
                                                                 std::string name, std::uint64_t every,
                                                                 double budget, JsonObject header,
                                                                 RecordingFileWrite write = platform::write_whole_file,
                                                                 platform::FileSteps description_steps = {});

// While frames could not be written, the notice that says so and why: "Recording goes on ·
// frames not written: {} · {}"; none before.
std::optional<std::string> recording_write_notice(const DiskRecording& recording);

// <parent>/<stamp>, or the first free <stamp>_1 … <stamp>_999, created with its parents; the
// error as text.
std::expected<std::filesystem::path, std::string> create_recording_folder(const std::filesystem::path& parent,
                                                                          const std::string& stamp);

// Takes back what a recording start that failed made: the recording's own files in `folder`,
// then the folder and the `made` folders (its parents that the start created, innermost
// first), each only when nothing else is left in it.
void remove_failed_recording_folder(const std::filesystem::path& folder,
                                    std::span<const std::filesystem::path> made);

// Clears in each recording folder of `parent` the temporary files that killed writers left
// (those of ended processes only).
void clear_recording_leftovers(const std::filesystem::path& parent);

// The header of a recording of the current run: the project text, the model's name, the
// run's wind as `recording_wind` gives it, D (0 without a run), the floor and the Freeze
// loop's frame size (0 without a loop).
RecordingHeaderInput run_recording_header(const AppState& app, const ModelViews& views, std::string project);

// The frame entry of a frame of `bytes` bytes at `step`, with the forces of the history's
// sample nearest in flow time (the earliest of equals; the only one of a single sample).
RecordingFrameEntry recording_frame_entry(std::span<const ForceSample> history, std::int64_t step, std::uint64_t bytes,
                                          const ModelViews& views);

// Offers the frames the Freeze store completed this frame, as (ring slot, run step) in
// completion order. First the writer's news: frames it could not write leave the ring, and
// when the disk is short of room the budget drops so that the oldest frames make room for the
// next; frames it kept go back. Then each due frame the writer can take is copied into a write
// job with the force sample nearest in flow time, the disk is checked, recording.json is
// rewritten with the frame and without the oldest frames beyond the budget, and those are
// deleted.
void hand_off_recording_frames(DiskRecording& recording, std::span<const std::pair<std::uint64_t, std::int64_t>> frames,
                               const FreezeLoop& loop, std::span<const ForceSample> history, const ModelViews& views);

// Waits for the writer, writes the final recording.json with "removedOldest" and "skipped"
// (listing only the frames on the disk), and returns the notice: "Saved in recordings/{}",
// with " · error: {}" after a failed file operation or a Freeze memory stop, and
// " · frames not written: {}" when frames could not be written; or "Saving the recording
// failed: {}".
std::string recording_finish(DiskRecording recording);

// Finishes the disk recording and the video, emptying both slots; the notice of the two
// (the video's failure wins), empty when neither was active.
std::string stop_recording(std::shared_ptr<DiskRecording>& recording, std::shared_ptr<VideoRecorder>& video,
                           const gpu::Device& device);

// The figures of the recording status line.
DiskRecordingStatus disk_recording_status(const DiskRecording& recording,
                                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The lattice inflow velocity and the wind in km/h the run has now: after a live change the
// handle's applied wind and the change's lattice speed, else the run's "--speed-kmh=" value
// and the views' velocity; without a run the speed setting.
std::pair<double, double> recording_wind(const SolverHandle* solver, const Settings& settings, const ModelViews& views);

// Rec start for the run whose level views are `views`: the folder (<project>/recordings/<stamp>
// or the temporary folder, never an existing one), the project copy, the Freeze loop, the
// writer and the video, as the settings ask. Temporary files that killed writers left in the
// other recordings of the same folder go first. A failure leaves "Recording failed: {}" in the
// recording notice, and without any folder "Recording needs a project: give it a name first.";
// false then. A failure takes back the folders the start made and the files it wrote there;
// a Freeze loop it made stays.
bool start_recording(AppState& app, const ModelViews& views, const gpu::Device& device);

// How the notice of a recording that could not be started begins, and that of one whose files
// could not be saved when it stopped.
inline constexpr std::string_view kRecordingFailedText = "Recording failed: ";
inline constexpr std::string_view kRecordingSaveFailedText = "Saving the recording failed: ";

// Whether the notice tells of a recording that could not be started or saved.
bool recording_failed(std::string_view notice);

// The notice text of the Freeze store's memory stop during a disk recording.
inline constexpr std::string_view kRecordingMemoryError = "the system could not reserve more RAM";

}  // namespace kestrum
