/*
 * Runs the platform event loop on the calling thread, with the redraw hook wrapped to count frames
 * and ask the test whether it is finished. The hook only sets a flag; the loop callback reads it
 * after each event and asks the loop to exit. A second thread keeps waking the loop so that the
 * deadline is checked even without input.
 */
#include "support/xtest/window_frames.hpp"

#include <atomic>
#include <thread>

#include "app/shell/app_state.hpp"
#include "app/shell/redraw_frame.hpp"
#include "app/shell/window_events.hpp"
#include "platform/window.hpp"
#include "support/test_wait.hpp"

namespace kestrum::test {

FramesEnd run_window_frames(AppState& state, const std::function<bool(int frames)>& after_frame,
                            std::chrono::seconds limit) {
    return run_window_frames(state, [](AppState& s) { redraw_frame(s); }, after_frame, limit);
}

FramesEnd run_window_frames(AppState& state, const std::function<void(AppState&)>& draw_frame,
                            const std::function<bool(int frames)>& after_frame, std::chrono::seconds limit) {
    int frames = 0;
    bool done = false;
    WindowEventHooks hooks = default_window_event_hooks();
    hooks.redraw_frame = [&](AppState& s) {
        draw_frame(s);
        // The count starts at 1 for the first frame. Once the step has answered true it is not
        // called again, even if another frame is drawn before the loop ends.
        if (!done) done = after_frame(++frames);
    };
    std::atomic<bool> stop = false;
    // Keeps the loop handing out events, so that a run whose step never finishes ends at
    // the limit instead of waiting for input.
    std::jthread waker([&stop] {
        while (!stop) {
            platform::wake_event_loop_thread();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + test_wait(limit);
    // This is also the answer when the loop ends for some reason other than the two cases that set
    // `end`.
    FramesEnd end = FramesEnd::TimedOut;
    platform::run_event_loop([&](const platform::LoopEvent& event, platform::LoopControl& control) {
        handle_window_event(state, event, control, hooks);
        if (state.window_setup_failed) {
            end = FramesEnd::SetupFailed;
            control.exit();
        } else if (done) {
            end = FramesEnd::Done;
            control.exit();
        } else if (std::chrono::steady_clock::now() > deadline) {
            control.exit();
        }
    });
    // The waker watches this flag, not the jthread's own stop token, so it must be set before the
    // jthread's destructor joins on return.
    stop = true;
    return end;
}

}  // namespace kestrum::test
