#pragma once
// A small dense Precise level for wall-step tests: a solid block, every fluid cell a wall record
// (so the wall step visits the floor, the tunnel faces and the outlet as well as the body), link
// fractions, wall normals pointing away from the block, populations near a uniform flow in both
// copies and the padding, a previous field, wall and floor records, force entries and the
// eddy-viscosity words, all from one seed.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/binary16.hpp"
#include "core/grid_dims.hpp"
#include "core/lattice_directions.hpp"
#include "precise/precise_wall_tables.hpp"
#include "precise/wall_step_reference.hpp"

namespace kestrum::test {

struct WallLevelSpec {
    Cell3 dims{12, 10, 10};
    Cell3 block_lo{4, 1, 0};  // inclusive corners of the solid block
    Cell3 block_hi{6, 3, 2};
    std::uint32_t seed = 1;
    float noise = 0.05f;  // largest deviation of a population from equilibrium, in units of its weight
};

inline PreciseParams default_wall_params(const Cell3& dims) {
    PreciseParams p{};
    p.dims = {std::uint32_t(dims[0]), std::uint32_t(dims[1]), std::uint32_t(dims[2]), 0u};
    p.fluid = {0.04f, 0.52f, 0.0f, 6.0f};
    p.body = {5.0f, 2.0f, 1.0f, 3.0f};
    p.model = {1.0f, 0.0f, 0.05f, 3.0f};
    p.wall = {1.0f, 0.5f, 0.0f, 0.0f};
    return p;
}

inline std::uint32_t encode_normal(const Vec3f& n, float w) {
    std::uint32_t word = 0;
    const std::array<float, 4> v{n[0], n[1], n[2], w};
    for (int k = 0; k < 4; ++k) {
        const auto b = static_cast<std::int8_t>(std::lround(std::clamp(v[k], -1.0f, 1.0f) * 127.0f));
        word |= std::uint32_t(std::uint8_t(b)) << (8 * k);
    }
    return word;
}

inline PackedField pack_field(const Vec3f& u, float rho) {
    return {{std::uint32_t(float_to_half_bits(u[0])) | std::uint32_t(float_to_half_bits(u[1])) << 16,
             std::uint32_t(float_to_half_bits(u[2])) | std::uint32_t(float_to_half_bits(rho - 1.0f)) << 16}};
}

// Builds the level with `params` (its dims and off2.w are set here).
inline WallStepLevel make_wall_level(const WallLevelSpec& spec, PreciseParams params) {
    const Cell3 n = spec.dims;
    const int cells = n[0] * n[1] * n[2];
    std::vector<std::uint32_t> mask(std::size_t(cells), 0u);
    const auto idx = [&](const Cell3& c) { return std::size_t(c[0] + n[0] * (c[1] + n[1] * c[2])); };
    const auto in_block = [&](const Cell3& c) {
        for (int a = 0; a < 3; ++a)
            if (c[a] < spec.block_lo[a] || c[a] > spec.block_hi[a]) return false;
        return true;
    };
    std::uint32_t records = 0;
    for (int z = 0; z < n[2]; ++z)
        for (int y = 0; y < n[1]; ++y)
            for (int x = 0; x < n[0]; ++x) mask[idx({x, y, z})] = in_block({x, y, z}) ? 1u : 2u + records++;

    std::mt19937 rng(spec.seed);
    std::uniform_int_distribution<std::uint32_t> any;
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<std::uint32_t> link_words(std::size_t(records) * 7);
    for (std::uint32_t& w : link_words) w = any(rng);

    params.dims = {std::uint32_t(n[0]), std::uint32_t(n[1]), std::uint32_t(n[2]), params.dims[3]};
    const GridDims dims{std::uint32_t(n[0]), std::uint32_t(n[1]), std::uint32_t(n[2])};
    const PreciseCellLists lists = precise_cell_lists(mask, dims, true);
    params.off2[3] = precise_list_start(link_words.size());

    WallStepLevel level{params,
                        mask,
                        pack_precise_links(link_words, lists, mask),
                        {},
                        {},
                        std::vector<PackedField>(std::size_t(cells)),
                        std::vector<PackedField>(std::size_t(cells)),
                        std::vector<float>(27 * std::size_t(records + n[0] * n[2])),
                        std::vector<std::array<float, 4>>(records),
                        std::vector<std::uint32_t>(100 * std::size_t(records), 0xffffffffu),
                        AbLevelReference(n, mask, true)};
    // Normals away from the block; every fifth cell next to it marked as a sharp edge.
    const bool symmetry = params.test[0] > 0.5f;
    level.normals.assign(std::max<std::size_t>(records, 4), 0u);
    int body_cells = 0;
    for (int i = 0; i < cells; ++i) {
        if (mask[std::size_t(i)] < 2) continue;
        const Cell3 c = level.cell(std::uint32_t(i));
        Vec3f sum{};
        for (int q = 1; q < 27; ++q) {
            const auto& e = D3q27Directions[std::size_t(q)];
            Cell3 s{c[0] - e[0], c[1] - e[1], c[2] - e[2]};
            if (symmetry && s[2] < 0) s[2] = -s[2] - 1;
            if (level.solid(s))
                for (int a = 0; a < 3; ++a) sum[a] += float(e[a]);
        }
        const float len = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
        if (len == 0.0f) continue;
        const float sharp = ++body_cells % 5 == 0 ? 0.8f : 0.0f;
        level.normals[mask[std::size_t(i)] - 2] = encode_normal({sum[0] / len, sum[1] / len, sum[2] / len}, sharp);
    }
    // Populations near the inflow in both copies, padding included.
    for (int copy = 0; copy < 2; ++copy) {
        for (int z = -1; z <= n[2]; ++z) {
            for (int y = -1; y <= n[1]; ++y) {
                for (int x = -1; x <= n[0]; ++x) {
                    const float rho = 1.0f + 0.01f * unit(rng);
                    const Vec3f u{0.04f + 0.01f * unit(rng), 0.01f * unit(rng), 0.01f * unit(rng)};
                    Populations27 row{};
                    for (int q = 0; q < 27; ++q) row[q] = eq_population(q, rho, u) + spec.noise * d3q27_weight(q) * unit(rng);
                    level.storage.write_row(copy, {x, y, z}, row);
                }
            }
        }
    }
    for (PackedField& f : level.previous)
        f = pack_field({0.04f + 0.01f * unit(rng), 0.01f * unit(rng), 0.01f * unit(rng)}, 1.0f + 0.01f * unit(rng));
    for (std::size_t k = 0; k < level.posts.size(); ++k)
        level.posts[k] = d3q27_weight(int(k % 27)) * (1.0f + 0.05f * unit(rng));
    for (auto& f : level.forces) f = {unit(rng), unit(rng), unit(rng), 1.0f + unit(rng)};
    level.wlm.assign(std::size_t(cells + 1) / 2, 0u);
    for (std::uint32_t& w : level.wlm)
        w = std::uint32_t(float_to_half_bits(0.004f * (1.0f + unit(rng)))) |
            std::uint32_t(float_to_half_bits(0.004f * (1.0f + unit(rng)))) << 16;
    return level;
}

}  // namespace kestrum::test
