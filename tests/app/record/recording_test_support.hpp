#pragma once
// What the recording tests share: level views without GPU buffers, a Freeze loop held in
// memory only, and a disk recording whose jobs the test receives itself.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/record/finished_recordings.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/recording_writer.hpp"
#include "app/record/video_capture.hpp"

namespace kestrum::test {

// Two levels: 4 × 3 × 2 coarse cells and an 8 × 4 × 4 level of scale 2 at (1, 0.5, 0);
// u 0.05, 10 coarse cells per D of 0.02 m each.
inline ModelViews recording_views() {
    ModelViews views;
    ModelLevelView coarse;
    coarse.dims = {4, 3, 2};
    ModelLevelView fine;
    fine.dims = {8, 4, 4};
    fine.origin = {1.0, 0.5, 0.0};
    fine.scale = 2;
    views.levels = {coarse, fine};
    views.cells_per_reference_length = 10.0;
    views.cell_size = 0.02;
    views.lattice_inflow_velocity = 0.05;
    views.coarse_dims = {4, 3, 2};
    return views;
}

// A loop of one level whose ring slots hold frames of `frame_bytes` bytes (a multiple of 4),
// slot i filled with the word i + 1 and taken at steps[i].
inline FreezeLoop memory_loop(const std::vector<std::int64_t>& steps, std::uint64_t frame_bytes,
                              std::uint64_t interval = 1) {
    FreezeLoop loop;
    loop.levels.resize(1);
    for (std::size_t i = 0; i < steps.size(); ++i)
        loop.levels[0].slots.emplace_back(std::vector<std::uint32_t>(frame_bytes / 4, static_cast<std::uint32_t>(i + 1)));
    loop.slot_steps = steps;
    loop.capacity = std::max<std::uint64_t>(steps.size(), 2);
    loop.levels[0].slots.resize(loop.capacity);
    loop.slot_steps.resize(loop.capacity, -1);
    loop.count = steps.size();
    loop.interval = interval;
    loop.frame_bytes = frame_bytes;
    return loop;
}

// The (slot, step) pairs of every frame of the loop, as the Freeze store completes them.
inline std::vector<std::pair<std::uint64_t, std::int64_t>> completed_frames(const FreezeLoop& loop) {
    std::vector<std::pair<std::uint64_t, std::int64_t>> frames;
    for (std::uint64_t slot = 0; slot < loop.count; ++slot) frames.emplace_back(slot, loop.slot_steps[slot]);
    return frames;
}

// A recording without a writer thread: the test reads its jobs from `jobs`.
struct ManualRecording {
    DiskRecording recording;
    Receiver<RecordingJob> jobs;
};

inline ManualRecording manual_recording(std::uint64_t every, double budget) {
    auto [sender, receiver] = make_channel<RecordingJob>();
    ManualRecording manual{DiskRecording{}, std::move(receiver)};
    manual.recording.jobs.emplace(std::move(sender));
    manual.recording.name = "2026-12-14_09-00-00";
    manual.recording.folder = "rec";
    manual.recording.every = every;
    manual.recording.budget = budget;
    manual.recording.free_space = nullptr;
    return manual;
}

// The jobs sent so far as text: "write f_…" or "delete f_…"; the writes count as done.
// The jobs sent so far: "write <file>", "delete <file>" and, when asked for, "describe" with
// the frame files recording.json lists.
inline std::vector<std::string> take_jobs(ManualRecording& manual, bool with_descriptions = false) {
    std::vector<std::string> seen;
    while (auto job = manual.jobs.try_recv()) {
        if (const auto* write = std::get_if<WriteRecordingFile>(&*job)) {
            seen.push_back("write " + write->path.filename().string());
            manual.recording.pending->fetch_sub(1);
        } else if (const auto* description = std::get_if<WriteRecordingDescription>(&*job)) {
            if (!with_descriptions) continue;
            std::string listed = "describe";
            for (const RecordingFrameEntry& frame : description->frames) listed += " " + frame.file;
            seen.push_back(listed);
        } else {
            seen.push_back("delete " + std::get<DeleteRecordingFile>(*job).path.filename().string());
        }
    }
    return seen;
}

// Dialogs that answer with the given file or folder (none: cancelled) and note each question
// in `asked`: "title | proposed name | filter | extension" for a file, the title for a folder.
inline RecordingDialogs scripted_dialogs(std::vector<std::string>& asked, std::optional<std::filesystem::path> file,
                                         std::optional<std::filesystem::path> folder) {
    RecordingDialogs dialogs;
    dialogs.save_file = [&asked, file](std::string_view title, std::string_view name, std::string_view filter,
                                       std::string_view extension) {
        asked.push_back(fmt::format("{} | {} | {} | {}", title, name, filter, extension));
        return file;
    };
    dialogs.pick_folder = [&asked, folder](std::string_view title, const std::filesystem::path&) {
        asked.push_back(std::string(title));
        return folder;
    };
    return dialogs;
}

// One 64 × 64 frame straight to the video's encoder, so that its file gets written.
inline bool send_video_frame(VideoRecorder& video) {
    VideoFrame frame;
    frame.width = 64;
    frame.height = 64;
    frame.pixels.assign(64 * 64 * 3 / 2, 128);
    return video.encoder->sender.send(std::move(frame));
}

}  // namespace kestrum::test
