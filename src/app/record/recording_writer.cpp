#include "app/record/recording_writer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/project/stamps_and_copy.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/temp_recordings.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/app_state.hpp"
#include "app/shell/frame_utilities.hpp"
#include "app/sim/solver_args.hpp"
#include "app/sim/solver_handle.hpp"
#include "platform/disk_space.hpp"
#include "platform/file_write.hpp"
#include "platform/stale_temporaries.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Far more than the deletions that can wait behind the few frame writes on their way.
constexpr std::size_t kMostTrimmedRemembered = 4096;

void keep_error(RecordingErrorSlot& slot, std::string text) {
    std::lock_guard lock(slot.mutex);
    slot.text = std::move(text);
}

std::optional<std::string> read_error(RecordingErrorSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.text;
}

// The writer thread's own view of the disk.
struct WriterFiles {
    RecordingFileWrite write;
    platform::FileSteps description_steps;
    std::set<std::string> unwritten;  // frame files whose write failed
    std::set<std::string> listed;     // frame files the recording.json on the disk lists
};

// A frame the disk cannot take whole is removed, so that no half frame is ever left; the
// next frame is tried as usual (the window makes room first when the disk is full).
void perform(const WriteRecordingFile& job, RecordingErrorSlot& errors, WriterFiles& files) {
    auto written = files.write(job.path, job.bytes);
    if (written) return;
    platform::remove_if_present(job.path);
    const std::string name = job.path.filename().string();
    files.unwritten.insert(name);
    {
        std::lock_guard lock(errors.mutex);
        errors.text = written.error();
        errors.unwritten.push_back(name);
    }
    errors.failed_writes.fetch_add(1);
}

// Only a frame that the recording.json on the disk no longer lists goes; one that it still
// lists (its replacement failed) stays and goes back to the window's list.
void perform(const DeleteRecordingFile& job, RecordingErrorSlot& errors, WriterFiles& files) {
    const std::string name = job.path.filename().string();
    if (files.listed.contains(name)) {
        std::lock_guard lock(errors.mutex);
        errors.kept.push_back(name);
        return;
    }
    std::error_code error;
    fs::remove(job.path, error);
    if (error) keep_error(errors, error.message());
}

// The frames of the recording.json now on the disk, whose files no deletion may take.
void note_listed(WriterFiles& files, std::span<const RecordingFrameEntry> frames) {
    files.listed.clear();
    for (const RecordingFrameEntry& entry : frames) files.listed.insert(entry.file);
}

// A disk too full for the temporary file would keep the list, and with it every frame it lists,
// for good: nothing could be deleted to make room. Written in place, a text no longer than the
// file takes no block the file does not hold already. A longer one, or any other failure, keeps
// the list before it whole: a write that stopped part way would leave none that reads, and the
// forces that only the list holds would be lost.
bool may_write_in_place(const fs::path& path, std::size_t size, const std::string& error) {
    if (!platform::is_disk_full_error(error)) return false;
    std::error_code failed;
    const std::uintmax_t on_disk = fs::file_size(path, failed);
    return !failed && size <= on_disk;
}

std::string in_place_failure_text(const std::string& error) {
    return fmt::format("writing recording.json in place failed too, it may be partly overwritten (the recording "
                       "opens from its frames folder): {}",
                       error);
}

// A list that names a frame whose write failed is not written: the one before stays, and with
// it the frames it lists, until the window sends a list without that frame. The deletions
// that were to make way for the frame then keep their files. A kill while the list is written
// in place leaves a file that does not read, and the recording then opens from its frames
// folder, where every file is whole.
void perform(const WriteRecordingDescription& job, RecordingErrorSlot& errors, WriterFiles& files) {
    const auto unwritten = [&](const RecordingFrameEntry& entry) { return files.unwritten.contains(entry.file); };
    if (std::ranges::any_of(job.frames, unwritten)) return;
    std::string text;
    write_json_value(JsonValue(recording_document(job.header, job.every, {}, job.frames)), text);
    const std::span<const std::uint8_t> bytes = platform::text_bytes(text);
    auto written = platform::replace_whole_file(job.path, bytes, files.description_steps);
    if (!written) {
        keep_error(errors, written.error());
        if (!may_write_in_place(job.path, bytes.size(), written.error())) return;
        const std::string full = written.error();
        written = files.description_steps.overwrite(job.path, bytes);
        if (!written) {
            // The list before may be gone in part now: the user learns that the recording
            // opens from its frames folder instead.
            keep_error(errors, fmt::format("{}; {}", full, in_place_failure_text(written.error())));
            return;
        }
    }
    note_listed(files, job.frames);
}

// The sample nearest in flow time to the step (the earliest of equals); none without samples.
const ForceSample* nearest_sample(std::span<const ForceSample> history, std::int64_t step, const ModelViews& views) {
    if (history.empty()) return nullptr;
    if (history.size() == 1) return &history.front();
    const double t = views.cells_per_reference_length > 0.0
                         ? static_cast<double>(step) * views.lattice_inflow_velocity / views.cells_per_reference_length
                         : 0.0;
    const ForceSample* best = &history.front();
    for (const ForceSample& sample : history)
        if (std::abs(sample.time_du - t) < std::abs(best->time_du - t)) best = &sample;
    return best;
}

RecordingFrameEntry frame_entry(const ForceSample* sample, std::int64_t step, std::uint64_t bytes) {
    RecordingFrameEntry entry;
    if (sample) {
        entry.forces = true;
        entry.cd = sample->cd;
        entry.cl = sample->cl;
        entry.drag_n = sample->drag_n;
        entry.lift_n = sample->lift_n;
    }
    entry.file = recording_frame_file_name(step);
    entry.step = step;
    entry.bytes = bytes;
    return entry;
}

// Lowers the budget once the disk's free room falls below two frames and the reserve.
void check_disk(DiskRecording& recording, std::uint64_t frame_bytes) {
    const Clock::time_point now = Clock::now();
    if (now - recording.last_disk_check < kDiskCheckInterval) return;
    recording.last_disk_check = now;
    if (!recording.free_space) return;
    const std::optional<std::uint64_t> free = recording.free_space(recording.folder);
    if (!free) return;
    const double frame = static_cast<double>(frame_bytes);
    const double wanted = 2.0 * frame + kDiskReserveBytes;
    if (static_cast<double>(*free) >= wanted) return;
    const double room = static_cast<double>(recording.total_bytes) - (wanted - static_cast<double>(*free));
    recording.budget = std::min(recording.budget, std::max(room, frame));
    recording.disk_low = true;
}

// Takes the oldest frames out of the ring while it exceeds the budget (the newest always
// stays); their files, to be deleted once recording.json no longer lists them.
std::vector<fs::path> trim_to_budget(DiskRecording& recording) {
    std::vector<fs::path> removed;
    while (static_cast<double>(recording.total_bytes) > recording.budget && recording.ring.size() >= 2) {
        const RecordingFrameEntry oldest = std::move(recording.ring.front());
        recording.ring.pop_front();
        removed.push_back(recording.folder / "frames" / oldest.file);
        recording.total_bytes -= oldest.bytes;
        ++recording.removed_oldest;
        recording.trimmed.push_back(oldest);
        if (recording.trimmed.size() > kMostTrimmedRemembered) recording.trimmed.pop_front();
    }
    return removed;
}

// recording.json of the ring as it stands, queued behind the frame writes it lists, then the
// deletions of the frames it no longer lists: a kill or a full disk at any point leaves a
// recording.json whose frames are all whole, with their forces.
void describe_then_delete(DiskRecording& recording, std::vector<fs::path> removed) {
    if (!recording.jobs) return;
    (void)recording.jobs->send(WriteRecordingDescription{recording.folder / "recording.json", recording.header,
                                                         recording.every,
                                                         {recording.ring.begin(), recording.ring.end()}});
    for (fs::path& file : removed) (void)recording.jobs->send(DeleteRecordingFile{std::move(file)});
}

// One due frame with bytes: false when the writer can no longer take it.
bool take_frame(DiskRecording& recording, RecordingFrameEntry entry, std::vector<std::uint8_t> bytes) {
    recording.pending->fetch_add(1);
    const bool sent = recording.jobs &&
                      recording.jobs->send(WriteRecordingFile{recording.folder / "frames" / entry.file, std::move(bytes)});
    if (!sent) {
        // The writer has ended: recording.json must not name a file that is never written.
        recording.pending->fetch_sub(1);
        return false;
    }
    recording.last_step = entry.step;
    recording.total_bytes += entry.bytes;
    recording.ring.push_back(std::move(entry));
    return true;
}

// step − last step ≥ every, without overflow; a negative step is never due.
bool frame_due(const DiskRecording& recording, std::int64_t step) {
    if (step < 0 || step < recording.last_step) return false;
    const std::uint64_t since = static_cast<std::uint64_t>(step) - static_cast<std::uint64_t>(recording.last_step);
    return since >= recording.every;
}

// round(x) with halves away from zero, within 0..2^64 − 1.
std::uint64_t saturating_round(double x) {
    const double rounded = std::round(x);
    if (!(rounded > 0.0)) return 0;
    if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// The writer's news since the last look: frame files it could not write, and frames over the
// budget it did not delete.
struct WriterNews {
    std::vector<std::string> unwritten;
    std::vector<std::string> kept;
};

WriterNews take_writer_news(RecordingErrorSlot& slot) {
    std::lock_guard lock(slot.mutex);
    WriterNews news;
    news.unwritten.swap(slot.unwritten);
    news.kept.swap(slot.kept);
    return news;
}

bool names(std::span<const std::string> files, const std::string& file) {
    return std::ranges::find(files, file) != files.end();
}

// Takes the frames the writer could not write out of the ring and counts them; the size of
// the largest (that of the newest frame when they have left the ring already), 0 without any.
std::uint64_t drop_unwritten_frames(DiskRecording& recording, std::span<const std::string> unwritten) {
    if (unwritten.empty()) return 0;
    recording.unwritten += unwritten.size();
    std::uint64_t largest = 0;
    std::erase_if(recording.ring, [&](const RecordingFrameEntry& entry) {
        if (!names(unwritten, entry.file)) return false;
        recording.total_bytes -= entry.bytes;
        largest = std::max(largest, entry.bytes);
        return true;
    });
    if (largest == 0 && !recording.ring.empty()) largest = recording.ring.back().bytes;
    return largest;
}

// Puts the frames the writer did not delete back at the front of the ring, oldest first.
void restore_kept_frames(DiskRecording& recording, std::span<const std::string> kept) {
    for (auto entry = recording.trimmed.rbegin(); entry != recording.trimmed.rend(); ++entry) {
        if (!names(kept, entry->file)) continue;
        recording.total_bytes += entry->bytes;
        --recording.removed_oldest;
        recording.ring.push_front(*entry);
    }
    std::erase_if(recording.trimmed, [&](const RecordingFrameEntry& entry) { return names(kept, entry.file); });
}

// The bytes of the ring's frames that the writer has put on the disk: all but the newest
// `in_flight`, as the writer takes its jobs in order. A count taken before the writer's news
// can only be too high by now, which leaves fewer bytes counted, never more.
std::uint64_t written_frame_bytes(const DiskRecording& recording, std::uint64_t in_flight) {
    std::uint64_t bytes = recording.total_bytes;
    const auto newest = recording.ring.rbegin();
    const auto count = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(in_flight, recording.ring.size()));
    for (auto entry = newest; entry != newest + count; ++entry) bytes -= entry->bytes;
    return bytes;
}

// After a frame the disk could not take: when the disk is short of room, the budget drops so
// that the frames on it, the next frame and a new recording.json fit in what the frames hold
// and what is free, and the oldest frames go now, before the next frame is written. Frames on
// their way hold no room yet: they take theirs from what is free. A disk with room, or one that
// does not say, keeps every frame: the next frame is tried as it is.
void make_room_after_failed_write(DiskRecording& recording, std::uint64_t frame_bytes, std::uint64_t in_flight) {
    if (!recording.free_space) return;
    const std::optional<std::uint64_t> free = recording.free_space(recording.folder);
    if (!free) return;
    const double frame = static_cast<double>(frame_bytes);
    const double description = static_cast<double>(recording_json_text(recording, {}).size());
    const double written = static_cast<double>(written_frame_bytes(recording, in_flight));
    const double room = written + static_cast<double>(*free) - frame - description;
    if (room >= recording.budget) return;
    recording.budget = std::max(room, frame);
    recording.disk_low = true;
    describe_then_delete(recording, trim_to_budget(recording));
}

// The writer's news taken into the ring; the largest frame it could not write, 0 when none.
std::uint64_t take_news_into_ring(DiskRecording& recording) {
    const WriterNews news = take_writer_news(*recording.last_error);
    restore_kept_frames(recording, news.kept);
    return drop_unwritten_frames(recording, news.unwritten);
}

std::expected<void, std::string> create_folder_tree(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return std::unexpected(format_display_text(error));
    return {};
}

// The folders create_folder_tree would make for `folder`, innermost first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path at = folder; !at.empty() && !fs::exists(at, error) && !error; at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    return missing;
}

// A folder that holds nothing (fs::remove takes no folder with something in it).
void remove_if_empty(const fs::path& folder) {
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(folder, ignored))) fs::remove(folder, ignored);
}


// The Freeze loop a flow-data recording takes its frames from, made when there is none.
std::expected<void, std::string> ensure_freeze_loop(AppState& app, const ModelViews& views,
                                                    const gpu::Device& device) {
    if (app.freeze) return {};
    const std::uint64_t gpu_bytes = app.grid_report ? app.grid_report->gpu_bytes : 0;
    const std::uint64_t grid = app.solver && app.solver->views ? app.solver->views->generation : 0;
    auto loop = build_freeze_pipelines(device, grid, views, gpu_bytes, freeze_settings_of(app.settings));
    if (!loop) {
        // The notice names what the recording lacks; why the loop could not be made goes to
        // the console so that it is not lost.
        fmt::print(stderr, "{}\n", loop.error());
        return std::unexpected("no Freeze loop for the flow data");
    }
    app.freeze = std::make_shared<FreezeLoop>(std::move(*loop));
    return {};
}

std::expected<void, std::string> start_flow_data(AppState& app, const ModelViews& views, const gpu::Device& device,
                                                 const fs::path& folder, const std::string& project) {
    if (auto loop = ensure_freeze_loop(app, views, device); !loop) return loop;
    const FreezeLoop& loop = *app.freeze;
    const Settings& settings = app.settings;
    const std::uint64_t every = settings.rec_every > 0.0 ? saturating_round(settings.rec_every) : loop.interval;
    const double budget = std::max(settings.rec_max, 0.1) * 1e9;
    auto recording = start_recording_writer(folder, folder.filename().string(), every, budget,
                                            recording_header_json(run_recording_header(app, views, project), views));
    if (!recording) return std::unexpected(recording.error());
    app.recording = std::make_shared<DiskRecording>(std::move(*recording));
    return {};
}

bool start_failed(AppState& app, const std::string& text) {
    app.recording_notice = fmt::format("{}{}", kRecordingFailedText, text);
    return false;
}

// A start that failed after making its folder: the folder goes with what the start wrote.
bool start_failed(AppState& app, const std::string& text, const fs::path& folder, std::span<const fs::path> made) {
    remove_failed_recording_folder(folder, made);
    return start_failed(app, text);
}

}  // namespace

std::expected<fs::path, std::string> create_recording_folder(const fs::path& parent, const std::string& stamp) {
    if (auto made = create_folder_tree(parent); !made) return std::unexpected(made.error());
    const std::optional<fs::path> folder = unique_path_in_folder(parent, stamp, 0, 1000);
    if (!folder) return std::unexpected(fmt::format("every folder name {}_1 … {}_999 is taken", stamp, stamp));
    std::error_code error;
    if (!fs::create_directory(*folder, error)) {
        if (error) return std::unexpected(format_display_text(error));
        return std::unexpected(fmt::format("{} exists already", folder->string()));
    }
    return *folder;
}

void remove_failed_recording_folder(const fs::path& folder, std::span<const fs::path> made) {
    // Only the names a start writes; the project copy's temporary files go with their failed
    // save, and those of a killed one are a dead process's.
    for (const char* name : {"recording.json", "project.wtproj", "model.stl"})
        platform::remove_if_present(folder / name);
    platform::remove_stale_temporaries(folder);
    remove_if_empty(folder / "frames");
    remove_if_empty(folder);
    for (const fs::path& parent : made) remove_if_empty(parent);
}

void clear_recording_leftovers(const fs::path& parent) {
    std::error_code error;
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        std::error_code facts;
        if (it->is_directory(facts) && !it->is_symlink(facts)) platform::remove_stale_temporaries(it->path());
    }
}

RecordingHeaderInput run_recording_header(const AppState& app, const ModelViews& views, std::string project) {
    const auto [u, speed_kmh] = recording_wind(app.solver.get(), app.settings, views);
    RecordingHeaderInput input;
    input.project = std::move(project);
    input.model = app.model_summary ? app.model_summary->name : std::string();
    input.u = u;
    input.speed_kmh = speed_kmh;
    // D = cells per D × the coarse cell size; a scene without a run has none.
    input.reference_length_m = app.solver ? views.cells_per_reference_length * views.cell_size : 0.0;
    input.ground = app.settings.floor.value();
    input.frame_bytes = app.freeze ? app.freeze->frame_bytes : 0;
    return input;
}

RecordingFrameEntry recording_frame_entry(std::span<const ForceSample> history, std::int64_t step, std::uint64_t bytes,
                                          const ModelViews& views) {
    return frame_entry(nearest_sample(history, step, views), step, bytes);
}

DiskRecording::DiskRecording() : free_space(platform::available_disk_bytes) {}

DiskRecording::DiskRecording(DiskRecording&&) noexcept = default;

DiskRecording::~DiskRecording() {
    jobs.reset();
    if (writer.joinable()) writer.join();
}

void recording_writer_thread(Receiver<RecordingJob> jobs, std::shared_ptr<std::atomic<std::uint64_t>> pending,
                             std::shared_ptr<RecordingErrorSlot> last_error, RecordingFileWrite write,
                             platform::FileSteps description_steps) {
    WriterFiles files{std::move(write), std::move(description_steps), {}, {}};
    try {
        while (auto job = jobs.recv()) {
            std::visit([&](const auto& one) { perform(one, *last_error, files); }, *job);
            if (std::holds_alternative<WriteRecordingFile>(*job)) pending->fetch_sub(1);
        }
    } catch (const std::exception& error) {
        // The receiver goes with the thread, so the window's next sends fail and take nothing.
        keep_error(*last_error, fmt::format("the recording writer stopped: {}", error.what()));
    }
}

std::expected<DiskRecording, std::string> start_recording_writer(const fs::path& folder, std::string name,
                                                                 std::uint64_t every, double budget,
                                                                 JsonObject header, RecordingFileWrite write,
                                                                 platform::FileSteps description_steps) {
    if (auto made = create_folder_tree(folder / "frames"); !made) return std::unexpected(made.error());
    auto [sender, receiver] = make_channel<RecordingJob>();
    DiskRecording recording;
    recording.name = std::move(name);
    recording.folder = folder;
    recording.header = std::move(header);
    recording.every = std::max<std::uint64_t>(every, 1);
    recording.budget = budget;
    recording.start = Clock::now();
    recording.last_disk_check = recording.start;
    recording.description_steps = description_steps;
    try {
        recording.writer = std::thread(recording_writer_thread, std::move(receiver), recording.pending,
                                       recording.last_error, std::move(write), std::move(description_steps));
    } catch (const std::system_error& error) {
        return std::unexpected(fmt::format("the recording writer could not start: {}", error.what()));
    }
    recording.jobs.emplace(std::move(sender));
    if (auto written = write_recording_json(recording, {}, recording.description_steps); !written)
        return std::unexpected(written.error());
    return recording;
}

void hand_off_recording_frames(DiskRecording& recording, std::span<const std::pair<std::uint64_t, std::int64_t>> frames,
                               const FreezeLoop& loop, std::span<const ForceSample> history, const ModelViews& views) {
    // Counted before the news: a write that fails in between then still counts as on its way.
    const std::uint64_t in_flight = recording.pending->load();
    if (const std::uint64_t failed = take_news_into_ring(recording); failed > 0)
        make_room_after_failed_write(recording, failed, in_flight);
    for (const auto& [slot, step] : frames) {
        if (!frame_due(recording, step)) continue;
        if (recording.pending->load() >= kMostPendingWrites) {
            ++recording.skipped;
            continue;
        }
        std::optional<std::vector<std::uint8_t>> bytes = freeze_frame_bytes(loop, slot);
        if (!bytes) continue;
        const std::uint64_t size = bytes->size();
        if (!take_frame(recording, recording_frame_entry(history, step, size, views), std::move(*bytes)))
            continue;
        check_disk(recording, size);
        describe_then_delete(recording, trim_to_budget(recording));
    }
}

std::optional<std::string> recording_write_notice(const DiskRecording& recording) {
    const std::uint64_t failed = recording.last_error->failed_writes.load();
    if (failed == 0) return std::nullopt;
    return fmt::format("Recording goes on · frames not written: {} · {}", failed,
                       read_error(*recording.last_error).value_or(""));
}

std::string recording_finish(DiskRecording recording) {
    recording.jobs.reset();
    if (recording.writer.joinable()) recording.writer.join();
    take_news_into_ring(recording);
    const JsonObject extras{{"removedOldest", static_cast<double>(recording.removed_oldest)},
                            {"skipped", static_cast<double>(recording.skipped)}};
    if (auto written = write_recording_json(recording, extras, recording.description_steps); !written)
        return fmt::format("{}{}", kRecordingSaveFailedText, written.error());
    std::optional<std::string> error = read_error(*recording.last_error);
    if (!error && recording.memory_full) error = std::string(kRecordingMemoryError);
    // The user learns what the disk's reserve cost the recording, not only while it ran.
    const std::string removed = recording.disk_low && recording.removed_oldest > 0
                                    ? fmt::format(" · disk almost full: {} oldest frames removed", recording.removed_oldest)
                                    : std::string();
    if (!error) return fmt::format("Saved in recordings/{}{}", recording.name, removed);
    const std::string lost =
        recording.unwritten > 0 ? fmt::format(" · frames not written: {}", recording.unwritten) : std::string();
    return fmt::format("Saved in recordings/{}{} · error: {}{}", recording.name, removed, *error, lost);
}

std::string stop_recording(std::shared_ptr<DiskRecording>& recording, std::shared_ptr<VideoRecorder>& video,
                           const gpu::Device& device) {
    // The video first: its last fragment waits in the encoder until finished, while the flow
    // frames are already on the disk, listed up to the last one written; a stop that is killed
    // part way then loses the least.
    std::optional<std::string> video_failure;
    std::optional<std::string> folder_name;
    if (const std::shared_ptr<VideoRecorder> taken = std::move(video)) {
        if (auto finished = video_finish(*taken, device); !finished)
            video_failure = fmt::format("{}{}", kRecordingSaveFailedText, finished.error());
        folder_name = taken->folder_name;
    }
    std::string notice;
    if (const std::shared_ptr<DiskRecording> taken = std::move(recording))
        notice = recording_finish(std::move(*taken));
    else if (folder_name)
        notice = fmt::format("Saved in recordings/{}", *folder_name);
    return video_failure.value_or(notice);
}

bool recording_failed(std::string_view notice) {
    return notice.starts_with(kRecordingFailedText) || notice.starts_with(kRecordingSaveFailedText);
}

DiskRecordingStatus disk_recording_status(const DiskRecording& recording, Clock::time_point now) {
    DiskRecordingStatus status;
    status.seconds = std::chrono::duration<double>(now - recording.start).count();
    status.frames_written = recording.ring.size();
    status.bytes_written = recording.total_bytes;
    status.frames_skipped = recording.skipped;
    status.oldest_removed = recording.disk_low;
    return status;
}

std::pair<double, double> recording_wind(const SolverHandle* solver, const Settings& settings, const ModelViews& views) {
    const double setting_kmh = speed_kmh_of(settings.speed, settings.speed_unit.value());
    if (!solver) return {views.lattice_inflow_velocity, setting_kmh};
    if (solver->wind_change)
        return {solver->wind_change->lattice_speed, solver->applied_wind.value_or(solver->wind_change->wind_kmh)};
    return {views.lattice_inflow_velocity, speed_arg_value(solver->args).value_or(setting_kmh)};
}

bool start_recording(AppState& app, const ModelViews& views, const gpu::Device& device) {
    const std::optional<fs::path> parent =
        app.project_folder ? std::optional<fs::path>(*app.project_folder / "recordings") : temp_recordings_folder();
    if (!parent) {
        app.recording_notice = "Recording needs a project: give it a name first.";
        return false;
    }
    const std::string project =
        recording_project_name(app.project_name.value_or(""), app.model_summary ? app.model_summary->name : "");
    clear_recording_leftovers(*parent);
    const std::vector<fs::path> made = missing_folders(*parent);
    auto folder = create_recording_folder(*parent, local_time_stamp());
    if (!folder) {
        for (const fs::path& made_folder : made) remove_if_empty(made_folder);
        return start_failed(app, folder.error());
    }
    const Settings& settings = app.settings;
    const SceneSource* model = app.scene_source ? &*app.scene_source : nullptr;
    if (auto copied = save_project_from_frame(*folder, project, model, settings, settings.rec_data); !copied)
        return start_failed(app, copied.error(), *folder, made);
    if (settings.rec_data) {
        if (auto started = start_flow_data(app, views, device, *folder, project); !started)
            return start_failed(app, started.error(), *folder, made);
    }
    app.recording_folder = *folder;
    if (settings.rec_video) {
        const std::uint64_t step = app.solver ? app.solver->last_step : 0;
        app.video = std::make_shared<VideoRecorder>(start_recording_video(
            *folder, settings, app.animation != nullptr, views.cells_per_reference_length,
            views.lattice_inflow_velocity, step));
    }
    return true;
}

}  // namespace kestrum
