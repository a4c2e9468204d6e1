#include "moving/static_level.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/par.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::array<std::uint32_t, 3> kDims{24, 16, 16};

Triangle tri(Vertex a, Vertex b, Vertex c) { return Triangle{{a, b, c}}; }

// Two triangles of the rectangle x = `x`, y0..y1, z0..z1, facing +x.
std::vector<Triangle> wall_x(float x, float y0, float y1, float z0, float z1) {
    return {tri({x, y0, z0}, {x, y1, z0}, {x, y1, z1}), tri({x, y0, z0}, {x, y1, z1}, {x, y0, z1})};
}

std::uint64_t index_of(std::int64_t x, std::int64_t y, std::int64_t z) {
    return std::uint64_t(x + std::int64_t(kDims[0]) * (y + std::int64_t(kDims[1]) * z));
}

// The moving box 12..14 x 4..6 x 4..6 sweeping 11..15 x 3..7 x 3..7: its cell box is
// x 9..16, y and z 1..8, the near box x 5..20, y and z 0..12.
const CellBox kCells{{9, 1, 1}, {16, 8, 8}};
std::vector<Triangle> moving_box() { return test::box_triangles({12, 4, 4}, {14, 6, 6}); }

struct Level {
    std::vector<std::uint32_t> mask = std::vector<std::uint32_t>(std::size_t(kDims[0]) * kDims[1] * kDims[2], 0);
    CoveredBox covered;
    bool symmetry = false;
    bool closed = false;

    StaticLevel build(const std::vector<Triangle>& statics) const {
        const auto moving = moving_box();
        auto level = build_static_level_parallel(statics, kDims, symmetry, covered, closed, mask, kCells, moving);
        EXPECT_TRUE(level.has_value());
        return level ? std::move(*level) : StaticLevel{};
    }
};

const std::array<double, 27>* links_of(const StaticLevel& level, std::uint64_t cell) {
    const auto it = std::lower_bound(level.near_cells.begin(), level.near_cells.end(), cell);
    if (it == level.near_cells.end() || *it != cell) return nullptr;
    return &level.static_links[std::size_t(it - level.near_cells.begin())];
}

TEST(StaticLevel, MovingReachIsTheWidestGapPlusFour) {
    EXPECT_EQ(moving_reach(moving_box(), kCells), 3 + 4);
    // A part that fills its cell box leaves no gap.
    const std::vector<Triangle> filling{tri({9, 1, 1}, {16.5f, 8.5f, 1}, {9, 8.5f, 8.5f})};
    EXPECT_EQ(moving_reach(filling, kCells), 4);
}

TEST(StaticLevel, NearBoxIsTheCellBoxWidenedByFourAndClamped) {
    const StaticLevel level = Level{}.build(wall_x(10.25f, 0, 16, 0, 16));
    EXPECT_EQ(level.near_lo, (std::array<std::int64_t, 3>{5, 0, 0}));
    EXPECT_EQ(level.near_hi, (std::array<std::int64_t, 3>{20, 12, 12}));
    // The reach of 7 marks every cell of the near box.
    EXPECT_EQ(level.near_cells.size(), std::size_t(16 * 13 * 13));
    EXPECT_TRUE(std::is_sorted(level.near_cells.begin(), level.near_cells.end()));
    EXPECT_EQ(level.normal_groups.size(), level.near_cells.size());
}

TEST(StaticLevel, LinkFractionsAgainstTheStaticTrianglesOnly) {
    Level setup;
    setup.mask[index_of(4, 5, 5)] = 1;  // solid just outside the near box
    const StaticLevel level = setup.build(wall_x(10.25f, 0, 16, 0, 16));
    struct Case {
        std::array<std::int64_t, 3> cell;
        int q;
        double expected;  // NaN: not computed
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {{10, 5, 5}, 1, 0.25},   // towards x = 9.5 through the wall at 10.25
        {{10, 5, 5}, 19, 0.25},  // corner link, same wall
        {{10, 5, 5}, 2, kInf},   // away from the wall
        {{10, 5, 5}, 0, nan},    // never a link
        {{5, 5, 5}, 1, kInf},    // neighbour outside the near box but solid
        {{5, 6, 5}, 1, nan},     // neighbour outside the near box and fluid
    };
    for (const Case& c : cases) {
        const auto* record = links_of(level, index_of(c.cell[0], c.cell[1], c.cell[2]));
        ASSERT_NE(record, nullptr);
        const double got = (*record)[std::size_t(c.q)];
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.q << " " << got;
        } else {
            EXPECT_DOUBLE_EQ(got, c.expected) << c.cell[0] << "," << c.cell[1] << " q " << c.q;
        }
    }
}

TEST(StaticLevel, MirrorPlaneStandsInForTheLayerBelowZero) {
    for (const bool symmetry : {false, true}) {
        Level setup;
        setup.symmetry = symmetry;
        setup.mask[index_of(10, 4, 0)] = 1;
        const StaticLevel level = setup.build(wall_x(10.25f, 0, 16, 0, 16));
        const auto* record = links_of(level, index_of(10, 5, 0));
        ASSERT_NE(record, nullptr);
        // q 15 is (0, 1, 1): its neighbour (10, 4, -1) mirrors to the solid (10, 4, 0).
        EXPECT_EQ(std::isnan((*record)[15]), !symmetry) << symmetry;
    }
}

TEST(StaticLevel, CoveredCellsTakeNoLinksAndNoGroups) {
    Level setup;
    setup.covered = CoveredBox{true, {8, 2, 2}, {16, 10, 10}};
    std::vector<Triangle> statics = wall_x(10.25f, 0, 16, 0, 16);
    const StaticLevel level = setup.build(statics);
    const std::uint64_t cell = index_of(10, 5, 5);
    const auto* record = links_of(level, cell);
    ASSERT_NE(record, nullptr);
    for (double v : *record) EXPECT_TRUE(std::isnan(v));
    ASSERT_TRUE(level.normal_groups.count(cell));
    EXPECT_TRUE(level.normal_groups.at(cell).empty());
    // A cell outside the covered box still groups the wall.
    EXPECT_EQ(level.normal_groups.at(index_of(10, 5, 11)).size(), 1u);

    // A small triangle whose whole reach lies inside the covered box adds nothing anywhere.
    const StaticLevel inner = setup.build({tri({11.2f, 5.2f, 5.2f}, {12, 5.2f, 5.2f}, {12, 6, 6})});
    for (const auto& [c, groups] : inner.normal_groups) EXPECT_TRUE(groups.empty()) << c;
}

TEST(StaticLevel, NormalKeyBuckets) {
    EXPECT_EQ(normal_key({1.0, -1.0, 0.0}), 256u + (0ull << 16) + (128ull << 32));
    EXPECT_EQ(normal_key({-1.0, 1.0, 1.0}), 0u + (256ull << 16) + (256ull << 32));
}

TEST(StaticLevel, TrianglesOfOneBucketFormOneGroup) {
    // The first two face +x, tilted towards +z by less than 1/128 (one bucket); the third faces -x.
    std::vector<Triangle> statics{tri({10.25f, 4, 4}, {10.25f, 6, 4}, {10.24f, 4, 6}),
                                  tri({10.25f, 4, 4}, {10.25f, 6, 4}, {10.238f, 4, 6}),
                                  tri({10.5f, 4, 4}, {10.5f, 6, 6}, {10.5f, 6, 4})};
    const StaticLevel level = Level{}.build(statics);
    const auto& groups = level.normal_groups.at(index_of(10, 5, 5));
    ASSERT_EQ(groups.size(), 2u);
    // (B - A) x (C - A) = (4, 0, -2 dx) with dx the x offset of C.
    const double dx1 = double(10.24f) - double(10.25f), dx2 = double(10.238f) - double(10.25f);
    const double length1 = std::sqrt(16.0 + 4.0 * dx1 * dx1);
    EXPECT_NEAR(groups[0].normal[0], 4.0 / length1, 1e-12);
    EXPECT_NEAR(groups[0].normal[2], -2.0 * dx1 / length1, 1e-12);
    EXPECT_NEAR(groups[0].area_sum[0], 8.0, 1e-9);
    EXPECT_NEAR(groups[0].area_sum[1], 0.0, 1e-9);
    EXPECT_NEAR(groups[0].area_sum[2], -2.0 * (dx1 + dx2), 1e-9);
    EXPECT_EQ(groups[1].normal, (std::array<double, 3>{-1.0, 0.0, 0.0}));
    EXPECT_NEAR(groups[1].area_sum[0], -4.0, 1e-9);
}

TEST(StaticLevel, OpenModelKeepsBytesAndClosedModelCrossings) {
    for (const bool closed : {false, true}) {
        Level setup;
        setup.closed = closed;
        const StaticLevel level = setup.build(test::box_triangles({2, 2, 2}, {7, 7, 7}));
        EXPECT_EQ(level.surface_bytes.has_value(), !closed);
        EXPECT_EQ(level.surface_crossings.has_value(), closed);
        if (level.surface_bytes) {
            EXPECT_EQ((*level.surface_bytes)[index_of(2, 4, 4)], 1);
            EXPECT_EQ((*level.surface_bytes)[index_of(4, 4, 4)], 0);
        }
    }
}

TEST(StaticLevel, NoMovingTrianglesLeaveTheNearRegionEmpty) {
    const std::vector<std::uint32_t> mask(std::size_t(kDims[0]) * kDims[1] * kDims[2], 0);
    const auto statics = wall_x(10.25f, 0, 16, 0, 16);
    const auto level = build_static_level_parallel(statics, kDims, false, {}, false, mask, kCells, {});
    ASSERT_TRUE(level.has_value());
    EXPECT_TRUE(level->near_cells.empty());
    EXPECT_TRUE(level->normal_groups.empty());
    EXPECT_TRUE(level->surface_bytes.has_value());
}

bool same_bits(const StaticLevel& a, const StaticLevel& b) {
    if (a.near_cells != b.near_cells || a.static_links.size() != b.static_links.size()) return false;
    if (std::memcmp(a.static_links.data(), b.static_links.data(), a.static_links.size() * sizeof(a.static_links[0])))
        return false;
    if (a.surface_bytes != b.surface_bytes || a.normal_groups.size() != b.normal_groups.size()) return false;
    for (const auto& [cell, groups] : a.normal_groups) {
        const auto other = b.normal_groups.find(cell);
        if (other == b.normal_groups.end() || other->second.size() != groups.size()) return false;
        for (std::size_t i = 0; i < groups.size(); ++i)
            if (groups[i].normal != other->second[i].normal || groups[i].area_sum != other->second[i].area_sum)
                return false;
    }
    return a.near_lo == b.near_lo && a.near_hi == b.near_hi;
}

// A static wall of many triangles beside a moving box, in model units that the identity
// placement maps onto the lattice one to one.
struct AnimatedModel {
    TriangleMesh mesh;
    std::vector<AnimationEntry> ranges;
    std::vector<std::uint32_t> mask = std::vector<std::uint32_t>(std::size_t(kDims[0]) * kDims[1] * kDims[2], 0);

    AnimatedModel() {
        std::vector<Triangle> triangles;
        const int n = 92;  // 16928 wall triangles: enough for several chunks
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) {
                const float y0 = 14.0f * float(j) / n, y1 = 14.0f * float(j + 1) / n;
                const float z0 = 14.0f * float(k) / n, z1 = 14.0f * float(k + 1) / n;
                for (const Triangle& t : wall_x(7.3f + 0.01f * float((j + k) % 7), y0, y1, z0, z1))
                    triangles.push_back(t);
            }
        const std::uint64_t first = triangles.size();
        for (const Triangle& t : moving_box()) triangles.push_back(t);
        ranges.push_back({first, triangles.size()});
        triangles.push_back(tri({0, 0, 0}, {0.5f, 0, 0}, {0, 0.5f, 15}));  // bounds 0..14 x 0..14 x 0..15
        mesh = test::mesh_of(std::move(triangles));
        for (std::int64_t z = 4; z <= 5; ++z)
            for (std::int64_t y = 4; y <= 5; ++y)
                for (std::int64_t x = 12; x <= 13; ++x) mask[index_of(x, y, z)] = 1;
    }

    StaticLevelRequest request() const {
        LevelGrid grid;
        // Origin on the bounds centre: model and lattice coordinates agree.
        grid.placement = test::identity_axes_placement({7.0, 7.0, 7.5});
        grid.dims = kDims;
        return StaticLevelRequest{mesh, grid, ranges, mask, SweepBox{{11, 3, 3}, {15, 7, 7}}, 2, 0};
    }
};

TEST(StaticLevel, SameResultForAnyWorkerCountAndItsConsoleLine) {
    const AnimatedModel model;
    std::optional<StaticLevel> levels[2];
    const std::uint64_t caps[2] = {1, 8};
    for (int i = 0; i < 2; ++i) {
        set_par_worker_cap(caps[i]);
        testing::internal::CaptureStdout();
        levels[i] = build_animation_static_level(model.request());
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(levels[i].has_value());
        EXPECT_NE(out.find("Animation: static geometry level 2 in "), std::string::npos) << out;
        EXPECT_NE(out.find(fmt::format(" s ({} cells)\n", levels[i]->near_cells.size())), std::string::npos) << out;
    }
    set_par_worker_cap(0);
    EXPECT_TRUE(same_bits(*levels[0], *levels[1]));
    // The wall lies within reach of the near region, so its cells carry groups and links.
    const auto* record = links_of(*levels[0], index_of(7, 5, 5));
    ASSERT_NE(record, nullptr);
    EXPECT_NEAR((*record)[1], 0.17, 0.035);  // from the centre 7.5 to the wall at 7.30..7.36
    EXPECT_FALSE(levels[0]->normal_groups.at(index_of(7, 5, 5)).empty());
}

TEST(StaticLevel, DebugSwitchPrintsTheStageTimes) {
    ::setenv("KESTRUM_SPLIT_DEBUG", "", 1);
    testing::internal::CaptureStdout();
    const StaticLevel level = Level{}.build(wall_x(10.25f, 0, 16, 0, 16));
    const std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("KESTRUM_SPLIT_DEBUG");
    EXPECT_NE(out.find("static level 24x16x16: surface + near "), std::string::npos) << out;
    EXPECT_NE(out.find(" ms (2 triangles), links "), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format(" ms, {} cells\n", level.near_cells.size())), std::string::npos) << out;
}

TEST(StaticLevel, UnplaceableSweepGivesNone) {
    AnimatedModel model;
    StaticLevelRequest request = model.request();
    request.grid.placement.up_axis = 0;  // up and front on one axis
    EXPECT_FALSE(build_animation_static_level(request).has_value());
}

}  // namespace
}  // namespace kestrum
