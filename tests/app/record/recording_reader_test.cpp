// Reading recording.json and frame file names from a recording folder that comes from the
// user's disk: elements that do not fit are skipped, numbers are saturated, and a frame file
// outside the recording folder is never named.
#include "app/record/recording_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kestrum {
namespace {

// Literal JSON texts and file names go straight into the two parsing functions, and the tests
// compare the resulting fields. Texts expected to parse pass through this helper, which records a
// parse error as a test failure but still returns a default description, so a caller's loop
// continues with its next case. The broken text calls the parser directly because it needs the
// error itself. No state is shared between tests.
RecordingDescription read(const std::string& text) {
    auto description = read_recording_description(text);
    EXPECT_TRUE(description) << description.error();
    return description.value_or(RecordingDescription{});
}

TEST(RecordingReader, FrameElementsNeedAFileInsideTheFolderAndANumericStep) {
    // Of the fourteen elements, the first and the last three remain. A repeated key does not
    // reject an element, but a step given as text does.
    const auto description = read(R"({"frames":[
        {"file":"frames/f_000000040.bin","step":40,"cd":0.3,"cl":null,"dragN":12.5},
        {"step":80},
        {"file":"frames/f_000000120.bin","step":"120"},
        {"file":7,"step":7},
        {"file":"../f.bin","step":1},
        {"file":"/etc/hostname","step":2},
        {"file":"frames//f.bin","step":3},
        {"file":"frames/","step":4},
        {"file":"","step":5},
        {"file":"frames/../../f.bin","step":6},
        "frames/f_9.bin",
        {"file":"frames/f_1e30.bin","step":1e30,"file":"ignored"},
        {"file":"frames/f_-1e30.bin","step":-1e30},
        {"file":"frames/f_2.bin","step":2.9}
    ]})");
    // Fatal on a mismatch, because the lines below index up to frames[3].
    ASSERT_EQ(description.frames.size(), 4u);
    const RecordingFrame& first = description.frames[0];
    EXPECT_EQ(first.file, "frames/f_000000040.bin");
    EXPECT_EQ(first.step, 40);
    // Two numeric values are enough to set this flag; the null cl and the absent liftN both become
    // NaN.
    EXPECT_TRUE(first.forces);
    EXPECT_EQ(first.cd, 0.3);
    EXPECT_TRUE(std::isnan(first.cl));
    EXPECT_EQ(first.drag_n, 12.5);
    EXPECT_TRUE(std::isnan(first.lift_n));
    // 1e30 is beyond the 64-bit range, so it becomes the largest step instead of dropping the
    // frame.
    EXPECT_EQ(description.frames[1].step, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(description.frames[2].step, std::numeric_limits<std::int64_t>::min());
    // The fraction is cut, not rounded: 2.9 gives 2.
    EXPECT_EQ(description.frames[3].step, 2);
}

TEST(RecordingReader, IntervalFrameSizeAndLevels) {
    const struct {
        const char* text;
        // Absent, zero or quoted intervals give 1, and 40.7 gives 40.
        std::uint64_t every;
        std::uint64_t frame_bytes;
        // An entry needs three numeric dims. Each is then clamped to 32 bits and truncated, so
        // [-1, 5e9, 2.5] becomes {0, 4294967295, 2}.
        std::vector<std::array<std::uint32_t, 3>> levels;
    } cases[] = {
        {R"({})", 1, 0, {}},
        {R"({"everySteps":0,"frameBytes":-5})", 1, 0, {}},
        {R"({"everySteps":40.7,"frameBytes":1216})", 40, 1216, {}},
        {R"({"everySteps":"40","frameBytes":"1216"})", 1, 0, {}},
        {R"({"everySteps":1e300,"frameBytes":1e300})", UINT64_MAX, UINT64_MAX, {}},
        {R"({"levels":[{"dims":[4,3,2]},{"dims":[1,2]},{"dims":[1,2,"3"]},{"dims":[-1,5e9,2.5]},7,{"level":1}]})", 1, 0,
         {{4, 3, 2}, {0, 4294967295u, 2}}},
        {R"({"levels":{"dims":[4,3,2]}})", 1, 0, {}},
        {R"([1,2,3])", 1, 0, {}},
    };
    for (const auto& c : cases) {
        const auto description = read(c.text);
        EXPECT_EQ(description.every, c.every) << c.text;
        EXPECT_EQ(description.frame_bytes, c.frame_bytes) << c.text;
        EXPECT_EQ(description.levels, c.levels) << c.text;
        EXPECT_TRUE(description.frames.empty());
    }
}

TEST(RecordingReader, BrokenJsonGivesTheReadersMessage) {
    const auto description = read_recording_description(R"({"frames":[)");
    ASSERT_FALSE(description);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(description.error().rfind("JSON: ", 0), 0u) << description.error();
}

TEST(RecordingReader, FrameFileNamesCarryTheirStep) {
    const struct {
        const char* name;
        // Unlike a step in the JSON, a number out of range is not saturated: 9223372036854775807
        // is read, one more gives no step.
        std::optional<std::int64_t> step;
    } cases[] = {
        {"f_000000040.bin", 40},
        {"f_1234567890.bin", 1234567890},
        {"f_+5.bin", 5},
        {"f_-3.bin", -3},
        {"f_9223372036854775807.bin", std::numeric_limits<std::int64_t>::max()},
        {"f_-9223372036854775808.bin", std::numeric_limits<std::int64_t>::min()},
        {"f_9223372036854775808.bin", std::nullopt},
        {"f_x.bin", std::nullopt},
        {"frame_1.bin", std::nullopt},
        {"f_.bin", std::nullopt},
        {"f_-.bin", std::nullopt},
        {"f_1.bin.bak", std::nullopt},
        {"f_1 .bin", std::nullopt},
        {"f_0x10.bin", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(recording_frame_step_from_name(c.name), c.step) << c.name;
}

}  // namespace
}  // namespace kestrum
