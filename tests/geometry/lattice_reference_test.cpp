// The parallel sealing, flood and numbering passes against plain one-thread versions
// written straight from their definitions, on random masks full of slits, voids and
// winding passages.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include <fmt/format.h>

#include "core/par.hpp"
#include "geometry/voxel/solid_fill.hpp"
#include "geometry/voxel/voxel.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

struct G {
    std::int64_t nx, ny, nz;
    std::int64_t at(std::int64_t x, std::int64_t y, std::int64_t z) const { return (z * ny + y) * nx + x; }
    bool inside(std::int64_t x, std::int64_t y, std::int64_t z) const {
        return x >= 0 && y >= 0 && z >= 0 && x < nx && y < ny && z < nz;
    }
};

// Reachable open cells from the faces, by a plain queue.
std::vector<bool> reference_reach(const std::vector<bool>& open, const G& g, bool mirror_z0, bool all26) {
    std::vector<bool> reached(open.size(), false);
    std::deque<std::array<std::int64_t, 3>> queue;
    const auto visit = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        if (!g.inside(x, y, z) || !open[g.at(x, y, z)] || reached[g.at(x, y, z)]) return;
        reached[g.at(x, y, z)] = true;
        queue.push_back({x, y, z});
    };
    for (std::int64_t z = 0; z < g.nz; ++z)
        for (std::int64_t y = 0; y < g.ny; ++y)
            for (std::int64_t x = 0; x < g.nx; ++x)
                if (x == 0 || y == 0 || x == g.nx - 1 || y == g.ny - 1 || z == g.nz - 1 || (z == 0 && !mirror_z0))
                    visit(x, y, z);
    while (!queue.empty()) {
        const auto [x, y, z] = queue.front();
        queue.pop_front();
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (all26 || std::abs(dx) + std::abs(dy) + std::abs(dz) == 1) visit(x + dx, y + dy, z + dz);
    }
    return reached;
}

// Sealing of the whole grid, boundary numbering, straight from their definitions.
std::vector<std::uint32_t> reference_finish(std::vector<std::uint32_t> m, const G& g) {
    const auto solid = [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        return g.inside(x, y, z) && m[g.at(x, y, z)] == 1;
    };
    for (int sweep = 0; sweep < 3; ++sweep) {
        bool changed = false;
        for (std::int64_t z = 0; z < g.nz; ++z)
            for (std::int64_t y = 0; y < g.ny; ++y)
                for (std::int64_t x = 0; x < g.nx; ++x) {
                    if (m[g.at(x, y, z)] != 0) continue;
                    if ((solid(x - 1, y, z) && solid(x + 1, y, z)) || (solid(x, y - 1, z) && solid(x, y + 1, z)) ||
                        (solid(x, y, z - 1) && solid(x, y, z + 1))) {
                        m[g.at(x, y, z)] = 1;
                        changed = true;
                    }
                }
        if (!changed) break;
    }
    std::vector<bool> open(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) open[i] = m[i] == 0;
    const auto reached = reference_reach(open, g, false, true);
    for (std::size_t i = 0; i < m.size(); ++i)
        if (open[i] && !reached[i]) m[i] = 1;
    std::uint32_t next = 2;
    for (std::int64_t z = 0; z < g.nz; ++z)
        for (std::int64_t y = 0; y < g.ny; ++y)
            for (std::int64_t x = 0; x < g.nx; ++x) {
                if (m[g.at(x, y, z)] != 0) continue;
                bool near = false;
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) near = near || solid(x + dx, y + dy, z + dz);
                if (near) m[g.at(x, y, z)] = next++;
            }
    return m;
}

std::vector<std::uint32_t> random_mask(const G& g, double density, unsigned seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution solid(density);
    std::vector<std::uint32_t> m(g.nx * g.ny * g.nz, 0);
    // Solid only away from the faces, so that the whole grid is sealed as one box.
    for (std::int64_t z = 1; z < g.nz - 1; ++z)
        for (std::int64_t y = 1; y < g.ny - 1; ++y)
            for (std::int64_t x = 1; x < g.nx - 1; ++x) m[g.at(x, y, z)] = solid(rng) ? 1 : 0;
    return m;
}

// Finishes the raw mask with one worker and with all, expecting the reference each time.
void expect_finish_matches_reference(const std::vector<std::uint32_t>& raw, const G& g, const std::string& what) {
    const auto expected = reference_finish(raw, g);
    for (const std::uint64_t cap : {1u, 0u}) {
        set_par_worker_cap(cap);
        auto l = finish_voxel_lattice(std::vector<std::uint32_t>(raw), 0, 0,
                                      {std::int32_t(g.nx), std::int32_t(g.ny), std::int32_t(g.nz)},
                                      test::identity_axes_placement({0, 0, 0}), false, {}, 0);
        ASSERT_TRUE(l.has_value());
        EXPECT_EQ(l->mask, expected) << what << " cap " << cap;
    }
    set_par_worker_cap(0);
}

// The grids are large enough for several slab ranges.
TEST(LatticeReference, FinishMatchesThePlainDefinitionOnRandomMasks) {
    const G g{40, 36, 44};
    for (const double density : {0.2, 0.45, 0.6, 0.75}) {
        for (unsigned seed = 1; seed <= 3; ++seed)
            expect_finish_matches_reference(random_mask(g, density, seed), g,
                                            fmt::format("density {} seed {}", density, seed));
    }
}

TEST(LatticeReference, FaceFloodMatchesThePlainDefinition) {
    const G g{36, 34, 40};
    for (const double density : {0.3, 0.5, 0.65}) {
        for (const bool mirror : {false, true}) {
            std::mt19937 rng(static_cast<unsigned>(density * 100) + mirror);
            std::bernoulli_distribution marked(density);
            std::vector<std::uint8_t> bytes(g.nx * g.ny * g.nz);
            std::vector<bool> open(bytes.size());
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = marked(rng) ? 1 : 0;
                open[i] = bytes[i] == 0;
            }
            const auto reached = reference_reach(open, g, mirror, false);
            for (const std::uint64_t cap : {1u, 0u}) {
                set_par_worker_cap(cap);
                auto flooded = flood_outside_cells(bytes, g.nx, g.ny, g.nz, mirror);
                ASSERT_TRUE(flooded.has_value());
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    ASSERT_EQ((*flooded)[i], reached[i] ? 0u : 1u) << i << " density " << density;
            }
            set_par_worker_cap(0);
        }
    }
}

TEST(LatticeReference, WindingPassageIsFollowedToItsEnd) {
    // A serpentine corridor through a solid block: each turn reverses direction, so the
    // sweeps alone cannot follow it and the rest of the flood must finish the job.
    // Ten corridors, two cells wide and high so that no gap sweep closes them, along x
    // at y = 2 + 3k, joined through their walls alternately at the far and the near end.
    const G g{21, 33, 6};
    std::vector<std::uint32_t> raw(g.nx * g.ny * g.nz, 0);
    for (std::int64_t z = 1; z <= 4; ++z)
        for (std::int64_t y = 1; y <= 31; ++y)
            for (std::int64_t x = 1; x <= 19; ++x) raw[g.at(x, y, z)] = 1;
    const auto open = [&](std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1) {
        for (std::int64_t z = 2; z <= 3; ++z)
            for (std::int64_t y = y0; y <= y1; ++y)
                for (std::int64_t x = x0; x <= x1; ++x) raw[g.at(x, y, z)] = 0;
    };
    for (std::int64_t k = 0; k < 10; ++k) {
        open(2, 18, 2 + 3 * k, 3 + 3 * k);
        if (k < 9) open(k % 2 == 0 ? 17 : 2, k % 2 == 0 ? 18 : 3, 4 + 3 * k, 4 + 3 * k);
    }
    open(1, 1, 2, 3);  // the corridor's only opening, at its first row
    EXPECT_NE(reference_finish(raw, g)[g.at(10, 29, 2)], 1u);  // the far end stays fluid
    expect_finish_matches_reference(raw, g, "serpentine");
}

}  // namespace
}  // namespace kestrum
