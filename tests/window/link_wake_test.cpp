// The Blender link's wake-up reaches a window loop that waits for events.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>
#include <variant>

#include "app/shell/window_events.hpp"
#include "platform/window.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// Runs a real window loop and passes if a redraw requested from a second thread ends its wait. The
// first idle round starts two threads: one requests the redraw after 50 ms, the other bounds the
// test at 10 s. Both are joined before the result is checked.
TEST(LinkWake, AMessageFromAnotherThreadWakesTheWaitingLoop) {
    auto window = platform::Window::create({"link wake test", 200, 150, false, false});
    ASSERT_TRUE(window.has_value()) << window.error();
    std::atomic<bool> gave_up = false;
    bool redraw_seen = false;
    std::thread session;
    std::thread guard;
    std::mutex guard_mutex;
    std::condition_variable guard_done;
    bool loop_ended = false;
    int rounds = 0;
    platform::run_event_loop([&](const platform::LoopEvent& event, platform::LoopControl& loop) {
        if (const auto* w = std::get_if<platform::WindowEvent>(&event);
            w && std::holds_alternative<platform::RedrawRequested>(*w)) {
            redraw_seen = true;
            loop.exit();
            return;
        }
        // A wake-up alone doesn't end the loop; it counts only once the guard has given up,
        // leaving redraw_seen false.
        if (std::holds_alternative<platform::Wakeup>(event) && gave_up) {
            loop.exit();
            return;
        }
        // Counting rounds starts the threads once; assigning to a still joinable std::thread would
        // terminate the program.
        if (std::holds_alternative<platform::AboutToWait>(event) && rounds++ == 0) {
            session = std::thread([&, requester = window->redraw_requester()] {
                std::this_thread::sleep_for(50ms);
                make_request_window_redraw(requester)();
            });
            guard = std::thread([&] {
                std::unique_lock lock(guard_mutex);
                if (guard_done.wait_for(lock, 10s, [&] { return loop_ended; })) return;
                // Set before the wake, so the handler of that Wakeup already sees it.
                gave_up = true;
                platform::wake_event_loop_thread();
            });
        }
        loop.wait();
    });
    session.join();
    {
        // Changing the flag under the mutex keeps the guard from missing the notification between
        // its check and its sleep, which would stall the join until the timeout.
        std::lock_guard lock(guard_mutex);
        loop_ended = true;
    }
    guard_done.notify_all();
    guard.join();
    EXPECT_TRUE(redraw_seen);
}

}  // namespace
}  // namespace kestrum
