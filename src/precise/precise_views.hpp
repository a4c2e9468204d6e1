#pragma once
// What the rest of the program sees of a running Precise run without touching its flow: the
// per-level field buffers with their display masks for the view, and the grid report.
#include "amr/model_advance.hpp"
#include "precise/precise_run_build.hpp"

namespace kestrum {

// One view per dense solver level (sparse levels are skipped), paired in order with the plan's
// levels for their origin and scale; the scalars from the run's setup.
ModelViews precise_display_mask(const PreciseRun& run);

// Finest cell size (mm), cells over all plan levels (a level with a zero dimension or an
// overflowing product adds 0) and the bytes of the solver's grid buffers.
StepStats precise_gpu_bytes(const PreciseRun& run);

}  // namespace kestrum
