/*
 * Chooses how finished frames reach the window and applies that choice to the surface. At set-up
 * the surface's capabilities, the window size and KESTRUM_PRESENT become one configuration, which
 * is stored in WindowGraphics, while the frame limit goes back to the caller. Later calls to
 * configure_surface apply the stored configuration again with a bounded number of tries, so set-up
 * has to come first. Afterwards surface_configured holds the outcome of those tries.
 */
#include "app/shell/window_surface.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <thread>

#include "app/shell/window_events.hpp"
#include "app/shell/window_setup.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

bool offers(const gpu::SurfaceCapabilities& caps, gpu::PresentMode mode) {
    return std::find(caps.present_modes.begin(), caps.present_modes.end(), mode) != caps.present_modes.end();
}

// Only the exact texts "immediate" and "fifo" force a mode. Anything else, "mailbox" included,
// falls through to the normal order: Mailbox, then Immediate, then AutoVsync.
gpu::PresentMode choose_present_mode(const gpu::SurfaceCapabilities& caps, const char* forced) {
    // A forced mode is passed on as it is; the GPU interface reports one it cannot do.
    if (forced && std::string_view(forced) == "immediate") return gpu::PresentMode::Immediate;
    if (forced && std::string_view(forced) == "fifo") return gpu::PresentMode::Fifo;
    if (offers(caps, gpu::PresentMode::Mailbox)) return gpu::PresentMode::Mailbox;
    if (offers(caps, gpu::PresentMode::Immediate)) return gpu::PresentMode::Immediate;
    return gpu::PresentMode::AutoVsync;
}

constexpr int kConfigureAttempts = 20;

}  // namespace

std::optional<gpu::SurfaceConfiguration> choose_surface_configuration(const gpu::SurfaceCapabilities& caps,
                                                                       platform::PixelSize size,
                                                                       const char* forced_present) {
    // Both lists must have an entry: formats.front() is read below when no sRGB format is offered.
    if (caps.formats.empty() || caps.present_modes.empty()) return std::nullopt;
    gpu::SurfaceConfiguration config;
    config.usage = gpu::TextureUsage::RENDER_ATTACHMENT;
    if (caps.usages & gpu::TextureUsage::COPY_SRC) config.usage |= gpu::TextureUsage::COPY_SRC;
    // The first sRGB format wins over earlier entries, so a list with a linear format first and an
    // sRGB one second gives the second.
    const auto srgb = std::find_if(caps.formats.begin(), caps.formats.end(), gpu::is_srgb);
    config.format = srgb != caps.formats.end() ? *srgb : caps.formats.front();
    // A minimised window can report a size of 0, which a surface cannot be configured with, so
    // each side is at least 1.
    config.width = std::max(size.width, 1u);
    config.height = std::max(size.height, 1u);
    config.present_mode = choose_present_mode(caps, forced_present);
    config.desired_maximum_frame_latency = 2;
    config.alpha_mode = caps.alpha_modes.empty() ? gpu::CompositeAlphaMode::Auto : caps.alpha_modes.front();
    return config;
}

bool present_mode_limits_frames(gpu::PresentMode mode) {
    return mode == gpu::PresentMode::AutoNoVsync || mode == gpu::PresentMode::Immediate ||
           mode == gpu::PresentMode::Mailbox;
}

int frame_limit_refresh_rate(std::optional<int> reported_hz) {
    if (!reported_hz) return 60;
    // A reported 0 gives 30, 144 stays 144 and 500 gives 360. The result is never 0, so the caller
    // can divide by it.
    return std::clamp(*reported_hz, 30, 360);
}

std::string present_report(gpu::PresentMode mode, int refresh_hz, double perf_prio) {
    std::string limit = "vsync";
    if (present_mode_limits_frames(mode)) {
        const int fps = frame_rate_for_priority(perf_prio);
        // The lower of the two rates is the one in force: a 60 Hz display with a slider maximum of
        // 120 reports 60 frames/s.
        limit = fmt::format("{} frames/s (display {} Hz, Priority slider max {})", std::min(refresh_hz, fps),
                            refresh_hz, fps);
    }
    return fmt::format("{}, frame limit {}", gpu::present_mode_name(mode), limit);
}

// perf_prio goes only into the printed line; the interval follows the display's rate alone. At 144
// Hz it is about 6.94 ms, and it is filled in even when frame_limit is false.
bool configure_surface_at_setup(WindowGraphics& graphics, const platform::Window& window, const gpu::Adapter& adapter,
                                double perf_prio, bool& frame_limit, std::chrono::steady_clock::duration& interval) {
    const auto caps = graphics.surface.get_capabilities(adapter);
    const std::optional<std::string> present = platform::env_value("KESTRUM_PRESENT");
    auto config = choose_surface_configuration(caps, window.framebuffer_size(), present ? present->c_str() : nullptr);
    if (!config) return false;
    frame_limit = present_mode_limits_frames(config->present_mode);
    const int refresh = frame_limit_refresh_rate(window.refresh_rate_hz());
    interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / refresh));
    fmt::print("kestrum present: {}\n", present_report(config->present_mode, refresh, perf_prio));
    std::fflush(stdout);
    graphics.surface_config = *config;
    graphics.surface.configure(graphics.view_device, graphics.surface_config);
    graphics.surface_configured = true;
    return true;
}

// Sleeps only between tries, so twenty failures cost 19 waits of 5 ms, 95 ms in all. The error is
// printed once, after the last try; earlier ones are dropped.
bool retry_configuration(const std::function<std::optional<std::string>()>& attempt,
                         const std::function<void(std::chrono::milliseconds)>& sleep) {
    for (int n = 1;; ++n) {
        const auto error = attempt();
        if (!error) return true;
        if (n == kConfigureAttempts) {
            fmt::print(stderr, "kestrum: configuring the window surface failed (retrying next frame): {}\n", *error);
            std::fflush(stderr);
            return false;
        }
        sleep(std::chrono::milliseconds(5));
    }
}

bool configure_surface(WindowGraphics& graphics) {
    const auto attempt = [&]() -> std::optional<std::string> {
        // The scope must be open before the call so that a validation error lands in it and comes
        // back from the pop below. Each try pushes once and pops once, which keeps the scopes
        // balanced.
        graphics.view_device.push_error_scope(gpu::ErrorFilter::Validation);
        graphics.surface.configure(graphics.view_device, graphics.surface_config);
        if (auto error = graphics.view_device.pop_error_scope()) return error->message;
        return std::nullopt;
    };
    graphics.surface_configured =
        retry_configuration(attempt, [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
    return graphics.surface_configured;
}

}  // namespace kestrum
