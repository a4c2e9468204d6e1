#pragma once
// The vortex particles' Q threshold kept in line with the grid: a model on a coarse grid sees
// its vortices smeared and weaker, so each new model gets a threshold for its resolution
// unless the user chose one.
#include <cstdint>
#include <optional>

#include "app/shell/settings.hpp"

namespace kestrum {

// The model the last automatic threshold was made for and the value it set.
struct AutoVortexThreshold {
    std::uint64_t model_key = 0;
    double value = 0.0;
};

// clamp(2 log10(cells_per_d / 50) + 1.5, 0, 1.5) to two decimals.
double automatic_vortex_q(double cells_per_d);

// For a model key the last choice was not made for: `vortex_q` at its default 1.5 or at the
// last automatic value takes the automatic one; any other value is the user's and stays.
// Either way the choice is recorded for the key.
void keep_vortex_threshold(Settings& settings, std::optional<AutoVortexThreshold>& last, double cells_per_d,
                           std::uint64_t model_key);

}  // namespace kestrum
