#pragma once
// One time step of one Precise level: its own passes in their fixed order, then, for a level
// with a finer level, the two sub-steps of that level and the transfers between the two.
#include <cstddef>
#include <cstdint>

#include "precise/precise_base.hpp"

namespace kestrum {

// Step kernels by what they do with the force entry.
enum class PreciseStepMode : std::uint8_t { NoForce = 0, WriteForce = 1, AverageForce = 2 };

// Cell updates a submission may collect before the level step hands it over: the largest
// when there is no time budget, else the budget at the measured throughput within
// 1,000,000 .. 160,000,000 (the product converted saturating, negative to 0).
std::uint64_t precise_submission_limit(std::uint64_t budget_us, double throughput_average);

// Cells the bulk pass covers: the level's bulk count when set, its cells on a sparse layer,
// else 4 x 4 x 4 bricks over the grid with one ghost cell on every side.
std::uint64_t precise_bulk_count(const PreciseLevel& level);

// 2 (ab + bc + ca) of a box's extents.
std::uint64_t box_faces(std::uint64_t a, std::uint64_t b, std::uint64_t c);

// Records one step of level `level`. `full_output`: the bulk pass writes the macro field;
// `last_chain`: the sub-steps of the finer level that end with this step write it too.
void precise_step_level(PreciseBase& base, std::size_t level, PreciseStepMode mode, bool full_output,
                        bool last_chain);

}  // namespace kestrum
