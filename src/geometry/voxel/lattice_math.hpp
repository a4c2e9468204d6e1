#pragma once
// Rounding helpers shared by the lattice operations: conversions saturate and NaN
// reads 0, and triangle extents ignore NaN, so that no float can index outside a grid.
#include <cmath>
#include <cstdint>
#include <limits>

namespace kestrum {

inline std::int64_t saturating_i64(double integral) {
    if (std::isnan(integral)) return 0;
    if (integral <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    if (integral >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(integral);
}

inline std::int64_t saturating_floor_i64(double v) { return saturating_i64(std::floor(v)); }
inline std::int64_t saturating_ceil_i64(double v) { return saturating_i64(std::ceil(v)); }

inline float min3f(float a, float b, float c) { return std::fmin(std::fmin(a, b), c); }
inline float max3f(float a, float b, float c) { return std::fmax(std::fmax(a, b), c); }

}  // namespace kestrum
