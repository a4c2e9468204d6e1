#pragma once
// The sample sphere (unit 1 m, up +z, front −y) in free flight, Fast, smallest cell 40 mm
// and two refinement levels: coarse cells of 1/7 m on a 28 × 14 × 14 grid, then levels of
// 36 × 22 × 22 and 60 × 38 × 38 cells.
#include <memory>
#include <stdexcept>
#include <string>

#include "amr/run_settings.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "geometry/mesh/placement.hpp"
#include "refine/tunnel_fixture.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {

inline std::shared_ptr<const TriangleMesh> sample_sphere() {
    static const auto sphere = [] {
        auto mesh = read_stl_file(kestrum::test::assets_dir() + "/sphere.stl");
        if (!mesh) throw std::runtime_error("assets/sphere.stl does not read");
        return std::make_shared<const TriangleMesh>(std::move(*mesh));
    }();
    return sphere;
}

inline RunSettings sphere_run() {
    RunSettings run;
    run.mesh = sample_sphere();
    run.axes = ModelAxes{.unit_scale = 1.0, .front_axis = 1, .front_sign = -1, .up_axis = 2, .up_sign = 1};
    auto placed = place_model(run.mesh->min, run.mesh->max, 1.0, run_up_axis(run.axes), run_front_axis(run.axes));
    if (!placed) throw std::runtime_error("the sample sphere does not place");
    run.placement = *placed;
    run.tunnel = sample_tunnel();
    run.tunnel.model_extents = placed->extents;
    run.tunnel.smallest_cell_mm = 40.0;
    run.tunnel.levels = 2;
    return run;
}

}  // namespace kestrum
