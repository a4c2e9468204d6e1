/*
 * Tests the last step of a refinement geometry build, where the lattices and normals of each level
 * become the LevelGeometry handed on. A child level's box is first checked against its parent,
 * which yields a layout or an error text. Assembly then takes plan, parameters, layouts and shared
 * builder output together, decodes links and normals cell by cell and marks the cells a level
 * doesn't own. The fixtures are tiny hand-made levels whose masks, records and layouts the tests
 * alter one at a time. The last tests cover the hash line that is printed on request to compare
 * builds.
 */
#include "refine/levels/level_geometry_assembly.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "refine/ahead/mesh_content_hash.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

// Both the parent box check and the assembly answer with this same text.
constexpr const char* kLayout = "Invalid Precise refinement box or grid";

RefinementLevel grid(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    RefinementLevel level;
    level.nx = nx;
    level.ny = ny;
    level.nz = nz;
    return level;
}

// A child over parent cells lo..hi with the dimensions that box implies.
RefinementLevel child_over(std::array<std::int32_t, 3> lo, std::array<std::int32_t, 3> hi, bool floor = false,
                           bool symmetry = false) {
    // Two child cells per parent spacing between lo and hi, plus four. A range of 2..9 gives 2 * 7
    // + 4 = 18 cells. A side on the floor or on the symmetry plane has no halo cell at its low
    // end, hence one less: 0..5 on the floor gives 2 * 5 + 3 = 13.
    RefinementLevel level = grid(2 * (hi[0] - lo[0]) + 4, 2 * (hi[1] - lo[1]) + 4 - (floor ? 1 : 0),
                                 2 * (hi[2] - lo[2]) + 4 - (symmetry ? 1 : 0));
    ParentBox box;
    box.lo = lo;
    box.hi = hi;
    box.on_floor = floor;
    box.on_symmetry = symmetry;
    level.parent_box = box;
    return level;
}

TEST(ParentBoxCheck, AcceptsAPlannedPairAndDescribesIt) {
    const RefinementLevel parent = grid(20, 16, 12);
    // The y range starts at parent cell 0 with the floor flag set, so its ghost count is 0, while
    // x and z border on parent cells and get 1. Sizes count both ends: 2..9 is 8 cells and 0..5 is
    // 6.
    const auto layout = check_refinement_parent_box(parent, child_over({2, 0, 1}, {9, 5, 4}, true, false));
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->parent_nx, 20u);
    EXPECT_EQ(layout->box_lo_x, 2u);
    EXPECT_EQ(layout->box_size_x, 8u);
    EXPECT_EQ(layout->box_size_y, 6u);
    EXPECT_EQ(layout->ghost_x, 1u);
    EXPECT_EQ(layout->ghost_y, 0u);
    EXPECT_EQ(layout->ghost_z, 1u);
    EXPECT_EQ(layout->child_ny, 2u * 5 + 3);
    EXPECT_EQ(layout->on_floor, 1);
    EXPECT_EQ(layout->on_symmetry, 0);
}

TEST(ParentBoxCheck, RejectsBadBoxes) {
    const RefinementLevel parent = grid(20, 16, 12);
    struct Case {
        const char* what;
        RefinementLevel child;
        std::string error;
    };
    RefinementLevel no_box = grid(10, 10, 10);
    RefinementLevel wrong_dims = child_over({2, 2, 2}, {8, 8, 8});
    // The box itself stays valid, so the check gets as far as comparing dimensions and answers
    // with its other message.
    wrong_dims.nz += 2;
    // The rules behind these rows: lo is at least 1 unless the side lies on the floor or the
    // symmetry plane, where it must be 0. The upper end leaves one parent cell free, so hi is at
    // most n - 2. A box spans at least four cells per axis.
    const Case cases[] = {
        {"no box", no_box, "Missing refinement parent box"},
        {"lo.x = 0", child_over({0, 2, 2}, {8, 8, 8}), kLayout},
        {"hi.x = nx - 1", child_over({2, 2, 2}, {19, 8, 8}), kLayout},
        {"three cells", child_over({2, 2, 2}, {4, 8, 8}), kLayout},
        {"floor flag with lo.y 1", child_over({2, 1, 2}, {8, 8, 8}, true), kLayout},
        {"lo.y 0 without the floor", child_over({2, 0, 2}, {8, 8, 8}), kLayout},
        {"lo.z 0 without symmetry", child_over({2, 2, 0}, {8, 8, 8}), kLayout},
        {"hi.z = nz - 1", child_over({2, 2, 2}, {8, 8, 11}), kLayout},
        {"dims", wrong_dims, "Refinement geometry child dimensions do not match its parent box"},
    };
    for (const auto& c : cases) {
        const auto layout = check_refinement_parent_box(parent, c.child);
        ASSERT_FALSE(layout) << c.what;
        EXPECT_EQ(layout.error(), c.error) << c.what;
    }
    // The tightest box that passes: lo is 1 on each axis, x has just the four cells 1..4, and y
    // and z end at 14 = 16 - 2 and 10 = 12 - 2.
    EXPECT_TRUE(check_refinement_parent_box(parent, child_over({1, 1, 1}, {4, 14, 10})));
    EXPECT_EQ(check_refinement_parent_box(grid(2, 16, 12), child_over({1, 1, 1}, {4, 4, 4})).error(), kLayout);
}

// One cell of a level: its mask value and, for a boundary cell, its 27 link bytes.
struct LevelFixture {
    RefinementLevel level;
    LevelLattice lattice;
    LevelNormals normals;
};

// Each record has seven link words, 28 bytes for 27 directions, with every byte at 127. Its two
// normal words are 1000 + 2r and 1001 + 2r, so a value tells which record it came from. The mask
// starts at zero; a test ties a cell to record r by writing 2 + r into it.
LevelFixture small_level(std::uint32_t n, std::uint32_t boundary_cells) {
    LevelFixture f;
    f.level = grid(n, n, n);
    f.lattice.mask.assign(std::size_t{n} * n * n, 0);
    f.lattice.boundary_count = boundary_cells;
    f.lattice.links.assign(7 * std::size_t{boundary_cells}, 0x7f7f7f7fu);
    f.normals.stride = 2;
    for (std::uint32_t r = 0; r < 2 * boundary_cells; ++r) f.normals.values.push_back(1000 + r);
    return f;
}

TriangleMesh tiny_mesh() {
    return make_triangle_mesh({Triangle{{{{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}}}}});
}

// Copies the fixtures into new shared vectors for each call, so a fixture can be reused or altered
// afterwards. Layouts are passed as they are, one for each child level, and none for a single
// level.
std::expected<std::vector<LevelGeometry>, std::string> assemble(const std::vector<LevelFixture>& levels,
                                                                const std::vector<ParentBoxLayout>& layouts) {
    RefinementPlan plan;
    std::vector<LevelBuildParams> params;
    auto lattices = std::make_shared<std::vector<LevelLattice>>();
    auto normals = std::make_shared<std::vector<LevelNormals>>();
    for (const auto& f : levels) {
        plan.levels.push_back(f.level);
        params.push_back(LevelBuildParams{});
        // A value other than zero, so that a test can see it arrive in the assembled level.
        params.back().symmetry = 1;
        lattices->push_back(f.lattice);
        normals->push_back(f.normals);
    }
    return assemble_level_geometry(tiny_mesh(), plan, params, layouts, lattices, normals);
}

TEST(LevelAssembly, DecodesLinksAndAttachesNormals) {
    LevelFixture f = small_level(4, 2);
    // Mask values read as 1 for solid and 2 + r for the boundary cell of record r. The cells are
    // out of record order on purpose: cell 6 has record 1 and cell 9 record 0, so an assembly that
    // numbered records by cell position would fail.
    f.lattice.mask[5] = 1;
    f.lattice.mask[6] = 3;  // record 1
    f.lattice.mask[9] = 2;  // record 0
    f.lattice.links[7 * 1 + 0] = 0x000000ffu;  // record 1, direction 0: byte 255
    f.lattice.links[7 * 1 + 6] = 0xab7f7f00u;  // byte 27 is never read; direction 24 is 0
    const auto levels = assemble({f}, {});
    ASSERT_TRUE(levels) << levels.error();
    ASSERT_EQ(levels->size(), 1u);
    const LevelGeometry& g = (*levels)[0];
    ASSERT_EQ(g.link_fractions.size(), 54u);
    // A byte b becomes (b + 0.5) / 256, the middle of its step, so even 0 and 255 stay strictly
    // between 0 and 1. Direction q is byte q % 4 of word q / 4, lowest byte first, which puts
    // direction 24 in the low byte of word 6.
    EXPECT_EQ(g.link_fractions[27 + 0], 255.5f / 256.0f);
    EXPECT_EQ(g.link_fractions[27 + 24], 0.5f / 256.0f);
    EXPECT_EQ(g.link_fractions[27 + 26], 127.5f / 256.0f);
    EXPECT_EQ(g.link_fractions[5], 127.5f / 256.0f);
    // Two words per record: both stay with their cell.
    EXPECT_EQ(g.cell_normal[6], (std::pair<std::uint32_t, std::uint32_t>{1002, 1003}));
    EXPECT_EQ(g.cell_normal[9], (std::pair<std::uint32_t, std::uint32_t>{1000, 1001}));
    EXPECT_EQ(g.cell_normal[0], (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
    EXPECT_EQ(g.solid[5], 1);
    EXPECT_EQ(g.solid[6], 0);
    EXPECT_EQ(g.mask, f.lattice.mask);
    EXPECT_EQ(g.links, f.lattice.links);
    EXPECT_EQ(g.symmetry, 1);
    // A single level owns every cell.
    EXPECT_EQ(g.skip, std::vector<std::uint32_t>(64, 0));
}

TEST(LevelAssembly, OneNormalWordPerRecordLeavesTheSecondZero) {
    LevelFixture f = small_level(3, 2);
    // With one word per record the word index is the record number itself: mask value 3 means
    // record 1 and so 501.
    f.normals.stride = 1;
    f.normals.values = {500, 501};
    f.lattice.mask[4] = 3;
    f.lattice.mask[13] = 2;
    const auto levels = assemble({f}, {});
    ASSERT_TRUE(levels) << levels.error();
    EXPECT_EQ((*levels)[0].cell_normal[4], (std::pair<std::uint32_t, std::uint32_t>{501, 0}));
    EXPECT_EQ((*levels)[0].cell_normal[13], (std::pair<std::uint32_t, std::uint32_t>{500, 0}));
}

TEST(LevelAssembly, NoBoundaryCellsGivesEmptyFractionsAndZeroNormals) {
    const auto levels = assemble({small_level(3, 0)}, {});
    ASSERT_TRUE(levels);
    EXPECT_TRUE((*levels)[0].link_fractions.empty());
    // Normals are stored per cell and not per record, so all 27 entries exist even without a
    // boundary cell.
    EXPECT_EQ((*levels)[0].cell_normal.size(), 27u);
}

TEST(LevelAssembly, RejectsRecordsThatDoNotMatchTheMask) {
    struct Case {
        const char* what;
        void (*damage)(LevelFixture&);
        std::string error;
    };
    // Each row breaks one thing in a level of 4 * 4 * 4 cells with two records, which needs 14
    // link words and 4 normal words. Mask value 4 would mean record 2, but only 0 and 1 exist. In
    // the last row the mask is cut to 4 * 4 * 2 = 32 to fit the new nz, so that only the minimum
    // of three cells per axis can be the cause.
    const Case cases[] = {
        {"short links", [](LevelFixture& f) { f.lattice.links.pop_back(); },
         "Refinement geometry: link/normal records do not match the mask"},
        {"short normals", [](LevelFixture& f) { f.normals.values.pop_back(); },
         "Refinement geometry: link/normal records do not match the mask"},
        {"zero stride", [](LevelFixture& f) { f.normals.stride = 0; },
         "Refinement geometry: link/normal records do not match the mask"},
        {"prefix 2 + O", [](LevelFixture& f) { f.lattice.mask[3] = 2 + 2; },
         "Refinement geometry: boundary prefix out of range"},
        {"mask shorter than the grid", [](LevelFixture& f) { f.lattice.mask.pop_back(); }, kLayout},
        {"grid below 3 cells", [](LevelFixture& f) { f.level.nz = 2; f.lattice.mask.resize(32); }, kLayout},
    };
    for (const auto& c : cases) {
        LevelFixture f = small_level(4, 2);
        c.damage(f);
        const auto levels = assemble({f}, {});
        ASSERT_FALSE(levels) << c.what;
        EXPECT_EQ(levels.error(), c.error) << c.what;
    }
}

TEST(LevelAssembly, SkipsCellsUnderTheChildBoxAndOnTheHaloTowardTheParent) {
    const RefinementLevel parent_level = grid(8, 8, 8);
    for (bool floor : {false, true}) {
        const RefinementLevel child_level = child_over({2, floor ? 0 : 2, 3}, {5, 5, 6}, floor);
        const auto layout = check_refinement_parent_box(parent_level, child_level);
        ASSERT_TRUE(layout) << layout.error();
        LevelFixture parent = small_level(8, 0);
        // small_level makes cubes only, so the level and the mask are replaced right away with the
        // child's real dimensions. Those differ per axis in the floor round: 10 in x and z, 13 in
        // y.
        LevelFixture child = small_level(1, 0);
        child.level = child_level;
        child.lattice.mask.assign(std::size_t{child_level.nx} * child_level.ny * child_level.nz, 0);
        const auto levels = assemble({parent, child}, {*layout});
        ASSERT_TRUE(levels) << levels.error();
        const auto& parent_skip = (*levels)[0].skip;
        for (std::uint32_t z = 0; z < 8; ++z) {
            for (std::uint32_t y = 0; y < 8; ++y) {
                for (std::uint32_t x = 0; x < 8; ++x) {
                    // The box limits are inclusive on both ends: 4 * 4 * 4 = 64 parent cells are
                    // skipped without the floor, and 4 * 6 * 4 = 96 when y starts at 0.
                    const bool inside = x >= 2 && x <= 5 && y >= (floor ? 0u : 2u) && y <= 5 && z >= 3 && z <= 6;
                    EXPECT_EQ(parent_skip[x + 8 * (y + 8 * z)], inside ? 1u : 0u) << x << y << z;
                }
            }
        }
        const auto& child_skip = (*levels)[1].skip;
        const std::uint32_t nx = child_level.nx, ny = child_level.ny, nz = child_level.nz;
        for (std::uint32_t z = 0; z < nz; ++z) {
            for (std::uint32_t y = 0; y < ny; ++y) {
                for (std::uint32_t x = 0; x < nx; ++x) {
                    // The halo is one cell thick on each side that faces the parent. On the floor
                    // the plane y = 0 belongs to the child itself and must not be skipped.
                    const bool halo = x == 0 || x == nx - 1 || y == ny - 1 || z == 0 || z == nz - 1 || (!floor && y == 0);
                    EXPECT_EQ(child_skip[x + nx * (y + ny * z)], halo ? 1u : 0u) << floor << " " << x << y << z;
                }
            }
        }
    }
}

TEST(LevelAssembly, LevelDimsMustMatchTheLayouts) {
    const RefinementLevel parent_level = grid(8, 8, 8);
    const RefinementLevel child_level = child_over({2, 2, 2}, {5, 5, 5});
    auto layout = check_refinement_parent_box(parent_level, child_level);
    ASSERT_TRUE(layout);
    // The child matches its box, 2 * 3 + 4 = 10 cells per axis, so the altered parent width is the
    // one thing that disagrees with the plan.
    layout->parent_nx = 9;
    LevelFixture parent = small_level(8, 0);
    LevelFixture child = small_level(10, 0);
    child.level = child_level;
    const auto levels = assemble({parent, child}, {*layout});
    ASSERT_FALSE(levels);
    EXPECT_EQ(levels.error(), kLayout);
}

TEST(LevelAssembly, ReleasesItsSharesOfTheBuilderOutput) {
    LevelFixture f = small_level(3, 0);
    auto lattices = std::make_shared<std::vector<LevelLattice>>(1, f.lattice);
    auto normals = std::make_shared<std::vector<LevelNormals>>(1, f.normals);
    RefinementPlan plan;
    plan.levels.push_back(f.level);
    const std::vector<LevelBuildParams> params(1);
    // A weak pointer doesn't keep the vector alive. With both shares moved into the call, it has
    // expired afterwards only if neither the function nor its result still holds one. The assemble
    // helper isn't used because it hides its shared vectors from the test.
    std::weak_ptr<std::vector<LevelLattice>> watch = lattices;
    ASSERT_TRUE(assemble_level_geometry(tiny_mesh(), plan, params, {}, std::move(lattices), std::move(normals)));
    EXPECT_TRUE(watch.expired());
}

TEST(GeometryHash, FnvOverWords) {
    // Nothing to hash leaves the 64-bit FNV offset basis. Each step takes a whole 32-bit word, not
    // a byte, so the single word 1 is one XOR followed by one multiplication by the prime.
    EXPECT_EQ(fnv1a_words({}), 0xcbf29ce484222325ull);
    const std::uint32_t one[] = {1};
    EXPECT_EQ(fnv1a_words(one), (0xcbf29ce484222325ull ^ 1u) * 0x100000001b3ull);
}

std::string captured_hash_line(const std::vector<LevelFixture>& levels) {
    testing::internal::CaptureStdout();
    const auto result = assemble(levels, {});
    // The capture ends before the EXPECT, so that a failure message reaches the real output and
    // not the captured text.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result);
    return out;
}

TEST(GeometryHash, PrintedOnRequestAndStableAcrossBuilds) {
    LevelFixture a = small_level(4, 1);
    a.lattice.mask[7] = 2;
    const LevelFixture b = small_level(3, 0);
    {
        ScopedEnv unset("KESTRUM_GEOM_HASH", std::nullopt);
        EXPECT_EQ(captured_hash_line({a, b}), "");
    }
    ScopedEnv on("KESTRUM_GEOM_HASH", "");
    const std::string line = captured_hash_line({a, b});
    EXPECT_EQ(line, fmt::format("GEOM HASH model {:016x}: {:016x} {:016x}\n", mesh_content_hash(tiny_mesh()),
                                level_geometry_hash(a.lattice, a.normals), level_geometry_hash(b.lattice, b.normals)));
    EXPECT_EQ(captured_hash_line({a, b}), line);

    LevelFixture changed = a;
    // Flips one bit in a normal word of level 0, which has to change that level's hash and no
    // other.
    changed.normals.values[1] ^= 1u;
    const std::string other = captured_hash_line({changed, b});
    EXPECT_NE(other, line);
    // The line ends with the hash of the last level, 16 hex digits and a newline, which makes 17
    // characters.
    EXPECT_EQ(other.substr(other.size() - 17), line.substr(line.size() - 17));  // level 1 unchanged

    // A build ahead prints no hash line even with the variable set. The flag is cleared again for
    // the tests that follow, and the check between is an EXPECT so that a failure still reaches
    // that line.
    set_building_ahead(true);
    EXPECT_EQ(captured_hash_line({a, b}), "");
    set_building_ahead(false);
}

}  // namespace
}  // namespace kestrum
