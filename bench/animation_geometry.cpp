// The level geometry of each new position of the sample car with its front wheels
// turning 5 degrees a pose, at 20 mm finest cells (two levels): a full build of every
// pose against the incremental builds from the previous pose (the long way, the split
// build with the static data of the animation, and the box-incremental build near the
// wheels). A plain timing program: run it, read its lines.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/diagnostic_logs.hpp"
#include "core/shared_state.hpp"
#include "refine/ahead/mesh_content_hash.hpp"
#include "refine/ahead/static_geometry.hpp"
#include "refine/levels/refinement_geometry_build.hpp"
#include "shared/car_fixture.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

using test::kCarFrontWheels;
using test::kCarWheelTriangles;
constexpr int kPoses = 6;
constexpr double kStepDegrees = 5.0;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

TriangleMesh read_car() {
    std::ifstream in(kestrum::test::assets_dir() + "/car.stl", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto mesh = read_stl(std::string_view(bytes));
    if (!mesh || mesh->triangles.size() < kCarFrontWheels + 2 * kCarWheelTriangles)
        throw std::runtime_error("assets/car.stl is not the sample car");
    return *mesh;
}

RefinementPlan car_plan(const TriangleMesh& car) {
    TunnelSpec tunnel;
    tunnel.domain_front = 1.0;
    tunnel.domain_back = 2.0;
    tunnel.domain_side = 0.5;
    tunnel.domain_top = 0.5;
    tunnel.ref_margin = 1.0;
    tunnel.ref_len = 1.0;
    const double x = car.max[1] - car.min[1], y = car.max[2] - car.min[2], z = car.max[0] - car.min[0];
    tunnel.reference_length = x;
    tunnel.model_extents = {x, y, z};
    tunnel.speed_kmh = 100.0;
    tunnel.smallest_cell_mm = 20.0;
    tunnel.levels = 1;
    RefinementOptions options;
    return plan_refinement(tunnel, options, SolverMode::Fast).value();
}

const ModelAxes kCarAxes{1.0, 1, -1, 2, 1};

void forget_last_geometry() { lock_geometry_cache().value() = LastGeometry{}; }

void set_env(const char* name, bool on, const char* value = "") {
    if (on) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

enum class Way { Full, LongWay, Split, BoxIncremental };

const char* name_of(Way way) {
    switch (way) {
    case Way::Full: return "full build";
    case Way::LongWay: return "long way";
    case Way::Split: return "split build";
    case Way::BoxIncremental: return "box-incremental";
    }
    return "";
}

// Milliseconds per pose over the poses after the first.
double time_per_pose(const TriangleMesh& car, const RefinementPlan& plan, Way way) {
    const SweepBox wheels = test::triangle_bounds(car, kCarFrontWheels, kCarFrontWheels + 2 * kCarWheelTriangles);
    SweepBox sweep = wheels;
    for (int a = 0; a < 3; ++a) {
        sweep.min[a] -= 0.02;
        sweep.max[a] += 0.02;
    }
    set_animation_entries({AnimationEntry{kCarFrontWheels, kCarFrontWheels + 2 * kCarWheelTriangles}});
    set_window_sweep_box(way == Way::Full ? std::nullopt : std::optional<SweepBox>(sweep));
    set_animation_sweep_box(way == Way::Split ? std::optional<SweepBox>(sweep) : std::nullopt);
    set_env("KESTRUM_GPU_VOXEL", way == Way::Split, "0");
    set_env("KESTRUM_BOX_INCREMENTAL", way == Way::BoxIncremental);
    set_env("KESTRUM_PREFETCH_NOWAIT", true);
    if (auto pending = take_static_build_handle()) pending->join();
    lock_static_split_store().value().reset();
    forget_last_geometry();

    auto build = [&](const TriangleMesh& mesh) {
        if (way == Way::Full) forget_last_geometry();
        auto result = build_refinement_geometry(mesh, plan, kCarAxes, false, FloorKind::none, {}, 0.766);
        if (!result) throw std::runtime_error(message(result.error()));
    };
    build(car);
    // The split build's first position makes (or waits for) the static data.
    if (way == Way::Split) build(test::turned_front_wheels(car, kStepDegrees * std::numbers::pi / 180.0));
    double total = 0.0;
    for (int k = 2; k < kPoses + 2; ++k) {
        const TriangleMesh posed = test::turned_front_wheels(car, k * kStepDegrees * std::numbers::pi / 180.0);
        const auto started = Clock::now();
        build(posed);
        total += ms_since(started);
    }
    return total / kPoses;
}

}  // namespace

// With an argument ("full", "long", "split" or "box") only that way is timed; the build's
// own timeline lines (per level: voxels, near triangles, links and normals) are printed.
int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const TriangleMesh car = read_car();
    const RefinementPlan plan = car_plan(car);
    std::printf("car: %zu triangles, front wheels %llu..%llu turning %.0f degrees a pose, %zu levels:",
                car.triangles.size(), static_cast<unsigned long long>(kCarFrontWheels),
                static_cast<unsigned long long>(kCarFrontWheels + 2 * kCarWheelTriangles), kStepDegrees, plan.levels.size());
    for (const auto& level : plan.levels) std::printf(" %ux%ux%u", level.nx, level.ny, level.nz);
    std::printf("\n");
    double full = 0.0;
    const char* keys[] = {"full", "long", "split", "box"};
    for (Way way : {Way::Full, Way::LongWay, Way::Split, Way::BoxIncremental}) {
        if (!only.empty() && only != keys[int(way)]) continue;
        if (!only.empty()) start_startup_timeline(name_of(way));
        // Keep the build's own lines out of the figures.
        std::fflush(stdout);
        const double ms = time_per_pose(car, plan, way);
        if (way == Way::Full) full = ms;
        if (full > 0.0) {
            std::printf("RESULT %-16s %8.1f ms per position (%.2fx the full build)\n", name_of(way), ms, full / ms);
        } else {
            std::printf("RESULT %-16s %8.1f ms per position\n", name_of(way), ms);
        }
        std::fflush(stdout);
    }
    if (auto pending = take_static_build_handle()) pending->join();
    return 0;
}
