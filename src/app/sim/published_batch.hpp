#pragma once
// The record through which the window and the view read the running model: one view per
// level of the model's field and mask buffers with the level's place in the coarse grid,
// and the values that turn lattice numbers into physical ones.
#include <array>
#include <cstdint>
#include <vector>

#include "gpu/buffer.hpp"

namespace kestrum {

struct ModelLevelView {
    std::array<gpu::Buffer, 2> fields{};  // packed fields current after a step of parity 0 and 1
    gpu::Buffer mask{};
    std::array<double, 3> origin{};        // lower corner in coarse cells
    std::array<std::uint32_t, 3> dims{};   // cells per axis
    std::uint32_t scale = 1;               // cells of this level per coarse cell: 1, 2, 4, …
};

struct PublishedBatch {
    std::vector<ModelLevelView> levels;  // level 0 first
    std::array<double, 3> origin{};      // coarse cells
    double cells_per_d = 0.0;            // reference length in coarse cells
    double scale = 0.0;                  // metres per coarse cell
    double u = 0.0;                      // lattice inflow speed, coarse cells per coarse step
    std::array<std::uint32_t, 3> dims{};
    std::uint32_t tunnel_length = 0;     // L in coarse cells
    bool symmetric = false;
    std::uint64_t model_key = 0;
    std::uint64_t publication = 0;       // process-wide number taken when it was published
};

}  // namespace kestrum
