/*
 * Opens a recording folder in two phases: everything that can be refused is read and checked
 * first, and only then is the running scene taken down. The description comes from the JSON file
 * or, if that is damaged, from the frame files themselves. The resulting playback object owns a
 * loader thread and talks to it through a request and a result channel, so file reading stays off
 * the calling thread. It is parked in the application state as the waiting recording while the
 * grid is built.
 */
#include "app/record/open_recording.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/project/open_project.hpp"
#include "app/project/project_reader.hpp"
#include "app/record/freeze_playback.hpp"
#include "app/record/recording_writer.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_handle.hpp"
#include "platform/regular_file.hpp"
#include "platform/stale_temporaries.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoDescription =
    "This folder has no recording.json. Choose the recording.json of a recording (project › recordings › …).";
constexpr std::string_view kNoFrames = "This recording has no flow data frames (video only?).";
constexpr std::string_view kNoProject = "This recording has no project file (made by an older version).";

// The status follows links, so a link to a file counts, while a dangling one does not.
bool is_file(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

std::expected<RecordingDescription, std::string> read_description(const fs::path& folder) {
    const fs::path path = folder / "recording.json";
    auto bytes = platform::read_regular_file(path, kRecordingJsonLimitBytes);
    if (!bytes) {
        const platform::FileReadError error = bytes.error().error;
        // This exact text doubles as a marker: read_recording compares against it to tell a folder
        // without a description from one whose description is damaged.
        if (error == platform::FileReadError::NotFound || error == platform::FileReadError::IsFolder)
            return std::unexpected(std::string(kNoDescription));
        return std::unexpected(fmt::format("recording.json: {}", platform::message(bytes.error())));
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return read_recording_description(text);
}

// The smallest step between two listed frames, at least 1.
std::uint64_t interval_of(std::span<const RecordingFrame> frames) {
    std::uint64_t every = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        // Steps 0, 100, 200, 250 give 50. Repeated steps have gap 0 and are passed over, since 0
        // stands for no gap found yet.
        const std::int64_t gap = frames[i].step - frames[i - 1].step;
        if (gap > 0 && (every == 0 || static_cast<std::uint64_t>(gap) < every)) every = static_cast<std::uint64_t>(gap);
    }
    return std::max<std::uint64_t>(every, 1);
}

// What the frames folder alone tells of a recording: its frames, the interval their steps
// show and the size of the first frame's file. None without frames.
std::optional<RecordingDescription> description_from_frames(const fs::path& folder) {
    RecordingDescription description;
    description.frames = recording_frames_from_folder(folder / "frames");
    if (description.frames.empty()) return std::nullopt;
    description.every = interval_of(description.frames);
    std::error_code error;
    // The first frame's size stands for the whole recording; if it cannot be read or is 0 there is
    // nothing to judge the grid by, and the fallback is given up.
    const std::uintmax_t size = fs::file_size(folder / description.frames.front().file, error);
    if (error || size == 0) return std::nullopt;
    description.frame_bytes = size;
    return description;
}

// The playback with its description, before anything of the window changes.
std::expected<std::unique_ptr<RecordingPlayback>, std::string> read_recording(const fs::path& folder) {
    auto description = read_description(folder);
    // A recording.json that cannot be read (cut short by a kill while it was being written
    // in place) leaves the frames: they play with what their files show, and the grid is
    // then judged by the frame size alone.
    bool grid_from_frames = false;
    // A missing description is not made up for from the frames, because the folder may not be a
    // recording at all.
    if (!description && description.error() != kNoDescription) {
        if (auto listed = description_from_frames(folder)) {
            description = std::move(*listed);
            grid_from_frames = true;
        }
    }
    // If the frames gave nothing either, the reason reported is still the one from recording.json.
    if (!description) return std::unexpected(description.error());
    std::vector<RecordingFrame> frames = std::move(description->frames);
    // A readable description that lists no frames keeps its levels and interval; just the list is
    // taken from the folder.
    if (frames.empty()) frames = recording_frames_from_folder(folder / "frames");
    if (frames.empty()) return std::unexpected(std::string(kNoFrames));
    if (!is_file(folder / "project.wtproj")) return std::unexpected(std::string(kNoProject));
    auto playback = std::make_unique<RecordingPlayback>();
    playback->folder = folder;
    playback->frames = std::move(frames);
    playback->levels = std::move(description->levels);
    playback->every = description->every;
    playback->frame_bytes = description->frame_bytes;
    playback->grid_from_frames = grid_from_frames;
    return playback;
}

// The thread gets the receiving end of the requests and the sending end of the results, and the
// playback keeps the opposite ends. Dropping the playback's request sender is therefore what ends
// the loader.
void start_loader(RecordingPlayback& playback) {
    auto [request_sender, request_receiver] = make_channel<FrameLoadRequest>();
    auto [result_sender, result_receiver] = make_channel<FrameLoadResult>();
    playback.loader = std::thread(recording_frame_loader, std::move(request_receiver), std::move(result_sender));
    playback.requests.emplace(std::move(request_sender));
    playback.results = std::move(result_receiver);
}

// What runs now makes way for the recording: the disk recording is finished, a playing
// recording, the Freeze loop and the solver go.
void replace_running_scene(AppState& app) {
    // Moving the pointer out empties app.recording before the recording is finished, so the state
    // no longer refers to a recording whose contents are being moved away.
    if (const std::shared_ptr<DiskRecording> recording = std::move(app.recording))
        app.recording_notice = recording_finish(std::move(*recording));
    app.opened_recording.reset();
    app.recording_progress.reset();
    app.playback_label.clear();
    freeze_stop_playback(app);
    app.freeze_recording = false;
    app.freeze.reset();
    app.solver.reset();
}

}  // namespace

RecordingPlayback::~RecordingPlayback() {
    // The sender has to go before the join: otherwise the loader would stay blocked waiting for a
    // request and the join would never return.
    requests.reset();
    // A playback dropped before start_loader ran, for instance because the project copy was
    // damaged, has no thread to join.
    if (loader.joinable()) loader.join();
}

void recording_frame_loader(Receiver<FrameLoadRequest> requests, Sender<FrameLoadResult> results) {
    // An exception leaving a thread's function would end the whole program, so it stops here.
    try {
        while (auto request = requests.recv()) {
            auto bytes = platform::read_regular_file(request->path, request->max_bytes, {.follow_link = false});
            FrameLoadResult result{request->index, {}};
            // A file that cannot be read becomes a result with its reason, and the loop goes on to
            // the next request.
            if (bytes)
                result.bytes = std::move(*bytes);
            else
                result.bytes = std::unexpected(
                    fmt::format("{}: {}", request->path.filename().string(), platform::message(bytes.error())));
            // A failed send means that nobody holds the receiver any more, so further reading
            // would be wasted.
            if (!results.send(std::move(result))) return;
        }
    } catch (const std::exception&) {
        // The channels close with the thread; the window's next request reports it.
    }
}

std::vector<RecordingFrame> recording_frames_from_folder(const fs::path& frames_folder) {
    std::vector<RecordingFrame> frames;
    std::error_code error;
    fs::directory_iterator it(frames_folder, error);
    if (error) return frames;
    // When advancing fails the iterator becomes the end iterator, so the loop stops and the frames
    // found so far are returned.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (utf8_error(name)) continue;
        const std::optional<std::int64_t> step = recording_frame_step_from_name(name);
        if (!step) continue;
        std::error_code facts;
        // The regular-file test follows links, so a link to a frame would pass it; the second test
        // keeps links out.
        if (!it->is_regular_file(facts) || it->is_symlink(facts)) continue;
        const std::uintmax_t size = it->file_size(facts);
        if (facts || size == 0) continue;
        RecordingFrame frame;
        frame.file = "frames/" + name;
        frame.step = *step;
        frames.push_back(std::move(frame));
    }
    // Directory order is unspecified, and playback and interval_of both rely on ascending steps.
    std::ranges::stable_sort(frames, {}, &RecordingFrame::step);
    return frames;
}

std::optional<fs::path> latest_recording_in_folder(const fs::path& folder) {
    std::optional<fs::path> latest;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return latest;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const fs::path entry = it->path();
        if (!is_file(entry / "recording.json")) continue;
        // Names are compared as plain strings, without looking at file times, so the greatest name
        // is the newest recording only as long as names sort in time order.
        if (!latest || entry.filename().native() > latest->filename().native()) latest = entry;
    }
    return latest;
}

std::expected<void, std::string> open_recording(AppState& app, const fs::path& given) {
    fs::path folder = given.lexically_normal();
    // A path given with a trailing slash has an empty last part. Taking the parent turns
    // a/recordings/r1/ into a/recordings/r1, which the parent check further down needs.
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    auto playback = read_recording(folder);
    // A recording killed while it replaced one of its files left the temporary file.
    if (playback) platform::remove_stale_temporaries(folder);
    // The project copy is read before anything goes, so a damaged copy leaves the scene alone.
    auto project = playback ? read_project_to_open(folder, older_projects_folder())
                            : std::expected<ProjectToOpen, std::string>(std::unexpect, playback.error());
    // Failures of the description and of the project copy both arrive here, with the scene still
    // untouched.
    if (!project) {
        app.status_message = fmt::format("Open recording failed: {}", project.error());
        app.notice = Notice{"Could not open the recording", project.error()};
        return std::unexpected(project.error());
    }
    // Starting a thread can throw, so it happens while the old scene is still whole.
    start_loader(**playback);
    replace_running_scene(app);
    apply_opened_project(app, std::move(*project), folder, false);
    const fs::path parent = folder.parent_path();
    // For p/recordings/r1 the project folder becomes p, provided that p holds a project file; a
    // recording copied elsewhere does not set it here.
    if (parent.filename() == "recordings" && is_file(parent.parent_path() / "project.wtproj"))
        app.project_folder = parent.parent_path();
    app.status_message = "Building the grid for the recording…";
    app.waiting_recording = std::move(*playback);
    return {};
}

}  // namespace kestrum
