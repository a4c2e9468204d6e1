#pragma once
// The GPU pose update of the moving parts: the pose composition of their matrices and the
// recording of one pose's voxel passes and write-back into the running model.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "geometry/voxel/gpu_voxelizer.hpp"
#include "gpu/gpu.hpp"
#include "core/moving_parts.hpp"

namespace kestrum {

using PoseMatrix = std::array<double, 16>;

// Gauss-Jordan inverse with partial pivoting (a later row wins a tie); none when a pivot's
// magnitude is below 1e-14. The result does not depend on the storage order.
std::optional<PoseMatrix> invert_pose_matrix(const PoseMatrix& m);

// A . B with the element of row i, column j stored at index 4j + i (right factor first).
PoseMatrix pose_mat4_mul(const PoseMatrix& b, const PoseMatrix& a);

inline constexpr std::size_t gpu_voxel_pose_parts = 4;
// Rows 0 to 2 of each part's box-local pose matrix, as the uniform block holds them.
using GpuVoxelPartMatrices = std::array<std::array<float, 12>, gpu_voxel_pose_parts>;

// outer . C^-1 . S . inner for the first min(4, parts at the build) parts, C the part's
// current transform and S its transform at the build; identity rows for the parts the
// list does not reach.
std::expected<GpuVoxelPartMatrices, std::string> gpu_voxel_part_matrices(const GpuVoxelWindow& window,
                                                                         std::span<const MovingPart> parts);

// Records all the GPU work of one new pose into `encoder` (the caller submits it) and
// writes the uniform block and the wall-velocity table through the queue. A singular or
// non-finite part matrix fails before anything is written or recorded.
std::expected<void, std::string> gpu_voxelize_pose(GpuVoxelizer& voxelizer, const gpu::Queue& queue,
                                                   gpu::CommandEncoder& encoder, std::span<const MovingPart> parts);

}  // namespace kestrum
