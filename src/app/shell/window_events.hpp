#pragma once
// The window event handler: every event of the process reaches `handle_window_event` on
// the main thread with the application state. It sets up the window and GPU on the first
// resume, hands input to the GUI and the view, and decides when a frame is drawn: paced
// by the performance priority while the program limits the frame rate itself, on a timed
// schedule while the window is hidden or minimised with video work running.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/shell/app_state.hpp"
#include "app/view/particle_pacing.hpp"
#include "platform/window.hpp"

namespace kestrum {

// One paced frame's figures.
struct FramePacing {
    int frames_per_second = 60;
    std::uint64_t field_interval_us = 0;
    double solver_share = 0.05;
    // The solver's time budget per GPU submission; none leaves it as it is.
    std::optional<std::uint64_t> chunk_budget_us{};
};

// round(60 − 45 p) for p clamped to [0, 1], halves away from zero.
int frame_rate_for_priority(double perf_prio);

// The pacing of priority p. `video_running`: a video recording or an animation export
// raises the rate to at least 30. `shared_device`: the GPU set-up exists with one device
// for the view and the solver. `chunk_ms_set`: KESTRUM_CHUNK_MS is set (the solver's own
// budget then stays). `field_every_zero`: KESTRUM_FIELD_EVERY is exactly "0".
FramePacing compute_frame_pacing(double perf_prio, bool video_running, bool shared_device, bool chunk_ms_set,
                                 bool field_every_zero);

// Stores the figures in the process-wide values the solver side reads.
void publish_frame_pacing(const FramePacing& pacing);

// The rate of a hidden window's frames: KESTRUM_CHECK_FPS as a decimal number when it
// parses and is above 0, else 60.
double hidden_frame_rate(const char* check_fps);

// The frame step pacer's switches, read once per process.
bool pacer_whole();  // KESTRUM_PACER_WHOLE is exactly "1"
bool pacer_log();    // KESTRUM_PACER_LOG is set
bool no_pacer();     // KESTRUM_NO_PACER is set

// The pacer's switches for this frame: those of the environment, and whether the window's
// video records on simulation time (its particles then follow the run's own steps).
PacerSwitches pacer_switches(const AppState& state);

// What the handler calls besides its own rules. The defaults are the program's own
// functions; tests put their own in.
struct WindowEventHooks {
    std::function<std::expected<void, std::string>(AppState&)> setup_window_gpu;
    std::function<void(AppState&)> redraw_frame;
    std::function<bool(AppState&)> check_close_request;  // true: the window may close now
    std::function<bool(AppState&)> configure_surface;    // after a resize to a non-zero size
    // Hands the event to the GUI; true when the GUI consumed it.
    std::function<bool(AppState&, const platform::WindowEvent&)> gui_event;
    std::function<bool(AppState&)> gui_has_text_focus;
    std::function<void(AppState&, const platform::KeyInput&)> handle_view_key;
    // The pointer step of the camera navigation; `consumed`: the GUI consumed the event.
    std::function<void(AppState&, const platform::WindowEvent&, bool consumed)> pointer_step;
    std::function<platform::Instant()> now;
};

WindowEventHooks default_window_event_hooks();

void handle_window_event(AppState& state, const platform::LoopEvent& event, platform::LoopControl& control,
                         const WindowEventHooks& hooks);
void handle_window_event(AppState& state, const platform::LoopEvent& event, platform::LoopControl& control);

// Runs the event loop over the state until it ends.
void run_window_event_loop(AppState& state);

// The solver side's wake-up: the window's redraw request (none when empty) unless the
// solver thread's stop flag is set.
std::function<void()> make_wake_event_loop(std::shared_ptr<std::atomic<bool>> stop, std::function<void()> redraw);

// The Blender link's redraw request.
std::function<void()> make_request_window_redraw(platform::RedrawRequester window);

}  // namespace kestrum
