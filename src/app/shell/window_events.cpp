/*
 * Turns the event loop's events into window set-up, input handling and drawn frames, with the
 * outside work reached through `WindowEventHooks`. A window event goes to the GUI first, then
 * updates the state or draws, and normally ends by requesting the next redraw. A redraw that comes
 * too early is only marked as deferred; the pass before the loop sleeps picks it up at its
 * deadline. That same pass draws hidden windows, and minimised ones with video or animation work,
 * on a timed schedule. Pacing figures derived from the performance priority are published to the
 * solver side along the way.
 */
#include "app/shell/window_events.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>

#include "app/project/unsaved_work.hpp"
#include "app/record/video_capture.hpp"
#include "app/shell/command_line.hpp"
#include "app/shell/gui_window.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/shell/view_keys.hpp"
#include "app/shell/window_setup.hpp"
#include "app/shell/window_surface.hpp"
#include "app/sim/dual_device.hpp"
#include "core/pacing_values.hpp"
#include "core/saturating_cast.hpp"
#include "lbm/throughput.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

using platform::Instant;
using Clock = std::chrono::steady_clock;

// Truncation to u64 that saturates: negative and NaN give 0, too large the maximum.
bool env_set(const char* name) { return platform::env_present(name); }

bool env_equals(const char* name, std::string_view value) { return platform::env_equals(name, value); }

bool video_work_running(const AppState& state) { return state.video != nullptr || state.animation_export != nullptr; }

// False until the devices exist, so no submission budget is published before then.
bool shares_one_device(const AppState& state) { return state.devices && state.devices->kind == DeviceMode::OneDevice; }

Clock::duration seconds(double s) {
    // A rate so small that its interval leaves the clock's range waits a day instead.
    const double capped = std::clamp(s, 0.0, 86400.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(capped));
}

// Drawing can itself ask for the program's end, so the request is looked at after the frame, not
// before.
void draw_frame(AppState& state, platform::LoopControl& control, const WindowEventHooks& hooks) {
    hooks.redraw_frame(state);
    if (state.exit_requested) control.exit();
}

// Frames of a hidden or minimised window come on a schedule of their own; a late frame
// does not make the following ones come faster.
void paced_drawing(AppState& state, platform::LoopControl& control, const WindowEventHooks& hooks, double rate) {
    const Clock::duration interval = seconds(1.0 / rate);
    const Instant now = hooks.now();
    if (!state.next_paced_frame) state.next_paced_frame = now;
    if (now >= *state.next_paced_frame) {
        // The next time is set from the planned one before drawing, so the drawing time counts
        // within the interval. At 30 frames a second, a frame due at 100 ms and drawn at 105 sets
        // 133; drawn at 180, it sets 180, dropping the missed times instead of working them off.
        const Instant next = *state.next_paced_frame + interval;
        state.next_paced_frame = next > now ? next : now;
        draw_frame(state, control, hooks);
        // Leaves the exit as the last word to the loop, with no wait requested after it.
        if (state.exit_requested) return;
    }
    control.wait_until(*state.next_paced_frame);
}

void about_to_wait(AppState& state, platform::LoopControl& control, const WindowEventHooks& hooks) {
    const bool window = state.window.has_value();
    // Tested before the minimised case, so a window that is both keeps the hidden rate.
    if (state.hidden && window) {
        const std::optional<std::string> fps = platform::env_value("KESTRUM_CHECK_FPS");
        return paced_drawing(state, control, hooks, hidden_frame_rate(fps ? fps->c_str() : nullptr));
    }
    if (state.minimized && window && (video_work_running(state) || state.animation))
        return paced_drawing(state, control, hooks, 30.0);
    // The second half of the deferral begun in `redraw_requested`. Nothing is drawn here: at the
    // deadline the flag is cleared and a redraw requested, and the frame comes with the event that
    // follows. Until then the loop sleeps exactly to the deadline.
    if (state.redraw_deferred && state.next_frame_deadline && window) {
        if (hooks.now() >= *state.next_frame_deadline) {
            state.redraw_deferred = false;
            state.window->request_redraw();
            control.wait();
        } else {
            control.wait_until(*state.next_frame_deadline);
        }
    }
}

// False when the request draws nothing now: deferred to the frame deadline, or left to
// the timed schedule of a hidden or minimised window. No new request follows then, so
// the loop sleeps instead of handing the window redraws it ignores.
bool redraw_requested(AppState& state, platform::LoopControl& control, const WindowEventHooks& hooks) {
    // These windows are drawn from `about_to_wait`; drawing here too would add frames outside
    // their schedule.
    if (state.hidden) return false;
    if (state.minimized && (video_work_running(state) || state.animation)) return false;
    if (state.frame_limit) {
        const Instant now = hooks.now();
        if (state.next_frame_deadline && now < *state.next_frame_deadline) {
            state.redraw_deferred = true;
            return false;
        }
        // Worked out anew for each frame drawn under the limit, so a changed priority or a
        // recording that starts takes effect with the next such frame.
        const FramePacing pacing =
            compute_frame_pacing(state.settings.perf_prio, video_work_running(state), shares_one_device(state),
                                 env_set("KESTRUM_CHUNK_MS"), env_equals("KESTRUM_FIELD_EVERY", "0"));
        publish_frame_pacing(pacing);
        // The slower of two rates wins: priority 0.5 gives 38 frames a second, about 26 ms, which
        // a `frame_limit_interval` of 16 ms does not shorten but one of 33 ms lengthens.
        const Clock::duration interval = std::max(seconds(1.0 / pacing.frames_per_second), state.frame_limit_interval);
        const Instant base = state.next_frame_deadline.value_or(now);
        // Counting from the old deadline keeps small delays from adding up: due at 100 ms, drawn
        // at 104, interval 26, the next is due at 126. Drawn at 150 instead, the next is due at
        // 150, so missed frames are not made up in a burst. The first frame counts from now.
        state.next_frame_deadline = std::max(base + interval, now);
        // This frame answers any deferred request, so `about_to_wait` must not ask for it again.
        state.redraw_deferred = false;
    }
    draw_frame(state, control, hooks);
    return true;
}

bool is_pointer_event(const platform::WindowEvent& event) {
    return std::holds_alternative<platform::PointerMoved>(event) ||
           std::holds_alternative<platform::PointerButton>(event) || std::holds_alternative<platform::Wheel>(event);
}

void window_event(AppState& state, const platform::WindowEvent& event, platform::LoopControl& control,
                  const WindowEventHooks& hooks) {
    // Events that arrive before the set-up has made both the window and the GUI are dropped, so
    // the hooks below can count on both.
    if (!state.window || !state.gui) return;
    // The GUI sees each event before the rules below. Its answer holds back only view keys and is
    // passed on to the pointer step; resizes, close requests and redraws are handled whatever it
    // says.
    const bool consumed = hooks.gui_event(state, event);
    if (const auto* resized = std::get_if<platform::Resized>(&event)) {
        // A zero width or height is what counts as minimised here. The surface then keeps its last
        // non-zero size and is configured again when a real size returns.
        state.minimized = resized->width == 0 || resized->height == 0;
        if (state.minimized) {
            // Forgets the old due time, so the timed schedule starts afresh from the next pass.
            state.next_paced_frame.reset();
        } else if (state.graphics && state.graphics->surface) {
            state.graphics->surface_config.width = resized->width;
            state.graphics->surface_config.height = resized->height;
            hooks.configure_surface(state);
        }
    } else if (std::holds_alternative<platform::CloseRequested>(event)) {
        if (hooks.check_close_request(state)) control.exit();
    } else if (const auto* key = std::get_if<platform::KeyInput>(&event)) {
        // Text focus is checked besides `consumed`, so typing in a field does not trigger view
        // shortcuts even when the GUI reports the key as unused.
        if (key->action != 0 /* release */ && !consumed && !hooks.gui_has_text_focus(state))
            hooks.handle_view_key(state, *key);
    } else if (const auto* mods = std::get_if<platform::ModifiersChanged>(&event)) {
        state.modifiers = mods->mods;
    } else if (std::holds_alternative<platform::RedrawRequested>(event)) {
        if (!redraw_requested(state, control, hooks)) return;
    }
    if (is_pointer_event(event)) hooks.pointer_step(state, event, consumed);
    // Every window event asks for the next frame, so the view redraws continuously.
    state.window->request_redraw();
}

}  // namespace

int frame_rate_for_priority(double perf_prio) {
    const double p = std::clamp(perf_prio, 0.0, 1.0);
    // Priority 0 gives 60, 1 gives 15, and 0.5 gives 37.5, rounded to 38.
    return static_cast<int>(std::round(60.0 - 45.0 * p));
}

FramePacing compute_frame_pacing(double perf_prio, bool video_running, bool shared_device, bool chunk_ms_set,
                                 bool field_every_zero) {
    const double p = std::clamp(perf_prio, 0.0, 1.0);
    FramePacing out;
    out.frames_per_second = frame_rate_for_priority(p);
    // Raised before the field interval is derived, so the two agree: priority 1 with a recording
    // gives 30 frames a second and 33333 µs rather than 15 and 66666.
    if (video_running) out.frames_per_second = std::max(out.frames_per_second, 30);
    out.field_interval_us = field_every_zero ? 0 : truncate_to_u64(1e6 / out.frames_per_second);
    // Two falling curves that meet at priority 2/3, where both give 0.04; changing one constant
    // alone would put a jump there. The share is 0.1 at priority 0 and 0.01 at priority 1.
    const double share = p <= 2.0 / 3.0 ? 0.1 * std::pow(0.4, 1.5 * p) : 0.04 * std::exp2(-6.0 * (p - 2.0 / 3.0));
    out.solver_share = std::clamp(share, 0.001, 1.0);
    // The budget is 4000 µs at priority 2/3 and doubles for each half step of priority: about 1587
    // at 0 and 6349 at 1. With separate devices or a budget set by the environment it stays empty.
    if (shared_device && !chunk_ms_set) out.chunk_budget_us = truncate_to_u64(4000.0 * std::exp2(2.0 * (p - 2.0 / 3.0)));
    return out;
}

// The relaxed stores set no order among the values, so a reader may meet a new interval beside an
// old share. An empty chunk budget leaves the last stored one in force.
void publish_frame_pacing(const FramePacing& pacing) {
    field_interval_us.store(pacing.field_interval_us, std::memory_order_relaxed);
    solver_share.store(pacing.solver_share, std::memory_order_relaxed);
    if (pacing.chunk_budget_us) submission_time_budget_us.store(*pacing.chunk_budget_us, std::memory_order_relaxed);
}

double hidden_frame_rate(const char* check_fps) {
    if (!check_fps) return 60.0;
    const auto rate = parse_float_text(check_fps);
    // The caller divides by this rate, so zero and negative numbers fall back to 60 like
    // unreadable text.
    return rate && *rate > 0.0 ? *rate : 60.0;
}

bool pacer_whole() {
    static const bool on = env_equals("KESTRUM_PACER_WHOLE", "1");
    return on;
}

bool pacer_log() {
    static const bool on = env_set("KESTRUM_PACER_LOG");
    return on;
}

bool no_pacer() {
    static const bool on = env_set("KESTRUM_NO_PACER");
    return on;
}

PacerSwitches pacer_switches(const AppState& state) {
    // Looked up on each call, unlike the environment switches, because a recording can start or
    // end while the program runs.
    const bool simulation_time = state.video && std::holds_alternative<SimulationTime>(state.video->timing);
    return PacerSwitches{no_pacer(), pacer_whole(), pacer_log(), simulation_time};
}

WindowEventHooks default_window_event_hooks() {
    WindowEventHooks hooks;
    hooks.setup_window_gpu = [](AppState& state) { return setup_window_gpu(state); };
    hooks.redraw_frame = [](AppState& state) { redraw_frame(state); };
    hooks.check_close_request = [](AppState& state) { return check_close_request(state); };
    hooks.configure_surface = [](AppState& state) { return state.graphics && configure_surface(*state.graphics); };
    hooks.gui_event = [](AppState& state, const platform::WindowEvent& event) {
        return state.graphics && state.graphics->gui_window && state.graphics->gui_window->on_event(event);
    };
    hooks.gui_has_text_focus = [](AppState& state) {
        return state.graphics && state.graphics->gui_window && state.graphics->gui_window->wants_text_input();
    };
    hooks.handle_view_key = [](AppState& state, const platform::KeyInput& key) { handle_view_key(state, key); };
    hooks.now = [] { return Clock::now(); };
    // Takes its own copy of the clock, so `now` must be assigned before this line, and replacing
    // `hooks.now` later does not change the time the pointer step gets.
    hooks.pointer_step = [now = hooks.now](AppState& state, const platform::WindowEvent& event, bool consumed) {
        pointer_step(state, event, consumed, now());
    };
    return hooks;
}

void handle_window_event(AppState& state, const platform::LoopEvent& event, platform::LoopControl& control,
                         const WindowEventHooks& hooks) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, platform::Resumed>) {
                // Another resume with the window already made must not set it up twice.
                if (state.window) return;
                if (auto made = hooks.setup_window_gpu(state); !made) {
                    fmt::print(stderr, "kestrum: could not start the window: {}\n", made.error());
                    std::fflush(stderr);
                    // An unattended run whose window or GPU cannot start must not end
                    // as a success.
                    state.window_setup_failed = true;
                    control.exit();
                }
            } else if constexpr (std::is_same_v<E, platform::AboutToWait>) {
                about_to_wait(state, control, hooks);
            } else if constexpr (std::is_same_v<E, platform::WindowEvent>) {
                window_event(state, e, control, hooks);
            }
        },
        event);
}

void handle_window_event(AppState& state, const platform::LoopEvent& event, platform::LoopControl& control) {
    // Built on the first call and reused, so the functions are not wrapped again for each event.
    static const WindowEventHooks hooks = default_window_event_hooks();
    handle_window_event(state, event, control, hooks);
}

void run_window_event_loop(AppState& state) {
    const WindowEventHooks hooks = default_window_event_hooks();
    // The handler borrows `hooks` and `state`, so both must last until the loop returns; `hooks`
    // does as a local of this function.
    platform::run_event_loop(
        [&](const platform::LoopEvent& event, platform::LoopControl& control) { handle_window_event(state, event, control, hooks); });
}

std::function<void()> make_wake_event_loop(std::shared_ptr<std::atomic<bool>> stop, std::function<void()> redraw) {
    return [stop = std::move(stop), redraw = std::move(redraw)] {
        // The flag is read at each wake-up, not when the function is made, so a stop set later
        // still silences it; a null flag never does. Sharing ownership keeps the flag alive as
        // long as the callback.
        if (redraw && (!stop || !stop->load())) redraw();
    };
}

std::function<void()> make_request_window_redraw(platform::RedrawRequester window) {
    // The requester moves into the callback, which therefore does not depend on the caller's copy.
    return [window = std::move(window)] { window.request(); };
}

}  // namespace kestrum
