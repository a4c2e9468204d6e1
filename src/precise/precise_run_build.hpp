#pragma once
// A Precise run from its settings: checked, planned, voxelised and handed to the solver's
// constructor, optionally continuing a previous flow. What the build hands back holds the
// solver with the numbers that turn its reduced forces into newtons and coefficients.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/moving_parts.hpp"
#include "geometry/voxel/voxel.hpp"
#include "gpu/gpu.hpp"
#include "lbm/flow_handover.hpp"
#include "moving/gpu_pose.hpp"
#include "precise/physical_settings.hpp"
#include "precise/precise_base.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

inline constexpr std::string_view kTauNotAboveHalf = "Molecular tau is not representable above .5 in this FP32 runner";
inline constexpr std::string_view kBadDdesLength = "DDES length must be finite and positive";
inline constexpr std::string_view kPreciseTestKnobsOn = "Precise test knobs on (sharp-edge variants)";
// The largest coarse relaxation time that rounds to 0.5 or below as a 32-bit float.
inline constexpr double kTauHalfMidpoint = 0.5000000298023224;

struct PreciseRun {
    RefinementPlan plan;  // with the local-refinement level when one was appended
    PreciseBase solver;
    PhysicalSetup setup;
    double reference_area = 0.0;  // coarse lattice units
    double force_scale = 0.0;     // newtons per coarse-lattice force unit
    double symmetry_factor = 1.0;
    bool symmetry = false;
};

// A prepared GPU re-voxelisation window of the finest level with its cell-to-model transform,
// kept for the constructor of the level whose dims match the key.
struct PreciseVoxelHandover {
    GpuPoseState window;
    WallVelocityInputs transform;
    std::uint64_t key_xy = 0;  // nx, ny of the finest level
    std::uint32_t key_z = 0;
};

// Replaces the process-wide hand-over slot's content (releasing what it held).
void set_gpu_voxel_handover(std::optional<PreciseVoxelHandover> handover);
// Takes the slot's window out when it was prepared for these finest dims.
std::optional<PreciseVoxelHandover> take_gpu_voxel_handover(GridDims finest);

// The coarse relaxation time must stay above 0.5 once stored as a 32-bit float, and finite.
std::expected<void, std::string> check_molecular_tau(double tau);
// A given DDES length must be finite and positive.
std::expected<void, std::string> check_ddes_length(std::optional<float> length);

// The reference area in coarse lattice units: the frontal area (m²) when it is positive, else
// the square of the reference length, over dx².
double precise_reference_area(double frontal_area, double reference_length, double dx);

// Wheels of a moving floor with a positive half width, in order; none for any other floor.
std::vector<WheelPlinth> precise_wheel_list(const PhysicalSettings& settings);

// The reason the GPU re-voxelisation window stays off for a run with moving parts before its
// preparation is tried (sharp-edge test knobs, no sweep), or none when it may be prepared.
std::optional<std::string> precise_gpu_voxel_reason(const PhysicalSettings& settings);

// `flow`: a previous flow to continue (borrowed; null for a start from rest); `full_state`:
// its exact state buffers, written over the continued flow when they fit. The error is the
// user's text of the failing step.
std::expected<PreciseRun, std::string> precise_build_run(const gpu::Device& device, const gpu::Queue& queue,
                                                         const PhysicalSettings& settings,
                                                         const VelocityDensity* flow = nullptr,
                                                         const FullFlowState* full_state = nullptr);

}  // namespace kestrum
