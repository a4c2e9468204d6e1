#pragma once
// What a multi-level model prepares for moving geometry and the Mid turbulence model before
// its first step: the report of moving wall cells per level, the mapping of a GPU voxel
// window onto coarser levels, the two eddy-viscosity buffers, the estimate of the
// grid-buffer memory, the Spalart-Allmaras state of the finest level, and the GPU voxels of
// moving parts that both the multi-level and the single-grid builder prepare.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "amr/amr_model.hpp"
#include "amr/run_settings.hpp"
#include "core/moving_parts.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/voxel.hpp"
#include "gpu/gpu.hpp"
#include "moving/gpu_pose.hpp"
#include "moving/wall_velocity.hpp"
#include "refine/levels/refinement_geometry.hpp"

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

// The run's model and lattice units as the wall-velocity tables and inputs read them.
WallVelocityModel run_wall_velocity_model(const RunSettings& settings);
WallVelocitySetup run_wall_velocity_setup(const PhysicalSetup& physical);

// A cell as the window lines write it: "[x, y, z]".
std::string window_cell_text(const std::array<std::int64_t, 3>& cell);

// The cells of the box from `a` to `b` (inclusive) whose covered mark is 0; none when a > b
// on some axis.
std::uint64_t uncovered_cells_in_box(const std::array<std::int64_t, 3>& a, const std::array<std::int64_t, 3>& b,
                                     std::span<const std::uint32_t> covered, const std::array<std::uint32_t, 3>& dims);

// The window of a prepared pose in the cells of its level: lo, and hi exclusive.
struct PoseWindowCells {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
    std::uint64_t cells = 0;
};
PoseWindowCells pose_window_cells(const GpuVoxelWindow& window);

// The one entry of the model voxel window list that the level builders look up by the
// level's dimensions.
ModelVoxelWindow model_voxel_window(const PoseWindowCells& window, const std::array<std::uint32_t, 3>& dims);

// What the pose preparation of one level needs besides the run's model and animation.
struct ModelPoseLevel {
    GridPlacement placement;
    std::array<std::uint32_t, 3> dims{};
    LevelGeometry& level;                      // its records are laid out anew for the window
    std::span<const std::uint32_t> forbidden;  // nonzero where moving geometry must not come
    std::span<const WheelPlinth> plinths;
    bool plinths_on = false;
};

struct PreparedGpuVoxels {
    GpuPoseState pose;
    double ms = 0.0;  // since the preparation started
};

// The GPU pose of a production run's moving parts, or none: silently when KESTRUM_GPU_VOXEL
// switches it off, else with "GPU voxels off for this run: {}" and the reason (no sweep of
// the moving parts, or the preparation's refusal).
std::optional<PreparedGpuVoxels> prepare_model_gpu_voxels(const RunSettings& settings,
                                                          std::span<const MovingPart> parts,
                                                          const ModelPoseLevel& level);

// The buffers of a model that the voxeliser writes at every pose.
struct ModelVoxelTargets {
    gpu::Buffer mask;
    gpu::Buffer links;
    gpu::Buffer normals;
    gpu::Buffer impulse;
    gpu::Buffer moving_parts;                 // the wall-velocity uniform
    std::optional<gpu::Buffer> fluid_bits;    // the Mid base bulk bits
    std::optional<gpu::Buffer> cell_list;     // the wall list in window order
    std::uint32_t cell_list_offset = 0;       // its first window cell, in words
};

// The wall-velocity inputs of the level (origin in coarse cells, its scale) and the GPU
// voxeliser over the model's buffers; an error of either, or one the device reports while
// it is built, is returned as text.
std::expected<GpuVoxelizer, std::string> build_model_gpu_voxelizer(const gpu::Device& device,
                                                                   const RunSettings& settings,
                                                                   const PhysicalSetup& physical,
                                                                   const LevelOrigin& level,
                                                                   const GpuPoseState& pose,
                                                                   const ModelVoxelTargets& targets);

// The SA wall distances of the voxeliser's window computed on the GPU into `distances`,
// and kept in the voxeliser so that every later pose refreshes them.
std::expected<void, std::string> attach_gpu_wall_distance(const gpu::Device& device, GpuVoxelizer& voxelizer,
                                                          std::span<const std::uint32_t> mask, bool symmetry,
                                                          const gpu::Buffer& distances);

}  // namespace kestrum
