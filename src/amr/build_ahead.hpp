#pragma once
// Thread bodies that build a coming model, or only its level geometry and frontal area, on
// a worker thread while the solver thread keeps stepping the running model. Each takes its
// input by value and returns its result through the thread's join.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "amr/amr_model.hpp"
#include "amr/model_builder.hpp"
#include "amr/run_settings.hpp"
#include "core/solver_mode.hpp"
#include "gpu/gpu.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// What both bodies build from: the run (its mesh shared read-only, its wheels, turbulence
// choice, C_DES, batch sizes, unit scale, axes and verification flag) and the mode. The
// builders get the run's has-floor flag, as at the start of a run, so a model resting on an
// enabled floor builds ahead as it built then.
struct AheadRun {
    RunSettings settings;
    SolverMode mode = SolverMode::Fast;
};

struct PrepareAheadInput {
    AheadRun run;
    bool room = false;  // the GPU can hold a second model
    gpu::Device device;
    gpu::Queue queue;
    AmrUpdateSnapshotHandle update_snapshot;
    bool want_area = false;  // a frontal area is asked for
};

struct SpecAheadInput {
    AheadRun run;
    std::uint64_t key = 0;  // the position's key, used as the mesh content hash
};

struct AheadGeometry {
    bool area_present = false;
    double area_m2 = 0.0;  // meaningful when present
    std::vector<LevelGeometry> levels;
};

struct AheadFailed {
    std::string text;
};

using AheadResult = std::variant<FastMidModel, AheadGeometry, AheadFailed>;

// The whole model when there is room and no area is asked for, else the level geometry
// (and, when asked, the frontal area). Touches the GPU only in the whole-model branch.
AheadResult prepare_geometry_ahead(PrepareAheadInput input);

// The level geometry and frontal area of a queued animation position; never the GPU, never
// a mesh hash.
AheadResult build_spec_ahead(SpecAheadInput input);

}  // namespace kestrum
