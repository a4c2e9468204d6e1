#pragma once
// The GPU pose update of the moving parts: the pose composition of their matrices and the
// recording of one pose's voxel passes and write-back into the running model.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <vector>

#include "core/mask_forms.hpp"
#include "core/moving_parts.hpp"
#include "core/shared_state.hpp"
#include "core/triangle.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/voxel/gpu_voxelizer.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "geometry/voxel/voxel.hpp"
#include "gpu/gpu.hpp"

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

// What a run re-voxelised on the GPU at every pose keeps from its preparation: the window
// (with the part transforms at preparation, the model-to-window matrix and its inverse, the
// boundary base and the level's dimensions), and what the CPU check of a pose needs to place
// the model as the build did.
struct GpuPoseState {
    GpuVoxelWindow window;
    GridPlacement placement;
    std::array<float, 3> mesh_min{};
    std::array<float, 3> mesh_max{};
    double sharp_cosine = 0.0;
};

// The GPU outputs of a pose that the CPU check reads back: the mask (with the lean layout
// behind a two-word header), the link records (with the lean layout also the bulk bits
// from `bulk_offset` words on) and the wall normals.
struct GpuPoseOutputs {
    gpu::Buffer mask;
    gpu::Buffer links;
    gpu::Buffer normals;
    bool lean = false;
    std::uint32_t bulk_offset = 0;
};

// The values of a lean mask buffer, as many as the header's count and the words read allow.
std::vector<std::uint32_t> unpack_lean_mask(std::span<const std::uint32_t> words);

// What the CPU made of a pose and what the GPU wrote, as 32-bit words.
struct PoseComparisonInputs {
    std::span<const std::uint32_t> cpu_mask;
    std::span<const std::uint32_t> cpu_links;    // 7 words per record
    std::span<const std::uint32_t> cpu_normals;  // `cpu_normal_words` words per record, the first compared
    std::uint64_t cpu_normal_words = 1;
    std::span<const std::uint32_t> gpu_mask;     // unpacked
    std::span<const std::uint32_t> gpu_links;    // with the bulk bits in the lean layout
    std::span<const std::uint32_t> gpu_normals;
    bool lean = false;
    std::uint32_t bulk_offset = 0;
};

// The report line of the comparison over the window's inner box and the whole grid. A GPU
// value that names a record, normal, bit or cell past what was read back counts as a
// difference of its kind.
std::string compare_pose_window(const GpuVoxelWindow& window, const PoseComparisonInputs& in);

// Voxelises the posed model again on the CPU in the run's grid (the stored pose-check mesh
// when there is one, taken out once, else `posed`, with the bounds kept at the build) and
// compares it with what the GPU wrote. Never fails: every problem becomes the report.
std::string verify_gpu_pose_window(const GpuPoseState& state, const GpuPoseOutputs& outputs,
                                   const gpu::Device& device, const gpu::Queue& queue,
                                   std::span<const Triangle> posed);

// One plinth record per wheel for the voxeliser's uniform block, in lattice cells: (x, z)
// of the centre, the half chord h of the wheel circle 2.5 cells above its lowest point (the
// radius below 2.5 cells), and the half width. `cells_per_metre` = resolution / reference
// length.
std::vector<std::array<float, 4>> plinth_gpu_records(std::span<const WheelPlinth> plinths, double cells_per_metre,
                                                     const std::array<double, 3>& origin);

// The triangles of the ranges, range by range; each range is clipped to the mesh and gives
// nothing when its end is not above its start.
std::vector<Triangle> collect_range_triangles(const TriangleMesh& mesh, std::span<const AnimationEntry> ranges);

// The triangles whose flag is 0, in index order, over the shorter of the two lists.
std::vector<Triangle> collect_unmarked_triangles(const TriangleMesh& mesh, std::span<const std::uint8_t> flags);

// The `to_rest` matrices of the first n parts (fewer when the list is shorter).
std::vector<std::array<double, 12>> copy_part_transforms(std::span<const MovingPart> parts, std::size_t n);

// The worker cap while a pose is prepared: max(processors - free, 1), the subtraction
// stopping at 0, with `free_text` read as an unsigned decimal (a leading '+' allowed) and 2
// when it is absent or does not parse. A processor count of 0 counts as 1.
std::uint64_t gpu_pose_worker_cap(const std::optional<std::string>& free_text, std::uint64_t processors);

// How the moving triangles are voxelised at every pose.
enum class MovingTriangleRoute { Bricks, TriMode, Cpu };

// A closed model goes the CPU route from max(threshold, 500000) moving triangles (counted
// before clustering) on; an open one uses tri mode from `threshold` on.
MovingTriangleRoute moving_triangle_route(bool model_closed, std::uint64_t triangles_before_clustering,
                                          std::uint64_t threshold);

// KESTRUM_GV_TRI as an unsigned decimal; 200000 when unset or unparsable.
std::uint64_t gpu_voxel_triangle_threshold();

// The window's box (low corner and size) keeps a cell clear of every face of the domain,
// except the floor (y = 0) with the floor flag and the symmetry plane (z = 0) with its flag.
bool window_clear_of_domain_edge(const std::array<std::int32_t, 3>& lo, const std::array<std::uint32_t, 3>& size,
                                 const std::array<std::uint32_t, 3>& dims, bool floor, bool symmetry);

// Whether a cell of the box is marked in the forbidden list (one entry per cell in cell
// order; cells beyond a short list count as allowed). An empty box reaches nothing.
bool window_reaches_forbidden_cell(std::span<const std::uint32_t> forbidden, const std::array<std::int32_t, 3>& lo,
                                   const std::array<std::uint32_t, 3>& size, const std::array<std::uint32_t, 3>& dims);

// The row-major 4 x 4 matrix that maps a model point to the lattice coordinates of a window
// whose low corner is `window_lo`, by the placement's transform.
PoseMatrix model_to_window_matrix(const PlacementTransform& transform, const std::array<std::int32_t, 3>& window_lo);

}  // namespace kestrum
