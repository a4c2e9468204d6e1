// The multi-level Fast model of the sample car (free flight, two refinement levels) with
// its front wheels re-voxelised on the GPU, turning 5 degrees a pose: the build with the
// window preparation, the time of each pose (record, submit, wait; the first one includes
// the driver's compile of the voxel pipelines at their first dispatch) and of a batch after
// it, then the first and second one-workgroup dispatch of every pipeline of the pose path
// and of the finest level's passes: a pipeline the driver compiles again at every
// dispatch keeps its second dispatch as slow as its first. A plain timing program: run
// it, read its lines (a third dispatch tells a busy machine from a recompile). Argument: the smallest cell in mm (40 when absent).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "amr/d3q19_model_amr_gpu_build.hpp"
#include "amr/d3q19_model_amr_gpu_pose.hpp"
#include "amr/model_advance.hpp"
#include "amr/model_builder.hpp"
#include "lbm/d3q19_model_gpu.hpp"
#include "shared/car_fixture.hpp"
#include "support/bench_gpu.hpp"
#include "support/tunnel_run.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

constexpr int kPoses = 6;
constexpr double kStepRadians = 5.0 * std::numbers::pi / 180.0;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The car in free flight with two refinement levels.
RunSettings car_run(double cell_mm) {
    auto placed = bench::placed_model(kestrum::test::assets_dir() + "/car.stl", "+z", "-y");
    if (!placed) throw std::runtime_error(placed.error());
    RunSettings run = std::move(placed->settings);
    run.placement = placed->placement;
    TunnelSpec& t = run.tunnel;
    // Room on every side, so that the levels reach well around the wheels.
    t.domain_front = 3.0;
    t.domain_back = 10.0;
    t.domain_side = 3.0;
    t.domain_top = 3.0;
    t.ref_margin = 1.0;
    t.ref_len = 1.0;
    t.floor = FloorKind::none;
    t.reference_length = 1.0;
    t.model_extents = placed->placement.extents;
    t.speed_kmh = 100.0;
    t.smallest_cell_mm = cell_mm;
    t.levels = 2;
    return run;
}

double wait_ms(const gpu::Device& device, Clock::time_point start) {
    if (!device.poll(gpu::Maintain::wait())) throw std::runtime_error("device lost");
    return ms_since(start);
}

// One workgroup of `pipeline` with `group` at 0, submitted and waited for.
double one_workgroup_ms(const gpu::Device& device, const gpu::Queue& queue, const gpu::ComputePipeline& pipeline,
                        const gpu::BindGroup& group) {
    const auto start = Clock::now();
    gpu::CommandEncoder encoder = device.create_command_encoder();
    encode_model_pass(encoder, pipeline, group, 1);
    queue.submit(encoder.finish());
    return wait_ms(device, start);
}

void print_dispatches(const gpu::Device& device, const gpu::Queue& queue, const std::string& name,
                      const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group) {
    const double first = one_workgroup_ms(device, queue, pipeline, group);
    const double second = one_workgroup_ms(device, queue, pipeline, group);
    // A third one tells a recompile (every dispatch slow) from a second dispatch that only
    // met a busy machine.
    const double third = one_workgroup_ms(device, queue, pipeline, group);
    fmt::print("  {:<24} first {:8.2f} ms, second {:8.2f} ms, third {:8.2f} ms\n", name, first, second, third);
}

}  // namespace

int main(int argc, char** argv) {
    const double cell_mm = argc > 1 ? std::atof(argv[1]) : 40.0;
    auto gpu = bench::open_bench_gpu("amr gpu pose bench", bench::kTimestampFeatures);
    if (!gpu) return 1;
    const RunSettings run = car_run(cell_mm);
    const TriangleMesh& car = *run.mesh;
    test::animate_car_wheels(car, 0.0);

    const auto build_start = Clock::now();
    auto built = build_amr_model(run, SolverMode::Fast, false, RefinementOptions{}, gpu->device, gpu->queue,
                                 std::nullopt, std::nullopt, std::nullopt, nullptr);
    if (!built) {
        fmt::print("build failed: {}\n", built.error());
        return 1;
    }
    fmt::print("build: {:.0f} ms\n", ms_since(build_start));
    if (!built->gpu_voxels) {
        fmt::print("the model has no GPU voxeliser\n");
        return 1;
    }
    FastMidModel model{std::make_shared<AmrModel>(std::move(*built))};
    AmrModel& m = *model.multi_level();
    fmt::print("finest level {} x {} x {}, window {} cells\n", m.levels.back().dims[0], m.levels.back().dims[1],
               m.levels.back().dims[2], m.gpu_voxels->window_cells);
    if (!advance_steps_with_ramp(model, 1.0, 1)) return 1;
    (void)wait_ms(gpu->device, Clock::now());

    for (int k = 1; k <= kPoses; ++k) {
        const double angle = k * kStepRadians;
        const std::vector<MovingPart> parts{test::turned_car_wheel(car, 0, angle, 1.0),
                                            test::turned_car_wheel(car, 1, angle, 1.0)};
        const auto pose_start = Clock::now();
        auto posed = amr_apply_gpu_pose(model, parts, {});
        if (!posed || !*posed) {
            fmt::print("pose {} failed: {}\n", k, posed ? "no voxeliser" : posed.error());
            return 1;
        }
        const double pose_ms = wait_ms(gpu->device, pose_start);
        const auto batch_start = Clock::now();
        auto advanced = advance_steps_with_ramp(model, 1.0, 2);
        if (!advanced) {
            fmt::print("batch after pose {} failed: {}\n", k, advanced.error());
            return 1;
        }
        fmt::print("pose {}: {:8.1f} ms, batch of 2 coarse steps after it {:8.1f} ms\n", k, pose_ms,
                   wait_ms(gpu->device, batch_start));
    }

    fmt::print("one-workgroup dispatches of the pose path:\n");
    for (const auto& [name, pipeline] : m.gpu_voxels->pipelines)
        print_dispatches(gpu->device, gpu->queue, name, pipeline, m.gpu_voxels->bind_group);
    print_dispatches(gpu->device, gpu->queue, "apply", m.gpu_voxels->apply_pipeline, m.gpu_voxels->apply_bind_group);
    fmt::print("one-workgroup dispatches of the finest level's passes:\n");
    const AmrLevel& finest = m.levels.back();
    for (std::size_t parity = 0; parity < 2; ++parity)
        for (const PassEntry& entry : finest.passes[parity])
            print_dispatches(gpu->device, gpu->queue, fmt::format("parity {} pass {}", parity, entry.pipeline),
                             m.kernels.passes.at(entry.pipeline), entry.group);
    test::clear_car_animation();
    return 0;
}
