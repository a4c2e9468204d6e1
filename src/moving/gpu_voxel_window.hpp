#pragma once
// The window of a GPU voxeliser, prepared on the CPU once per build: the box of cells the
// moving parts sweep, widened by a margin, with the static solids of its voxel box, the
// static surface crossings of its columns, the static links and normal groups of its cells
// and the moving triangles in voxel-box coordinates.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/triangle.hpp"
#include "geometry/voxel/gpu_voxelizer.hpp"
#include "moving/animated_static_geometry.hpp"

namespace kestrum {

struct MovingTriangle {
    Triangle triangle;      // lattice coordinates of the build
    std::uint32_t part = 0; // the moving part (0 to 3) that owns it
};

inline constexpr std::uint32_t gpu_voxel_max_parts = 4;

// False exactly when KESTRUM_GPU_VOXEL is "0"; read at every call.
bool gpu_voxel_enabled();

// Fills the window, state, column, static and brick fields of the record; the pose fields
// are left for the pose preparation. `static_solids` is given for an open model: its CPU
// mask of the static part, 1 for a solid cell. Prints its progress on standard output.
std::expected<GpuVoxelWindow, std::string> check_gpu_voxel_window(
    std::span<const Triangle> static_triangles, std::span<const MovingTriangle> moving_triangles,
    std::array<std::uint32_t, 3> grid, bool mirror, std::span<const std::uint32_t> mask, const CellBox& swept,
    double sharp_threshold, std::uint32_t upstream_rule,
    std::optional<std::span<const std::uint32_t>> static_solids);

}  // namespace kestrum
