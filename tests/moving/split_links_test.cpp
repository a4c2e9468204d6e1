#include "moving/split_links.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::array<std::uint32_t, 3> kDims{8, 8, 8};

std::uint64_t index_of(std::int64_t x, std::int64_t y, std::int64_t z) {
    return std::uint64_t(x + 8 * (y + 8 * z));
}

// A moving wall x = `x` across the whole grid, facing +x.
std::vector<Triangle> moving_wall(float x) {
    return {Triangle{{Vertex{x, -1, -1}, Vertex{x, 9, -1}, Vertex{x, 9, 9}}},
            Triangle{{Vertex{x, -1, -1}, Vertex{x, 9, 9}, Vertex{x, -1, 9}}}};
}

std::array<double, 27> record_with(int q, double s) {
    std::array<double, 27> r;
    r.fill(std::nan(""));
    r[std::size_t(q)] = s;
    return r;
}

// One boundary cell (3, 3, 3) with link record 3 and a solid neighbour at (2, 3, 3) (q 1).
struct Split {
    std::vector<std::uint32_t> mask = std::vector<std::uint32_t>(512, 0);
    StaticLevel level;
    std::vector<Triangle> moving;
    CoveredBox covered;
    bool symmetry = false;
    std::atomic<std::uint8_t> missing{0};
    std::uint64_t cell = index_of(3, 3, 3);

    Split() {
        mask[cell] = 5;
        mask[index_of(2, 3, 3)] = 1;
        level.near_lo = {1, 1, 1};
        level.near_hi = {6, 6, 6};
    }

    void with_record(const std::array<double, 27>& record) {
        level.near_cells = {cell};
        level.static_links = {record};
    }

    SplitLinkRecord run() {
        const CellTriangleMap map =
            cell_triangle_map_chunk(moving, 0, moving.size(), kDims, symmetry, covered, {-1, -1, -1}, {7, 7, 7});
        const std::vector<std::uint64_t> cells{cell};
        const SplitContext context{cells, kDims, level, covered, mask, symmetry, moving, map, missing};
        const auto out = split_parts_chunk(context, 0, 1);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? SplitLinkRecord{} : out[0];
    }
};

void expect_none_except(const SplitLinkRecord& r, int q, std::uint8_t byte) {
    for (int k = 0; k < 27; ++k) EXPECT_EQ(r.links[std::size_t(k)], k == q ? byte : 127) << "q " << k;
}

TEST(SplitLinks, NearerOfStaticAndMovingShare) {
    struct Case {
        double s;
        std::optional<float> wall;  // x of the moving wall; the link runs from 3.5 to 2.5
        std::uint8_t byte;
    };
    const Case cases[] = {
        {0.7, 3.25f, 64},            // moving hit at 0.25
        {0.3, 2.6f, 76},             // moving hit at 0.9: the static 0.3 wins, floor(76.8)
        {kInf, std::nullopt, 128},   // neither share meets the link
        {kInf, 3.25f, 64},           // only the moving share meets it
        {0.0, std::nullopt, 0},      // 0.002 * 256 floors to 0
        {0.5, std::nullopt, 128},
        {1.0, std::nullopt, 255},
        {127.5 / 256.0, std::nullopt, 127},
    };
    for (const Case& c : cases) {
        Split split;
        split.with_record(record_with(1, c.s));
        if (c.wall) split.moving = moving_wall(*c.wall);
        const SplitLinkRecord r = split.run();
        EXPECT_EQ(r.record, 3);
        expect_none_except(r, 1, c.byte);
        EXPECT_EQ(split.missing.load(), 0) << c.s;
    }
}

TEST(SplitLinks, NoSolidNeighbourGivesAllNoneWithoutLookup) {
    Split split;
    split.mask[index_of(2, 3, 3)] = 0;
    const SplitLinkRecord r = split.run();  // no static record at all
    expect_none_except(r, -1, 0);
    EXPECT_EQ(split.missing.load(), 0);
}

TEST(SplitLinks, CoveredCellTakesUnknownFractionsWithoutLookup) {
    Split split;
    split.covered = CoveredBox{true, {2, 2, 2}, {4, 4, 4}};
    split.moving = moving_wall(3.25f);
    const SplitLinkRecord r = split.run();
    expect_none_except(r, 1, 128);
    EXPECT_EQ(split.missing.load(), 0);
}

TEST(SplitLinks, MirrorPlaneReadsTheLayerAtZeroForMinusOne) {
    for (const bool symmetry : {false, true}) {
        Split split;
        split.symmetry = symmetry;
        split.cell = index_of(3, 3, 0);
        split.mask.assign(512, 0);
        split.mask[split.cell] = 2;
        split.mask[index_of(3, 2, 0)] = 1;  // q 15 = (0, 1, 1) points at (3, 2, -1)
        auto record = record_with(15, kInf);
        record[3] = kInf;  // q 3 = (0, 1, 0) reaches the same solid cell in the plane
        split.with_record(record);
        const SplitLinkRecord r = split.run();
        for (int k = 0; k < 27; ++k) {
            const std::uint8_t expected = k == 3 || (k == 15 && symmetry) ? 128 : 127;
            EXPECT_EQ(r.links[std::size_t(k)], expected) << "q " << k << " symmetry " << symmetry;
        }
        EXPECT_EQ(r.record, 0);
        EXPECT_EQ(split.missing.load(), 0);
    }
}

TEST(SplitLinks, MissingStaticValueRaisesTheFlagAndExplains) {
    struct Case {
        bool has_record;
        const char* line;
    };
    const Case cases[] = {
        {false, "split link missing: cell [3, 3, 3] q 1 row none box [1, 1, 1]..[6, 6, 6]\n"},
        {true, "split link missing: cell [3, 3, 3] q 1 row nan box [1, 1, 1]..[6, 6, 6]\n"},
    };
    for (const Case& c : cases) {
        Split split;
        if (c.has_record) split.with_record(record_with(2, 0.5));  // slot 1 left NaN
        ::setenv("KESTRUM_SPLIT_DEBUG", "1", 1);
        testing::internal::CaptureStdout();
        const SplitLinkRecord r = split.run();
        const std::string out = testing::internal::GetCapturedStdout();
        ::unsetenv("KESTRUM_SPLIT_DEBUG");
        EXPECT_EQ(out, c.line);
        expect_none_except(r, 1, 128);
        EXPECT_EQ(split.missing.load(), 1);
    }
    Split quiet;
    testing::internal::CaptureStdout();
    quiet.run();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(quiet.missing.load(), 1);
}

struct Normals {
    StaticLevel level;
    std::vector<std::uint8_t> markers = std::vector<std::uint8_t>(512, 0);
    std::atomic<std::uint8_t> missing{0};
    std::array<float, 3> accumulator{0.5f, 0.0f, 0.0f};
    std::vector<std::array<double, 3>> units;

    void run(std::uint64_t cell, std::array<float, 3> reference = {1.0f, 0.0f, 0.0f}) {
        const StaticNormalInput input{markers, level, missing, kDims};
        split_debug_dump_cell(input, cell, reference, accumulator, units);
    }
};

TEST(SplitNormals, GroupsTurnToTheReferenceSide) {
    Normals n;
    const std::uint64_t cell = index_of(3, 3, 3);
    n.markers[cell] = 1;
    n.level.normal_groups[cell] = {NormalGroup{{0.0, 0.0, 1.0}, {0.0, 0.0, 2.0}},     // across: +1
                                   NormalGroup{{-1.0, 0.0, 0.0}, {-3.0, 0.0, 0.0}}};  // against: -1
    n.run(cell);
    ASSERT_EQ(n.units.size(), 2u);
    EXPECT_EQ(n.units[0], (std::array<double, 3>{0.0, 0.0, 1.0}));
    EXPECT_EQ(n.units[1], (std::array<double, 3>{1.0, 0.0, 0.0}));
    EXPECT_EQ(n.accumulator, (std::array<float, 3>{3.5f, 0.0f, 2.0f}));
    EXPECT_EQ(n.missing.load(), 0);
}

TEST(SplitNormals, UnmarkedCellsAndEmptyEntriesChangeNothing) {
    Normals n;
    const std::uint64_t cell = index_of(3, 3, 3);
    n.level.normal_groups[cell] = {NormalGroup{{0.0, 0.0, 1.0}, {0.0, 0.0, 2.0}}};
    n.run(cell);  // marker 0
    n.markers[index_of(4, 3, 3)] = 1;
    n.level.normal_groups[index_of(4, 3, 3)] = {};
    n.run(index_of(4, 3, 3));
    EXPECT_TRUE(n.units.empty());
    EXPECT_EQ(n.accumulator, (std::array<float, 3>{0.5f, 0.0f, 0.0f}));
    EXPECT_EQ(n.missing.load(), 0);
}

TEST(SplitNormals, MarkedCellWithoutEntryRaisesTheFlag) {
    Normals n;
    n.markers[index_of(1, 2, 3)] = 1;
    ::setenv("KESTRUM_SPLIT_DEBUG", "", 1);
    testing::internal::CaptureStdout();
    n.run(index_of(1, 2, 3));
    const std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("KESTRUM_SPLIT_DEBUG");
    EXPECT_EQ(out, "split normal missing: cell [1, 2, 3]\n");
    EXPECT_EQ(n.missing.load(), 1);
    EXPECT_TRUE(n.units.empty());
}

}  // namespace
}  // namespace kestrum
