#include "app/view/view_domain.hpp"

namespace kestrum {

ViewDomain level_boxes_from_plan(const RefinementPlan& plan, bool symmetric) {
    ViewDomain domain;
    for (std::size_t i = 1; i < plan.levels.size(); ++i) {
        const RefinementLevel& level = plan.levels[i];
        const double scale = level.scale;
        domain.levels.push_back(LevelBox{
            .origin = level.origin,
            .size = {level.nx / scale, level.ny / scale, level.nz / scale},
        });
    }
    domain.cells_per_d = plan.setup.coarse_cells;
    domain.origin = plan.setup.model_position;
    domain.scale = plan.setup.dx;
    domain.dims = {plan.setup.nx, plan.setup.ny, plan.setup.nz};
    domain.symmetric = symmetric;
    return domain;
}

}  // namespace kestrum
