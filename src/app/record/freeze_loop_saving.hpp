#pragma once
// The Freeze loop lives in memory only. Here it is written to disk as a recording folder:
// a reopenable flow loop in a folder the user chooses, and the copy that goes into the
// project's recordings/ when a project is saved with the loop. Both run on the window
// thread and write every stored frame before they return.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "amr/model_advance.hpp"
#include "app/project/json.hpp"
#include "app/record/finished_recordings.hpp"
#include "app/record/video_capture.hpp"

namespace kestrum {

struct AppState;
struct FreezeLoop;

// A "Save animation" video export: the loop plays in the view while the video records it,
// without the panels, for `duration` seconds of wall time; the view's live flag and the
// playback flag are put back at its end.
struct AnimationExport {
    VideoRecorder recorder;
    std::filesystem::path path;
    double duration = 1.0;  // 1 to 300 s
    bool live_view_before = true;
    bool playing_before = false;
};

// The speed setting in km/h.
double wind_speed_kmh(const AppState& app);

// Writes every stored frame of the loop, oldest first, into <folder>/frames with the forces
// of the nearest force sample, then recording.json: the header, "everySteps", "source":
// "freeze-loop" and the frames written. A frame a level lacks is skipped and not listed. The
// result is the number of frames written; the first file-system error ends the writing and
// leaves what was written.
std::expected<std::uint64_t, std::string> write_freeze_loop_recording(const std::filesystem::path& folder,
                                                                      JsonObject header, const FreezeLoop& loop,
                                                                      const AppState& app, const ModelViews& views);

// The folder of a flow loop named `name` in `folder`: the first free of name, name_1 …
// name_999 with the name made safe as a file name ("." and ".." become "loop"); the error
// "Save animation failed: {} already exists" when all are taken.
std::expected<std::filesystem::path, std::string> flow_loop_target(const std::filesystem::path& folder,
                                                                   const std::string& name);

// Saves the loop as a reopenable flow loop into `target`: the project files with the view
// state, the frames and recording.json of kind "flow-recording-loop". The text for the
// user: "Flow loop saved in {} · {} frames. Reopen with Open recording." or a failure.
std::string save_freeze_loop_animation(AppState& app, const std::filesystem::path& target, const std::string& name);

// The Freeze loop's copy beside a project just saved into `folder` as `name`, when the
// settings ask for it and there is a loop of two frames or more from a run: recordings/<stamp>
// (or the first free <stamp>_1 …) with the project files and the frames. The notice that ends
// the save's status: " · Freeze loop saved in recordings/{} ({} frames)", " · Freeze loop
// NOT saved ({})", or empty when no copy was due.
std::string save_project_freeze_copy(const AppState& app, const std::filesystem::path& folder, const std::string& name);

// Once per frame while no export runs: takes the Save-animation dialog's request. A loop of
// fewer than two frames drops it; a running disk recording or video refuses it in the
// dialog's text. A video asks for its file ("Save animation video") unless the request
// names one and starts the export; a flow loop asks for its folder ("Choose a folder for the
// flow loop") and is saved at once. A cancelled dialog clears the dialog's text.
void handle_save_animation_request(AppState& app, const RecordingDialogs& dialogs);

// Once per frame while an export runs: shows its progress in the open dialog and ends it once
// its length has passed or the dialog cancels it, with "Video saved: {}", "Export cancelled."
// (the file removed) or "Save animation failed: {}" in the recording notice and on the
// console, after the line of frames grabbed and dropped.
void animation_export_step(AppState& app);

}  // namespace kestrum
