#pragma once
// A running single-grid Fast or Mid model built with fixed slots takes a new geometry of its
// moving parts in place: the changed cells' mask words, link records and normals, the cells
// that became fluid, the bulk bits, the slot impulses and the SA wall distances are written
// into its buffers, and the new geometry becomes the model's own.
#include <expected>
#include <string>

#include "lbm/d3q19_model.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// True when applied; false, with the model untouched, when the change cannot be patched in
// place (another grid or skip list, touch flags, a kind change outside the slot box or on an
// open face of the domain); an error text otherwise.
std::expected<bool, std::string> cpu_patch_model_update(D3q19Model& model, const LevelGeometry& geometry);

}  // namespace kestrum
