#pragma once
// The sample car (unit 1 m, up +z, front −y) in free flight with two refinement levels, room
// on every side so that the levels reach well around its wheels.
#include <memory>
#include <stdexcept>
#include <string>

#include "amr/run_settings.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "geometry/mesh/placement.hpp"
#include "refine/tunnel_fixture.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {

inline std::shared_ptr<const TriangleMesh> sample_car() {
    static const auto car = [] {
        auto mesh = read_stl_file(kestrum::test::assets_dir() + "/car.stl");
        if (!mesh) throw std::runtime_error("assets/car.stl does not read");
        return std::make_shared<const TriangleMesh>(std::move(*mesh));
    }();
    return car;
}

inline RunSettings car_run(double smallest_cell_mm) {
    RunSettings run;
    run.mesh = sample_car();
    run.axes = ModelAxes{.unit_scale = 1.0, .front_axis = 1, .front_sign = -1, .up_axis = 2, .up_sign = 1};
    auto placed = place_model(run.mesh->min, run.mesh->max, 1.0, run_up_axis(run.axes), run_front_axis(run.axes));
    if (!placed) throw std::runtime_error("the sample car does not place");
    run.placement = *placed;
    run.tunnel = roomy_tunnel();
    run.tunnel.model_extents = placed->extents;
    run.tunnel.smallest_cell_mm = smallest_cell_mm;
    run.tunnel.levels = 2;
    return run;
}

}  // namespace kestrum
