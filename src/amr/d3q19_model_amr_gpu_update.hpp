#pragma once
// Keeping a running Fast/Mid model current when its moving geometry changes, without a
// rebuild: checks that the model's grid, refinement layout, buffers and pipelines can hold
// the new geometry, then writes the changed link records, wall normals, moving-part words and
// wheel records into the model's own buffers; the flow runs on at the same step. A model that
// cannot take the change in place answers false and is rebuilt by its owner.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "amr/model_builder.hpp"
#include "amr/run_settings.hpp"
#include "core/moving_parts.hpp"
#include "gpu/gpu.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// The frontal area to use instead of computing it from the mesh, when given.
struct FrontalAreaOverride {
    bool given = false;
    double area = 0.0;  // m²
};

// True: updated in place; false: the model must be rebuilt (a multi-level model printed why).
// `has_floor`: the run's floor kind is not 0. `geometry`: every level, coarse first.
std::expected<bool, std::string> update_amr_model_geometry(FastMidModel& model, const RunSettings& settings,
                                                           bool has_floor, std::span<const MovingPart> parts,
                                                           std::span<const LevelGeometry> geometry,
                                                           FrontalAreaOverride frontal_area);

// Whether the two agree in everything but link records, link fractions and wall normals, so
// that the new records fit the old record numbering.
bool level_geometry_unchanged(const LevelGeometry& old_geometry, const LevelGeometry& new_geometry);

// Queues the link records (28 bytes) and first normal words (4 bytes) of the boundary cells
// whose record or normal changed, then takes the new link data into `old_geometry`. Only for
// a pair that `level_geometry_unchanged` accepts.
void patch_links_and_normals(const gpu::Queue& queue, const gpu::Buffer& links, const gpu::Buffer& normals,
                             LevelGeometry& old_geometry, const LevelGeometry& new_geometry);

// Makes every write queued so far take effect before the next submission.
void submit_queued_writes(const gpu::Queue& queue);

// "CPU PATCH {phase} N ms" since `last` when timing is on; `last` becomes now either way.
void mark_swap_phase(bool timing, std::chrono::steady_clock::time_point& last, std::string_view phase);

// A centre as "[x, y, z]", every number in its shortest round-trip form with at least one
// decimal ("12.0"), in exponent form ("1e-5", "2.5e16") below 0.0001 or from 1e16.
std::string center_text(const std::array<double, 3>& center);

// The coefficient scale after the reference area changes to `reference_area`: the old scale
// was made with the stored frontal area when positive, else with the reference length
// squared. None when either area is not positive: the scale stays.
std::optional<double> rescaled_coefficient_scale(double scale, double stored_frontal_area, double reference_length,
                                                 double reference_area);

}  // namespace kestrum
