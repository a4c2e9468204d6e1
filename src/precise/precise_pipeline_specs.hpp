#pragma once
// The descriptions of the Precise pipelines: label, entry point and override constants of every
// kernel a run dispatches, and the key under which a built set is reused.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "precise/precise_options.hpp"

namespace kestrum {

struct PipelineSpec {
    std::string_view label;
    std::string_view entry_point;
    OverrideList overrides;
};

// The workgroup size of the bulk and band kernels: `KESTRUM_WGB` when it is 32, 64, 128 or 256
// (an optional leading "+"), else 128.
std::uint32_t precise_wgb();

// The list without FOUT while the collision is HRR, followed by the collision entries.
OverrideList precise_override_list(const OverrideList& own);

// What a run's pipelines depend on besides the process-wide tuning.
struct PipelineSpecInputs {
    bool moving = false;  // the run has moving parts with wall velocities
    double finest_cell_mm = 0.0;
    std::uint32_t levels = 1;
    // Whether the run may hold locally refined levels: when not, every kernel is built without
    // their paths (LOCAL_LEVELS and SPARSE_LEVELS false). A run with them keeps one set for dense
    // and brick storage alike, so a process that builds both does not compile the family twice.
    bool local_levels = true;
};

// Every pipeline of a run in build order: 17 for one level, 51 for two or more, 63 with the
// fused band pipelines (`KESTRUM_LR_FUSE` "1" and two or more levels).
std::vector<PipelineSpec> precise_pipeline_specs(const PipelineSpecInputs& inputs);

// The variant and a complete listing of the specs; equal keys describe equal pipeline sets.
std::string precise_reuse_key(bool ab_variant, const std::vector<PipelineSpec>& specs);

}  // namespace kestrum
