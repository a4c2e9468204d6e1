#include "lbm/d3q19_flow_gpu.hpp"

#include "core/fatal_error.hpp"

namespace kestrum {

namespace {

std::int32_t wrap_coordinate(std::int64_t c, std::int8_t d, std::uint32_t n) {
    // Euclidean remainder, as the kernels take it; the sum is formed wide so a
    // coordinate near the signed limit cannot overflow.
    // A dimension beyond the signed range has no valid wrapped coordinate.
    if (n > 0x7FFFFFFFu) throw FatalError("wrapped cell");
    const auto size = static_cast<std::int64_t>(n);
    std::int64_t r = (c + d) % size;
    if (r < 0) r += size;
    if (r < 0 || r >= size) throw FatalError("wrapped cell");
    return static_cast<std::int32_t>(r);
}

}  // namespace

std::uint64_t checked_cell_count(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz) {
    if (nx == 0 || ny == 0 || nz == 0) return 0;
    // Three factors below 2^32 each: the product overflows only in the last step.
    const std::uint64_t plane = static_cast<std::uint64_t>(nx) * ny;
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(plane, static_cast<std::uint64_t>(nz), &count)) return 0;
    return count;
}

std::uint64_t wrapped_neighbour_index(std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                                      std::uint64_t cell, std::int8_t dx, std::int8_t dy,
                                      std::int8_t dz) {
    const std::uint64_t count = checked_cell_count(nx, ny, nz);
    if (count == 0 || cell >= count) throw FatalError("fixture cell");
    const std::uint64_t plane = static_cast<std::uint64_t>(nx) * ny;
    const std::uint64_t z = cell / plane;
    const std::uint64_t r = cell % plane;
    const std::uint64_t y = r / nx;
    const std::uint64_t x = r % nx;
    const auto wx = static_cast<std::uint64_t>(wrap_coordinate(static_cast<std::int64_t>(x), dx, nx));
    const auto wy = static_cast<std::uint64_t>(wrap_coordinate(static_cast<std::int64_t>(y), dy, ny));
    const auto wz = static_cast<std::uint64_t>(wrap_coordinate(static_cast<std::int64_t>(z), dz, nz));
    return wx + nx * (wy + ny * wz);
}

}  // namespace kestrum
