// The wheel search job: one message per search, failures as their texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/sim/wheel_search.hpp"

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

}  // namespace
}  // namespace kestrum
