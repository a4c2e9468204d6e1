// An Escape key pressed on the program's own window, sent through the X server as a user's
// key, closes one open piece of the window-level GUI per press.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "app/shell/app_state.hpp"
#include "platform/window.hpp"
#include "support/scoped_env.hpp"
#include "support/xtest/window_frames.hpp"
#include "support/xtest/xtest_input.hpp"

namespace kestrum::test {
namespace {

struct Open {
    bool about = false;
    bool settings = false;
    friend bool operator==(const Open&, const Open&) = default;
};

// After `taps` Escape presses with About and Settings open: what is still open (Settings
// counts as closed once its cancel is asked for).
std::optional<Open> after_escape_taps(int taps) {
    auto input = XtestInput::open();
    EXPECT_TRUE(input.has_value()) << input.error();
    if (!input) return std::nullopt;
    AppState state = default_app_state();
    state.gui = create_gui_context();
    std::optional<int> tapped_at;
    const auto open_now = [&state] { return Open{state.about_open, state.settings_window_open && !state.settings_cancel_requested}; };
    const FramesEnd end = run_window_frames(state, [&](int frames) {
        if (frames == 3) {
            state.about_open = true;
            state.settings_window_open = true;
        } else if (frames >= 5 && (frames - 5) % 4 == 0 && (frames - 5) / 4 < taps) {
            // One press every few frames: the presses of one frame close one piece.
            input->tap_key(XK_Escape);
            input->flush();
            tapped_at = frames;
        }
        // A key reaches the window's handler within a frame or two.
        return frames >= (tapped_at ? *tapped_at : 5) + 8;
    });
    const Open open = open_now();
    drop_app_state(state);
    EXPECT_EQ(end, FramesEnd::Done);
    if (end != FramesEnd::Done) return std::nullopt;
    return open;
}

TEST(EscapeKey, EachPressClosesTheFirstOpenPieceOfTheChain) {
    ASSERT_TRUE(platform::initialise_window_system().has_value());
    // Vulkan named: no driver test in a child process.
    const ScopedEnv vulkan("KESTRUM_BACKENDS", "vulkan");
    struct Case {
        int taps;
        Open expected;
    };
    // About comes before Settings in the chain.
    const std::vector<Case> cases = {
        {0, {true, true}},
        {1, {false, true}},
        {2, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.taps << " Escape presses");
        testing::internal::CaptureStdout();
        const auto open = after_escape_taps(c.taps);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(open.has_value());
        EXPECT_EQ(open->about, c.expected.about);
        EXPECT_EQ(open->settings, c.expected.settings);
    }
}

}  // namespace
}  // namespace kestrum::test
