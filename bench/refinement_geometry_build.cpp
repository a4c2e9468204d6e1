// The geometry of a two-level plan around a closed cube: a full build (voxels, links and
// normals of every level) against taking it again for the same model.
#include <benchmark/benchmark.h>

#include "core/shared_state.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/levels/refinement_geometry_build.hpp"

namespace kestrum {
namespace {

// Centred on the origin. The faces list corners of p by index, and each triangle runs
// counter-clockwise seen from outside: {0, 2, 1} on the lower z side gives a normal along -z. Keep
// that order when changing a face.
TriangleMesh cube(float side) {
    const float h = side / 2;
    const Vertex p[8] = {{-h, -h, -h}, {h, -h, -h}, {h, h, -h}, {-h, h, -h},
                         {-h, -h, h},  {h, -h, h},  {h, h, h},  {-h, h, h}};
    const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                              {3, 7, 6}, {3, 6, 2}, {0, 4, 7}, {0, 7, 3}, {1, 2, 6}, {1, 6, 5}};
    std::vector<Triangle> triangles;
    for (const auto& f : faces) triangles.push_back(Triangle{{p[f[0]], p[f[1]], p[f[2]]}});
    return make_triangle_mesh(std::move(triangles));
}

// Cells per side length of the cube on the finest level.
RefinementPlan cube_plan(float side, double finest_cells) {
    TunnelSpec tunnel;
    tunnel.reference_length = side;
    tunnel.model_extents = {side, side, side};
    tunnel.speed_kmh = 100.0;
    // The factor 1000 turns metres into millimetres: a side of 1 with 24 cells gives 41.67 mm,
    // with 48 cells 20.83 mm.
    tunnel.smallest_cell_mm = 1000.0 * side / finest_cells;
    tunnel.levels = 1;
    RefinementOptions options;
    return plan_refinement(tunnel, options, SolverMode::Fast).value();
}

// Overwrites the cached geometry with an empty one, so that the next build finds nothing to take
// again.
void forget_last_geometry() { lock_geometry_cache().value() = LastGeometry{}; }

void BM_FullBuild(benchmark::State& state) {
    const TriangleMesh mesh = cube(1.0f);
    const RefinementPlan plan = cube_plan(1.0f, static_cast<double>(state.range(0)));
    for (auto _ : state) {
        // Has to stay inside the loop: the mesh and plan never change here, so without it the
        // second iteration would find the first one's geometry. Its own cost is part of the
        // measured time.
        forget_last_geometry();
        benchmark::DoNotOptimize(build_refinement_geometry(mesh, plan, ModelAxes{}, false, FloorKind::none, {}, 0.766));
    }
}
BENCHMARK(BM_FullBuild)->Arg(24)->Arg(48)->Unit(benchmark::kMillisecond);

void BM_SameModelHit(benchmark::State& state) {
    const TriangleMesh mesh = cube(1.0f);
    const RefinementPlan plan = cube_plan(1.0f, static_cast<double>(state.range(0)));
    // Drops what an earlier benchmark left in the cache; the untimed build after it then fills the
    // cache, so that the first timed iteration already asks for a known model.
    forget_last_geometry();
    (void)build_refinement_geometry(mesh, plan, ModelAxes{}, false, FloorKind::none, {}, 0.766);
    for (auto _ : state) {
        benchmark::DoNotOptimize(build_refinement_geometry(mesh, plan, ModelAxes{}, false, FloorKind::none, {}, 0.766));
    }
}
BENCHMARK(BM_SameModelHit)->Arg(24)->Arg(48)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
