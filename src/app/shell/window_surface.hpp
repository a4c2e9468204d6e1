#pragma once
// The window's presentation surface: the configuration chosen at set-up (size, colour
// format, present mode, alpha mode, usage), the program's own frame limit for present
// modes without vertical sync, the line that reports both, and the reconfiguration with
// its bounded retry.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "gpu/gpu.hpp"
#include "platform/window.hpp"

namespace kestrum {

struct WindowGraphics;

// The set-up's configuration for a client area of `size` on a surface with `caps`; none
// when the surface offers no format or no present mode. `forced_present` is the value of
// KESTRUM_PRESENT (null when unset).
std::optional<gpu::SurfaceConfiguration> choose_surface_configuration(const gpu::SurfaceCapabilities& caps,
                                                                       platform::PixelSize size,
                                                                       const char* forced_present);

// True for the present modes that do not wait for vertical sync: the event loop then
// paces frames itself.
bool present_mode_limits_frames(gpu::PresentMode mode);

// The display's refresh rate as used for the frame limit: 60 when unreadable, else the
// rate clamped to 30..360 (0 and 1 stand for the hardware default and give 30).
int frame_limit_refresh_rate(std::optional<int> reported_hz);

// "{present mode}, frame limit {text}" without the "kestrum present: " prefix.
std::string present_report(gpu::PresentMode mode, int refresh_hz, double perf_prio);

// Configures the surface once with the configuration and the frame limit of the window's
// display; false when the surface cannot present from this adapter.
bool configure_surface_at_setup(WindowGraphics& graphics, const platform::Window& window, const gpu::Adapter& adapter,
                                double perf_prio, bool& frame_limit, std::chrono::steady_clock::duration& interval);

// Reconfigures the surface with graphics.surface_config: up to 20 attempts 5 ms apart,
// each in a validation error scope. Sets and returns `surface_configured`; after the last
// failure prints "kestrum: configuring the window surface failed (retrying next frame): {}".
bool configure_surface(WindowGraphics& graphics);

// The retry rule alone: `attempt` gives the error of one try, none on success.
bool retry_configuration(const std::function<std::optional<std::string>()>& attempt,
                         const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace kestrum
