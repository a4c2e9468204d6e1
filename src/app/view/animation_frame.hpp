#pragma once
// What the frame does right after the GUI pass for the recording toolbar's dialogs: the
// "Save animation" export (an MP4 of the playing Freeze loop or a flow loop on disk, also
// asked for by --anim) and the keep-or-discard question about recordings that finished in
// the temporary folder. The record modules do the work; this is its order in the frame.
#include <filesystem>
#include <optional>

namespace kestrum {

struct AppState;
struct SaveAnimationRequest;

// The request --anim makes: named "check", the option's length and path, a video exactly
// when the path's file name has the extension "mp4" (case as written), else a flow loop.
SaveAnimationRequest anim_option_request(double seconds, const std::filesystem::path& path);

// The export: --anim becomes a request once its --freeze run has a complete, playing loop;
// a running video export advances or ends; a new request starts.
void run_save_animation(AppState& app);

// The finished recordings: queues a recording that just finished in the temporary folder,
// counts the frames its question has been shown, and carries out an answer.
void run_finished_recordings(AppState& app);

}  // namespace kestrum
