#pragma once
// The built multi-level Fast/Mid model: every level's geometry record, initial flow, GPU
// buffers and pass lists, the level pairs with their CPU references, the kernel set, the
// read-back and batch-check objects, the Mid turbulence state, the optional GPU voxeliser,
// the inflow ramp and the running counters of the level and batch steps. One thread owns it.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amr/d3q19_model_amr_gpu.hpp"
#include "amr/d3q19_model_amr_gpu_kernels.hpp"
#include "amr/d3q19_model_amr_gpu_levels.hpp"
#include "amr/d3q19_model_amr_gpu_pairs.hpp"
#include "amr/d3q19_model_amr_gpu_readback.hpp"
#include "amr/fast_refinement.hpp"
#include "core/floor_kind.hpp"
#include "geometry/voxel/gpu_voxelizer.hpp"
#include "gpu/gpu.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/sa_gpu.hpp"
#include "lbm/soft_start.hpp"
#include "lbm/throughput.hpp"
#include "lbm/wall_kinematics.hpp"
#include "moving/geometry_slot_layout.hpp"
#include "moving/gpu_pose.hpp"
#include "refine/plan/physical_setup.hpp"

namespace kestrum {

// Where a plan level lies in the coarse grid.
struct LevelOrigin {
    std::array<double, 3> origin{};  // coarse cells
    std::uint32_t scale = 1;         // level cells per coarse cell
};

struct AmrModel {
    std::vector<LevelPairLayout> layouts;  // entry k: level k + 1 inside level k
    std::vector<std::vector<ModelWheel>> wheel_records;  // per level, in its lattice units
    std::vector<LevelBuildRecord> level_records;
    std::vector<FastLevelState> initial_flow;  // its lists are released in production
    std::vector<FastRefinementReference> references;  // per pair
    AmrTransferPipelines kernels;
    std::vector<AmrLevel> levels;
    std::vector<AmrLevelPair> pairs;
    std::vector<gpu::ReadbackSegment> readback;
    std::vector<std::uint64_t> readback_level_offsets;
    std::vector<std::uint64_t> readback_ends;
    std::vector<std::array<std::uint64_t, 2>> readback_field_ranges;
    std::vector<std::vector<gpu::ReadbackSegment>> verify_readback;  // empty in production
    std::vector<std::uint64_t> level_steps;
    std::vector<LevelOrigin> level_origins;
    std::vector<SlotLayout> slot_layouts;  // often empty
    ReusableKernels reusable_kernels;
    std::optional<SaGpuState> sa;
    std::optional<BatchCheckKit> batch_check;  // production only
    std::optional<GpuVoxelizer> gpu_voxels;
    std::optional<GpuPoseState> gpu_pose;  // what the voxeliser was prepared from; the pose check reads it
    std::chrono::steady_clock::time_point created;
    std::optional<std::chrono::steady_clock::time_point> last_output_time;
    GpuStepTimer throughput;
    SoftStart ramp;  // `from_rest` is the start-up flag
    gpu::Device device;
    gpu::Queue queue;
    std::string name;  // "Fast AMR" or "Mid AMR"
    gpu::Buffer finest_eddy;  // "Mid finest eddy"
    gpu::Buffer no_eddy;      // "Mid no eddy"
    std::uint64_t finest = 0;
    // Coarse steps of a speed-change ramp; the solver thread sets it before every advance.
    std::uint64_t retarget_steps = 0;
    PhysicalSetup physical;  // its lattice speed is the one the wheel records were made for
    std::uint64_t steps = 0;  // coarse steps done
    std::uint64_t carried_work = 0;
    std::uint64_t last_output_step = 0;
    std::array<double, 3> impulse_total{};
    double frontal_area = 0.0;  // m², as computed (may be ≤ 0)
    double coefficient_scale = 0.0;
    double force_scale = 0.0;  // newtons per lattice force unit
    std::uint64_t gpu_bytes = 0;
    FlowStats flow_stats;
    std::uint32_t split_steps = 0;
    std::array<float, 3> reference_maxima{};
    bool is_mid = false;
    bool verify = false;  // the reference-check path
    bool skip_ghost_init = false;
    std::uint8_t mode = 0;        // 0 Fast, 1 Mid
    FloorKind floor_kind = FloorKind::none;
};

// One owner in practice; shared so that a built model can travel between threads.
using AmrModelHandle = std::shared_ptr<AmrModel>;
// What a running multi-level model offers the model rebuilt for its update; null: nothing.
using AmrUpdateSnapshotHandle = std::shared_ptr<const ReusableKernels>;

}  // namespace kestrum
