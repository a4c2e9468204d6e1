/*
 * Builds the same view description from two sources: the views of a running model or a plan made
 * before a run. Both paths pass their finer levels through one box helper, so boxes from either
 * are in the same units.
 */
#include "app/view/view_domain.hpp"

#include "amr/model_advance.hpp"
#include "refine/plan/refinement_plan.hpp"

namespace kestrum {

namespace {

// A level's box: its origin, and its cells in coarse cells.
LevelBox level_box(const std::array<double, 3>& origin, std::array<std::uint32_t, 3> cells, double scale) {
    // Dividing by the level's scale turns its own cells into coarse ones: 64 cells at scale 2 span
    // 32.
    return LevelBox{.origin = origin, .size = {cells[0] / scale, cells[1] / scale, cells[2] / scale}};
}

}  // namespace

ViewDomain level_boxes_from_model(const ModelViews& views) {
    ViewDomain domain;
    // Level 0 is the coarse grid itself, described by `dims`, so the boxes start at level 1.
    for (std::size_t i = 1; i < views.levels.size(); ++i) {
        const ModelLevelView& level = views.levels[i];
        domain.levels.push_back(level_box(level.origin, {level.dims.nx, level.dims.ny, level.dims.nz}, level.scale));
    }
    domain.cells_per_d = views.cells_per_reference_length;
    domain.origin = views.center;
    domain.scale = views.cell_size;
    domain.dims = views.coarse_dims;
    domain.symmetric = views.symmetry;
    return domain;
}

ViewDomain level_boxes_from_plan(const RefinementPlan& plan, bool symmetric) {
    ViewDomain domain;
    for (std::size_t i = 1; i < plan.levels.size(); ++i) {
        const RefinementLevel& level = plan.levels[i];
        domain.levels.push_back(level_box(level.origin, {level.nx, level.ny, level.nz}, level.scale));
    }
    domain.cells_per_d = plan.setup.coarse_cells;
    domain.origin = plan.setup.model_position;
    domain.scale = plan.setup.dx;
    domain.dims = {plan.setup.nx, plan.setup.ny, plan.setup.nz};
    domain.symmetric = symmetric;
    return domain;
}

}  // namespace kestrum
