// The static level of the sample car with its front wheels moving, at 40 and 20 mm cells.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

#include "geometry/voxel/voxel.hpp"
#include "moving/static_level.hpp"
#include "shared/fixture_paths.hpp"

namespace kestrum {
namespace {

// Triangle indices in the car mesh, end exclusive, so 2520 - 2296 = 224 triangles. They hold only
// for this car.stl: a file with another triangle order makes them select other parts.
constexpr std::uint64_t kFrontWheels = 2296;
constexpr std::uint64_t kFrontWheelEnd = 2520;

// A failed parse yields an empty mesh instead of an error.
TriangleMesh read_car() {
    std::ifstream in(kestrum::test::assets_dir() + "/car.stl", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return read_stl(std::string_view(bytes)).value_or(TriangleMesh{});
}

// The box starts inverted, so the first vertex sets both corners. With no triangle in range it is
// returned still inverted.
SweepBox front_wheels_box(const TriangleMesh& car) {
    SweepBox box{{1e9, 1e9, 1e9}, {-1e9, -1e9, -1e9}};
    for (std::uint64_t i = kFrontWheels; i < kFrontWheelEnd && i < car.triangles.size(); ++i)
        for (const Vertex& v : car.triangles[i].v)
            for (int a = 0; a < 3; ++a) {
                box.min[a] = std::min(box.min[a], double(v[a]));
                box.max[a] = std::max(box.max[a], double(v[a]));
            }
    return box;
}

// Up +z, front -y; the grid doubles with each halving of the cell, the model off the lattice.
void BM_CarStaticLevel(benchmark::State& state) {
    // The resolution is cells per metre: 25 gives 1/25 m = 40 mm, 50 gives 20 mm. Origin and dims
    // scale along with it, so the same space is covered, by 122 x 44 x 60 = 322,080 cells at scale
    // 1 and eight times that at scale 2.
    const std::uint32_t scale = std::uint32_t(state.range(0));  // 1: 40 mm, 2: 20 mm
    const TriangleMesh car = read_car();
    LevelGrid grid;
    grid.placement.up_axis = 2;
    grid.placement.up_sign = 1;
    grid.placement.front_axis = 1;
    grid.placement.front_sign = -1;
    grid.placement.resolution = 25.0 * scale;
    grid.placement.origin = {60.37 * scale, 20.29 * scale, 30.13 * scale};
    grid.dims = {122 * scale, 44 * scale, 60 * scale};
    const GridSize size{std::int32_t(grid.dims[0]), std::int32_t(grid.dims[1]), std::int32_t(grid.dims[2])};
    // Done once before the loop, so the timing covers only build_animation_static_level.
    const auto rest = voxelize_into_lattice(car, size, grid.placement, false, {}, kFillParity);
    if (!rest) {
        state.SkipWithError("the car could not be voxelised");
        return;
    }
    // The same triangles that front_wheels_box bounds; range and box must change together.
    const std::vector<AnimationEntry> ranges{{kFrontWheels, kFrontWheelEnd}};
    const StaticLevelRequest request{car, grid, ranges, rest->mask, front_wheels_box(car), 0, 1};
    std::size_t cells = 0;
    for (auto _ : state) {
        auto level = build_animation_static_level(request);
        if (!level) {
            state.SkipWithError("the static level failed");
            return;
        }
        cells = level->near_cells.size();
        benchmark::DoNotOptimize(level);
    }
    state.counters["near_cells"] = double(cells);
}
BENCHMARK(BM_CarStaticLevel)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrum

BENCHMARK_MAIN();
