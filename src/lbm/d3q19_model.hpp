#pragma once
// A ready single-grid Fast or Mid model: every GPU object of one run on one uniform grid
// (buffers with the initial flow, the kernel families and their bind groups, the optional
// Spalart-Allmaras state), the run values its step reads, the soft start of the inflow and
// the force normalisation. The model builder makes it; the solver thread steps it.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/elapsed.hpp"
#include "core/floor_kind.hpp"
#include "geometry/voxel/gpu_voxelizer.hpp"
#include "gpu/gpu.hpp"
#include "lbm/throughput.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_check.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "lbm/d3q19_model_families.hpp"
#include "lbm/gpu_sadist.hpp"
#include "lbm/sa_gpu.hpp"
#include "lbm/soft_start.hpp"
#include "lbm/wall_kinematics.hpp"
#include "moving/geometry_slot_layout.hpp"
#include "moving/gpu_pose.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/physical_setup.hpp"

namespace kestrum {

// The level geometry a verification run keeps for its CPU reference step.
struct ModelCheckGeometry {
    std::vector<std::uint32_t> mask;
    std::vector<float> link_fractions;                                 // 27 per boundary record
    std::vector<std::pair<std::uint32_t, std::uint32_t>> cell_normal;  // first: packed wall normal
};

struct D3q19Model {
    gpu::Device device;
    gpu::Queue queue;
    GridDims dims;
    std::uint64_t cells = 0;   // nx·ny·nz
    std::uint64_t stride = 0;  // population stride: cells rounded up to even

    // Mode flags.
    bool mid = false;
    bool verification = false;  // standard family only, CPU check every step
    FloorKind floor_kind = FloorKind::none;
    bool closed_tunnel = false;
    bool symmetry = false;
    bool moving_parts = false;
    bool one_field = false;
    bool floor_contact = false;

    // Lattice units of the run.
    double tau = 0.0;
    double u_lat = 0.0;
    double dx = 0.0;  // m
    double dt = 0.0;  // s
    double air_density = 0.0;       // kg/m³
    std::uint32_t sponge_width = 0;  // cells: the cells across the reference length
    std::array<double, 3> center{};  // the model's place in the grid, cells
    PhysicalSetup physical;          // the run's lattice units; an in-place update compares them

    ModelBuffers buffers;
    gpu::Buffer ghost;    // "D3Q19 ghost populations"
    gpu::Buffer no_eddy;  // "Mid no eddy"
    gpu::Buffer eddy;     // bound at 18: the SA state's eddy output, else no_eddy
    gpu::ShaderModule module;
    ModelKernelSet kernels;

    std::optional<SaGpuState> sa;
    std::uint32_t eddy_mode_bit = 0;  // 64 with the SA state

    // Moving parts re-voxelised on the GPU: the prepared pose (its completed window and what
    // the pose check reads), its voxeliser (which keeps the SA wall distance refresh), and the
    // model window (cells the voxeliser may rewrite).
    std::optional<GpuPoseState> gpu_voxel_pose;
    std::optional<GpuVoxelizer> voxelizer;
    std::optional<CellBox> window;

    std::vector<ModelWheel> wheels;                   // at most eight
    std::vector<std::uint32_t> wall_velocity_words;   // the moving parts' wall-velocity table

    // Soft start of the inflow; the step counter is in steps of this grid.
    SoftStart soft_start;
    bool continues_flow = false;

    // Force normalisation.
    double frontal_area_m2 = 0.0;  // as computed; 0 when the projection is empty
    double pressure_area = 0.0;    // 0.5·u_lat²·A/dx², A the frontal or the reference area
    double force_scale = 0.0;      // ρ·dx⁴/dt²: newtons per lattice force unit

    std::uint64_t memory_estimate = 0;  // bytes of the grid buffers
    MonotonicInstant built_at{};

    std::vector<std::uint8_t> solid;  // 1 = solid, one per cell

    // Models built for in-place patching: the fixed slots of the moving parts' sweep box and
    // the grid's geometry in their numbering (a boundary cell's mask value is its slot + 2).
    std::optional<SlotLayout> slot_layout;
    std::optional<LevelGeometry> geometry;

    // Verification runs only: the CPU copy of the flow, built as the initial flow after the
    // round trip through the codes and replaced after every checked step, with the per-cell
    // forces of the last checked step and the largest differences seen; and the geometry of
    // the CPU reference.
    std::vector<D3q19Populations> initial_populations;
    std::vector<PackedField> initial_fields;
    std::vector<Vec3f> check_forces;
    CheckMaxima check_maxima;
    std::optional<ModelCheckGeometry> check_geometry;

    // State of the batch step.
    std::uint64_t step = 0;
    bool ghost_ready = false;
    bool snapshot_taken = false;
    std::array<double, 3> force{};  // lattice units
    FlowStats stats;
    GpuStepTimer step_timer;
};

}  // namespace kestrum
