#pragma once
// Construction of a single-grid Fast or Mid model: the voxelised grid, wheels and moving
// parts, the initial flow, every GPU buffer, the kernel families with their bind groups, the
// optional Spalart-Allmaras state, the force normalisation and the soft start, in one fixed
// order. It calls the refinement plan and the geometry build, so it sits above them; the GPU
// resources it makes are the model record's own.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "amr/run_settings.hpp"
#include "core/shared_state.hpp"
#include "core/solver_mode.hpp"
#include "gpu/gpu.hpp"
#include "lbm/d3q19_model.hpp"
#include "lbm/flow_handover.hpp"
#include "refine/plan/physical_setup.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// `sweep_box`: the animation sweep box for the fixed slot layout of Mid runs.
// `prepared_geometry`: the levels built ahead; absent, the geometry is built here.
// `continued`: a running flow to continue (borrowed; null for a start from rest).
// Every failure is the text shown to the user; objects made so far are released with it.
std::expected<std::unique_ptr<D3q19Model>, std::string> build_d3q19_model(
    std::optional<SweepBox> sweep_box, std::optional<std::vector<LevelGeometry>> prepared_geometry,
    const gpu::Device& device, const gpu::Queue& queue, const RunSettings& settings, const PhysicalSetup& setup,
    const FlowSnapshot* continued, bool floor_contact, SolverMode mode);

}  // namespace kestrum
