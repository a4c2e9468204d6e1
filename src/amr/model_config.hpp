#pragma once
// The configuration of a Fast or Mid run up to its geometry: the run is checked, planned
// (with or without refinement levels) and the geometry of every level is built. It sits
// above both the run checks and the geometry build, which is why it lives here.
#include <expected>
#include <string>
#include <vector>

#include "amr/run_settings.hpp"
#include "core/solver_mode.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "refine/levels/refinement_geometry_build.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// The process-wide margin and downstream factors as they stand now, with the flag false: the
// factors of every Fast/Mid plan.
RefinementOptions process_refinement_options();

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

// The wheels a run voxelises as plinths: none without the floor-contact switch, else the
// wheels with a positive width.
WheelSet run_contact_wheels(const RunSettings& settings, bool floor_contact);

// The geometry of every level of the run, or the first refusal as its text; `services` go to
// the geometry build unchanged.
std::expected<std::vector<LevelGeometry>, std::string> build_model_config(const RunSettings& settings,
                                                                          SolverMode mode, bool floor_contact,
                                                                          RefinementOptions options,
                                                                          const GeometryBuildServices& services = {});

}  // namespace kestrum
