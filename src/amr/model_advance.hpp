#pragma once
// Stepping a running Fast or Mid model for the solver thread: one call per batch that
// retargets the inflow ramp on a speed change, cuts the start-up ramp into short steps and
// reports the forces of the last read-back.
#include <cstdint>

namespace kestrum {

struct AdvanceResult {
    double drag_n = 0.0;
    double lift_n = 0.0;
    std::uint64_t step = 0;  // the model's step counter
    double cd = 0.0;
    double cl = 0.0;
};

}  // namespace kestrum
