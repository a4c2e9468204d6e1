#include "lbm/flow_handover.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestrum {

namespace {

constexpr FlowRecord kRest{0.0f, 0.0f, 0.0f, 1.0f};

// The cell's known neighbours that are fluid in the new grid, averaged in f64; empty when
// there are none.
std::optional<FlowRecord> mean_of_known_fluid(GridDims dims, std::size_t i, const std::vector<FlowRecord>& field,
                                              const std::vector<std::uint8_t>& known,
                                              std::span<const std::uint8_t> new_solid) {
    const auto nx = static_cast<std::int64_t>(dims.nx), ny = static_cast<std::int64_t>(dims.ny),
               nz = static_cast<std::int64_t>(dims.nz);
    const auto ii = static_cast<std::int64_t>(i);
    const std::int64_t x = ii % nx, y = (ii / nx) % ny, z = ii / (nx * ny);
    std::array<double, 4> sum{};
    int count = 0;
    for (std::int64_t dz = -1; dz <= 1; ++dz) {
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0 && dz == 0) continue;
                const std::int64_t a = x + dx, b = y + dy, c = z + dz;
                if (a < 0 || b < 0 || c < 0 || a >= nx || b >= ny || c >= nz) continue;
                const auto j = static_cast<std::size_t>(a + nx * (b + ny * c));
                if (!known[j] || new_solid[j] == 1) continue;
                for (std::size_t k = 0; k < 4; ++k) sum[k] += static_cast<double>(field[j][k]);
                ++count;
            }
        }
    }
    if (count == 0) return std::nullopt;
    FlowRecord mean{};
    for (std::size_t k = 0; k < 4; ++k) mean[k] = static_cast<float>(sum[k] / count);
    return mean;
}

}  // namespace

std::vector<FlowRecord> continue_flow_field(GridDims dims, std::span<const FlowRecord> old_fields,
                                            std::span<const std::uint8_t> old_solid,
                                            std::span<const std::uint8_t> new_solid, FlowRecord fill) {
    const std::size_t n = std::size_t{dims.nx} * dims.ny * dims.nz;
    std::vector<FlowRecord> field(n, fill);
    std::vector<std::uint8_t> known(n, 0);
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < n; ++i) {
        if (new_solid[i] == 1) {
            field[i] = kRest;
        } else if (old_solid[i] == 1) {
            pending.push_back(i);
        } else {
            field[i] = old_fields[i];
            known[i] = 1;
        }
    }
    // Writes of a round land only after it, so the visiting order within a round is irrelevant.
    for (int round = 0; round < kContinueFlowRounds && !pending.empty(); ++round) {
        std::vector<std::pair<std::size_t, FlowRecord>> writes;
        std::vector<std::size_t> still_pending;
        for (std::size_t i : pending) {
            if (auto mean = mean_of_known_fluid(dims, i, field, known, new_solid)) {
                writes.emplace_back(i, *mean);
            } else {
                still_pending.push_back(i);
            }
        }
        for (const auto& [i, value] : writes) {
            field[i] = value;
            known[i] = 1;
        }
        pending = std::move(still_pending);
    }
    return field;
}

NeighbourHit known_fluid_neighbour(std::array<std::uint32_t, 3> cell, std::array<int, 3> offset, GridDims dims,
                                   const std::unordered_set<std::uint64_t>& waiting,
                                   std::span<const std::uint32_t> mask) {
    if (offset[0] == 0 && offset[1] == 0 && offset[2] == 0) return {};
    if (dims.nx == 0 || dims.ny == 0 || dims.nz == 0) return {};
    const std::uint64_t layer = std::uint64_t{dims.nx} * dims.ny;
    if (layer > UINT64_MAX / dims.nz) return {};
    const std::array<std::uint32_t, 3> size{dims.nx, dims.ny, dims.nz};
    std::array<std::uint64_t, 3> at{};
    for (std::size_t k = 0; k < 3; ++k) {
        // Unsigned arithmetic: -1 below 0 wraps beyond 2^32 and is rejected with the rest.
        const std::uint64_t moved = std::uint64_t{cell[k]} + static_cast<std::uint64_t>(std::int64_t{offset[k]});
        if (moved >= (std::uint64_t{1} << 32) || moved >= size[k]) return {};
        at[k] = moved;
    }
    const std::uint64_t j = at[0] + std::uint64_t{dims.nx} * (at[1] + std::uint64_t{dims.ny} * at[2]);
    if (waiting.contains(j)) return {false, j};
    if (j >= mask.size()) return {false, j};
    return {mask[j] == 0, j};
}

}  // namespace kestrum
