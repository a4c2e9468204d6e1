#pragma once
// The inflow ramp as the Precise levels' uniform blocks carry it: the inflow speed, the moving
// floor and the wheels' spin follow one factor.
#include <cstddef>
#include <cstdint>

#include "precise/precise_base.hpp"
#include "precise/precise_params.hpp"

namespace kestrum {

// The template with the inflow speed `speed`, and the floor speed and the angular velocity of
// each of the first min(wheel count, 8) wheels scaled by `ratio`; every other member as it is.
PreciseParams precise_ramped_params(const PreciseParams& templ, double speed, double ratio);

// The soft start of a new run of `level_count` levels at lattice inflow `inflow`.
SoftStart precise_first_ramp(double inflow, std::size_t level_count);

// Evaluates the ramp at the run's step counter, marks it finished once past its end and
// rewrites every level's uniform block.
void precise_write_uniforms(PreciseBase& base);

// A new inflow of x times the run's speed, reached over n coarse steps; a target equal to the
// present one changes nothing.
void precise_set_inflow(PreciseBase& base, double x, std::uint64_t n);

}  // namespace kestrum
