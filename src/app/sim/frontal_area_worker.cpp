/*
 * Computes a mesh's frontal area through a worker and rescales a model's coefficient scale when
 * the reference area or length changes.
 */
#include "app/sim/frontal_area_worker.hpp"

#include <utility>

#include "amr/d3q19_model_amr_gpu_update.hpp"

namespace kestrum {

FrontalAreaResult frontal_area_worker(const std::shared_ptr<const TriangleMesh>& mesh, double unit_scale,
                                      SignedAxis front, SignedAxis up) {
    if (!mesh) return {};
    // frontal_area takes up before front, the reverse of this function's order; both are
    // SignedAxis, so exchanging them would still compile.
    const auto area = frontal_area(*mesh, unit_scale, up, front);
    if (!area) return {};
    return {true, *area};
}

FrontalAreaWorker start_frontal_area_worker(std::shared_ptr<const TriangleMesh> mesh, double unit_scale,
                                            SignedAxis front, SignedAxis up) {
    // The closure shares ownership of the mesh, so the caller may drop its own reference while the
    // work runs.
    return FrontalAreaWorker::start([mesh = std::move(mesh), unit_scale, front, up] {
        return frontal_area_worker(mesh, unit_scale, front, up);
    });
}

namespace {

void rescale(double& scale, double& stored_area, double reference_length, double area) {
    // Scale and area change together or not at all, so the stored area stays the one the scale was
    // last set for.
    if (const auto rescaled = rescaled_coefficient_scale(scale, stored_area, reference_length, area)) {
        scale = *rescaled;
        stored_area = area;
    }
}

}  // namespace

void rescale_reference_value(FastMidModel& model, double area, double reference_length) {
    if (D3q19Model* single = model.single_grid()) {
        rescale(single->pressure_area, single->frontal_area_m2, reference_length, area);
    } else if (AmrModel* levels = model.multi_level()) {
        rescale(levels->coefficient_scale, levels->frontal_area, reference_length, area);
    }
}

}  // namespace kestrum
