#pragma once
// The run checks of a Fast or Mid run and the configuration of a multi-level run: the plan
// of nested level boxes with, per child level, where its box lies in its parent.
#include <expected>
#include <string>
#include <vector>

#include "amr/fast_refinement.hpp"
#include "amr/run_settings.hpp"
#include "core/solver_mode.hpp"
#include "refine/plan/physical_setup.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

// Entry k describes level k + 1 inside level k.
using LevelPairLayout = FastRefinementLayout;

struct AmrPlan {
    RefinementPlan plan;
    std::vector<LevelPairLayout> layouts;
    PhysicalSetup setup;
};

// "Fast AMR" or "Mid AMR", the first word of every configuration message.
std::string amr_run_name(SolverMode mode);

// The layout of a child box in its parent; Layout when the transfer kernels cannot serve it.
std::expected<LevelPairLayout, FastRefinementError> level_pair_layout(const RefinementLevel& parent,
                                                                       const ParentBox& box);

std::expected<AmrPlan, std::string> build_amr_config(const RunSettings& settings, SolverMode mode,
                                                     bool floor_contact, RefinementOptions options);

// Checks a whole run before anything is built; the setup of an accepted run.
std::expected<PhysicalSetup, std::string> validate_fast_mid_run(const RunSettings& settings, SolverMode mode,
                                                                bool floor_contact, RefinementOptions options);

}  // namespace kestrum
