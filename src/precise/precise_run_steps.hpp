#pragma once
// Advancing a Precise run by a batch of coarse steps and reducing its flow to eight values:
// the force on the model and the health figures of the batch's last state.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "precise/precise_base.hpp"
#include "precise/precise_level_step.hpp"

namespace kestrum {

// force x, y, z (coarse lattice units), unhealthy cells, largest speed, largest relaxation
// time, smallest density, largest density.
using PreciseReduction = std::array<double, 8>;

// One level's REDUCE2 output: sums (force x, y, z, unhealthy count) then maxima (speed, tau,
// negated density, density).
using PreciseLevelReduction = std::array<float, 8>;

// Steps of one chunk by the force work of their step kernels: the last two write the force
// and average it, a chunk of one writes it.
std::vector<PreciseStepMode> precise_chunk_modes(std::uint64_t chunk);

// Merges the levels' outputs (coarse first): forces weighted 4^-k, maxima and minima that
// skip NaN. No levels give (0, 0, 0, 0, 0, 0, +inf, 0).
PreciseReduction precise_merge_reductions(std::span<const PreciseLevelReduction> levels);

// Advances the run by `steps` coarse steps and returns its reduction; 0 steps reduce the
// present fields. A failed read-back returns its message; the steps done stay done.
std::expected<PreciseReduction, std::string> precise_run_steps(PreciseBase& base, std::uint32_t steps);

}  // namespace kestrum
