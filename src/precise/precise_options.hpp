#pragma once
// The Precise tuning as it reaches the kernels: the pipeline-override lists built from the
// process-wide tuning values, the summary line of a build and the collision suffix of the SA
// set-up line.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum {

// (override-constant name, value) in order; a name appears once.
using OverrideList = std::vector<std::pair<std::string, double>>;

// The collision part of a list: empty for the cumulant model, else COLL and, for HRR, its
// three values.
OverrideList precise_collision_options();

// The pipeline's own entries followed by the tuning entries. `moving`: the run has moving parts
// with wall velocities. A constant the tuning names twice is kept once, where it first appears.
// The sharpApp, sharpLead and sharpMix lines go to standard error at every call.
OverrideList precise_base_options(OverrideList own, bool moving, double finest_cell_mm);

// "Precise basis (BOTSING-BASIS): …" for a run whose finest cell is `finest_cell_mm`; none when
// the tuning is at its quiet defaults (which the initial values are not).
std::optional<std::string> precise_summary_line(double finest_cell_mm);

// "; collision … sharp cos …", or empty when cumulant, Cs, C_DES and the sharp cosine are all
// at their quiet values.
std::string precise_collision_suffix();

}  // namespace kestrum
