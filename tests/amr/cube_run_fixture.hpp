#pragma once
// The sample cube scaled to 0.2 m, six cells across it, in a tunnel of 25 × 13 × 13 cells:
// an odd cell count, so the population stride carries one padding slot in every direction.
#include <memory>
#include <stdexcept>
#include <string>

#include "amr/run_settings.hpp"
#include "geometry/mesh/mesh_file.hpp"
#include "refine/tunnel_fixture.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {

inline std::shared_ptr<const TriangleMesh> sample_cube() {
    static const auto cube = [] {
        auto mesh = read_stl_file(kestrum::test::assets_dir() + "/cube.stl");
        if (!mesh) throw std::runtime_error("assets/cube.stl does not read");
        return std::make_shared<const TriangleMesh>(std::move(*mesh));
    }();
    return cube;
}

inline RunSettings cube_run() {
    RunSettings run;
    run.mesh = sample_cube();
    run.axes.unit_scale = 0.2;
    run.tunnel = sample_tunnel();
    run.tunnel.levels = 0;
    run.tunnel.reference_length = 0.2;
    run.tunnel.ref_len = 0.2;
    run.tunnel.model_extents = {0.2, 0.2, 0.2};
    run.tunnel.smallest_cell_mm = 200.0 / 6.0;
    run.tunnel.domain_back = 2.0 + 1.0 / 6.0;
    run.tunnel.domain_top = 0.5 + 1.0 / 12.0;
    run.tunnel.domain_side = 0.5 + 1.0 / 12.0;
    return run;
}

}  // namespace kestrum
