#pragma once
// The run's wheels as the Fast/Mid kernels read them: validated once per run check and
// turned into ModelWheel records in the lattice units of one level. The records need the
// settings and the physical setup together, which only the run side holds.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "amr/run_settings.hpp"
#include "lbm/wall_kinematics.hpp"
#include "refine/plan/physical_setup.hpp"

namespace kestrum {

// One record per wheel in list order, or the first wheel's refusal as its text. The level
// origin is in coarse cells (zero for a single grid), the scale counts level cells per
// coarse cell.
std::expected<std::vector<ModelWheel>, std::string> wheel_gpu_records(const RunSettings& settings,
                                                                      const PhysicalSetup& setup,
                                                                      const std::array<double, 3>& level_origin,
                                                                      std::uint32_t level_scale);

}  // namespace kestrum
