/*
 * Picks the texture a frame draws into and finishes that frame afterwards. choose_frame_target
 * comes first and returns an off-screen texture, the surface's current one, or nothing when the
 * frame must end; after drawing, present_frame_target uses on_surface to decide whether to
 * present. recording_status_text is independent of both and turns recording figures into one line.
 */
#include "app/shell/frame_target.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "app/shell/window_setup.hpp"
#include "app/shell/window_surface.hpp"
#include "core/decimal_text.hpp"

namespace kestrum {

namespace {

// Whole seconds of a duration in seconds; a clock that went back gives 0.
std::uint64_t whole_seconds(double seconds) {
    // Written as a negation so that NaN gives 0 as well.
    if (!(seconds > 0.0)) return 0;
    // 2^64 is about 1.845e19, and casting a double that large would be undefined.
    if (seconds >= 1.8e19) return UINT64_MAX;
    return static_cast<std::uint64_t>(seconds);
}

std::string minutes_and_seconds(double seconds) {
    const std::uint64_t s = whole_seconds(seconds);
    // Minutes do not roll over into hours: 3725 s gives "62:05".
    return fmt::format("{:02}:{:02}", s / 60, s % 60);
}

}  // namespace

bool renders_off_screen(const OffScreenReasons& r) {
    // Being minimised counts only when images are needed; each of the other reasons is enough
    // alone.
    return r.hidden || r.preview_pending || r.screenshot_due || (r.minimised && r.images_needed);
}

std::optional<FrameTarget> create_screenshot_target(const gpu::Device& device,
                                                    const gpu::SurfaceConfiguration& config) {
    gpu::TextureDescriptor d;
    d.label = "screenshot";
    // A minimised window can have a zero width or height, so each side is at least 1, and the
    // returned target carries these raised sizes.
    d.size = {std::max(config.width, 1u), std::max(config.height, 1u), 1};
    d.format = config.format;
    d.usage = gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::RENDER_ATTACHMENT;
    gpu::Texture texture = device.create_texture(d);
    if (!texture.valid()) return std::nullopt;
    gpu::TextureView view = texture.create_view();
    return FrameTarget{std::move(texture), std::move(view), d.size.width, d.size.height, d.format, false};
}

std::optional<gpu::Texture> acquire_surface_texture(const SurfaceAccess& surface) {
    // When configuring fails, the redraw request is what brings another attempt.
    if (!surface.configured() && !surface.configure()) {
        surface.request_redraw();
        return std::nullopt;
    }
    gpu::SurfaceTexture frame = surface.acquire();
    if ((frame.status != gpu::SurfaceStatus::Good && frame.status != gpu::SurfaceStatus::Suboptimal) ||
        !frame.texture.valid()) {
        // The texture is released before the surface is configured again, because it belongs to
        // the old configuration.
        frame.texture = {};
        surface.configure();
        return std::nullopt;
    }
    return std::move(frame.texture);
}

std::optional<FrameTarget> choose_frame_target(WindowGraphics& graphics, const OffScreenReasons& reasons,
                                               const std::function<void()>& request_redraw) {
    if (renders_off_screen(reasons)) {
        // When the texture cannot be made, the frame falls through to the surface.
        if (auto target = create_screenshot_target(graphics.view_device, graphics.surface_config)) return target;
    }
    if (!graphics.surface) return std::nullopt;
    const SurfaceAccess access{
        [&] { return graphics.surface_configured; },
        [&] { return configure_surface(graphics); },
        [&] { return graphics.surface.get_current_texture(); },
        request_redraw,
    };
    auto texture = acquire_surface_texture(access);
    if (!texture) return std::nullopt;
    gpu::TextureView view = texture->create_view();
    // The size is read after the acquisition, which may have configured the surface.
    const gpu::SurfaceConfiguration& c = graphics.surface_config;
    return FrameTarget{std::move(*texture), std::move(view), c.width, c.height, c.format, true};
}

void present_frame_target(WindowGraphics& graphics, FrameTarget& target) {
    // Presenting must come before the handles are released below.
    if (target.on_surface) graphics.surface.present();
    target.view = {};
    target.texture = {};
}

std::optional<std::string> recording_status_text(const std::optional<DiskRecordingStatus>& recording,
                                                 const std::optional<VideoStatus>& video) {
    if (!recording && !video) return std::nullopt;
    std::string text;
    if (recording) {
        // A disk recording's time takes precedence over the video's. 75 s, 1500 frames and
        // 12,340,000 bytes give "01:15 · 1500 frames 12.3 MB".
        text = fmt::format("{} · {} frames {} MB", minutes_and_seconds(recording->seconds),
                           recording->frames_written,
                           fixed_decimals(static_cast<double>(recording->bytes_written) / 1e6, 1));
        if (recording->frames_skipped != 0) text += fmt::format(" · {} skipped", recording->frames_skipped);
        if (recording->oldest_removed) text += " · disk almost full: oldest frames removed";
    } else {
        text = minutes_and_seconds(video->seconds);
    }
    if (video) text += fmt::format(" · video {} frames", video->frames_sent);
    return text;
}

}  // namespace kestrum
