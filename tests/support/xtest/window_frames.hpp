#pragma once
// The program's own event loop and window event handler, run over a test's state, with a
// step after each frame: the test's window opens, handles its input and draws as the
// program's does.
#include <chrono>
#include <functional>

namespace kestrum {
struct AppState;
}

namespace kestrum::test {

enum class FramesEnd { Done, SetupFailed, TimedOut };

// Runs the loop until `after_frame` (called after each frame with the count of frames so far)
// answers true, the window's set-up fails or `limit` (stretched by test_wait) has passed.
FramesEnd run_window_frames(AppState& state, const std::function<bool(int frames)>& after_frame,
                            std::chrono::seconds limit = std::chrono::seconds(120));

// The same with `draw_frame` in place of the program's redraw: a test that shows a panel of
// its own in the program's window.
FramesEnd run_window_frames(AppState& state, const std::function<void(AppState&)>& draw_frame,
                            const std::function<bool(int frames)>& after_frame,
                            std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace kestrum::test
