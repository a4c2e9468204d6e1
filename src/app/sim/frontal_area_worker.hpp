#pragma once
// The frontal area of a posed model, measured off the solver thread, and the force-coefficient
// reference of the running model that follows it.
#include <memory>

#include "amr/model_builder.hpp"
#include "app/sim/watched_worker.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

struct FrontalAreaResult {
    bool ok = false;
    double area = 0.0;  // m²
};

// Thread body: the area of `mesh` placed with `unit_scale` and the run's axes.
FrontalAreaResult frontal_area_worker(const std::shared_ptr<const TriangleMesh>& mesh, double unit_scale,
                                      SignedAxis front, SignedAxis up);

using FrontalAreaWorker = WatchedWorker<FrontalAreaResult>;

FrontalAreaWorker start_frontal_area_worker(std::shared_ptr<const TriangleMesh> mesh, double unit_scale,
                                            SignedAxis front, SignedAxis up);

// Makes `area` (m²) the model's reference area: the coefficient reference is scaled from the
// area it was made with (the stored one when positive, else `reference_length` squared). An
// area that is not positive changes nothing.
void rescale_reference_value(FastMidModel& model, double area, double reference_length);

}  // namespace kestrum
