// GPU voxeliser on the sample car with its four wheels turning 5 degrees a pose, at 40 and
// 20 mm cells: the window preparation and the build (cold, then warm), the time per pose
// (record, submit, wait), also without the reach rounds, and the CPU path for the same
// pose (voxelise, surface links, wall normals); then the wheels in tri mode against brick
// mode on the same fill-mode record (the body's solids given), and what the SA
// wall-distance refresh adds to a pose. A plain timing program: run it, read its lines.
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/wall/surface_links.hpp"
#include "lbm/gpu_sadist.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "gpu/gpu.hpp"
#include "moving/animated_static_geometry.hpp"
#include "moving/gpu_pose.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "moving/window_ahead.hpp"
#include "shared/fixture_paths.hpp"

namespace {

using namespace kestrum;
using Clock = std::chrono::steady_clock;

// The mesh is addressed by index alone: the body is triangles 0 to 2295, then come four runs of
// 112, so wheel k starts at 2296 + 112 k and the whole car has 2744 triangles. A changed model
// needs these three constants changed together.
constexpr std::size_t kFirstWheelTriangle = 2296;
constexpr std::size_t kWheelTriangles = 112;
constexpr std::size_t kWheels = 4;
constexpr double kStepDegrees = 5.0;
// The two means cover different angles: the GPU figure averages the poses at 5 to 50 degrees, the
// CPU figure those at 5, 10 and 15.
constexpr int kGpuPoses = 10;
constexpr int kCpuPoses = 3;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TriangleMesh read_car() {
    std::ifstream in(kestrum::test::assets_dir() + "/car.stl", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto mesh = read_stl(std::string_view(bytes));
    // The count check keeps the index ranges used by wheel() and prepare_window inside the mesh.
    // It can't tell whether the triangles are in the expected order.
    if (!mesh || mesh->triangles.size() != kFirstWheelTriangle + kWheels * kWheelTriangles)
        throw std::runtime_error("assets/car.stl is not the sample car");
    return *mesh;
}

// Grid and placement belong together: the origin is counted in cells of this grid, so a Setup is
// made for one cell size and passed around whole.
struct Setup {
    std::array<std::uint32_t, 3> grid;
    GridPlacement placement;
};

// Up +z, front -y; the car's centre a little off the lattice, with room around it.
Setup setup_for(double cell_mm) {
    // Scale against the 40 mm case. At 40 mm k is 1, giving 122 x 64 x 64 cells and resolution 25;
    // at 20 mm k is 2, giving 244 x 128 x 128 and resolution 50, so the same space is covered by
    // finer cells.
    const double k = 40.0 / cell_mm;
    Setup s;
    // The casts cut off fractions, while the origin below uses the unrounded k. At 30 mm, for
    // instance, 122 k is 162.67 and becomes 162.
    s.grid = {std::uint32_t(122 * k), std::uint32_t(64 * k), std::uint32_t(64 * k)};
    s.placement.up_axis = 2;
    s.placement.up_sign = 1;
    s.placement.front_axis = 1;
    s.placement.front_sign = -1;
    s.placement.unit_scale = 1.0;
    s.placement.reference_length = 1.0;
    s.placement.resolution = 1000.0 / cell_mm;
    // 61 k and 32 k are half the grid's extents. The added fractions are in cells and don't scale
    // with k: at 20 mm the origin is 122.37, 64.29, 64.13.
    s.placement.origin = {61 * k + 0.37, 32 * k + 0.29, 32 * k + 0.13};
    return s;
}

GridSize grid_size(const Setup& s) { return {std::int32_t(s.grid[0]), std::int32_t(s.grid[1]), std::int32_t(s.grid[2])}; }

// Middle of the bounding box, not the mean of the vertices, so an uneven spread of triangles
// doesn't pull it off the axle. The box starts inverted so that the first vertex sets both ends.
std::array<double, 3> centre_of(std::span<const Triangle> triangles) {
    std::array<double, 3> lo{1e30, 1e30, 1e30}, hi{-1e30, -1e30, -1e30};
    for (const Triangle& t : triangles)
        for (const Vertex& v : t.v)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], double(v[a]));
                hi[a] = std::max(hi[a], double(v[a]));
            }
    return {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
}

// A view into the caller's triangles, not a copy: they must outlive it. It needs the full car mesh
// and k below kWheels.
std::span<const Triangle> wheel(std::span<const Triangle> all, std::size_t k) {
    return all.subspan(kFirstWheelTriangle + k * kWheelTriangles, kWheelTriangles);
}

// Rotation by `degrees` about the axis `axis` through c, 3 x 4 row-major.
std::array<double, 12> rotation_about(int axis, const std::array<double, 3>& c, double degrees) {
    const double r = degrees * std::numbers::pi / 180.0, cs = std::cos(r), sn = std::sin(r);
    std::array<double, 9> m{1, 0, 0, 0, 1, 0, 0, 0, 1};
    // The two axes turned are the next ones in cyclic order, so a positive angle turns a towards
    // b: axis 0 gives y towards z, axis 2 gives x towards y. The identity in m already covers the
    // fixed axis.
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    m[3 * a + a] = cs;
    m[3 * a + b] = -sn;
    m[3 * b + a] = sn;
    m[3 * b + b] = cs;
    std::array<double, 12> out{};
    for (int i = 0; i < 3; ++i) {
        // The last column is c - M c, which leaves c where it is. With axis 2, 90 degrees and c =
        // (2, 1, 0), the shift is (3, -1, 0), and c is turned to (-1, 2, 0) and moved back to (2,
        // 1, 0).
        double shift = c[i];
        for (int j = 0; j < 3; ++j) {
            out[4 * i + j] = m[3 * i + j];
            shift -= m[3 * i + j] * c[j];
        }
        out[4 * i + 3] = shift;
    }
    return out;
}

// The result goes into a separate vertex because each row reads all three old coordinates. The sum
// is taken in double and rounded to float once.
Vertex transformed(const std::array<double, 12>& m, const Vertex& v) {
    Vertex out{};
    for (int i = 0; i < 3; ++i)
        out[i] = float(m[4 * i] * v[0] + m[4 * i + 1] * v[1] + m[4 * i + 2] * v[2] + m[4 * i + 3]);
    return out;
}

// The CPU path for one pose: the wheels turned about their axles (model x), then voxelised
// with links and normals.
double cpu_pose_ms(const TriangleMesh& car, const Setup& s, double degrees) {
    // Start from the rest mesh at every call: degrees is the full angle, not a step added to the
    // last pose, so rounding doesn't build up.
    TriangleMesh posed = car;
    for (std::size_t k = 0; k < kWheels; ++k) {
        const auto turn = rotation_about(0, centre_of(wheel(car.triangles, k)), degrees);
        for (std::size_t i = 0; i < kWheelTriangles; ++i)
            for (Vertex& v : posed.triangles[kFirstWheelTriangle + k * kWheelTriangles + i].v) v = transformed(turn, v);
    }
    // The clock starts after the wheels are turned, so posing the mesh is not part of the CPU
    // figure.
    const auto start = Clock::now();
    auto lattice = voxelize_into_lattice(posed, grid_size(s), s.placement, false, {}, kFillParity);
    if (!lattice) throw std::runtime_error("CPU voxelisation failed");
    if (!build_surface_links(posed, grid_size(s), s.placement, false, *lattice, LinkSkipBox{}))
        throw std::runtime_error("CPU surface links failed");
    WallNormalOptions options;
    // The same crease value that prepare_window hands to the GPU window, about the cosine of 40
    // degrees. Change both together or the two paths no longer do comparable work.
    options.crease_cosine = 0.766;
    if (!build_wall_normals_default(posed, s.grid, s.placement, 0, *lattice, options, std::nullopt))
        throw std::runtime_error("CPU wall normals failed");
    return ms_since(start);
}

struct Prepared {
    GpuVoxelWindow window;
    double prepare_ms = 0;
};

// `static_solids`: the body's own solids, for the fill-mode record of the wheels.
Prepared prepare_window(const TriangleMesh& car, const Setup& s, const std::vector<std::uint32_t>& mask,
                        std::optional<std::span<const std::uint32_t>> static_solids = std::nullopt) {
    take_window_ahead();
    const auto placed = placed_triangles(car, s.placement);
    if (!placed) throw std::runtime_error("placement failed");
    // Body and wheels are split by index, which relies on the placed triangles keeping the order
    // of the car's mesh.
    const std::vector<Triangle> body(placed->begin(), placed->begin() + kFirstWheelTriangle);
    std::vector<MovingTriangle> wheels;
    // The integer division gives the wheel number: triangles 2296 to 2407 belong to part 0, 2408
    // starts part 1, and 2743, the last, is in part 3.
    for (std::size_t i = kFirstWheelTriangle; i < placed->size(); ++i)
        wheels.push_back({(*placed)[i], std::uint32_t((i - kFirstWheelTriangle) / kWheelTriangles)});
    // One box around all four wheels at rest, in the car's model coordinates rather than the
    // placed ones; part_frame_placement gets the placement to go with it.
    SweepBox sweep{{1e30, 1e30, 1e30}, {-1e30, -1e30, -1e30}};
    for (std::size_t k = 0; k < kWheels; ++k)
        for (const Triangle& t : wheel(car.triangles, k))
            for (const Vertex& v : t.v)
                for (int a = 0; a < 3; ++a) {
                    sweep.min[a] = std::min(sweep.min[a], double(v[a]));
                    sweep.max[a] = std::max(sweep.max[a], double(v[a]));
                }
    const auto swept = part_frame_placement(car, s.placement, s.grid, sweep);
    if (!swept) throw std::runtime_error("sweep box failed");
    Prepared p;
    // Only the window check is timed. Placing the triangles, splitting them and the sweep box come
    // before the clock.
    const auto start = Clock::now();
    auto window = check_gpu_voxel_window(body, wheels, s.grid, false, mask, *swept, 0.766, 0, static_solids);
    p.prepare_ms = ms_since(start);
    if (!window) throw std::runtime_error(window.error());
    p.window = std::move(*window);
    // Rest pose: one identity 3 x 4 row-major transform per wheel, and identity 4 x 4 matrices
    // outside and inside.
    p.window.part_transforms.assign(kWheels, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
    p.window.outer_matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    p.window.inner_matrix = p.window.outer_matrix;
    return p;
}

struct Model {
    gpu::Buffer mask, links, normals, impulse, wall_velocity;
};

Model model_buffers(const gpu::Device& device, const Setup& s, std::uint32_t records) {
    const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
    // Widened before multiplying, so that the product is formed in 64 bits and can't wrap on a
    // large grid.
    const std::uint64_t cells = std::uint64_t(s.grid[0]) * s.grid[1] * s.grid[2];
    // The list is matched to Model's members by position, and all five have the same type: a
    // swapped pair would still compile. The mask takes 4 bytes per grid cell; links, normals and
    // impulse are sized by records, for which the callers pass the window's cell count.
    return {device.create_buffer({"mask", 4 * cells, storage}),
            device.create_buffer({"links", 28 * std::uint64_t(records), storage}),
            device.create_buffer({"normals", 4 * std::uint64_t(records), storage}),
            device.create_buffer({"impulse", 16 * std::uint64_t(records), storage}),
            device.create_buffer({"wall velocity", 528, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST})};
}

// The wheels' posed-to-rest transforms after `degrees`, in box-local lattice units: the
// axle of the car's model x is the tunnel's z.
std::vector<MovingPart> wheel_parts(const GpuVoxelWindow& w, double degrees) {
    std::vector<MovingPart> parts(kWheels);
    for (std::size_t k = 0; k < kWheels; ++k) {
        std::array<double, 3> lo{1e30, 1e30, 1e30}, hi{-1e30, -1e30, -1e30};
        // base_triangles is a flat list of vertices, three per triangle, wheel after wheel: wheel
        // 1 covers entries 336 to 671.
        for (std::size_t v = 3 * k * kWheelTriangles; v < 3 * (k + 1) * kWheelTriangles; ++v)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], double(w.base_triangles[v][a]));
                hi[a] = std::max(hi[a], double(w.base_triangles[v][a]));
            }
        const std::array<double, 3> c{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2};
        // The angle is negated because to_rest undoes the pose: a wheel turned by 5 degrees gets a
        // rotation of -5 about its own centre.
        parts[k].to_rest = rotation_about(2, c, -degrees);
        parts[k].rest_min = lo;
        parts[k].rest_max = hi;
    }
    return parts;
}

// Submitting returns before the GPU has finished, so a clock read without this wait would miss
// work still running.
void wait_idle(const gpu::Device& device) {
    if (!device.poll(gpu::Maintain::wait())) throw std::runtime_error("device lost");
}

// Mean time of the poses 5, 10, ... degrees: record, submit, wait. A first pose at 0
// degrees, not counted, leaves the first use of each pipeline out of the figure.
double mean_gpu_pose_ms(const gpu::Device& device, GpuVoxelizer& v) {
    double total = 0;
    // Eleven rounds for ten counted poses: round 0 is run and waited for but not added to the
    // total.
    for (int pose = 0; pose <= kGpuPoses; ++pose) {
        const auto parts = wheel_parts(v.window, kStepDegrees * pose);
        const auto start = Clock::now();
        gpu::CommandEncoder encoder = device.create_command_encoder();
        if (auto ok = gpu_voxelize_pose(v, device.queue(), encoder, parts); !ok) throw std::runtime_error(ok.error());
        device.queue().submit(encoder.finish());
        // Waiting inside the loop keeps poses from overlapping, so each time holds the full cost
        // of one pose.
        wait_idle(device);
        if (pose > 0) total += ms_since(start);
    }
    return total / kGpuPoses;
}

// The body alone, voxelised on the CPU: the static solids of the wheels' fill-mode record.
std::vector<std::uint32_t> body_solids(const TriangleMesh& car, const Setup& s) {
    TriangleMesh body = car;
    // Cutting the list short leaves exactly the body, since the wheels are stored last.
    body.triangles.resize(kFirstWheelTriangle);
    auto lattice = voxelize_into_lattice(body, grid_size(s), s.placement, false, {}, kFillParity);
    if (!lattice) throw std::runtime_error("CPU voxelisation of the body failed");
    std::vector<std::uint32_t> solids(lattice->mask.size());
    // Only mask value 1 counts as solid; any other value becomes 0.
    for (std::size_t i = 0; i < solids.size(); ++i) solids[i] = lattice->mask[i] == 1 ? 1u : 0u;
    return solids;
}

// The wheels in brick and in tri mode on the same fill-mode record, then the tri-mode pose
// with the SA wall-distance refresh.
void run_fill_modes(const gpu::Device& device, const TriangleMesh& car, const Setup& s,
                    const std::vector<std::uint32_t>& mask) {
    const std::vector<std::uint32_t> solids = body_solids(car, s);
    const Prepared p = prepare_window(car, s, mask, solids);
    const auto counts = gpu_voxel_counts(p.window);
    for (const bool tri : {false, true}) {
        // A copy per mode, so that the switches set below don't reach the other round. Both modes
        // start from the one window prepared above, which makes their times comparable.
        GpuVoxelWindow w = p.window;
        w.fill = 1;
        w.tri = tri ? 1 : 0;
        const Model m = model_buffers(device, s, counts.window_cells);
        const auto start = Clock::now();
        GpuVoxelizer v = build_gpu_voxelizer(device, w, m.mask, m.links, m.normals,
                                             GpuVoxelTargetModel{m.impulse, std::nullopt, std::nullopt, 0},
                                             m.wall_velocity, WallVelocityInputs{});
        wait_idle(device);
        const double build_ms = ms_since(start);
        const double pose_ms = mean_gpu_pose_ms(device, v);
        std::printf("  %s mode, fill: build %.1f ms, per pose GPU %.1f ms (mean of %d)\n", tri ? "tri" : "brick",
                    build_ms, pose_ms, kGpuPoses);
        // The wall-distance refresh is measured in tri mode alone.
        if (!tri) continue;

        const std::uint64_t cells = std::uint64_t(s.grid[0]) * s.grid[1] * s.grid[2];
        // One byte per cell, rounded up to whole 4-byte words: 5 cells need 2 words, 8 bytes.
        const gpu::Buffer distances = device.create_buffer(
            {"SA byte distances", 4 * ((cells + 3) / 4), gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST});
        const auto refresh_start = Clock::now();
        auto sa = gpu_sa_wall_distance(device, v, mask, false, distances, 0);
        if (!sa) throw std::runtime_error(sa.error());
        // Read the count before the next line moves the contents of sa away.
        const std::uint32_t distance_cells = sa->window_cells;
        set_wall_distance_refresh(v, std::move(*sa));
        wait_idle(device);
        const double prepare_ms = ms_since(refresh_start);
        // The same voxeliser was timed above without the refresh, so the difference from pose_ms
        // is what the refresh adds to a pose.
        const double with_refresh_ms = mean_gpu_pose_ms(device, v);
        std::printf("  tri mode with the SA wall-distance refresh: preparation %.1f ms, per pose GPU %.1f ms "
                    "(%u distance cells)\n",
                    prepare_ms, with_refresh_ms, distance_cells);
    }
}

void run_cell_size(const gpu::Device& device, const TriangleMesh& car, double cell_mm) {
    const Setup s = setup_for(cell_mm);
    // The mask of the whole car at rest, shared by both passes and by the fill-mode runs. It is
    // made once, outside the timed parts.
    auto whole = voxelize_into_lattice(car, grid_size(s), s.placement, false, {}, kFillParity);
    if (!whole) throw std::runtime_error("CPU voxelisation failed");
    std::printf("car at %.0f mm: grid %u x %u x %u\n", cell_mm, s.grid[0], s.grid[1], s.grid[2]);

    // Both passes prepare and build from scratch with new buffers; the second shows what is left
    // of the cost once the process has done it before.
    for (const char* pass : {"cold", "warm"}) {
        const Prepared p = prepare_window(car, s, whole->mask);
        const auto counts = gpu_voxel_counts(p.window);
        const Model m = model_buffers(device, s, counts.window_cells);
        const auto start = Clock::now();
        GpuVoxelizer v = build_gpu_voxelizer(device, p.window, m.mask, m.links, m.normals,
                                             GpuVoxelTargetModel{m.impulse, std::nullopt, std::nullopt, 0},
                                             m.wall_velocity, WallVelocityInputs{});
        wait_idle(device);
        const double build_ms = ms_since(start);
        std::printf("  %s: window preparation %.1f ms, build %.1f ms (%u window cells, %u triangles, box %u x %u x %u)\n",
                    pass, p.prepare_ms, build_ms, counts.window_cells, counts.triangles, p.window.dims[0],
                    p.window.dims[1], p.window.dims[2]);
        // The cold pass ends here; poses are timed on the warm build.
        if (std::string(pass) == "cold") continue;

        const double gpu_ms = mean_gpu_pose_ms(device, v);
        double cpu_total = 0;
        for (int pose = 1; pose <= kCpuPoses; ++pose) cpu_total += cpu_pose_ms(car, s, kStepDegrees * pose);
        std::printf("  per pose: GPU %.1f ms (mean of %d), CPU voxelise + links + normals %.1f ms (mean of %d)\n",
                    gpu_ms, kGpuPoses, cpu_total / kCpuPoses, kCpuPoses);
        // What the reach rounds cost: the same poses without them.
        ::setenv("KESTRUM_GV_ROUNDS", "0", 1);
        // The voxeliser is not built again, so the variable can act only while these poses are
        // recorded and run.
        const double without_reach_ms = mean_gpu_pose_ms(device, v);
        ::unsetenv("KESTRUM_GV_ROUNDS");
        std::printf("  per pose without the reach rounds: GPU %.1f ms\n", without_reach_ms);
    }
    run_fill_modes(device, car, s, whole->mask);
}

}  // namespace

int main() {
    try {
        auto instance = gpu::Instance::create();
        if (!instance) throw std::runtime_error("no GPU instance");
        auto adapter = instance->request_adapter();
        if (!adapter) throw std::runtime_error("no GPU adapter");
        auto device = adapter->request_device({"gpu voxelise bench"});
        if (!device) throw std::runtime_error("no GPU device");
        const TriangleMesh car = read_car();
        for (const double cell_mm : {40.0, 20.0}) run_cell_size(*device, car, cell_mm);
        // Comes after the last cell size, because every prepare_window call still uses
        // take_window_ahead.
        shut_down_window_ahead();
    } catch (const std::exception& e) {
        // Failures in the helpers arrive here as exceptions: one line on stderr and exit status 1.
        // Lines already printed stay valid.
        std::fprintf(stderr, "gpu_voxelise: %s\n", e.what());
        return 1;
    }
    return 0;
}
