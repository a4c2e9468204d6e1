#pragma once
// What the rest of the program sees of a running Fast or Mid model: per level shared
// handles of its field and mask buffers with the level's place in the coarse grid, the
// values that turn lattice numbers into physical ones, and the model's size.
#include <array>
#include <cstdint>
#include <vector>

#include "gpu/buffer.hpp"

namespace kestrum {

struct ModelLevelView {
    gpu::Buffer field0;  // packed fields of step parity 0
    gpu::Buffer field1;  // of step parity 1; field0 again when the level keeps one
    gpu::Buffer mask;    // the level's cell mask
    std::array<double, 3> origin{};  // coarse cells
    std::array<std::uint32_t, 3> dims{};
    std::uint32_t scale = 1;  // cells of this level per coarse cell
};

struct ModelViews {
    std::vector<ModelLevelView> levels;  // coarse level first
    std::array<double, 3> center{};
    double cells_per_reference_length = 0.0;
    double cell_size = 0.0;  // coarse cell, m
    double lattice_inflow_velocity = 0.0;
    std::array<std::uint32_t, 3> coarse_dims{};
    bool symmetry = false;
};

struct StepStats {
    double finest_cell_mm = 0.0;
    std::uint64_t cells = 0;      // all levels
    std::uint64_t gpu_bytes = 0;  // grid buffers
};

}  // namespace kestrum
