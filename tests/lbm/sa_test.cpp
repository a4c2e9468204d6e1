/*
 * Checks the wall-distance pass and the CPU update of an SA eddy-viscosity field, plus the helpers
 * that choose GPU step sizes and compare packed GPU eddy values with CPU ones. Data runs from a
 * cell mask through sa_wall_distance_cpu, which packs four distance bytes per word, into
 * sa_update_cpu along with packed flow fields and the previous ν̃ values. SaFixture holds one
 * accepted set of these inputs, and the update tests vary their own copies and compare the result
 * with a formula, a limit or a second run. Its distances are computed once in the constructor, so
 * a later mask change does not reach them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "lbm/gpu_sadist.hpp"
#include "lbm/sa.hpp"
#include "lbm/sa_gpu.hpp"

namespace kestrum {
namespace {

// Cell i sits in word i / 4, lowest byte first: cell 6 is bits 16 to 23 of word 1. The index is
// not checked, so i must lie inside the packed list.
std::uint32_t byte_at(const std::vector<std::uint32_t>& words, std::size_t i) {
    return (words[i / 4] >> (8 * (i % 4))) & 0xffu;
}

// x runs fastest, then y, then z: in a 5×5×5 grid (2, 2, 2) becomes 2 + 5 · (2 + 5 · 2) = 62.
// Coordinates are widened before the arithmetic, so a negative one would wrap to a huge index.
std::size_t index_of(GridDims d, int x, int y, int z) {
    return static_cast<std::size_t>(x) + d.nx * (static_cast<std::size_t>(y) + d.ny * static_cast<std::size_t>(z));
}

// The result is dereferenced without a check, so a velocity that pack_macro_field refuses must not
// be passed here.
PackedField packed(float ux, float uy, float uz) { return *pack_macro_field(ux, uy, uz, 1.0f); }

// A byte holds ten times the distance to the solid's face, which is the chamfer length less half a
// cell, rounded. An edge step gives (4/3 − 0.5) · 10 = 8.33, so 8. The far corner (4, 4, 4) takes
// two corner steps, (10/3 − 0.5) · 10 = 28.3, so 28.
TEST(SaWallDistance, SingleSolidCellGivesChamferBytes) {
    const GridDims d{5, 5, 5};
    std::vector<std::uint32_t> mask(125, 0u);
    mask[index_of(d, 2, 2, 2)] = 1;
    const auto words = sa_wall_distance_cpu(d, mask, false);
    ASSERT_TRUE(words.has_value());
    // 125 cells at four bytes per word need 31.25 words, rounded up to 32.
    ASSERT_EQ(words->size(), 32u);
    struct Case {
        int x, y, z;
        std::uint32_t byte;
    };
    // Face 1 → 5, edge 4/3 → 8, corner 5/3 → 12, two faces 2 → 15, the solid itself 0.
    for (const Case c : {Case{3, 2, 2, 5}, Case{2, 1, 2, 5}, Case{2, 2, 1, 5}, Case{3, 3, 2, 8}, Case{1, 2, 3, 8},
                         Case{3, 3, 3, 12}, Case{1, 1, 1, 12}, Case{4, 2, 2, 15}, Case{2, 2, 0, 15}, Case{2, 2, 2, 0},
                         Case{4, 4, 4, 28}}) {
        EXPECT_EQ(byte_at(*words, index_of(d, c.x, c.y, c.z)), c.byte) << c.x << "," << c.y << "," << c.z;
    }
}

// The mirror is switched on here, which shows that the symmetry plane itself does not count as a
// wall. The 42 cells fill ten and a half words, so the loop stops before the two spare bytes of
// the last one.
TEST(SaWallDistance, NoSolidGives255Everywhere) {
    const GridDims d{7, 3, 2};
    const std::vector<std::uint32_t> mask(42, 0u);
    const auto words = sa_wall_distance_cpu(d, mask, true);
    ASSERT_TRUE(words.has_value());
    ASSERT_EQ(words->size(), 11u);
    for (std::size_t i = 0; i < 42; ++i) EXPECT_EQ(byte_at(*words, i), 255u) << i;
}

// Codes 2 and 7 get the same distances as fluid would: one and two cells from the solid at x = 0
// give 5 and 15.
TEST(SaWallDistance, BoundaryCodesAreNotSolid) {
    const GridDims d{4, 1, 1};
    const std::vector<std::uint32_t> mask{1, 2, 7, 0};
    const auto words = sa_wall_distance_cpu(d, mask, false);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ((*words)[0], 0u | (5u << 8) | (15u << 16) | (25u << 24));
}

// The byte reaches its top at d = 26, where 25.5 · 10 = 255. At d = 39 the value would be 385, and
// cutting that to eight bits would give 129, a much nearer wall, so it has to clamp.
TEST(SaWallDistance, FarCellsSaturate) {
    const GridDims d{40, 1, 1};
    std::vector<std::uint32_t> mask(40, 0u);
    mask[0] = 1;
    const auto words = sa_wall_distance_cpu(d, mask, false);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(byte_at(*words, 26), 255u);  // d = 26: 25.5 cells from the face
    EXPECT_EQ(byte_at(*words, 25), 245u);
    EXPECT_EQ(byte_at(*words, 39), 255u);
}

// The mirror reads z = −1 as z = 0: a grid with the mirror equals the upper half of
// the grid mirrored explicitly.
TEST(SaWallDistance, MirrorMatchesExplicitMirroredGrid) {
    const GridDims half{6, 5, 4};
    const GridDims full{6, 5, 8};
    std::vector<std::uint32_t> mask_half(half.nx * half.ny * half.nz, 0u), mask_full(full.nx * full.ny * full.nz, 0u);
    const auto solid = [](int x, int y, int z) { return (x == 1 && y == 3 && z == 0) || (x == 4 && y == 0 && z == 2); };
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x) {
                if (!solid(x, y, z)) continue;
                mask_half[index_of(half, x, y, z)] = 1;
                // Layer z of the half grid becomes layer 4 + z and its image 3 − z. The solid at z
                // = 0 therefore fills layers 4 and 3, the one at z = 2 layers 6 and 1.
                mask_full[index_of(full, x, y, 4 + z)] = 1;
                mask_full[index_of(full, x, y, 3 - z)] = 1;
            }
    const auto mirrored = sa_wall_distance_cpu(half, mask_half, true);
    const auto explicit_grid = sa_wall_distance_cpu(full, mask_full, false);
    ASSERT_TRUE(mirrored && explicit_grid);
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x)
                EXPECT_EQ(byte_at(*mirrored, index_of(half, x, y, z)), byte_at(*explicit_grid, index_of(full, x, y, 4 + z)));
}

TEST(SaWallDistance, RefusesBadGridOrMask) {
    const std::vector<std::uint32_t> mask(8, 0u);
    // The grids ask for 0, 12 and 2147483647 cells, so each of them also disagrees with the mask
    // of 8.
    for (const GridDims d : {GridDims{0, 2, 2}, GridDims{2, 2, 3}, GridDims{2147483647u, 1, 1}}) {
        const auto words = sa_wall_distance_cpu(d, mask, false);
        ASSERT_FALSE(words.has_value());
        EXPECT_EQ(message(words.error()), "SA grid, field lengths, settings or numerical values are invalid");
    }
}

// A small grid with a solid cell, a boundary cell and a sheared flow.
struct SaFixture {
    GridDims dims{6, 4, 3};
    std::vector<PackedField> fields;
    std::vector<std::uint32_t> mask;
    std::vector<std::uint32_t> distances;
    std::vector<float> previous;
    // The values are positional and depend on the member order of SaSettings. Tests below build on
    // mode 1, ν = 1e-4 and a start column of 0, which freezes no column.
    SaSettings settings{1, 0.7f, 8.0f, 1e-4f, 0.05f, 0.0f};

    SaFixture() {
        const std::size_t n = std::size_t{dims.nx} * dims.ny * dims.nz;
        mask.assign(n, 0u);
        mask[index_of(dims, 3, 1, 1)] = 1;
        // The boundary cell shares a face with the solid, so its distance byte is 5. The
        // wall-value tests use that as y = 0.5.
        mask[index_of(dims, 2, 1, 1)] = 2;
        for (std::size_t i = 0; i < n; ++i) {
            const float x = static_cast<float>(i % dims.nx), y = static_cast<float>((i / dims.nx) % dims.ny);
            const float z = static_cast<float>(i / (dims.nx * dims.ny));
            // ux varies along y, uy along x and uz along z, so the flow has a gradient on each
            // axis. The solid cell is at rest.
            fields.push_back(mask[i] == 1 ? packed(0, 0, 0) : packed(0.02f + 0.01f * y, 0.004f * std::sin(x), 0.003f * (z - 1.0f)));
            // Seven levels from 3e-4 to 3.6e-4 repeat along the index. Neighbours lie 1, 6 or 24
            // entries apart, none a multiple of 7, so adjacent cells differ on each axis and
            // diffusion has something to act on.
            previous.push_back(3e-4f + 1e-5f * static_cast<float>(i % 7));
        }
        distances = *sa_wall_distance_cpu(dims, mask, false);
    }

    // The constructor's distances assume no symmetry plane, so a run with symmetry set needs them
    // rebuilt with the mirror on, as the mirrored-grid test does.
    std::expected<SaUpdate, SaError> run(bool symmetry = false) const {
        return sa_update_cpu(dims, symmetry, fields, mask, distances, previous, settings);
    }
};

TEST(SaUpdateCpu, RefusesInvalidSettingsAndLengths) {
    SaFixture base;
    // The unchanged fixture has to be accepted first, otherwise a refusal below could not be put
    // down to the one change under test.
    ASSERT_TRUE(base.run().has_value());
    struct Case {
        const char* name;
        void (*change)(SaFixture&);
    };
    // Each case edits a fresh fixture, so changes do not add up. In a 16-bit float 0x7c00 is
    // infinity, the code just above the largest finite value 0x7bff.
    const Case cases[] = {
        {"limit 70000", [](SaFixture& f) { f.settings.limit = 70000.0f; }},
        {"dt 0", [](SaFixture& f) { f.settings.dt = 0.0f; }},
        {"x start -1", [](SaFixture& f) { f.settings.x_start = -1.0f; }},
        {"distance list one word short", [](SaFixture& f) { f.distances.pop_back(); }},
        {"nu below 1e-12", [](SaFixture& f) { f.settings.nu = 1e-13f; }},
        {"DDES length 0 in mode 1", [](SaFixture& f) { f.settings.ddes_length = 0.0f; }},
        {"previous NaN", [](SaFixture& f) { f.previous[5] = std::nanf(""); }},
        {"mask one short", [](SaFixture& f) { f.mask.pop_back(); }},
        {"field that does not unpack", [](SaFixture& f) { f.fields[4].words[0] = 0x7c00u; }},
    };
    for (const Case& c : cases) {
        SaFixture f;
        c.change(f);
        const auto result = f.run();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(message(result.error()), "SA grid, field lengths, settings or numerical values are invalid") << c.name;
    }
}

TEST(SaUpdateCpu, ColumnsBeforeXStartKeepTheirValueWithoutEddy) {
    SaFixture f;
    // The start column takes precedence over the mask: the boundary cell at x = 2 and the solid at
    // x = 3 also keep their old value here instead of a wall value or zero. Column 5 itself is
    // updated, so the bound is inclusive, and in a grid six cells wide it is the one active
    // column.
    f.settings.x_start = 5.0f;
    const auto result = f.run();
    ASSERT_TRUE(result.has_value());
    for (std::size_t i = 0; i < f.previous.size(); ++i) {
        const float half = packed_half_at(result->eddy, i);
        if (i % f.dims.nx < 5) {
            EXPECT_EQ(result->nu_tilde[i], f.previous[i]) << i;
            EXPECT_EQ(half, 0.0f) << i;
        } else {
            EXPECT_NE(result->nu_tilde[i], f.previous[i]) << i;
            EXPECT_GT(half, 0.0f) << i;
        }
    }
}

TEST(SaUpdateCpu, SolidCellsGetZeroAndBoundaryCellsTheWallValue) {
    SaFixture f;
    const auto result = f.run();
    ASSERT_TRUE(result.has_value());
    const std::size_t solid = index_of(f.dims, 3, 1, 1), wall = index_of(f.dims, 2, 1, 1);
    EXPECT_EQ(result->nu_tilde[solid], 0.0f);
    EXPECT_EQ(packed_half_at(result->eddy, solid), 0.0f);
    // Boundary: ν̃ = κ u_τ y with y = 0.5 (byte 5) and the cell's speed.
    const auto field = *unpack_macro_field(f.fields[wall]);
    // The speed is taken from the unpacked field and not from the fixture's formula, because
    // packing can round and the update sees the rounded velocity.
    const float speed = std::sqrt(field.ux * field.ux + field.uy * field.uy + field.uz * field.uz);
    const float expected = 0.41f * wall_friction_velocity(speed, 0.5f, f.settings.nu) * 0.5f;
    EXPECT_FLOAT_EQ(result->nu_tilde[wall], expected);
    // The eddy viscosity is ν̃ χ³ / (χ³ + c_v1³) with χ = ν̃ / ν and c_v1 = 7.1, whose cube is
    // 357.911. It is stored as a 16-bit float and so needs a wider tolerance than ν̃.
    const float chi3 = std::pow(expected / f.settings.nu, 3.0f);
    EXPECT_NEAR(packed_half_at(result->eddy, wall), expected * chi3 / (chi3 + 357.91098f), expected * 1e-3f);
}

TEST(SaUpdateCpu, BoundaryValueIsCappedByTheLimit) {
    SaFixture f;
    // The previous values start at 3e-4, far above this limit, so ordinary cells are held down too
    // and not just the boundary cell.
    f.settings.limit = 1e-6f;
    const auto result = f.run();
    ASSERT_TRUE(result.has_value());
    for (float v : result->nu_tilde) EXPECT_LE(v, 1e-6f);
    EXPECT_EQ(result->nu_tilde[index_of(f.dims, 2, 1, 1)], 1e-6f);
}

TEST(SaUpdateCpu, BoundaryCellAtRestUsesTheSpeedFloor) {
    SaFixture f;
    const std::size_t wall = index_of(f.dims, 2, 1, 1);
    // Without a floor, zero speed would give u_τ = 0 and ν̃ = 0. With it the expected value is
    // about 9.2e-8.
    f.fields[wall] = packed(0, 0, 0);
    const auto result = f.run();
    ASSERT_TRUE(result.has_value());
    // Laminar branch with |u| = 1e-9: u_τ = √(ν·1e-9 / y), ν̃ = κ u_τ y.
    EXPECT_FLOAT_EQ(result->nu_tilde[wall], 0.41f * std::sqrt(1e-4f * 1e-9f / 0.5f) * 0.5f);
    EXPECT_GT(result->nu_tilde[wall], 0.0f);
}

// The shielded length differs from the wall distance only where the distance exceeds L.
TEST(SaUpdateCpu, ShieldedLengthEqualsWallDistanceBelowL) {
    SaFixture plain;
    plain.settings.mode = 0;
    SaFixture long_l;
    // Wall distances in this grid reach 3.5 cells at most, so L = 100 is never exceeded and mode 1
    // has to match mode 0 exactly. The fixture's own L of 0.7 is shorter than the distance of many
    // cells, so that run has to differ.
    long_l.settings.ddes_length = 100.0f;
    SaFixture short_l;
    const auto a = plain.run();
    const auto b = long_l.run();
    const auto c = short_l.run();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->nu_tilde, b->nu_tilde);
    EXPECT_NE(a->nu_tilde, c->nu_tilde);
}

// Missing neighbours on an axis stand in with the cell's own values, so solid neighbours
// with any state give the same result as fluid neighbours equal to the cell.
TEST(SaUpdateCpu, AxisWithoutFluidNeighboursHasNoGradientOrDiffusion) {
    SaFixture with_solids;
    SaFixture with_copies;
    const GridDims d = with_solids.dims;
    const std::size_t centre = index_of(d, 1, 2, 1);
    const std::size_t left = index_of(d, 0, 2, 1), right = index_of(d, 2, 2, 1);
    // At rest the departure point is the cell itself, so advection reads no neighbour.
    with_solids.fields[centre] = with_copies.fields[centre] = packed(0, 0, 0);
    for (std::size_t side : {left, right}) {
        with_solids.mask[side] = 1;
        // This value is over a hundred times the fixture's others, so any read of a solid
        // neighbour would show up in the centre cell.
        with_solids.previous[side] = 0.04f;
        with_solids.fields[side] = packed(0.3f, -0.2f, 0.1f);
        with_copies.mask[side] = 0;
        with_copies.previous[side] = with_copies.previous[centre];
        with_copies.fields[side] = with_copies.fields[centre];
    }
    // The same wall distances for both, so only the neighbours differ.
    with_copies.distances = with_solids.distances;
    const auto a = with_solids.run();
    const auto b = with_copies.run();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->nu_tilde[centre], b->nu_tilde[centre]);
    // Two runs that left the cell alone would also agree, so this makes sure the centre was really
    // updated.
    EXPECT_NE(a->nu_tilde[centre], with_solids.previous[centre]);
}

// With the symmetry plane a grid updates like the upper half of the grid mirrored at z = 0
// with the z velocity negated.
TEST(SaUpdateCpu, SymmetryMatchesExplicitMirroredGrid) {
    SaFixture half;
    half.mask[index_of(half.dims, 4, 2, 0)] = 3;  // a boundary cell on the plane
    // Code 3 is not solid and moves no distance by itself. The call is repeated so that the
    // distances take the plane into account.
    half.distances = *sa_wall_distance_cpu(half.dims, half.mask, true);
    const GridDims full{half.dims.nx, half.dims.ny, 2 * half.dims.nz};
    const std::size_t n_full = std::size_t{full.nx} * full.ny * full.nz;
    SaFixture mirrored;
    mirrored.dims = full;
    mirrored.fields.assign(n_full, PackedField{});
    mirrored.mask.assign(n_full, 0u);
    mirrored.previous.assign(n_full, 0.0f);
    // The words start at zero because the bytes are merged in with OR below. The 144 cells fill 36
    // words.
    mirrored.distances.assign((n_full + 3) / 4, 0u);
    const int nz = static_cast<int>(half.dims.nz);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < static_cast<int>(full.ny); ++y)
            for (int x = 0; x < static_cast<int>(full.nx); ++x) {
                const std::size_t h = index_of(half.dims, x, y, z);
                const auto f = *unpack_macro_field(half.fields[h]);
                // Layer 0 goes to layers 3 and 2, layer 2 to layers 5 and 0. Reflection reverses
                // the flow through the plane, so the lower image gets −uz and keeps ux and uy.
                for (const auto& [zz, sign] : {std::pair{nz + z, 1.0f}, std::pair{nz - 1 - z, -1.0f}}) {
                    const std::size_t m = index_of(full, x, y, zz);
                    mirrored.fields[m] = packed(f.ux, f.uy, sign * f.uz);
                    mirrored.mask[m] = half.mask[h];
                    mirrored.previous[m] = half.previous[h];
                    // Distance bytes are copied and not recomputed, so a difference between the
                    // runs can come from the update alone.
                    mirrored.distances[m / 4] |= byte_at(half.distances, h) << (8 * (m % 4));
                }
            }
    const auto a = half.run(true);
    const auto b = mirrored.run(false);
    ASSERT_TRUE(a && b);
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < static_cast<int>(full.ny); ++y)
            for (int x = 0; x < static_cast<int>(full.nx); ++x) {
                const float va = a->nu_tilde[index_of(half.dims, x, y, z)];
                const float vb = b->nu_tilde[index_of(full, x, y, nz + z)];
                EXPECT_NEAR(va, vb, 1e-6f * vb + 1e-12f) << x << "," << y << "," << z;
            }
    // Without the plane the cells at z = 0 lose their lower neighbour and differ.
    const auto c = half.run(false);
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(c->nu_tilde[index_of(half.dims, 1, 2, 0)], a->nu_tilde[index_of(half.dims, 1, 2, 0)]);
}

TEST(SaGpuParams, FollowScale) {
    struct Case {
        std::uint32_t s, k, m;
        float dt;
    };
    // In each row dt = s · k / m. Up to scale 8 the steps per update shrink to keep dt at 8;
    // beyond that k stays 1 and the update is split into passes so that dt does not exceed 8.
    // Scale 12 needs two passes of 6.
    for (const Case c : {Case{1, 8, 1, 8.0f}, Case{2, 4, 1, 8.0f}, Case{4, 2, 1, 8.0f}, Case{8, 1, 1, 8.0f},
                         Case{16, 1, 2, 8.0f}, Case{32, 1, 4, 8.0f}, Case{12, 1, 2, 6.0f}}) {
        const SaGpuParams p = sa_gpu_params(c.s, 0.53);
        EXPECT_EQ(p.steps_per_update, c.k) << c.s;
        EXPECT_EQ(p.passes_per_update, c.m) << c.s;
        EXPECT_EQ(p.dt, c.dt) << c.s;
        // This is (0.53 − 0.5) · s / 3, or 0.01 at scale 1.
        EXPECT_FLOAT_EQ(p.nu, static_cast<float>(0.03 * c.s / 3.0)) << c.s;
        EXPECT_EQ(p.limit, 0.05f);
        EXPECT_EQ(p.ddes_length, 0.7f);
    }
    // The formula gives 0 here. The floor keeps ν positive, and sa_update_cpu refuses tiny values
    // such as 1e-13.
    EXPECT_EQ(sa_gpu_params(1, 0.5).nu, 1e-9f);
}

TEST(SaGpuParams, FirstColumnHalfAModelLengthUpstream) {
    const GridDims d{40, 2, 1};
    std::vector<std::uint32_t> mask(80, 0u);
    // With no solid in the mask the start falls back to column 0, so the whole grid is active.
    EXPECT_EQ(sa_first_column(d, mask, 10, 1), 0.0f);
    mask[40 + 20] = 1;  // x = 20 on the second row
    mask[25] = 2;       // boundary cells do not count
    // The start is the first solid column less half the product of the last two arguments,
    // rounded: 20 − 5 = 15. With 60 and 1 it would be 20 − 30 = −10, which is clamped to 0.
    EXPECT_EQ(sa_first_column(d, mask, 10, 1), 15.0f);
    EXPECT_EQ(sa_first_column(d, mask, 5, 1), 17.0f);  // round(2.5) = 3
    EXPECT_EQ(sa_first_column(d, mask, 5, 2), 15.0f);
    EXPECT_EQ(sa_first_column(d, mask, 60, 1), 0.0f);  // never negative
}

TEST(SaEddyCheck, AcceptsHalfAStepPlusTolerance) {
    // 16-bit floats between 1 and 2 lie 1/1024 apart, so correct rounding is off by at most half
    // of that, about 0.000488. The cases place the extra tolerance between 1.5e-6 and 2.5e-6. The
    // same margin applies below 1.0, where the codes lie closer together.
    constexpr double kHalfStep = 0.5 / 1024.0;
    struct Case {
        std::uint16_t code;
        float cpu;
        bool ok;
    };
    const Case cases[] = {
        {0x3C00, 1.0f, true},
        {0x3C00, static_cast<float>(1.0 + kHalfStep + 1.5e-6), true},
        {0x3C00, static_cast<float>(1.0 - kHalfStep - 1.5e-6), true},
        {0x3C00, static_cast<float>(1.0 + kHalfStep + 2.5e-6), false},
        {0x3C00, static_cast<float>(1.0 - kHalfStep - 2.5e-6), false},
        {0x7BFF, 65504.0f + 15.9f, true},  // the step below the largest value: 32
        {0x7BFF, 65504.0f + 16.1f, false},
        {0xBC00, -1.0f, false},            // negative GPU values never pass
        {0x3C00, std::nanf(""), false},
    };
    for (const Case& c : cases) {
        const auto mismatch = sa_eddy_mismatch(7, c.code, c.cpu);
        EXPECT_EQ(!mismatch.has_value(), c.ok) << c.code << " " << c.cpu;
        if (mismatch) {
            EXPECT_TRUE(mismatch->starts_with("SA packed eddy mismatch cell 7: ")) << *mismatch;
        }
    }
    // A NaN code from the GPU gets its own message, so it can be told apart from a plain mismatch.
    const auto nan = sa_eddy_mismatch(3, 0x7E00, 1.0f);
    ASSERT_TRUE(nan.has_value());
    EXPECT_EQ(*nan, "wall-force inputs must be finite");
}

}  // namespace
}  // namespace kestrum
