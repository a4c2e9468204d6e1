/*
 * Estimates a run's GPU bytes from the level shapes alone. Each level adds its cell count times a
 * per-cell cost set by the population layout, and each finer level also adds 16 bytes per halo and
 * exchange cell. The first level with a missing box or unusable dimensions ends the estimate with
 * an error.
 */
#include "precise/precise_base_gpu.hpp"

#include "core/grid_dims.hpp"
#include "precise/precise_env.hpp"

namespace kestrum {
namespace {

std::expected<std::uint64_t, std::string> level_cells(const std::array<std::uint32_t, 3>& dims) {
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) {
        return std::unexpected(std::string("grid dimensions must be nonzero"));
    }
    // Three 32-bit axes can multiply to as much as 96 bits, hence the checked product.
    const auto cells = checked_cell_count(dims[0], dims[1], dims[2]);
    if (!cells) return std::unexpected(std::string("grid cell count exceeds u64"));
    return *cells;
}

// Halo and exchange cells between a level and its parent: the parent shell around the box,
// the child's own surface and the parent cells of the box.
std::uint64_t halo_cells(const PreciseLevelShape& level) {
    const auto& [lo, hi] = *level.parent_box;
    const auto extent = [&](int axis) {
        // hi is inclusive, so the box spans hi - lo + 1 cells, and the other 2 add one parent cell
        // on either side: lo 4 and hi 11 give 10.
        return static_cast<std::uint32_t>(hi[axis]) - static_cast<std::uint32_t>(lo[axis]) + 3u;
    };
    const std::uint64_t a = extent(0);
    const std::uint64_t b = extent(1);
    const std::uint64_t w = extent(2);
    // Two full faces plus the rim of each layer between them: 10 x 10 x 10 gives 200 + 36 * 8 =
    // 488.
    const std::uint64_t shell = 2 * a * b + (2 * a + 2 * b - 4) * (w - 2);
    const std::uint64_t o = level.dims[0];
    const std::uint64_t t = level.dims[1];
    const std::uint64_t u = level.dims[2];
    const std::uint64_t surface = 2 * o * t + (2 * o + 2 * t - 4) * (u - 2);
    return 7 * shell + 14 * surface + a * b * w;
}

}  // namespace

std::expected<std::uint64_t, std::string> precise_memory_estimate(std::span<const PreciseLevelShape> levels,
                                                                  unsigned population_bytes) {
    const bool ab = precise_ab_variant(population_bytes == 2);
    // Outside A/B, 4-byte populations give 27 * 4 + 20 = 128, so a coarse cell costs 144 bytes and
    // a finer one 162.
    const std::uint64_t per_cell = ab ? 132 : 27 * std::uint64_t{population_bytes} + 20;
    std::uint64_t total = 0;
    std::uint64_t halo = 0;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const PreciseLevelShape& level = levels[k];
        // Must precede halo_cells, which dereferences the box without a test.
        if (k > 0 && !level.parent_box) return std::unexpected(std::string("missing refinement box"));
        const auto cells = level_cells(level.dims);
        if (!cells) return std::unexpected(cells.error());
        total += *cells * (per_cell + (k == 0 ? 16 : 34));
        if (k > 0) halo += halo_cells(level);
    }
    return total + 16 * halo;
}

}  // namespace kestrum
