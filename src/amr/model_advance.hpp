#pragma once
// Stepping a running Fast or Mid model for the solver thread, and what the rest of the
// program sees of it: one advance per batch that retargets the inflow ramp on a speed
// change, cuts the start-up ramp into short steps and reports the forces of the last
// read-back; the views of its levels and its size.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "amr/model_builder.hpp"
#include "lbm/flow_handover.hpp"
#include "lbm/soft_start.hpp"

namespace kestrum {

struct AdvanceResult {
    double drag_n = 0.0;
    double lift_n = 0.0;
    std::uint64_t step = 0;  // the model's step counter
    double cd = 0.0;
    double cl = 0.0;
};

struct ModelViews {
    std::vector<ModelLevelView> levels;  // coarse level first
    std::array<double, 3> center{};      // the model's place, coarse cells
    double cells_per_reference_length = 0.0;
    double cell_size = 0.0;  // coarse cell, m
    double lattice_inflow_velocity = 0.0;
    std::array<std::uint32_t, 3> coarse_dims{};
    bool symmetry = false;
};

struct StepStats {
    double finest_cell_mm = 0.0;
    std::uint64_t cells = 0;      // all levels
    std::uint64_t gpu_bytes = 0;  // grid buffers
};

// Exactly `steps` coarse steps at `speed_ratio` times the run's wind. The model's
// `speed_change_ramp` must be set before.
std::expected<AdvanceResult, std::string> advance_steps_with_ramp(FastMidModel& model, double speed_ratio,
                                                                  std::uint32_t steps);

ModelViews model_level_views(const FastMidModel& model);
// Coarse steps the model has made, for a single grid and a multi-level model alike.
std::uint64_t model_step_count(const FastMidModel& model);
StepStats model_step_stats(const FastMidModel& model);
// The running multi-level model's kernels for the model rebuilt for its update (shared
// handles); none for a single grid.
std::optional<ReusableKernels> amr_update_snapshot(const FastMidModel& model);

// The parts of the advance that need no GPU.

// Runs `steps` steps through `step_batch`, in slices of the start-up ramp while it runs;
// `ramp` is the one the batch steps refresh.
using BatchStepper = std::function<std::expected<void, std::string>(std::uint32_t steps)>;
std::expected<void, std::string> advance_in_slices(const SoftStart& ramp, std::uint32_t steps,
                                                   const BatchStepper& step_batch);

// Forces and coefficients of a lattice force (x along the flow, y up); a half model on the
// symmetry plane counts twice.
struct ForceNormalisation {
    double force_scale = 0.0;        // newtons per lattice force unit
    double coefficient_scale = 0.0;  // 0.5·u²·reference area in cells
    bool symmetry = false;
};

// What the advance reads and writes of either model kind: its ramp, its step counter and
// the impulse of its last read-back, with the batch step that advances them.
struct AdvanceSubject {
    SoftStart& ramp;
    const std::uint64_t& step;           // coarse steps done; the batch step advances it
    const std::array<double, 3>& force;  // lattice units, from the last read-back
    double u_lat = 0.0;                  // lattice inflow speed at the run's wind
    std::uint64_t speed_change_ramp = 0;
    BatchStepper step_batch;
};

// Retargets the ramp, runs the steps in slices while the start-up ramp runs and reports
// the forces of the last read-back; the GPU-free core of `advance_steps_with_ramp`.
std::expected<AdvanceResult, std::string> advance_subject(AdvanceSubject& subject, const ForceNormalisation& norm,
                                                          double speed_ratio, std::uint32_t steps);

// Forces and coefficients of a lattice force; a half model on the symmetry plane counts twice.
AdvanceResult advance_result(const std::array<double, 3>& force, const ForceNormalisation& norm, double speed_ratio,
                             std::uint64_t step);

}  // namespace kestrum
