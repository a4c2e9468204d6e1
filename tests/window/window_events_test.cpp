// The window event handler's rules for drawing, waiting, closing and input, driven with
// its own events, a controlled clock and stand-ins for the set-up and the frame.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <GLFW/glfw3.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/record/freeze_loop_saving.hpp"
#include "app/shell/window_events.hpp"
#include "core/pacing_values.hpp"
#include "platform/window.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;
using platform::Instant;

// Records what the handler last asked of the loop. An empty `until` means a wait without a
// deadline, or that nothing has been asked yet. The values stay from one event to the next, so a
// test reads the latest request and not a history.
class FakeControl final : public platform::LoopControl {
public:
    void exit() override { exited = true; }
    void wait() override { until.reset(); }
    void wait_until(Instant when) override { until = when; }
    bool exited = false;
    std::optional<Instant> until;
};

// Runs the handler on a real window with every outside effect replaced by a hook. The hooks
// capture the fixture, so a test steers the handler by changing members such as `gui_consumes` or
// `clock` between events, and reads the results from the recorded vectors.
class WindowEvents : public ::testing::Test {
protected:
    // Each test starts with a window already in place; those about its absence reset
    // `state.window` themselves. If creation fails, the fatal assertion ends the set-up and gtest
    // skips the test body.
    void SetUp() override {
        auto window = platform::Window::create({"events test", 200, 150, false, true});
        ASSERT_TRUE(window.has_value()) << window.error();
        state.window = *window;
        state.gui = create_gui_context();
        hooks.setup_window_gpu = [](AppState&) -> std::expected<void, std::string> { return {}; };
        // Stores the time of the frame instead of drawing, so the size of `frames` is the number
        // of frames drawn.
        hooks.redraw_frame = [this](AppState&) { frames.push_back(clock); };
        hooks.check_close_request = [this](AppState&) { return may_close; };
        hooks.configure_surface = [this](AppState&) { ++configures; return true; };
        hooks.gui_event = [this](AppState&, const platform::WindowEvent&) { return gui_consumes; };
        hooks.gui_has_text_focus = [this](AppState&) { return text_focus; };
        hooks.handle_view_key = [this](AppState&, const platform::KeyInput& key) { view_keys.push_back(key.key); };
        hooks.pointer_step = [this](AppState&, const platform::WindowEvent&, bool consumed) {
            pointer_steps.push_back(consumed);
        };
        // Time stands still unless the test moves `clock`, which makes exact comparisons of
        // deadlines possible.
        hooks.now = [this] { return clock; };
    }

    // The same state, control and hooks serve each event, so deadlines and flags left by one event
    // act on the next.
    void send(const platform::LoopEvent& event) { handle_window_event(state, event, control, hooks); }
    void window_event(platform::WindowEvent event) { send(platform::LoopEvent(std::move(event))); }

    AppState state = default_app_state();
    WindowEventHooks hooks;
    FakeControl control;
    Instant clock = Instant{} + 1000s;
    std::vector<Instant> frames;
    std::vector<int> view_keys;
    std::vector<bool> pointer_steps;
    int configures = 0;
    bool may_close = true;
    bool gui_consumes = false;
    bool text_focus = false;
};

// All cases share one state, so the handler has to follow a change of the variable while running.
// Text that is no number and an unset variable both give 60 frames per second.
TEST_F(WindowEvents, HiddenWindowDrawsOnItsOwnSchedule) {
    state.hidden = true;
    struct Case {
        const char* fps;
        int frames_per_second;
    };
    // The order matters: if "abc" merely kept the earlier rate, its case would count 5 frames and
    // not 60.
    for (const Case c : {Case{"5", 5}, Case{"abc", 60}, Case{nullptr, 60}}) {
        if (c.fps) ::setenv("KESTRUM_CHECK_FPS", c.fps, 1);
        else ::unsetenv("KESTRUM_CHECK_FPS");
        frames.clear();
        // Without a pending frame time the first pass draws at once, so each case counts from its
        // own start.
        state.next_paced_frame.reset();
        const Instant start = clock;
        // The loop wakes when the handler asks it to, for one second (less the clock's
        // rounding of the interval).
        while (clock < start + 990ms) {
            send(platform::AboutToWait{});
            ASSERT_TRUE(control.until.has_value());
            // Jumps straight to the requested time. At 5 frames per second that draws at 0, 200,
            // 400, 600 and 800 ms, and 1000 ms ends the loop. The extra 1 ms keeps time moving
            // when the handler asks for a moment that is not in the future.
            clock = std::max(*control.until, clock + 1ms);
        }
        EXPECT_EQ(static_cast<int>(frames.size()), c.frames_per_second) << (c.fps ? c.fps : "(unset)");
        // Redraw requests of a hidden window draw nothing themselves.
        const auto before = frames.size();
        window_event(platform::RedrawRequested{});
        EXPECT_EQ(frames.size(), before);
    }
    ::unsetenv("KESTRUM_CHECK_FPS");
}

// A hidden window's frames come from the schedule alone: the loop sleeps between them
// instead of passing ignored redraw requests around.
TEST_F(WindowEvents, AHiddenWindowLetsTheLoopSleep) {
    state.hidden = true;
    ::setenv("KESTRUM_CHECK_FPS", "20", 1);
    // This test runs the real loop, which sleeps in real time, so the handler must see the same
    // clock.
    hooks.now = [] { return std::chrono::steady_clock::now(); };
    const Instant end = std::chrono::steady_clock::now() + 500ms;
    int redraw_events = 0;
    int rounds = 0;
    platform::run_event_loop([&](const platform::LoopEvent& event, platform::LoopControl& loop) {
        const auto* w = std::get_if<platform::WindowEvent>(&event);
        if (w && std::holds_alternative<platform::RedrawRequested>(*w)) ++redraw_events;
        if (std::holds_alternative<platform::AboutToWait>(event)) ++rounds;
        handle_window_event(state, event, loop, hooks);
        // Checked after the handler, so the last pass still gets its chance to draw before the
        // loop ends.
        if (std::holds_alternative<platform::AboutToWait>(event) && std::chrono::steady_clock::now() >= end) loop.exit();
    });
    ::unsetenv("KESTRUM_CHECK_FPS");
    // At 20 frames per second one is due every 50 ms: 0, 50 and so on up to 500 ms makes 11. The
    // lower bound leaves room for late wake-ups.
    EXPECT_GE(frames.size(), 9u);
    EXPECT_LE(frames.size(), 11u);
    EXPECT_LE(redraw_events, 5);
    // About one pass per frame is needed; a loop that spins instead of sleeping goes far beyond
    // 40.
    EXPECT_LE(rounds, 40);
}

// Missed frames are dropped, not caught up. With 100 ms between frames the second is due at 100 ms
// but comes at 350 ms. The one after it is then due at once, and the next at 450 ms, back at the
// normal distance.
TEST_F(WindowEvents, ALateFrameDoesNotHurryTheNextOnes) {
    state.hidden = true;
    ::setenv("KESTRUM_CHECK_FPS", "10", 1);
    send(platform::AboutToWait{});
    ASSERT_EQ(frames.size(), 1u);
    clock += 350ms;  // three frames late
    send(platform::AboutToWait{});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(*control.until, clock);
    send(platform::AboutToWait{});
    EXPECT_EQ(frames.size(), 3u);
    EXPECT_EQ(*control.until, clock + 100ms);
    ::unsetenv("KESTRUM_CHECK_FPS");
}

// Follows one limited frame through the handler: drawn, then an early redraw put off, then
// released at the deadline. The longer of the display's interval and the priority's interval
// decides.
TEST_F(WindowEvents, FrameLimitDefersEarlyRedrawsToTheDeadline) {
    state.frame_limit = true;
    // A 144 Hz display allows a frame about every 6.94 ms, shorter than the 16.67 ms of priority
    // 0, so the priority decides here.
    state.frame_limit_interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(1s) / 144;
    state.settings.perf_prio = 0.0;
    window_event(platform::RedrawRequested{});
    ASSERT_EQ(frames.size(), 1u);
    // 144 Hz display, priority 0: one frame per 1/60 s.
    ASSERT_TRUE(state.next_frame_deadline.has_value());
    EXPECT_EQ(*state.next_frame_deadline - clock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(1s / 60.0));
    // The interval is also published outside the state, in whole microseconds: 16.666 ms becomes
    // 16666.
    EXPECT_EQ(field_interval_us.load(), 16666u);

    // 5 ms too early, the redraw draws nothing but is remembered, and the next wait ends at the
    // deadline instead of losing the request.
    clock = *state.next_frame_deadline - 5ms;
    window_event(platform::RedrawRequested{});
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_TRUE(state.redraw_deferred);
    send(platform::AboutToWait{});
    EXPECT_EQ(control.until, state.next_frame_deadline);
    EXPECT_TRUE(state.redraw_deferred);

    clock = *state.next_frame_deadline;
    send(platform::AboutToWait{});
    EXPECT_FALSE(state.redraw_deferred);
    EXPECT_FALSE(control.until.has_value());  // waits for the requested redraw
    window_event(platform::RedrawRequested{});
    EXPECT_EQ(frames.size(), 2u);

    // A slow display limits the rate below the priority's.
    state.frame_limit_interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(1s) / 50;
    // The new deadline must lie one interval after the old one. 1/50 s is 20 ms, longer than 16.67
    // ms, so this time the display decides.
    const Instant previous = *state.next_frame_deadline;
    clock = previous;
    window_event(platform::RedrawRequested{});
    EXPECT_EQ(*state.next_frame_deadline - previous, state.frame_limit_interval);
}

// A size of zero marks the window as minimised. Without video work it gets neither frames nor a
// wake-up time, so the loop can sleep until an event comes.
TEST_F(WindowEvents, MinimisedWindowDrawsOnlyWhileVideoWorkRuns) {
    window_event(platform::Resized{0, 0});
    EXPECT_TRUE(state.minimized);
    send(platform::AboutToWait{});
    EXPECT_TRUE(frames.empty());
    EXPECT_FALSE(control.until.has_value());

    // An export that merely exists counts as video work; its contents are not filled in here.
    state.animation_export = std::make_shared<AnimationExport>();
    const Instant start = clock;
    while (clock < start + 990ms) {
        send(platform::AboutToWait{});
        clock = std::max(*control.until, clock + 1ms);
    }
    // 30 frames per second while minimised: one every 33.3 ms, the last of them near 967 ms.
    EXPECT_EQ(frames.size(), 30u);
    window_event(platform::RedrawRequested{});
    EXPECT_EQ(frames.size(), 30u);

    // A zero-size resize restarts the schedule; a real size ends the minimised state.
    window_event(platform::Resized{0, 0});
    EXPECT_FALSE(state.next_paced_frame.has_value());
    window_event(platform::Resized{640, 480});
    EXPECT_FALSE(state.minimized);
}

TEST_F(WindowEvents, CloseRequestClosesOnlyWhenAllowed) {
    may_close = false;
    window_event(platform::CloseRequested{});
    EXPECT_FALSE(control.exited);
    may_close = true;
    window_event(platform::CloseRequested{});
    EXPECT_TRUE(control.exited);
}

// Only one event is sent, so the handler has to look at the flag after the frame has run, not
// before.
TEST_F(WindowEvents, ExitRequestedByTheFrameEndsTheLoop) {
    hooks.redraw_frame = [](AppState& s) { s.exit_requested = true; };
    window_event(platform::RedrawRequested{});
    EXPECT_TRUE(control.exited);
}

TEST_F(WindowEvents, KeysReachTheViewOnlyWhenTheGuiLeavesThem) {
    struct Case {
        int action;
        bool consumed;
        bool focus;
        bool reaches_view;
    };
    // The first row is the one that passes; the failing rows each change one condition of it: the
    // action, the GUI's claim or the text focus.
    const Case cases[] = {{GLFW_PRESS, false, false, true},  {GLFW_REPEAT, false, false, true},
                          {GLFW_RELEASE, false, false, false}, {GLFW_PRESS, true, false, false},
                          {GLFW_PRESS, false, true, false}};
    for (const Case& c : cases) {
        view_keys.clear();
        gui_consumes = c.consumed;
        text_focus = c.focus;
        window_event(platform::KeyInput{GLFW_KEY_F, 0, c.action, 0});
        EXPECT_EQ(view_keys.size(), c.reaches_view ? 1u : 0u) << c.action << c.consumed << c.focus;
    }
}

// The pointer step runs even for events the GUI has consumed and is told so by its flag, so a
// button release over the GUI still reaches it.
TEST_F(WindowEvents, PointerEventsRunThePointerStepAndModifiersAreKept) {
    gui_consumes = true;
    window_event(platform::PointerButton{GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 0});
    gui_consumes = false;
    window_event(platform::PointerMoved{10, 10});
    window_event(platform::Wheel{0, 1});
    window_event(platform::Focused{true});
    // Four events but three steps: the focus change is not a pointer event.
    EXPECT_EQ(pointer_steps, (std::vector<bool>{true, false, false}));
    window_event(platform::ModifiersChanged{platform::Modifier::SHIFT | platform::Modifier::CONTROL});
    EXPECT_EQ(state.modifiers, platform::Modifier::SHIFT | platform::Modifier::CONTROL);
}

TEST_F(WindowEvents, AFailedSetUpPrintsItsLineAndEndsTheLoop) {
    // With no window in the state, `Resumed` has to go through the set-up, where the failing hook
    // stops it.
    state.window.reset();
    hooks.setup_window_gpu = [](AppState&) -> std::expected<void, std::string> {
        return std::unexpected("No GPU adapter for this window");
    };
    testing::internal::CaptureStderr();
    send(platform::Resumed{});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kestrum: could not start the window: No GPU adapter for this window\n");
    EXPECT_TRUE(control.exited);
    EXPECT_TRUE(state.window_setup_failed);
}

// Neither a frame nor an exit may come from window events while the state holds no window, even
// though `may_close` is true.
TEST_F(WindowEvents, EventsBeforeTheWindowAreIgnored) {
    state.window.reset();
    window_event(platform::RedrawRequested{});
    window_event(platform::CloseRequested{});
    EXPECT_TRUE(frames.empty());
    EXPECT_FALSE(control.exited);
}

TEST(WindowOptions, BorderlessFullscreenCoversTheMonitor) {
    platform::WindowOptions options{"fullscreen test", 300, 200, true, true, true};
    auto window = platform::Window::create(options);
    ASSERT_TRUE(window.has_value()) << window.error();
    // The mode belongs to GLFW and is not freed. Its size and the window size are both in screen
    // coordinates, so they compare directly.
    const GLFWvidmode* mode = glfwGetVideoMode(glfwGetPrimaryMonitor());
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(glfwGetWindowAttrib(window->native(), GLFW_DECORATED), GLFW_FALSE);
    int w = 0, h = 0;
    glfwGetWindowSize(window->native(), &w, &h);
    EXPECT_EQ(w, mode->width);
    EXPECT_EQ(h, mode->height);
    window->set_icons({});  // clearing the icons is allowed
    EXPECT_TRUE(window->refresh_rate_hz().has_value());
}

TEST(EventLoop, RedrawRequestsFromOtherThreadsWakeTheLoop) {
    auto window = platform::Window::create({"loop test", 120, 90, false, true});
    ASSERT_TRUE(window.has_value()) << window.error();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto wake = make_wake_event_loop(stop, make_request_window_redraw(window->redraw_requester()));
    int redraws = 0;
    int resumes = 0;
    std::thread solver;
    platform::run_event_loop([&](const platform::LoopEvent& event, platform::LoopControl& control) {
        if (std::holds_alternative<platform::Resumed>(event)) {
            ++resumes;
            // Started from inside the running loop, so the request really comes from another
            // thread. The captured locals stay valid because the thread is joined before the test
            // returns.
            solver = std::thread([&] { wake(); });
            return;
        }
        const auto* w = std::get_if<platform::WindowEvent>(&event);
        if (w && std::holds_alternative<platform::RedrawRequested>(*w)) {
            ++redraws;
            control.exit();
        }
    });
    solver.join();
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(redraws, 1);

    // With the solver's stop flag set the wake-up asks for nothing.
    stop->store(true);
    wake();
    int seen = 0;
    platform::run_event_loop([&](const platform::LoopEvent& event, platform::LoopControl& control) {
        // No redraw is expected to end the wait, so a deadline of now keeps the loop from sleeping
        // for good.
        if (std::holds_alternative<platform::Resumed>(event)) control.wait_until(std::chrono::steady_clock::now());
        const auto* w = std::get_if<platform::WindowEvent>(&event);
        if (w && std::holds_alternative<platform::RedrawRequested>(*w)) ++seen;
        if (std::holds_alternative<platform::AboutToWait>(event)) control.exit();
    });
    EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace kestrum
