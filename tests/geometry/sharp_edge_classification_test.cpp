/*
 * These tests pin down how boundary cells with two face normals are classified in a flow along +x,
 * using hand-built masks and normals. The small helpers for approach direction, ramp and leading
 * test are checked alone first. Row then supplies one five-record wall that classify runs through
 * the whole classification under different switches. Results are read from the returned struct,
 * from captured standard output and from a dump file named by an environment variable, so a test
 * that sets the variable must clear it again.
 */
#include "geometry/wall/sharp_edge_classification.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace kestrum {
namespace {

// The result lies in the first face and points away from the second normal: for normals (-1, 0, 0)
// and (0, 1, 0) it is (0, -1, 0), and swapping the arguments gives (1, 0, 0). The signs on the
// zeros do not matter, because -0.0 compares equal to 0.0.
TEST(SharpClassification, ApproachRunsAlongOneFaceAwayFromTheOther) {
    const auto da = approach_direction({-1, 0, 0}, {0, 1, 0});
    const auto db = approach_direction({0, 1, 0}, {-1, 0, 0});
    ASSERT_TRUE(da && db);
    EXPECT_EQ(*da, (Vec3{-0.0, -1, -0.0}));
    EXPECT_EQ(*db, (Vec3{1, -0.0, -0.0}));
    // Faces that barely differ have no clear direction.
    EXPECT_FALSE(approach_direction({1, 0, 0}, {0.99, 0.141, 0}).has_value());
}

TEST(SharpClassification, RampGrowsWithTheDistanceFromTheFront) {
    // 20 cells along x: the model's front at x = 3, a boundary cell at x = 13.
    std::vector<std::uint32_t> mask(20, 0);
    // A mask value of 1 is solid, and a value v of 2 or more is boundary record v - 2, so this 2
    // is record 0.
    mask[3] = 1;
    mask[13] = 2;
    const SharpRamp ramp = sharp_ramp_positions({20, 1, 1}, 1, mask, 2.0, 1000.0);
    EXPECT_EQ(ramp.x_min, 3u);
    EXPECT_EQ(ramp.x_of[0], 13u);
    EXPECT_DOUBLE_EQ(ramp.mm_per_cell, 2.0);
    // The distance runs from the front's lower face to the cell centre: 13.5 - 3 = 10.5 cells, or
    // 21 mm, and 21 / 50 = 0.42. A 5 mm ramp would give 4.2, which is capped at 1.
    EXPECT_NEAR(sharp_ramp_value(ramp, 50.0, 0), 0.42, 1e-12);
    EXPECT_EQ(sharp_ramp_value(ramp, 5.0, 0), 1.0);
}

// Plain needs one face looking upstream, in either position. Strict also looks at the other face:
// x components of 0 and 0.2 pass there, while -0.342 leans upstream too far.
TEST(SharpClassification, LeadingTestPlainAndStrict) {
    struct Case {
        Vec3 a, b;
        bool plain, strict;
    };
    const Case cases[] = {
        {{-1, 0, 0}, {0, 1, 0}, true, true},           // front face meets the flow head-on
        {{-1, 0, 0}, {-0.342, 0.94, 0}, true, false},  // side face tilted by 20 degrees
        {{0, 1, 0}, {0, 0, 1}, false, false},          // an edge along the flow
        {{0.2, 1, 0}, {-0.95, 0.1, 0}, true, true},    // the second face looks upstream
    };
    for (const Case& c : cases) {
        // Both records carry the same normals and differ in the first field alone; with 0 there,
        // the record is not leading whatever its faces.
        const std::vector<SharpCell> cells{{1, c.a, c.b}, {0, c.a, c.b}};
        EXPECT_EQ(is_leading_sharp_cell(cells, false, 0), c.plain);
        EXPECT_EQ(is_leading_sharp_cell(cells, true, 0), c.strict);
        EXPECT_FALSE(is_leading_sharp_cell(cells, false, 1));
    }
}

// Five boundary records in a row at (1..5, 1, 1) of a 6 x 3 x 3 grid.
struct Row {
    std::array<std::uint32_t, 3> dims{6, 3, 3};
    // Cells are stored x fastest, then y, then z, so y = z = 1 starts at 24. The value x + 1 makes
    // the cell at x the record x - 1.
    std::vector<std::uint32_t> mask = [] {
        std::vector<std::uint32_t> m(54, 0);
        for (std::uint32_t x = 1; x <= 5; ++x) m[(1 * 3 + 1) * 6 + x] = x + 1;
        return m;
    }();
    std::vector<Float3> sums;
    std::vector<std::vector<Vec3>> normals;

    // Appends one record, so the order of calls must follow the mask's numbering. The sum and the
    // list describe the same faces and have to stay in step.
    void add(const std::vector<Vec3>& listed) {
        Vec3 s{0, 0, 0};
        for (const Vec3& u : listed)
            for (int a = 0; a < 3; ++a) s[a] += u[a];
        sums.push_back({float(s[0]), float(s[1]), float(s[2])});
        normals.push_back(listed);
    }

    Row() {
        add({{-1, 0, 0}, {0, 1, 0}});  // x = 1: leading sharp
        add({{0, 1, 0}, {0, 0, 1}});   // x = 2: sharp, runs along the flow
        add({{0, 1, 0}, {0, 0, 1}});   // x = 3: sharp, runs along the flow
        add({{-1, 0, 0}});             // x = 4: ordinary wall facing upstream
        add({{0, 1, 0}, {0, 0, 1}});   // x = 5: sharp, behind that wall
    }

    // A reference length of 1 m over 500 cells makes a cell 2 mm wide, the figure the ramp test
    // expects.
    SharpClassification classify(const SharpSettings& s) const {
        GridPlacement placement;
        placement.reference_length = 1.0;
        placement.resolution = 500.0;
        return classify_sharp_cells(dims, mask, 5, sums, normals, 0.766, placement, s);
    }
};

// Records 1 and 2 lead back through sharp cells to the leading edge at x = 1 and are shadowed.
// Record 4 is not, because the ordinary wall at x = 4 breaks the chain.
TEST(SharpClassification, ShadowFollowsSharpCellsBackToALeadingEdge) {
    const Row row;
    SharpSettings s;
    s.shadow = true;
    testing::internal::CaptureStdout();
    auto shadowed = row.classify(s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestrum sharp A/B: sharp cells 4, leading off 0, shadowed 2\n");
    EXPECT_EQ(shadowed.suppressed, (std::vector<std::uint8_t>{0, 1, 1, 0, 0}));

    // Turning the leading cell off as well must not shorten the shadow: it still starts from that
    // cell.
    s.lead_off = true;
    testing::internal::CaptureStdout();
    auto both = row.classify(s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestrum sharp A/B: sharp cells 4, leading off 1, shadowed 2\n");
    EXPECT_EQ(both.suppressed, (std::vector<std::uint8_t>{1, 1, 1, 0, 0}));
}

TEST(SharpClassification, WithoutSwitchesNothingIsPrintedButTheRampIsFormed) {
    const Row row;
    SharpSettings s;
    s.ramp_mm = 50.0;
    testing::internal::CaptureStdout();
    auto c = row.classify(s);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(c.suppressed, (std::vector<std::uint8_t>(5, 0)));
    ASSERT_TRUE(c.ramp.has_value());
    // No cell of this mask holds 1, so the front can also be set by a boundary cell.
    EXPECT_EQ(c.ramp->x_min, 1u);
    EXPECT_DOUBLE_EQ(c.ramp->mm_per_cell, 2.0);
}

TEST(SharpClassification, LeadingCellsAreAppendedToTheDumpFile) {
    const Row row;
    // The process id keeps test runs going on at the same time out of each other's file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("kestrum_sharp_dump_" + std::to_string(::getpid()) + ".txt");
    // The file is appended to, so a leftover would add lines to the text compared below.
    std::filesystem::remove(path);
    ::setenv("KESTRUM_SHARP_DUMP", path.c_str(), 1);
    SharpSettings s;
    s.lead_off = true;
    testing::internal::CaptureStdout();
    row.classify(s);
    // The second call must add its line after the first. Each call writes the one leading record,
    // not all four sharp ones.
    row.classify(s);
    testing::internal::GetCapturedStdout();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(),
              "6 1 1 1 -1.00 0.00 0.00 0.00 1.00 0.00\n"
              "6 1 1 1 -1.00 0.00 0.00 0.00 1.00 0.00\n");
    std::filesystem::remove(path);

    // A dump that cannot be opened changes nothing else.
    ::setenv("KESTRUM_SHARP_DUMP", std::filesystem::temp_directory_path().c_str(), 1);
    testing::internal::CaptureStdout();
    auto c = row.classify(s);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.suppressed[0], 1);
    ::unsetenv("KESTRUM_SHARP_DUMP");
}

TEST(SharpClassification, ApproachVectorsOfSharpCells) {
    const Row row;
    SharpSettings s;
    s.approach = true;
    testing::internal::CaptureStdout();
    auto c = row.classify(s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "kestrum sharp approach: sharp cells with upstream face 4\n"
              "kestrum sharp A/B: sharp cells 4, leading off 0, shadowed 0\n");
    // Faces (-1, 0, 0) and (0, 1, 0): (0, -1, 0) has the smaller x component.
    EXPECT_EQ(c.approach[0], (Vec3{-0.0, -1, -0.0}));
    // Record 3 has a single face, so there is no pair to take a direction from and the vector
    // stays zero.
    EXPECT_EQ(c.approach[3], (Vec3{0, 0, 0}));
}

}  // namespace
}  // namespace kestrum
