#pragma once
// The sizes of a cell grid and boxes of its cells, shared by the geometry passes, the
// moving-part windows and the solver's buffers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace kestrum {

struct GridDims {
    std::uint32_t nx = 0, ny = 0, nz = 0;

    // The size along axis `a` (0 x, 1 y, 2 z), for code that loops over the axes.
    constexpr std::uint32_t operator[](int a) const { return a == 0 ? nx : a == 1 ? ny : nz; }
    constexpr std::uint32_t& operator[](int a) { return a == 0 ? nx : a == 1 ? ny : nz; }

    // Products in 64 bits and unchecked: for grids whose cell count fits (checked_cell_count).
    constexpr std::uint64_t slab_cells() const { return std::uint64_t{nx} * ny; }
    constexpr std::uint64_t cells() const { return slab_cells() * nz; }
    // Cell index x + nx·(y + ny·z).
    constexpr std::uint64_t index(std::uint64_t x, std::uint64_t y, std::uint64_t z) const {
        return (z * ny + y) * nx + x;
    }

    friend bool operator==(const GridDims&, const GridDims&) = default;
};

// nx·ny·nz, none when the product does not fit in 64 bits.
constexpr std::optional<std::uint64_t> checked_cell_count(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(nx, ny, &cells) || __builtin_mul_overflow(cells, nz, &cells)) return std::nullopt;
    return cells;
}

constexpr std::optional<std::uint64_t> checked_cell_count(GridDims dims) {
    return checked_cell_count(dims.nx, dims.ny, dims.nz);
}

// An inclusive box of cells, lo <= c <= hi on every axis; a box with hi below lo on some
// axis holds no cell. Signed, so that a box may reach outside its grid.
struct CellBox {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};

    // Cells along axis `a`, 0 when the box is empty on it.
    constexpr std::uint64_t size(int a) const {
        return hi[a] < lo[a] ? 0 : static_cast<std::uint64_t>(hi[a] - lo[a]) + 1;
    }
    constexpr std::uint64_t cells() const { return size(0) * size(1) * size(2); }
    constexpr bool empty() const { return hi[0] < lo[0] || hi[1] < lo[1] || hi[2] < lo[2]; }
    constexpr bool contains(std::int64_t x, std::int64_t y, std::int64_t z) const {
        return x >= lo[0] && x <= hi[0] && y >= lo[1] && y <= hi[1] && z >= lo[2] && z <= hi[2];
    }

    friend bool operator==(const CellBox&, const CellBox&) = default;
};

// The box grown by `by` cells on every side and clamped to the cells of an n[0]×n[1]×n[2] grid.
constexpr CellBox widened_in_grid(CellBox box, std::int64_t by, const std::array<std::uint64_t, 3>& n) {
    for (int a = 0; a < 3; ++a) {
        box.lo[a] = std::max<std::int64_t>(box.lo[a] - by, 0);
        box.hi[a] = std::min<std::int64_t>(box.hi[a] + by, static_cast<std::int64_t>(n[a]) - 1);
    }
    return box;
}

// The box of the cells lo <= c < end.
constexpr CellBox cell_box_before(const std::array<std::int64_t, 3>& lo, const std::array<std::int64_t, 3>& end) {
    return {lo, {end[0] - 1, end[1] - 1, end[2] - 1}};
}

}  // namespace kestrum
