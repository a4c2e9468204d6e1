/*
 * Checks how read_blender_wheels turns triangles and two optional JSON values, parts and wheels,
 * into a list of wheels. JSON text goes through the parsing helper, then the call runs with
 * standard output captured, and the result is compared with geometry worked out by hand. Two
 * routes are covered: a non-empty array of sound wheel entries decides alone, while otherwise the
 * triangles are grouped by wheel number and measured by their bounding boxes. The printed text is
 * checked too, since a damaged entry gives a message and an environment variable turns on a log.
 */
#include "app/link/blender_wheels.hpp"
#include "app/link/link_json.hpp"
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrum {
namespace {

using Vec3 = std::array<double, 3>;

// A text that does not parse fails the test but does not stop it: the caller gets a JSON null
// instead of reading an empty optional.
nlohmann::json json(const std::string& text) {
    auto value = parse_link_json(text);
    EXPECT_TRUE(value) << text;
    return value.value_or(nlohmann::json());
}

// One triangle whose box runs from `low` to `high`.
Triangle spanning(const Vertex& low, const Vertex& high) { return {{low, high, low}}; }

// The tolerance has to absorb float rounding of the corners: 20.2f is off by about 7.6e-7, which
// still fits within 1e-6.
void expect_near(const Vec3& actual, const Vec3& expected, const std::string& what) {
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], 1e-6) << what << " [" << i << "]";
}

struct ExpectedWheel {
    Vec3 center;
    Vec3 axis;
    double radius;
    double width;
};

void expect_wheels(const std::vector<VehicleWheel>& actual, const std::vector<ExpectedWheel>& expected,
                   const std::string& what) {
    // Stops this helper before a shorter result could be indexed out of range; the calling test
    // itself goes on.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string which = what + ", wheel " + std::to_string(i);
        expect_near(actual[i].center, expected[i].center, which + " centre");
        expect_near(actual[i].axis, expected[i].axis, which + " axis");
        EXPECT_NEAR(actual[i].radius, expected[i].radius, 1e-6) << which;
        EXPECT_NEAR(actual[i].width, expected[i].width, 1e-6) << which;
        EXPECT_EQ(actual[i].score, 1.0) << which;
    }
}

// Two wheel parts: triangle 0 belongs to wheel 1, triangle 1 to wheel 2.
const std::vector<Triangle> kTwoWheelTriangles = {spanning({0, 0, 0}, {0.2f, 0.6f, 0.6f}),
                                                  spanning({1, 0, 0}, {1.6f, 0.2f, 0.6f})};
const char* const kTwoWheelParts = R"([{"wheel":1,"first":0,"count":1},{"wheel":2,"first":1,"count":1}])";
const std::vector<ExpectedWheel> kTwoBoxWheels = {{{0.1, 0.3, 0.3}, {1, 0, 0}, 0.3, 0.2},
                                                  {{1.3, 0.1, 0.3}, {0, 1, 0}, 0.3, 0.2}};

// The axis has length 2 on purpose, so a result of (0, 1, 0) shows that it was normalised.
const char* const kSoundEntry = R"({"center":[0.1,0,0.3],"axis":[0,2,0],"radius":0.3,"width":0.2})";

// An absent optional reaches the reader as a null pointer, whereas the text "null" arrives as a
// pointer to a JSON null.
std::vector<VehicleWheel> read_capturing(const std::vector<Triangle>& triangles, const std::optional<std::string>& parts,
                                         const std::optional<std::string>& wheels, std::string& output) {
    // These locals own the parsed values and must outlive the call, which receives pointers into
    // them.
    const std::optional<nlohmann::json> parts_value = parts ? std::optional(json(*parts)) : std::nullopt;
    const std::optional<nlohmann::json> wheels_value = wheels ? std::optional(json(*wheels)) : std::nullopt;
    testing::internal::CaptureStdout();
    auto result = read_blender_wheels(triangles, parts_value ? &*parts_value : nullptr,
                                      wheels_value ? &*wheels_value : nullptr);
    output = testing::internal::GetCapturedStdout();
    return result;
}

TEST(BlenderWheels, SoundEntriesGiveOneWheelEachInArrayOrderWhateverThePartsHold) {
    // The second entry sits at the edge of what is accepted: zero width, whole-number values and
    // an extra "name" key. Its axis of -0.5 must become -1, keeping its sign.
    const std::string wheels = std::string("[") + kSoundEntry +
                               R"(,{"center":[-1,2,-3],"axis":[0,0,-0.5],"radius":1,"width":0,"name":"rear"}])";
    std::string output;
    const auto result = read_capturing(kTwoWheelTriangles, kTwoWheelParts, wheels, output);
    expect_wheels(result, {{{0.1, 0, 0.3}, {0, 1, 0}, 0.3, 0.2}, {{-1, 2, -3}, {0, 0, -1}, 1.0, 0.0}}, "entries");
    EXPECT_EQ(output, "");
}

TEST(BlenderWheels, FirstDamagedEntryDiscardsTheEntriesAndUsesTheWheelBoxes) {
    // Zero is refused for the radius but not for the width, which fails only when negative. An
    // axis of 1e-200 is not zero, yet it counts as damaged like a zero one.
    const char* const damaged[] = {
        R"({"center":[0,0,0],"axis":[1,0,0],"radius":0,"width":0.2})",
        R"({"center":[0,0,0],"axis":[1,0,0],"radius":-0.3,"width":0.2})",
        R"({"center":[0,0],"axis":[1,0,0],"radius":0.3,"width":0.2})",
        R"({"center":[0,0,0,0],"axis":[1,0,0],"radius":0.3,"width":0.2})",
        R"({"center":[0,"0",0],"axis":[1,0,0],"radius":0.3,"width":0.2})",
        R"({"center":[0,0,0],"axis":[0,0,0],"radius":0.3,"width":0.2})",
        R"({"center":[0,0,0],"axis":[1e-200,0,0],"radius":0.3,"width":0.2})",
        R"({"center":[0,0,0],"axis":[1,0,0],"radius":0.3,"width":-0.01})",
        R"({"center":[0,0,0],"axis":[1,0,0],"radius":"0.3","width":0.2})",
        R"({"center":[0,0,0],"axis":[1,0,0],"radius":0.3})",
        R"({"axis":[1,0,0],"radius":0.3,"width":0.2})",
        R"([0,0,0])",
        R"(null)",
    };
    for (const char* entry : damaged) {
        std::string output;
        // The sound entry comes first, so getting the box wheels back proves that entries already
        // accepted are dropped as well.
        const auto result =
            read_capturing(kTwoWheelTriangles, kTwoWheelParts, std::string("[") + kSoundEntry + "," + entry + "]", output);
        expect_wheels(result, kTwoBoxWheels, entry);
        EXPECT_EQ(output, "Blender wheels: damaged \"wheels\" entry, using the wheel boxes\n") << entry;
    }
}

// The square of 1e200 exceeds the largest double, about 1.8e308, so dividing by a plainly computed
// root would give 0 instead of 1. For (3, 0, -4) the length is 5, hence (0.6, 0, -0.8).
TEST(BlenderWheels, AxisIsScaledToUnitLengthEvenWhenItsSquareOverflows) {
    const struct {
        const char* axis;
        Vec3 expected;
    } cases[] = {
        {"[0,2,0]", {0, 1, 0}},
        {"[3,0,-4]", {0.6, 0, -0.8}},
        {"[1e200,0,0]", {1, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto entry = std::string(R"([{"center":[0,0,0],"radius":0.3,"width":0.2,"axis":)") + c.axis + "}]";
        std::string output;
        const auto result = read_capturing({}, std::nullopt, entry, output);
        ASSERT_EQ(result.size(), 1u) << c.axis;
        expect_near(result[0].axis, c.expected, c.axis);
    }
}

// Unlike a damaged entry, none of these values is reported.
TEST(BlenderWheels, WheelBoxesAreUsedSilentlyWhenWheelsIsAbsentEmptyOrNotAnArray) {
    const std::optional<std::string> wheels[] = {std::nullopt, "[]", "null", R"({"center":[0,0,0]})", "3"};
    for (const auto& value : wheels) {
        std::string output;
        const auto result = read_capturing(kTwoWheelTriangles, kTwoWheelParts, value, output);
        expect_wheels(result, kTwoBoxWheels, value.value_or("absent"));
        EXPECT_EQ(output, "") << value.value_or("absent");
    }
}

TEST(BlenderWheels, BoxAxleIsItsStrictlyThinnestExtentWithXBeforeYBeforeZ) {
    const struct {
        Vertex high;
        Vec3 axis;
        double width;
        double radius;
    } cases[] = {
        {{0.2f, 0.6f, 0.6f}, {1, 0, 0}, 0.2, 0.3},
        {{0.2f, 0.2f, 0.6f}, {1, 0, 0}, 0.2, 0.2},
        {{0.6f, 0.2f, 0.2f}, {0, 1, 0}, 0.2, 0.2},
        {{0.6f, 0.6f, 0.2f}, {0, 0, 1}, 0.2, 0.3},
        {{0.6f, 0.4f, 0.2f}, {0, 0, 1}, 0.2, 0.25},
        {{0.5f, 0.5f, 0.5f}, {1, 0, 0}, 0.5, 0.25},
    };
    for (const auto& c : cases) {
        // The offset keeps the centre from being just half the extents. It also keeps ties exact:
        // in float, 1 + 0.2f, 2 + 0.2f and 3 + 0.2f each lie the same 0.2000000477 above their
        // start, so the axis order still decides. Another offset could round them apart.
        const Vertex low = {1, 2, 3};
        const Vertex high = {low[0] + c.high[0], low[1] + c.high[1], low[2] + c.high[2]};
        std::string output;
        // "first" is left out and counts as 0.
        const auto result = read_capturing({spanning(low, high)}, R"([{"wheel":1,"count":1}])", std::nullopt, output);
        const Vec3 center = {1 + c.high[0] / 2.0, 2 + c.high[1] / 2.0, 3 + c.high[2] / 2.0};
        expect_wheels(result, {{center, c.axis, c.radius, c.width}},
                      "extents " + std::to_string(c.high[0]) + " " + std::to_string(c.high[1]) + " " +
                          std::to_string(c.high[2]));
    }
}

TEST(BlenderWheels, PartsJoinBoxesByWheelNumberAndSkipWhatNamesNoWheel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Triangles 0 to 3; triangle 3 has a NaN corner coordinate.
    const std::vector<Triangle> triangles = {spanning({0, 0, 0}, {0.2f, 0.6f, 0.6f}),
                                             spanning({5, 5, 5}, {5.2f, 5.6f, 5.6f}),
                                             spanning({10, 0, 0}, {10.2f, 0.6f, 0.6f}),
                                             {{{{20, 0, 0}, {20.2f, nan, 0.6f}, {20, 0.6f, 0}}}}};
    // Joined parts share one box: triangles 0 and 2 span 10.2 × 0.6 × 0.6, so y wins the tie with
    // z and the radius is (10.2 + 0.6) / 4 = 2.7. In triangle 3 only the NaN itself is skipped; x
    // = 20.2 and z = 0.6 of the same corner still widen the box.
    const struct {
        const char* name;
        const char* parts;
        std::vector<ExpectedWheel> expected;
    } cases[] = {
        {"ascending wheel numbers", R"([{"wheel":2,"first":2,"count":1},{"wheel":1,"first":0,"count":1}])",
         {{{0.1, 0.3, 0.3}, {1, 0, 0}, 0.3, 0.2}, {{10.1, 0.3, 0.3}, {1, 0, 0}, 0.3, 0.2}}},
        {"two parts of one wheel", R"([{"wheel":1,"first":0,"count":1},{"wheel":1,"first":2,"count":1}])",
         {{{5.1, 0.3, 0.3}, {0, 1, 0}, 2.7, 0.6}}},
        {"count cut at the end", R"([{"wheel":1,"first":2,"count":1000}])", {{{15.1, 0.3, 0.3}, {0, 1, 0}, 2.7, 0.6}}},
        {"first beyond the end", R"([{"wheel":3,"first":4,"count":1},{"wheel":3,"first":99,"count":1}])", {}},
        {"no triangles", R"([{"wheel":1,"first":0,"count":0}])", {}},
        {"defaults first 0 count 0", R"([{"wheel":1}])", {}},
        {"wheel 0", R"([{"wheel":0,"first":0,"count":1}])", {}},
        {"wheel as float", R"([{"wheel":1.0,"first":0,"count":1}])", {}},
        {"wheel as string", R"([{"wheel":"1","first":0,"count":1}])", {}},
        {"wheel negative", R"([{"wheel":-1,"first":0,"count":1}])", {}},
        {"first as float counts as 0", R"([{"wheel":1,"first":1.0,"count":1}])", {{{0.1, 0.3, 0.3}, {1, 0, 0}, 0.3, 0.2}}},
        {"not objects", R"([[1],{},7,null,{"wheel":1,"first":1,"count":1}])", {{{5.1, 5.3, 5.3}, {1, 0, 0}, 0.3, 0.2}}},
        {"NaN coordinate skipped", R"([{"wheel":1,"first":3,"count":1}])", {{{20.1, 0.3, 0.3}, {1, 0, 0}, 0.3, 0.2}}},
        {"parts not an array", R"({"wheel":1,"first":0,"count":1})", {}},
    };
    for (const auto& c : cases) {
        std::string output;
        expect_wheels(read_capturing(triangles, c.parts, std::nullopt, output), c.expected, c.name);
    }
    // With neither parts nor wheels, triangles alone give no wheel.
    std::string output;
    EXPECT_TRUE(read_capturing(triangles, std::nullopt, std::nullopt, output).empty());
}

TEST(BlenderWheels, WheelLogWritesOneLinePerEntryWheelWithFourDecimals) {
    ASSERT_TRUE(platform::set_env("KESTRUM_WHEEL_LOG", ""));
    std::string entries_output;
    read_capturing({}, std::nullopt, std::string("[") + kSoundEntry + "]", entries_output);
    std::string boxes_output;
    read_capturing(kTwoWheelTriangles, kTwoWheelParts, std::nullopt, boxes_output);
    // The variable holds for the whole process, and other tests expect no output from sound
    // entries, so it is removed before the comparisons.
    ASSERT_TRUE(platform::remove_env("KESTRUM_WHEEL_LOG"));
    EXPECT_EQ(entries_output,
              "Blender wheel 1: centre [0.1000, 0.0000, 0.3000] m, axis [0.0000, 1.0000, 0.0000], radius 0.3000 m, "
              "width 0.2000 m\n");
    // Wheels measured from boxes are not logged, even with the variable set.
    EXPECT_EQ(boxes_output, "");
}

}  // namespace
}  // namespace kestrum
