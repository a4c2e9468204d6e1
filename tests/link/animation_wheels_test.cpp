// Wheels carried by the moving parts of an animation position.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/animation_matrices.hpp"
#include "app/link/animation_wheels.hpp"

namespace kestrum {
namespace {

using test::kIdentityMatrix;
using test::translation;

using Json = nlohmann::json;

// Rows (0, 0, 1, 0), (0, 1, 0, 0), (-1, 0, 0, 0), (0, 0, 0, 1): a quarter turn about y.
constexpr AnimationMatrix kQuarterTurnY{0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1};

// The range is half open and the list holds one matrix per position, so object(4, 6, ...) covers
// triangles 4 and 5, the part that kOneWheel ties to its wheel.
MovingObject object(std::uint64_t first, std::uint64_t end, std::vector<AnimationMatrix> matrices) {
    return MovingObject{first, end, std::move(matrices)};
}

// Parsing throws on text that is not JSON, so the malformed headers below are all valid JSON with
// the wrong content, and a typo in a literal fails the test instead of passing as a refused
// header.
Json json(const std::string& text) { return Json::parse(text); }

// One wheel (id 0) on the part of triangles 4 and 5.
const char* const kOneWheel =
    R"({"parts":[{"first":4,"count":2,"wheel":0}],)"
    R"("wheels":[{"wheel":0,"center":[1,2,3],"axis":[1,0,0],"radius":0.3,"width":0.2,"tag":"fl"}]})";

TEST(PoseAnimationWheels, AQuarterTurnCarriesCentreAndAxis) {
    const std::vector<MovingObject> objects{object(4, 6, {kIdentityMatrix, kQuarterTurnY})};
    // Position 1 picks the second matrix. Its rows turn the centre (1, 2, 3) into (z, y, -x) = (3,
    // 2, -1) and the axis (1, 0, 0) into (0, 0, -1).
    const auto moved = pose_animation_wheels(json(kOneWheel), objects, 1);
    ASSERT_TRUE(moved.has_value());
    ASSERT_EQ(moved->size(), 1u);
    EXPECT_EQ((*moved)[0]["center"], json("[3.0, 2.0, -1.0]"));
    EXPECT_EQ((*moved)[0]["axis"], json("[0.0, 0.0, -1.0]"));
    EXPECT_EQ((*moved)[0]["radius"], 0.3);
}

TEST(PoseAnimationWheels, ATranslationMovesTheCentreOnly) {
    const std::vector<MovingObject> objects{object(4, 6, {translation(0.5, 0, 0)})};
    const auto moved = pose_animation_wheels(json(kOneWheel), objects, 0);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ((*moved)[0]["center"], json("[1.5, 2.0, 3.0]"));
    // The axis is a direction, so only the 3×3 part of the matrix applies to it; with the
    // translation added it would read 1.5 here.
    EXPECT_EQ((*moved)[0]["axis"], json("[1.0, 0.0, 0.0]"));
}

TEST(PoseAnimationWheels, TheIdentityWritesFloatsAndKeepsTheOtherKeys) {
    const Json header = json(kOneWheel);
    const std::vector<MovingObject> objects{object(4, 6, {kIdentityMatrix})};
    const auto moved = pose_animation_wheels(header, objects, 0);
    ASSERT_TRUE(moved.has_value());
    const Json& wheel = (*moved)[0];
    // The type is checked apart from the value because the JSON library compares 1 and 1.0 as
    // equal, so a plain comparison would not notice a centre left as integers.
    ASSERT_TRUE(wheel["center"][0].is_number_float());
    EXPECT_EQ(wheel["center"][0].get<double>(), 1.0);
    EXPECT_TRUE(wheel["axis"][1].is_number_float());
    EXPECT_EQ(wheel["radius"], 0.3);
    EXPECT_EQ(wheel["width"], 0.2);
    EXPECT_EQ(wheel["tag"], "fl");
    EXPECT_EQ(wheel["wheel"], 0);
    EXPECT_EQ(header, json(kOneWheel));  // the header is not changed
}

struct UnmovedCase {
    const char* name;
    const char* header;
    std::uint64_t position;
};

TEST(PoseAnimationWheels, MalformedOrUntiedWheelsGiveNothing) {
    const UnmovedCase cases[] = {
        {"wheels without parts", R"({"wheels":[{"wheel":0,"center":[1,2,3],"axis":[1,0,0]}]})", 0},
        {"empty wheels", R"({"parts":[{"first":4,"count":2,"wheel":0}],"wheels":[]})", 0},
        {"id without a part",
         R"({"parts":[{"first":4,"count":2,"wheel":1}],"wheels":[{"wheel":0,"center":[1,2,3],"axis":[1,0,0]}]})", 0},
        {"part without a moving object",
         R"({"parts":[{"first":9,"count":2,"wheel":0}],"wheels":[{"wheel":0,"center":[1,2,3],"axis":[1,0,0]}]})", 0},
        {"float wheel id",
         R"({"parts":[{"first":4,"count":2,"wheel":2}],"wheels":[{"wheel":2.0,"center":[1,2,3],"axis":[1,0,0]}]})", 0},
        {"float first",
         R"({"parts":[{"first":4.0,"count":2,"wheel":0}],"wheels":[{"wheel":0,"center":[1,2,3],"axis":[1,0,0]}]})", 0},
        {"two-number centre",
         R"({"parts":[{"first":4,"count":2,"wheel":0}],"wheels":[{"wheel":0,"center":[1,2],"axis":[1,0,0]}]})", 0},
        {"text in the axis",
         R"({"parts":[{"first":4,"count":2,"wheel":0}],"wheels":[{"wheel":0,"center":[1,2,3],"axis":[1,"0",0]}]})", 0},
        {"position past the matrices", kOneWheel, 2},
        {"header not an object", "[1]", 0},
    };
    // Two matrices make positions 0 and 1 valid, so position 2 is the first one past the end.
    const std::vector<MovingObject> objects{object(4, 6, {kIdentityMatrix, translation(1, 0, 0)})};
    for (const UnmovedCase& c : cases) {
        EXPECT_FALSE(pose_animation_wheels(json(c.header), objects, c.position).has_value()) << c.name;
    }
}

TEST(PoseAnimationWheels, OnlyTheTiedWheelOfTwoMoves) {
    const Json header = json(R"({"parts":[{"first":4,"count":2,"wheel":1}],)"
                             R"("wheels":[{"wheel":0,"center":[0,0,0],"axis":[0,1,0]},)"
                             R"({"wheel":1,"center":[1,2,3],"axis":[1,0,0]}]})");
    const std::vector<MovingObject> objects{object(4, 6, {translation(0, 0, 2)})};
    const auto moved = pose_animation_wheels(header, objects, 0);
    ASSERT_TRUE(moved.has_value());
    ASSERT_EQ(moved->size(), 2u);
    // A wheel without a part keeps its place in the result and its values, so indices still match
    // the header's list. One tied wheel is enough for a result; only when none is tied does the
    // result stay empty.
    EXPECT_EQ((*moved)[0], header["wheels"][0]);
    EXPECT_EQ((*moved)[1]["center"], json("[1.0, 2.0, 5.0]"));
}

// Two parts carry wheel 0: triangles from 0 (moved +x) and from 10 (moved +y). The centre
// tells which part's object carried the wheel.
TEST(PoseAnimationWheels, TheLargestPartDecidesAndTheLaterOneOfEqualCounts) {
    struct ChoiceCase {
        const char* name;
        const char* first_count;
        const char* second_count;
        double expected_x;
    };
    // A part replaces the earlier choice when its count is at least as large. A count written as a
    // float weighs 0, so 12.0 loses to 5 in either order.
    const ChoiceCase cases[] = {
        {"equal counts: the later", "5", "5", 0.0},
        {"10 then 12", "10", "12", 0.0},
        {"12 then 10", "12", "10", 1.0},
        {"12.0 counts as 0", "12.0", "5", 0.0},
        {"a later 12.0 loses", "5", "12.0", 1.0},
    };
    // The objects keep five triangles each while the header's counts vary, so a part finds its
    // object without the two sizes having to agree.
    const std::vector<MovingObject> objects{object(0, 5, {translation(1, 0, 0)}),
                                            object(10, 15, {translation(0, 1, 0)})};
    for (const ChoiceCase& c : cases) {
        // The counts are spliced in as text so that 12.0 reaches the parser as a float.
        const Json header = json(std::string(R"({"parts":[{"first":0,"wheel":0,"count":)") + c.first_count +
                                 R"(},{"first":10,"wheel":0,"count":)" + c.second_count +
                                 R"(}],"wheels":[{"wheel":0,"center":[0,0,0],"axis":[1,0,0]}]})");
        const auto moved = pose_animation_wheels(header, objects, 0);
        ASSERT_TRUE(moved.has_value()) << c.name;
        EXPECT_EQ((*moved)[0]["center"][0].get<double>(), c.expected_x) << c.name;
        // The centre starts at the origin, so it ends at (1, 0) or (0, 1) in x and y; checking
        // both shows that exactly one of the two translations was applied.
        EXPECT_EQ((*moved)[0]["center"][1].get<double>(), 1.0 - c.expected_x) << c.name;
    }
}

// Three numbers are the minimum, and further ones are dropped from the output, whereas the
// two-number centre above is refused.
TEST(PoseAnimationWheels, AFourNumberCentreComesBackWithThree) {
    const Json header = json(R"({"parts":[{"first":4,"count":2,"wheel":0}],)"
                             R"("wheels":[{"wheel":0,"center":[1,2,3,4],"axis":[1,0,0,9]}]})");
    const std::vector<MovingObject> objects{object(4, 6, {kIdentityMatrix})};
    const auto moved = pose_animation_wheels(header, objects, 0);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ((*moved)[0]["center"], json("[1.0, 2.0, 3.0]"));
    EXPECT_EQ((*moved)[0]["axis"], json("[1.0, 0.0, 0.0]"));
}

TEST(PoseAnimationWheels, AnInfiniteCoordinateIsWrittenAsNull) {
    AnimationMatrix huge = kIdentityMatrix;
    huge[0] = 1e308;  // x of the centre: 1e308 · 10 overflows
    const Json header = json(R"({"parts":[{"first":4,"count":2,"wheel":0}],)"
                             R"("wheels":[{"wheel":0,"center":[10,2,3],"axis":[1,0,0]}]})");
    const std::vector<MovingObject> objects{object(4, 6, {huge})};
    const auto moved = pose_animation_wheels(header, objects, 0);
    ASSERT_TRUE(moved.has_value());
    // Only the coordinate that overflowed becomes null; the wheel still counts as moved and its
    // other coordinates keep their numbers.
    EXPECT_TRUE((*moved)[0]["center"][0].is_null());
    EXPECT_EQ((*moved)[0]["center"][1].get<double>(), 2.0);
    // The axis is not scaled back to unit length: 1e308 · 1 is still finite and comes out as it
    // is.
    EXPECT_EQ((*moved)[0]["axis"][0].get<double>(), 1e308);
}

}  // namespace
}  // namespace kestrum
