#pragma once
// Index rules of a flow grid that the host side of the GPU model and the CPU checks
// share with the kernels.
#include <cstdint>

namespace kestrum {

// Neighbour of a cell by an offset on a periodic grid (index = x + nx (y + ny z)).
// An empty grid, an overflowing cell count or a cell outside the grid is a broken
// invariant of the caller and stops the thread ("fixture cell").
std::uint64_t wrapped_neighbour_index(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                                      std::uint64_t cell, std::int8_t dx, std::int8_t dy,
                                      std::int8_t dz);

// Cell count nx·ny·nz, or 0 when a dimension is 0 or the product overflows 64 bits.
std::uint64_t checked_cell_count(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz);

}  // namespace kestrum
