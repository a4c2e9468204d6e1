#pragma once
// The legend over a recorded video frame that leaves the panels out: the frame's image is
// copied into a texture of the overlay's own, and a second GUI context paints the axis marks
// and the colour legend over it with the painters of the on-screen view. The context, its
// renderer and the texture live as long as the application state; the texture follows the
// frame size.
#include <cstdint>
#include <optional>

#include "app/shell/app_state.hpp"
#include "app/view/camera.hpp"
#include "app/view/gui_renderer.hpp"
#include "app/view/viewport.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

struct Settings;

// What one overlay frame paints, as the viewport showed it in the window's frame.
struct VideoOverlayContent {
    const Settings* settings = nullptr;
    LegendInfo legend{};                  // no speed: no legend
    std::optional<CameraAngles> camera{};  // the axis marks' direction
    bool model_loaded = false;            // the axis marks show only with a scene
    float pressure_scale = 1.0f;
    float pixels_per_point = 1.0f;  // the main window's
};

class VideoOverlay {
public:
    // The overlay's GUI context with the program's fonts and style, and a renderer for
    // targets of `format` (no depth, one sample). Leaves the current GUI context as it was.
    VideoOverlay(const gpu::Device& device, gpu::TextureFormat format);

    // Records, into `encoder`, the copy of `source` (the frame target) into the overlay
    // texture and the "video overlay" pass that paints `content` over it; the texture is the
    // video's source for this frame. The current GUI context is left as it was.
    const gpu::Texture& draw(const gpu::Device& device, const gpu::Queue& queue, gpu::CommandEncoder& encoder,
                             const gpu::Texture& source, const VideoOverlayContent& content);

    gpu::TextureFormat format() const { return format_; }

private:
    void ensure_texture(const gpu::Device& device, const gpu::Texture& source);
    const ImDrawData& paint(const VideoOverlayContent& content, std::uint32_t width, std::uint32_t height);

    gpu::TextureFormat format_;
    GuiContext context_;
    std::optional<GuiRenderer> renderer_;
    gpu::Texture texture_;
    gpu::TextureView view_;
};

}  // namespace kestrum
