/*
 * Checks that links and normals put together from a prepared static share and the moving triangles
 * come out as they should. Split and Normals hold small hand-made inputs on a grid of 8 cells a
 * side; a test fills the fields first, and run then sends a single cell through the code. Both
 * carry an atomic flag that is raised when static data that was needed is absent, so most tests
 * check it along with the result. The last test builds a real static level from two boxes and
 * compares the combined normals with those of the whole model.
 */
#include "moving/split_links.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// As a static link value, infinity means that the link is known to meet no static surface. NaN
// means that no value was stored, which is an error when the link is needed.
constexpr double kInf = std::numeric_limits<double>::infinity();
// index_of and the vectors of 512 entries repeat this size as literals.
constexpr std::array<std::uint32_t, 3> kDims{8, 8, 8};

// x runs fastest: (3, 3, 3) is 3 + 8 * (3 + 8 * 3) = 219.
std::uint64_t index_of(std::int64_t x, std::int64_t y, std::int64_t z) {
    return std::uint64_t(x + 8 * (y + 8 * z));
}

// A moving wall x = `x` across the whole grid, facing +x.
std::vector<Triangle> moving_wall(float x) {
    // The corner order makes both normals point to +x. The wall reaches one unit past the grid on
    // each side, so that no link slips by its edge.
    return {Triangle{{Vertex{x, -1, -1}, Vertex{x, 9, -1}, Vertex{x, 9, 9}}},
            Triangle{{Vertex{x, -1, -1}, Vertex{x, 9, 9}, Vertex{x, -1, 9}}}};
}

// NaN fills the other 26 slots, so that a lookup of any link but q shows up as a missing value.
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
        // A boundary cell holds its record plus 2, so 5 stands for record 3.
        mask[cell] = 5;
        // A link runs against its direction q: q 1 is +x and looks at the neighbour on the -x
        // side. With one solid neighbour, this cell has just that one link.
        mask[index_of(2, 3, 3)] = 1;
        level.near_lo = {1, 1, 1};
        level.near_hi = {6, 6, 6};
    }

    // near_cells and static_links run in parallel, one record for each cell. The current value of
    // cell is copied, so a test that changes cell must do so before this call.
    void with_record(const std::array<double, 27>& record) {
        level.near_cells = {cell};
        level.static_links = {record};
    }

    // The triangle map is built here and not in the constructor, because it depends on moving,
    // symmetry and covered, which tests set later.
    SplitLinkRecord run() {
        const CellTriangleMap map =
            cell_triangle_map_chunk(moving, 0, moving.size(), kDims, symmetry, covered, {-1, -1, -1}, {7, 7, 7});
        const std::vector<std::uint64_t> cells{cell};
        // The context is put together from this object's fields and the locals above, which must
        // all live until the chunk is done.
        const SplitContext context{cells, kDims, level, covered, mask, symmetry, moving, map, missing};
        const auto out = split_parts_chunk(context, 0, 1);
        EXPECT_EQ(out.size(), 1u);
        // The size check only records a failure, so an empty result must not be indexed here.
        return out.empty() ? SplitLinkRecord{} : out[0];
    }
};

// 127 is the byte for no link. With q = -1 no slot is exempt and the byte argument is not used.
void expect_none_except(const SplitLinkRecord& r, int q, std::uint8_t byte) {
    for (int k = 0; k < 27; ++k) EXPECT_EQ(r.links[std::size_t(k)], k == q ? byte : 127) << "q " << k;
}

TEST(SplitLinks, NearerOfStaticAndMovingShare) {
    struct Case {
        double s;
        std::optional<float> wall;  // x of the moving wall; the link runs from 3.5 to 2.5
        std::uint8_t byte;
    };
    // The byte is the nearer fraction times 256, rounded down. A wall at 3.25 is met at 3.5 - 3.25
    // = 0.25 and gives 64, ahead of the static 0.7. The ends are limited: 0 is raised to 0.002,
    // and 1.0 would give 256 but is held at 255. With no hit on either side the byte is 128.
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
        // Infinity is a known answer, so it must not raise the flag.
        EXPECT_EQ(split.missing.load(), 0) << c.s;
    }
}

TEST(SplitLinks, NoSolidNeighbourGivesAllNoneWithoutLookup) {
    Split split;
    split.mask[index_of(2, 3, 3)] = 0;
    const SplitLinkRecord r = split.run();  // no static record at all
    expect_none_except(r, -1, 0);
    // A lookup would have found no record and raised the flag, so 0 proves that none took place.
    EXPECT_EQ(split.missing.load(), 0);
}

TEST(SplitLinks, CoveredCellTakesUnknownFractionsWithoutLookup) {
    Split split;
    // The cell lies inside the covered box 2..4. The moving wall would give 64 for this link, but
    // the expected byte is 128: neither share is used there.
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
        // Clears the two cells set by the constructor, so that the pair in layer 0 is all there
        // is.
        split.mask.assign(512, 0);
        // The smallest boundary value, hence record 0 below.
        split.mask[split.cell] = 2;
        split.mask[index_of(3, 2, 0)] = 1;  // q 15 = (0, 1, 1) points at (3, 2, -1)
        // Without symmetry (3, 2, -1) lies outside the grid and q 15 is no link; with it, layer 0
        // is read instead and its solid cell makes one. Infinity then gives 128.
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
    // Two ways to lack a value: the cell has no row at all, or its row holds NaN in the slot. The
    // message tells them apart and names the cell, the link and the near box.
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
        // The link still gets a byte, 128, so only the flag tells this apart from a real miss.
        expect_none_except(r, 1, 128);
        EXPECT_EQ(split.missing.load(), 1);
    }
    // With the debug variable unset nothing is printed, but the flag is raised all the same.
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
    // Starts off zero, so that a sum that overwrote the old value instead of adding to it would be
    // noticed.
    std::array<float, 3> accumulator{0.5f, 0.0f, 0.0f};
    std::vector<std::array<double, 3>> units;

    // Can be called several times on one object: sums and units carry over from one cell to the
    // next.
    void run(std::uint64_t cell, std::array<float, 3> reference = {1.0f, 0.0f, 0.0f}) {
        const StaticNormalInput input{markers, level, missing, kDims};
        split_debug_dump_cell(input, cell, reference, accumulator, units);
    }
};

TEST(SplitNormals, GroupsTurnToTheReferenceSide) {
    Normals n;
    const std::uint64_t cell = index_of(3, 3, 3);
    n.markers[cell] = 1;
    // A group holds a unit normal and the sum that goes into the accumulator. At right angles to
    // the reference it keeps its sign; pointing against it, both vectors are negated.
    n.level.normal_groups[cell] = {NormalGroup{{0.0, 0.0, 1.0}, {0.0, 0.0, 2.0}},     // across: +1
                                   NormalGroup{{-1.0, 0.0, 0.0}, {-3.0, 0.0, 0.0}}};  // against: -1
    n.run(cell);
    ASSERT_EQ(n.units.size(), 2u);
    EXPECT_EQ(n.units[0], (std::array<double, 3>{0.0, 0.0, 1.0}));
    EXPECT_EQ(n.units[1], (std::array<double, 3>{1.0, 0.0, 0.0}));
    // 0.5 + 3 on x from the turned group, and 2 on z from the one left as it was.
    EXPECT_EQ(n.accumulator, (std::array<float, 3>{3.5f, 0.0f, 2.0f}));
    EXPECT_EQ(n.missing.load(), 0);
}

TEST(SplitNormals, UnmarkedCellsAndEmptyEntriesChangeNothing) {
    Normals n;
    const std::uint64_t cell = index_of(3, 3, 3);
    n.level.normal_groups[cell] = {NormalGroup{{0.0, 0.0, 1.0}, {0.0, 0.0, 2.0}}};
    n.run(cell);  // marker 0
    n.markers[index_of(4, 3, 3)] = 1;
    // An entry with no groups is a valid answer, that nothing static contributes here, and differs
    // from having no entry, which raises the flag.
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
    // The message turns the cell index back into coordinates: 209 is 1 + 8 * (2 + 8 * 3).
    EXPECT_EQ(out, "split normal missing: cell [1, 2, 3]\n");
    EXPECT_EQ(n.missing.load(), 1);
    EXPECT_TRUE(n.units.empty());
}

// A static box beside a smaller moving box, placed off the lattice at ten cells per unit.
// No two faces of a box have one area: at a crease the faces' shares then never tie, and
// which of two equal shares wins would be decided by rounding.
TEST(SplitNormals, MovingTrianglesPlusStaticGroupsMatchTheWholeModel) {
    std::vector<Triangle> triangles = test::box_triangles({0, 0, 0}, {1, 0.8f, 1.2f});
    // Must be read before the second box is appended: it is the index of the first moving
    // triangle.
    const std::uint64_t first = triangles.size();
    for (const Triangle& t : test::box_triangles({1.4f, 0.1f, 0.2f}, {2.0f, 0.8f, 0.6f})) triangles.push_back(t);
    // The range excludes its end and has to be taken before the triangles are moved into the mesh.
    const std::vector<AnimationEntry> ranges{{first, triangles.size()}};
    const TriangleMesh mesh = test::mesh_of(std::move(triangles));
    const GridPlacement placement = test::identity_axes_placement({16.37, 10.21, 11.53}, 1.0, 10.0);
    const std::array<std::uint32_t, 3> dims{34, 20, 22};
    const auto lattice = voxelize_into_lattice(mesh, GridSize{34, 20, 22}, placement, false, {}, kFillParity);
    ASSERT_TRUE(lattice.has_value());

    LevelGrid grid;
    grid.placement = placement;
    grid.dims = dims;
    // The moving box stays at rest here, so the sweep box is simply its own bounds.
    const StaticLevelRequest request{mesh, grid, ranges, lattice->mask, SweepBox{{1.4, 0.1, 0.2}, {2.0, 0.8, 0.6}}, 0, 1};
    const auto level = build_animation_static_level(request);
    ASSERT_TRUE(level.has_value());

    std::vector<std::uint8_t> markers(lattice->mask.size(), 0);
    std::size_t marked = 0;
    // Only boundary cells of the near region are marked. That keeps every mask value at 2 or more
    // where the comparison below subtracts 2.
    for (std::uint64_t cell : level->near_cells)
        if (lattice->mask[cell] >= 2) markers[cell] = 1, ++marked;
    ASSERT_GT(marked, 50u);

    const auto moving = place_moving_triangles(mesh, ranges, placement);
    ASSERT_TRUE(moving.has_value());
    std::atomic<std::uint8_t> missing{0};
    // The input refers to markers, level and missing, which must stay alive while the normals are
    // built.
    const StaticNormalInput input{markers, *level, missing, dims};
    const auto whole = build_wall_normals_default(mesh, dims, placement, 0, *lattice, {}, std::nullopt);
    // The same call on the same lattice, but with the moving triangles, the marked cells and a
    // source of static groups added.
    const auto split = build_wall_normals(mesh, dims, placement, 0, *lattice, {}, std::nullopt, 4,
                                          std::span<const Triangle>(*moving), std::span<const std::uint8_t>(markers),
                                          static_bin_normals(input));
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(split.has_value());
    // Every marked cell must have had an entry in the level, even if an empty one.
    EXPECT_EQ(missing.load(), 0);
    std::size_t static_share = 0;
    for (std::uint64_t cell = 0; cell < markers.size(); ++cell) {
        if (!markers[cell]) continue;
        // Record number times words per cell; the same offset serves both results.
        const std::size_t record = (lattice->mask[cell] - 2) * whole->words_per_cell;
        const std::uint32_t a = whole->words[record], b = split->words[record];
        for (int byte = 0; byte < 3; ++byte) {
            // The three low bytes are signed, so 0xFF and 0x00 count as one step apart, not 255.
            // One step is allowed because the shares are summed in another order.
            const int ca = std::int8_t(a >> (8 * byte)), cb = std::int8_t(b >> (8 * byte));
            EXPECT_LE(std::abs(ca - cb), 1) << "cell " << cell << " byte " << byte;
        }
        // The top byte has no such tolerance and must be equal.
        EXPECT_EQ(a >> 24, b >> 24) << "cell " << cell;
        if (!level->normal_groups.at(cell).empty()) ++static_share;
    }
    // Both shares take part: cells of the static box near the moving one take groups.
    EXPECT_GT(static_share, 10u);
}

}  // namespace
}  // namespace kestrum
