#pragma once
// Where a frame draws: the window surface's current texture, presented at the end of the
// frame, or the off-screen "screenshot" texture, never presented. Also the recording
// status line rebuilt after the frame's submission.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "gpu/gpu.hpp"

namespace kestrum {

struct WindowGraphics;

// Why a frame may have to render off-screen.
struct OffScreenReasons {
    bool hidden = false;           // the window is hidden (`--hidden`)
    bool preview_pending = false;  // a project preview waits for this frame
    bool screenshot_due = false;   // the automation screenshot is taken this frame
    bool minimised = false;        // the window has a zero width or height
    // A recording video, a Freeze-loop video export or a scheduled disk-recording frame
    // still needs images.
    bool images_needed = false;
};

bool renders_off_screen(const OffScreenReasons& reasons);

// The target of one frame and a default view of it.
struct FrameTarget {
    gpu::Texture texture;
    gpu::TextureView view;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    gpu::TextureFormat format = gpu::TextureFormat::Undefined;
    bool on_surface = false;  // acquired from the surface: presented and released at the end
};

// The off-screen target "screenshot": width × height of the configuration, one sample, its
// format, usable as a copy source and a render attachment. None when the device gives no
// usable texture.
std::optional<FrameTarget> create_screenshot_target(const gpu::Device& device,
                                                    const gpu::SurfaceConfiguration& config);

// The surface operations a frame needs, so that the rules below can run on any surface.
struct SurfaceAccess {
    std::function<bool()> configured;           // the last configuration succeeded
    std::function<bool()> configure;            // reconfigures; true on success
    std::function<gpu::SurfaceTexture()> acquire;
    std::function<void()> request_redraw;       // asks the window for another frame
};

// The surface's current texture, configuring the surface first when it is not configured.
// None when the frame must end here: a configuration that fails asks for another redraw;
// an acquisition that is neither good nor suboptimal drops the texture and reconfigures,
// without a redraw request.
std::optional<gpu::Texture> acquire_surface_texture(const SurfaceAccess& surface);

// The frame's target for the window: off-screen when the reasons ask for it and the texture
// can be made, else the surface's current texture; none when the frame must end.
std::optional<FrameTarget> choose_frame_target(WindowGraphics& graphics, const OffScreenReasons& reasons,
                                               const std::function<void()>& request_redraw);

// Presents an acquired surface texture and releases it; an off-screen target presents
// nothing.
void present_frame_target(WindowGraphics& graphics, FrameTarget& target);

// The state of a disk recording for its status line.
struct DiskRecordingStatus {
    double seconds = 0.0;  // since it started
    std::uint64_t frames_written = 0;
    std::uint64_t bytes_written = 0;
    std::uint64_t frames_skipped = 0;
    bool oldest_removed = false;  // it removed its oldest frames to stay within its limit
};

// The state of a recording video for its status line.
struct VideoStatus {
    double seconds = 0.0;  // video time, pauses excluded
    std::uint64_t frames_sent = 0;
};

// The recording status line; none while neither a disk recording nor a video exists.
std::optional<std::string> recording_status_text(const std::optional<DiskRecordingStatus>& recording,
                                                 const std::optional<VideoStatus>& video);

}  // namespace kestrum
