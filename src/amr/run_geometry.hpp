#pragma once
// The level geometry of a Fast/Mid run for code that also holds GPU model records: the
// geometry build's own header cannot share a translation unit with them (both name a cell
// box type), so these two entries stand apart from it.
#include <expected>
#include <string>
#include <vector>

#include "amr/run_settings.hpp"
#include "core/solver_mode.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// Every level of the plan for the run's model, its wheel plinths and the Fast/Mid crease
// threshold.
std::expected<std::vector<LevelGeometry>, std::string> build_plan_geometry(const RunSettings& settings,
                                                                           const RefinementPlan& plan,
                                                                           bool floor_contact);

// The run check, the plan and the geometry of every level (the configuration without
// background services).
std::expected<std::vector<LevelGeometry>, std::string> build_model_geometry(const RunSettings& settings,
                                                                            SolverMode mode, bool floor_contact,
                                                                            RefinementOptions options);

}  // namespace kestrum
