#pragma once
// Recordings made without a project end in the temporary recordings folder. Their folders
// wait in a queue until the user answers, one recording at a time and newest first, whether
// to save each in the project, save it elsewhere, discard it or keep it where it is; closing
// the window asks about every waiting recording before it closes. Runs on the window thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_dialogs.hpp"

namespace kestrum {

struct AppState;

// The keep-or-discard question about the newest queued folder.
struct RecordingPrompt {
    std::string name;            // the folder's last path component
    std::string path;            // the folder as display text
    std::uint64_t remaining = 0;  // queued folders after this one
    bool video_only = false;
    bool raised_by_close = false;
    bool operator==(const RecordingPrompt&) const = default;
};

// The answers of the question.
inline constexpr std::uint8_t kSaveInProject = 0;
inline constexpr std::uint8_t kSaveElsewhere = 1;
inline constexpr std::uint8_t kDiscardRecording = 2;
inline constexpr std::uint8_t kKeepInTemporaryFolder = 3;

// The native dialogs an answer may need; each returns the chosen path or none when cancelled.
using RecordingDialogs = platform::FileDialogs;

// Whether `path` lies inside `folder` (the folder itself does not), comparing whole path components of both
// normalised paths, so that /tmp/recordings-temp2 is not inside /tmp/recordings-temp.
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Whether the folder lies in the temporary recordings folder; false when there is none.
bool in_temp_recordings_folder(const std::filesystem::path& folder);

// Once a recording has just finished: takes the current recording folder and, when it is a
// real folder inside the temporary recordings folder, queues it, says "Recording finished ·
// in a temporary folder" and shows its question. Called every frame and by the close check.
void recording_finished_notice(AppState& app);

// The question about the newest queued folder, or none with an empty queue.
void show_next_recording_prompt(AppState& app);

// For a close request: a recording still being made into the temporary folder is finished
// (when the view's GPU device exists) and queued with its question. Nothing else is stopped.
void finish_temp_recording_for_close(AppState& app);

// Carries out the answer about the newest queued folder: moves, copies or removes it, or puts
// it back at the front of the queue, with its text in the recording notice. During a close
// request the next question follows; after the last one the window closes, through the
// unsaved-work question when work is unsaved. A folder put back calls the close off.
void answer_recording_prompt(AppState& app, std::uint8_t answer, const RecordingDialogs& dialogs);

}  // namespace kestrum
