#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kestrum::test {

// The soft start of a Precise run from rest at coarse step s: from a thousandth of u to u
// along a smoothstep over 1600 finest-level steps.
inline double soft_start_speed(double u, int levels, std::uint64_t s) {
    const double length = std::round(1600.0 / std::pow(2.0, levels - 1));
    const double e = std::min(static_cast<double>(s) / length, 1.0);
    return 0.001 * u + 0.999 * u * e * e * (3.0 - 2.0 * e);
}

// Drag over its coefficient is ½·ρ·u²·A with the inflow u at the batch's step: what it
// becomes between two steps of the soft start when the area grows by `area_ratio`.
inline double reference_ratio_in_soft_start(double area_ratio, int levels, std::uint64_t from, std::uint64_t to) {
    return area_ratio * std::pow(soft_start_speed(1.0, levels, to) / soft_start_speed(1.0, levels, from), 2);
}

}  // namespace kestrum::test
