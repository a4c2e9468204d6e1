#pragma once
// Deciding, while a run with moving parts is built, whether its moving parts can be
// voxelised again on the GPU at every pose, and preparing once everything those passes need:
// the window around the swept volume, the static and moving triangles, the plinths, the
// fixed record slots of the window's boundary cells and the pose matrices.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/moving_parts.hpp"
#include "core/shared_state.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/voxel.hpp"
#include "moving/gpu_pose.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

struct GpuPoseRequest {
    const TriangleMesh& mesh;
    std::span<const AnimationEntry> ranges;  // used when the animation gives no pose lists
    std::span<const MovingPart> parts;
    GridPlacement placement;                 // of the finest level
    std::array<std::uint32_t, 3> dims{};
    LevelGeometry& level;                    // the finest level; its records are laid out anew
    std::span<const std::uint32_t> forbidden;  // nonzero where moving geometry must not come
    SweepBox& sweep_box;                     // replaced by the pose lists' box when they exist
    double sharp_cosine = 0.0;
    std::uint32_t sharp_option = 0;
    std::span<const WheelPlinth> plinths;
    bool plinths_on = false;
};

// The prepared state, or the one-line reason why the run goes on without GPU voxels. Prints
// its progress on standard output.
std::expected<GpuPoseState, std::string> prepare_gpu_pose(const GpuPoseRequest& request);

}  // namespace kestrum
