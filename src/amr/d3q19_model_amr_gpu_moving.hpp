#pragma once
// What a multi-level model prepares for moving geometry and the Mid turbulence model before
// its first step: the report of moving wall cells per level, the mapping of a GPU voxel
// window onto coarser levels, the two eddy-viscosity buffers, the estimate of the
// grid-buffer memory and the Spalart-Allmaras state of the finest level.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "amr/amr_model.hpp"
#include "gpu/gpu.hpp"

namespace kestrum {

// "Moving parts level {}: {} wall cells, wall speed up to {:.4} (lattice)": the boundary
// cells that lie in a moving part's box (the first part whose box holds the cell's corner in
// that part's frame) and the largest wall speed among them.
std::string moving_wall_cells_line(std::uint32_t level, std::span<const float> table,
                                   std::span<const std::uint32_t> mask, GridDims dims);

// The first and last cell of level B under a window of level A (hi exclusive on A), per axis
// clamped to B's cells.
std::array<std::int64_t, 3> map_window_lo(const LevelOrigin& a, const LevelOrigin& b,
                                          const std::array<std::int64_t, 3>& lo, const std::array<std::uint32_t, 3>& dims_b);
std::array<std::int64_t, 3> map_window_hi(const LevelOrigin& a, const LevelOrigin& b,
                                          const std::array<std::int64_t, 3>& hi, const std::array<std::uint32_t, 3>& dims_b);

// Bytes of every level's grid buffers: 96 per boundary-list entry, 44 per cell, the
// populations at the device's width, less 8 per cell in the Fast lean family unless
// KESTRUM_AMR2F gives it a second field buffer.
std::uint64_t estimate_grid_bytes(std::span<const AmrLevel> levels, bool shader_f16, bool fast_lean);
std::uint64_t estimate_grid_bytes(const gpu::Device& device, std::span<const AmrLevel> levels,
                                  const AmrTransferPipelines& kernels);

// "Mid no eddy" (one 0.0) and "Mid finest eddy" (one 16-bit value per finest cell).
struct EddyBuffers {
    gpu::Buffer no_eddy;
    gpu::Buffer finest_eddy;
};
EddyBuffers create_eddy_buffers(const gpu::Device& device, const gpu::Queue& queue, std::uint64_t finest_cells);

// The Spalart-Allmaras state of the finest level (16-bit history in production unless
// KESTRUM_SA32 is set, 32-bit on the reference-check path); prints the DDES line for the
// turbulence choice 0.
std::expected<SaGpuState, std::string> create_mid_turbulence(const AmrModel& model, std::uint32_t turbulence,
                                                             std::span<const std::uint32_t> finest_mask);

}  // namespace kestrum
