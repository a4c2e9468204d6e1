/*
 * Fits the vortex Q threshold exponent to the grid's resolution when the model key changes, and
 * does nothing while the key stays the same.
 */
#include "app/view/vortex_threshold.hpp"

#include <algorithm>
#include <cmath>

namespace kestrum {

namespace {

constexpr double kDefaultQ = 1.5;
constexpr double kSame = 1e-9;

}  // namespace

double automatic_vortex_q(double cells_per_d) {
    // 25 cells per D give 2 × log10(0.5) + 1.5 ≈ 0.898, rounded to 0.9; 50 or more give 1.5, and 5
    // are held at 0.
    const double q = std::clamp(2.0 * std::log10(cells_per_d / 50.0) + kDefaultQ, 0.0, kDefaultQ);
    // A grid without a reference length (NaN) keeps the default.
    if (std::isnan(q)) return kDefaultQ;
    return std::round(q * 100.0) / 100.0;
}

void keep_vortex_threshold(Settings& settings, std::optional<AutoVortexThreshold>& last, double cells_per_d,
                           std::uint64_t model_key) {
    if (last && last->model_key == model_key) return;
    const bool automatic = std::abs(settings.vortex_q - kDefaultQ) <= kSame ||
                           (last && std::abs(settings.vortex_q - last->value) <= kSame);
    if (automatic) settings.vortex_q = automatic_vortex_q(cells_per_d);
    last = AutoVortexThreshold{model_key, settings.vortex_q};
}

}  // namespace kestrum
