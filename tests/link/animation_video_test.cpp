// The spacing of an animation's video frames on simulation time.
#include <gtest/gtest.h>

#include <cstdint>

#include "app/link/animation_video.hpp"

namespace kestrum {
namespace {

// The step is steps_per_position · n · fps / 30 with a floor of 2. At 30 fps and n = 1 the value
// passes through unchanged; the last case gives 10 · 3 · 60 / 30 = 60.
TEST(AnimationVideo, FrameStepsKeepTheAnimationSpeedAtThirtyFps) {
    struct Case { double steps_per_position; std::uint64_t n; double fps, steps; };
    const Case cases[] = {
        {12.0, 2, 24.0, 19.2},   // 12 × 48 ÷ 30
        {0.5, 1, 24.0, 2.0},     // 0.4 raised to 2
        {100.0, 1, 30.0, 100.0},
        {10.0, 3, 60.0, 60.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(animation_video_frame_steps(c.steps_per_position, c.n, c.fps), c.steps) << c.steps_per_position;
}

TEST(AnimationVideo, FirstVideoStepIsTheLaterStartRoundedUpToEven) {
    struct Case { std::uint64_t playback_start, current, first; };
    // The larger of the two steps is taken first, and only an odd one is raised: 1003 beats 1000
    // and becomes 1004, while 1002 stays.
    const Case cases[] = {{1000, 1003, 1004}, {1000, 0, 1000}, {1000, 1000, 1000}, {1000, 1002, 1002}};
    for (const Case& c : cases) EXPECT_EQ(animation_first_video_step(c.playback_start, c.current), c.first) << c.current;
}

TEST(AnimationVideo, SetUpLine) {
    EXPECT_EQ(animation_video_line(19.2, 12.0),
              "Animation: video frame every 19.20 coarse steps (30 frames/s in the file, 12.0 steps per frame)\n");
}

}  // namespace
}  // namespace kestrum
