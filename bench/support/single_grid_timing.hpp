#pragma once
// Stepping a single-grid model as the solver's advance does, for the benchmarks that time it.
#include <cstdint>
#include <optional>

#include "lbm/d3q19_model.hpp"

namespace kestrum::bench {

// The solver's advance: `steps` steps, cut to the soft start's slices while the start-up ramp
// runs. False, after a line on standard error, when a step fails.
bool advance_model(D3q19Model& model, std::uint32_t steps);

// Million cell updates a second over `steps` steps asked for in requests of `batch`; none when a
// step fails.
std::optional<double> time_model(D3q19Model& model, std::uint32_t steps, std::uint32_t batch);

}  // namespace kestrum::bench
