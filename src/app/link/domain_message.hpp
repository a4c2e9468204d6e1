#pragma once
// The "domain" message: where the wind tunnel and its refinement levels lie around the
// Blender model, in the add-on's own frame (the model's axes, metres, z up, front towards -y),
// so that the add-on can draw them over the model.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "app/shell/settings.hpp"
#include "app/view/view_domain.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum {

// The tunnel grid of a model's run as the view's planning gives it (plan_level_boxes): level
// boxes as lower corner and size in coarse cells (finest last), `cells_per_d` the reference
// length in coarse cells, `origin` the centre of the model's bounding box in coarse cells,
// `scale` the coarse cell in metres, `dims` the coarse grid and the symmetry plane at z = 0.
using DomainPlan = ViewDomain;

// The domain the add-on is shown for `settings` and `mesh`: planned as a Fast run that never
// stops, whatever solver and stop rule are chosen. Errors: the texts of the run check and of
// the planner.
std::expected<DomainPlan, std::string> plan_domain_levels(const Settings& settings, const TriangleMesh& mesh,
                                                          double scale);

// The "domain" message for the plan around `mesh`: the tunnel box, the reference length, the
// floor height with `has_floor`, the symmetry plane, every level box with its cell size, and
// the blocks of about 64 cubes that fill the finest level. `model_id` is echoed unchanged.
// Numbers that are not finite go out as null.
nlohmann::json build_domain_reply(const DomainPlan& plan, const TriangleMesh& mesh, const nlohmann::json& model_id,
                                  bool has_floor);

}  // namespace kestrum
