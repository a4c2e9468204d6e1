// The wheel search job: one message per search, failures as their texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/sim/wheel_search.hpp"

namespace kestrum {
namespace {

WheelSearchMessage search(std::vector<Triangle> triangles) {
    auto [sender, receiver] = make_channel<WheelSearchMessage>();
    wheel_search_thread(WheelSearchInput{std::move(sender), std::move(triangles), {}});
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
        {"a usable model", {flat}, "Wheel recognition is not in this build"},
    };
    for (const Case& c : cases) {
        const WheelSearchMessage message = search(c.triangles);
        ASSERT_FALSE(message.has_value()) << c.name;
        EXPECT_EQ(message.error(), c.text) << c.name;
    }
}

TEST(WheelSearchJob, RunsOnItsOwnThread) {
    const Triangle flat{{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}};
    WheelSearch running = start_wheel_search({flat}, {});
    auto message = running.results.recv();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->error(), "Wheel recognition is not in this build");
}

}  // namespace
}  // namespace kestrum
