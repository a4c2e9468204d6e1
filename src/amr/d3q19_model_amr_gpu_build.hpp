#pragma once
// Construction of a multi-level Fast or Mid model: the run is planned into level pairs, the
// geometry of every level is built (or taken from a build ahead) and checked against the
// plan, the initial flow of every level is made on the CPU, then the kernel set, the level
// buffers, the level pairs, the read-back and batch-check objects and the Mid turbulence
// state are created on the GPU, in one fixed order with its progress lines. Moving parts of a
// production run get the GPU voxeliser of the finest level when their pose can be prepared.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amr/amr_model.hpp"
#include "amr/run_settings.hpp"
#include "core/floor_kind.hpp"
#include "core/shared_state.hpp"
#include "core/solver_mode.hpp"
#include "gpu/gpu.hpp"
#include "lbm/flow_handover.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// `floor_contact`: the run allows the model to rest on an enabled floor.
// `geometry_ahead`: every level built ahead; built here when absent.
// `reuse`: the running model's kernels, used when built for the same kernel key.
// `continue_from`: a running flow to continue (borrowed; null for a start from rest).
// Every failure is the text shown to the user; the GPU voxel window list is empty after any
// return.
std::expected<AmrModel, std::string> build_amr_model(const RunSettings& settings, SolverMode mode,
                                                     bool floor_contact, RefinementOptions options,
                                                     const gpu::Device& device, const gpu::Queue& queue,
                                                     std::optional<std::vector<LevelGeometry>> geometry_ahead,
                                                     std::optional<ReusableKernels> reuse,
                                                     std::optional<SweepBox> sweep_box,
                                                     const FlowSnapshot* continue_from);

// Level 0 takes layout 0's parent grid, level L its fine grid of layout L − 1.
GridDims level_dims(std::span<const LevelPairLayout> layouts, std::size_t level);

// A solid cell (byte 1) in the two lowest layers that no finer level covers.
bool has_uncovered_floor_contact(std::span<const std::uint8_t> solid, std::span<const std::uint32_t> covered,
                                 std::uint32_t nx, std::uint32_t ny);

// One byte per cell: 0 fluid, 1 solid, 2 boundary.
std::vector<std::uint8_t> mask_dump_bytes(std::span<const std::uint32_t> mask);
// Those bytes as the file `path`, created or replaced; a failure to write is ignored.
void write_mask_dump(const std::string& path, std::span<const std::uint32_t> mask);

// The level's covered marks (the edge layer of its own box and the box of the next finer
// level), after checking its geometry against the layouts; the error is the user's text.
std::expected<std::vector<std::uint32_t>, std::string> level_covered_marks(std::string_view model_name,
                                                                           std::span<const LevelPairLayout> layouts,
                                                                           std::size_t level,
                                                                           const LevelGeometry& geometry);

// The level's fixed FlowConfig mode bits.
struct LevelFlagInputs {
    bool mid = false;
    bool sa = false;
    bool verify = false;
    bool symmetry = false;
    FloorKind floor_kind = FloorKind::none;  // as the level sees it
    bool closed_tunnel = false;
    std::size_t level = 0;
    std::size_t finest = 0;
};
std::uint32_t amr_level_flags(const LevelFlagInputs& in);

}  // namespace kestrum
