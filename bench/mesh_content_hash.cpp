// Fingerprinting a large mesh (chunks on up to 16 threads) and assembling the records of a
// refinement level from builder output.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/levels/level_geometry_assembly.hpp"

namespace kestrum {
namespace {

// The fixed seed makes every run with the same n build the same triangles, so timings compare
// across runs. Vertices are drawn independently, so the mesh is a triangle soup, not a closed
// surface.
TriangleMesh random_mesh(std::size_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<Triangle> triangles(n);
    for (Triangle& t : triangles) {
        for (Vertex& v : t.v) v = {coordinate(rng), coordinate(rng), coordinate(rng)};
    }
    return make_triangle_mesh(std::move(triangles));
}

void BM_MeshContentHash(benchmark::State& state) {
    // Built before the loop, so generating the triangles is not timed.
    const TriangleMesh mesh = random_mesh(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(mesh_content_hash(mesh));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Bytes count the triangle array alone, sizeof(Triangle) for each of the range's triangles.
    state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<std::int64_t>(sizeof(Triangle)));
}
BENCHMARK(BM_MeshContentHash)->Arg(1000)->Arg(100000)->Arg(2000000)->Unit(benchmark::kMicrosecond);

// One level of n^3 cells with a boundary shell of every 8th cell.
void BM_AssembleLevel(benchmark::State& state) {
    const std::uint32_t n = static_cast<std::uint32_t>(state.range(0));
    RefinementPlan plan;
    RefinementLevel level;
    level.nx = level.ny = level.nz = n;
    plan.levels.push_back(level);
    LevelLattice lattice;
    lattice.mask.assign(std::size_t{n} * n * n, 0);
    // Boundary cells are numbered from 2 in scan order: cell 0 gets 2, cell 8 gets 3. For n = 64
    // the count ends at 262144 / 8 = 32768.
    for (std::size_t k = 0; k < lattice.mask.size(); k += 8) lattice.mask[k] = 2 + lattice.boundary_count++;
    // Seven words a boundary cell, so this must follow the loop that settles boundary_count; the
    // normals below are sized from it too.
    lattice.links.assign(7 * std::size_t{lattice.boundary_count}, 0x807f807fu);
    LevelNormals normals;
    normals.values.assign(lattice.boundary_count, 1);
    auto lattices = std::make_shared<const std::vector<LevelLattice>>(1, std::move(lattice));
    auto normal_list = std::make_shared<const std::vector<LevelNormals>>(1, std::move(normals));
    // One entry, matching the plan's single level, as with the lattices and normals.
    const std::vector<LevelBuildParams> params(1);
    const TriangleMesh mesh = random_mesh(1);
    for (auto _ : state) {
        auto levels = assemble_level_geometry(mesh, plan, params, {}, lattices, normal_list);
        benchmark::DoNotOptimize(levels);
    }
    // Items are grid cells, not boundary cells: 160 gives 4096000 an iteration.
    state.SetItemsProcessed(state.iterations() * std::int64_t{n} * n * n);
}
BENCHMARK(BM_AssembleLevel)->Arg(64)->Arg(160)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
