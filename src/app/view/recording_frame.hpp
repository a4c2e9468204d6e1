#pragma once
// Disk recordings and opened recordings in the frame: Rec requests arm, start and stop the
// recording, the captures the Freeze loop completed go to the recording's writer, an opened
// recording is checked against the run's grid and played, and the recording status line
// follows the recording and its video. The record modules do the work; this is its order.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "amr/model_advance.hpp"
#include "app/view/video_overlay.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct AppState;

// What a Rec request shows when neither video nor flow data is chosen to be recorded.
inline constexpr std::string_view kChooseWhatToRecord = "Choose video and/or flow data in Settings › Recording";

// Whether the Rec request waiting for the frame starts nothing: no recording runs that it
// would stop, and nothing is chosen to be recorded.
bool rec_request_refused(const AppState& app);

// A Rec request before the run has published anything arms or disarms the start with the
// simulation, when video or flow data is chosen.
void take_rec_request_without_batch(AppState& app);

// With a published batch: the armed start once the run runs, the Rec request (stop, or
// start as the settings ask), and the opened recording's grid check and playback.
void run_recording_step(AppState& app, const ModelViews& views, const gpu::Device& device,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Hands the captures the Freeze loop completed this frame, (slot, step), to the disk
// recording, when one exists.
void hand_off_frame_captures(AppState& app, std::span<const std::pair<std::uint64_t, std::int64_t>> completed,
                             const ModelViews& views);

// The recording video's clock stands still while the run is held.
void account_video_pause(AppState& app, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The video captures of this frame's image before the panels are drawn: the recording video
// when it leaves the panels out, and the Freeze-loop export. When one of them is due and the
// overlay content is given, the frame's image goes in with the axis marks and the legend
// painted over it ("video overlay"); otherwise the target itself is the source.
void capture_video_before_panels(AppState& app, const gpu::Device& device, const gpu::Queue& queue,
                                 gpu::CommandEncoder& encoder, const gpu::Texture& texture,
                                 gpu::TextureFormat format, const VideoOverlayContent* overlay);

// The recording video's capture after the panels, for a video that shows them. Both captures
// go on wall-clock time when the deadline is due, on simulation time when the run has
// reached the next frame's step.
void capture_video_after_panels(AppState& app, const gpu::Device& device, gpu::CommandEncoder& encoder,
                                const gpu::Texture& texture, gpu::TextureFormat format);

// After the submission: the finished read-backs of the recording video and of the Freeze-loop
// export go to their encoders; true while either runs (the window then wants another frame
// so that they keep flowing).
bool collect_video_frames(AppState& app, const gpu::Device& device);

// After the submission: the recording status line from the disk recording's and the
// video's figures; true when it was rebuilt (the window then wants another frame). Without
// a recording or a video the text stays as it was.
bool update_recording_status(AppState& app,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace kestrum
