// The wheel search job: one message per search, failures as their texts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/project/model_import.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/wheel_search.hpp"
#include "app/sim/worker_reaper.hpp"

namespace kestrum {
namespace {

// x along the flow, z up, y across.
constexpr WheelAxisMap kAxes{{{1, 0, 0}, {0, 0, 1}, {0, 1, 0}}};

WheelSearchMessage search(std::vector<Triangle> triangles, const WheelAxisMap& axes = kAxes) {
    auto [sender, receiver] = make_channel<WheelSearchMessage>();
    wheel_search_thread(WheelSearchInput{std::move(sender), std::move(triangles), axes});
    auto message = receiver.try_recv();
    EXPECT_TRUE(message.has_value());
    EXPECT_EQ(receiver.try_recv().error(), RecvError::Closed);  // exactly one message, then the sender is gone
    return message ? std::move(*message) : WheelSearchMessage(std::unexpected(std::string("none")));
}

TEST(WheelSearchJob, SendsTheRecognitionFailureAsItsText) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Triangle point{{{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}}};
    const Triangle flat{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
    const Triangle broken{{{{0, 0, 0}, {1, nan, 0}, {0, 1, 0}}}};
    struct Case {
        const char* name;
        std::vector<Triangle> triangles;
        const char* text;
    };
    const Case cases[] = {
        {"no triangles", {}, "Wheel recognition requires nonempty triangles with nonzero extent"},
        {"one point", {point, point}, "Wheel recognition requires nonempty triangles with nonzero extent"},
        {"a NaN coordinate", {flat, broken}, "Wheel recognition coordinates must be finite"},
    };
    for (const Case& c : cases) {
        const WheelSearchMessage message = search(c.triangles);
        ASSERT_FALSE(message.has_value()) << c.name;
        EXPECT_EQ(message.error(), c.text) << c.name;
    }
    const WheelSearchMessage no_axes = search({flat}, WheelAxisMap{});
    ASSERT_FALSE(no_axes.has_value());
    EXPECT_EQ(no_axes.error(), "Wheel recognition requires nonempty triangles with nonzero extent");
    // A model without wheels is a result, not a failure.
    const WheelSearchMessage none_found = search({flat});
    ASSERT_TRUE(none_found.has_value());
    EXPECT_TRUE(none_found->empty());
}

TEST(WheelSearchJob, RunsOnItsOwnThread) {
    const Triangle flat{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
    WheelSearch running = start_wheel_search({flat}, kAxes);
    auto message = running.results.recv();
    ASSERT_TRUE(message);
    ASSERT_TRUE(message->has_value());
    EXPECT_TRUE((*message)->empty());
}

// A search still running when its model goes: the window lets go of it at once. The worker
// here runs until the test releases it (or gives up after a while, which counts as the window
// having waited for it).
TEST(WheelSearchJob, ForgettingTheWheelsNeverWaitsForARunningSearch) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Shared: the worker may still hold it when the test ends.
    auto outcome = std::make_shared<std::promise<bool>>();
    std::future<bool> released_in_time = outcome->get_future();
    auto [sender, receiver] = make_channel<WheelSearchMessage>();
    AppState app;
    app.wheel_search = WheelSearch{std::move(receiver), std::jthread([released, outcome, tx = std::move(sender)] {
        outcome->set_value(released.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
    })};
    app.wheel_search_running = true;

    forget_wheels(app);
    release.set_value();
    EXPECT_TRUE(released_in_time.get()) << "the window waited for the search";
    EXPECT_FALSE(app.wheel_search.has_value());
    EXPECT_FALSE(app.wheel_search_running);
}

}  // namespace
}  // namespace kestrum
