// The GPU voxeliser at the build pose against the CPU voxeliser, surface links and wall
// normals, on the sample models placed off the lattice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <optional>
#include <span>
#include <iostream>
#include <string>
#include <vector>

#include "geometry/primitives.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/voxel/voxel.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "gpu/gpu_test_helpers.hpp"
#include "moving/gpu_pose.hpp"
#include "moving/gpu_voxel_window.hpp"
#include "moving/window_ahead.hpp"
#include "support/gpu_test_device.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// The CPU reference and the GPU window both take this threshold. An angle of about 40 degrees has
// this cosine, and a different value on either side would make them disagree on which cells are
// sharp.
constexpr double kSharpCosine = 0.766;
// The wheels are taken to be the tail of the triangle list, so splitting the car relies on the
// order of triangles in the file: 2296 body triangles, then four runs of 112, 2744 in all.
constexpr std::size_t kFirstWheelTriangle = 2296;
constexpr std::size_t kWheelTriangles = 112;
constexpr std::array<double, 12> kIdentity3x4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
constexpr std::array<double, 16> kIdentity4x4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A model with the lattice it is tested on. The same grid and origin feed both voxelisers, so a
// difference in the results cannot come from placement.
struct Sample {
    std::string file;
    std::array<std::uint32_t, 3> grid;
    std::array<double, 3> origin;  // lattice position of the model centre: 0.37, 0.29, 0.13 off the cells
};

const Sample kCube{"cube.stl", {41, 41, 41}, {20.37, 20.29, 20.13}};
const Sample kSphere{"sphere.stl", {41, 41, 41}, {20.37, 20.29, 20.13}};
const Sample kCar{"car.stl", {122, 64, 64}, {60.37, 32.29, 32.13}};

// 40 mm cells: 25 per metre, the samples' unit.
GridPlacement placement_of(const Sample& s) { return test::z_up_placement(s.origin, 1.0, 1.0, 25.0); }

GridSize grid_size(const Sample& s) {
    return {std::int32_t(s.grid[0]), std::int32_t(s.grid[1]), std::int32_t(s.grid[2])};
}

// The CPU's mask, links and normals of the whole model.
struct CpuReference {
    VoxelLattice lattice;
    SurfaceLinks links;
    WallNormals normals;
};

// Builds the mask first, because both the links and the normals are derived from it. The fill rule
// has to correspond to the mode the GPU is run in, or the classes of enclosed cells may differ.
CpuReference cpu_reference(const TriangleMesh& mesh, const Sample& s, std::uint8_t fill) {
    const GridPlacement gp = placement_of(s);
    auto lattice = voxelize_into_lattice(mesh, grid_size(s), gp, false, {}, fill);
    EXPECT_TRUE(lattice.has_value());
    // The lattice is moved into the result here, so the later steps must read ref.lattice and not
    // the local variable.
    CpuReference ref{std::move(*lattice), {}, {}};
    auto links = build_surface_links(mesh, grid_size(s), gp, false, ref.lattice, LinkSkipBox{});
    EXPECT_TRUE(links.has_value());
    ref.links = std::move(*links);
    WallNormalOptions options;
    options.crease_cosine = kSharpCosine;
    auto normals = build_wall_normals_default(mesh, s.grid, gp, 0, ref.lattice, options, std::nullopt);
    EXPECT_TRUE(normals.has_value());
    ref.normals = std::move(*normals);
    return ref;
}

// Axis-aligned bounds in whatever units the triangles use. run_gpu passes the unplaced mesh, so
// there the box is in model units.
SweepBox bounds_of(std::span<const Triangle> triangles) {
    // The box starts inverted so that the first vertex sets both ends. An empty span returns it
    // still inverted.
    SweepBox box{{1e9, 1e9, 1e9}, {-1e9, -1e9, -1e9}};
    for (const Triangle& t : triangles)
        for (const Vertex& v : t.v)
            for (int a = 0; a < 3; ++a) {
                box.min[a] = std::min(box.min[a], double(v[a]));
                box.max[a] = std::max(box.max[a], double(v[a]));
            }
    return box;
}

// What the GPU wrote for the window after one pose at the build.
struct GpuResult {
    // sharp_faces_tie searches these triangles again, so they must be in the same lattice units as
    // the cell centres.
    std::vector<Triangle> placed;  // the whole model in lattice units
    GpuVoxelWindow window;
    // The mask is indexed by grid cell, while links (seven words a cell) and normals (one word a
    // cell) are indexed by the cell's place in the window. counters[0] is the number of boundary
    // cells and the next three are flags expected to stay zero.
    std::vector<std::uint32_t> mask, links, normals, counters;
};

// win_hi is exclusive, so the differences are the extents with no one added. The product sizes the
// buffers that hold one record per window cell.
std::uint32_t window_cells_of(const GpuVoxelWindow& w) {
    return (w.win_hi[0] - w.win_lo[0]) * (w.win_hi[1] - w.win_lo[1]) * (w.win_hi[2] - w.win_lo[2]);
}

// run_gpu places the mesh, splits it into static and moving triangles, builds the window record
// and the voxeliser, records and submits a single pose, then reads the buffers back. Because the
// pose is the build pose, the result can be held against a CPU run on the unmoved model.
class GpuVoxelAgainstCpu : public test::GpuTest {
protected:
    // Triangles before `moving_from` are static, the rest move in parts of `per_part`
    // triangles. `fill`: the surface-and-reach fill over the static solids given; `tri`:
    // with it, tri mode.
    GpuResult run_gpu(const TriangleMesh& mesh, const Sample& s, const std::vector<std::uint32_t>& cpu_mask,
                      std::size_t moving_from, std::size_t per_part, bool fill, bool tri = false) {
        take_window_ahead();
        const auto placed = placed_triangles(mesh, placement_of(s));
        EXPECT_TRUE(placed.has_value());
        // A moving_from of zero leaves this empty and the whole model moves.
        const std::vector<Triangle> fixed(placed->begin(), placed->begin() + std::ptrdiff_t(moving_from));
        std::vector<MovingTriangle> moving;
        // Parts are numbered by position after the split. With moving_from 2296 and per_part 112,
        // triangle 2407 is still in part 0 and triangle 2408 is (2408 - 2296) / 112 = part 1.
        for (std::size_t i = moving_from; i < placed->size(); ++i)
            moving.push_back({(*placed)[i], std::uint32_t((i - moving_from) / per_part)});
        // This is the same tail of the list as in `moving`, but unplaced, because the bounds are
        // wanted in model units together with the placement.
        const std::span<const Triangle> model_moving(mesh.triangles.begin() + std::ptrdiff_t(moving_from),
                                                     mesh.triangles.end());
        const auto swept = part_frame_placement(mesh, placement_of(s), s.grid, bounds_of(model_moving));
        EXPECT_TRUE(swept.has_value());

        // No static triangle is solid on its own here except through the static ones.
        std::vector<std::uint32_t> static_solids;
        // One zero word per grid cell. The vector is declared outside the branch because the
        // window check receives only a span of it.
        if (fill) static_solids.assign(cpu_mask.size(), 0u);
        auto window = check_gpu_voxel_window(fixed, moving, s.grid, false, cpu_mask, *swept, kSharpCosine, 0,
                                             fill ? std::optional<std::span<const std::uint32_t>>(static_solids)
                                                  : std::nullopt);
        EXPECT_TRUE(window.has_value()) << window.error();
        GpuResult r;
        r.placed = *placed;
        r.window = std::move(*window);
        // Completed as the pose preparation does: every part at its build pose, box-local already.
        const std::size_t parts = (moving.size() + per_part - 1) / per_part;
        // The part count is rounded up to cover the highest part number given above: 448 wheel
        // triangles make (448 + 111) / 112 = 4 parts, and a whole model in one part gives 1. The
        // list of poses passed below must have the same length.
        r.window.part_transforms.assign(parts, kIdentity3x4);
        r.window.outer_matrix = kIdentity4x4;
        r.window.inner_matrix = kIdentity4x4;
        r.window.fill = fill ? 1 : 0;
        r.window.tri = tri ? 1 : 0;
        r.window.slot_base = 0;

        const std::uint32_t cells = window_cells_of(r.window);
        // The first factor is widened before multiplying so that the product is formed in 64 bits.
        const std::uint64_t grid_cells = std::uint64_t(s.grid[0]) * s.grid[1] * s.grid[2];
        const auto storage = gpu::BufferUsage::STORAGE | gpu::BufferUsage::COPY_DST | gpu::BufferUsage::COPY_SRC;
        // Only the mask spans the whole grid. The buffers after it are sized by the window, which
        // is why compare needs two different indices.
        const gpu::Buffer mask = gpu.device.create_buffer({"mask", 4 * grid_cells, storage});
        // 28 bytes are seven words, enough for 27 link bytes with one byte left over.
        const gpu::Buffer links = gpu.device.create_buffer({"links", 28 * std::uint64_t(cells), storage});
        const gpu::Buffer normals = gpu.device.create_buffer({"normals", 4 * std::uint64_t(cells), storage});
        const gpu::Buffer impulse = gpu.device.create_buffer({"impulse", 16 * std::uint64_t(cells), storage});
        const gpu::Buffer wall_velocity =
            gpu.device.create_buffer({"wall velocity", 528, gpu::BufferUsage::UNIFORM | gpu::BufferUsage::COPY_DST});
        // The scope opens before the voxeliser is built, so that validation errors from creating,
        // recording and submitting all land in it. It must be popped exactly once, after the
        // submit.
        gpu.device.push_error_scope(gpu::ErrorFilter::Validation);
        GpuVoxelizer v = build_gpu_voxelizer(gpu.device, r.window, mask, links, normals,
                                             GpuVoxelTargetModel{impulse, std::nullopt, std::nullopt, 0},
                                             wall_velocity, WallVelocityInputs{});
        gpu::CommandEncoder encoder = gpu.device.create_command_encoder();
        MovingPart at_build;
        at_build.to_rest = kIdentity3x4;
        // The pose goes into the encoder, so the buffers may be read only after the submit below.
        const auto posed = gpu_voxelize_pose(v, gpu.queue, encoder, std::vector<MovingPart>(parts, at_build));
        EXPECT_TRUE(posed.has_value()) << posed.error();
        gpu.queue.submit(encoder.finish());
        const auto error = gpu.device.pop_error_scope();
        EXPECT_FALSE(error.has_value()) << error->message;
        r.mask = test::read_words(gpu.device, mask);
        r.links = test::read_words(gpu.device, links);
        r.normals = test::read_words(gpu.device, normals);
        r.counters = test::read_words(gpu.device, v.counters);
        return r;
    }
};

std::string fmt_cell(const std::array<std::int64_t, 3>& g) {
    return "(" + std::to_string(g[0]) + ", " + std::to_string(g[1]) + ", " + std::to_string(g[2]) + ")";
}

// Eight digits and the terminator fit the buffer. In a normal word the first two digits are the
// code byte and the rest are z, y, x: 7f00007f is code 127 with direction (127, 0, 0).
std::string hex(std::uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", word);
    return text;
}

// Values from 2 up mean a boundary cell and carry its record number plus 2. The CPU and GPU number
// their records differently, so only the class is comparable: 5 and 900 are both class 2.
int mask_class(std::uint32_t m) { return m < 2 ? int(m) : 2; }

// Bytes are packed lowest first, four to a word and seven words to a record. For q = 13 that is
// word 3 of the record, shifted right by 8.
std::uint32_t byte_of(std::span<const std::uint32_t> words, std::size_t record, std::size_t q) {
    return (words[record * 7 + q / 4] >> (8 * (q % 4))) & 0xFFu;
}

// The inner cast drops the higher bytes and the outer one restores the sign, so a byte of 0x81
// reads as -127.
std::int32_t signed_byte(std::uint32_t word, int k) { return std::int8_t(std::uint8_t(word >> (8 * k))); }

struct Differences {
    // The units differ: `links` counts single bytes out of tolerance, up to 27 a cell, while
    // links_exact, normals and normals_exact count cells.
    std::size_t cells = 0, boundary = 0;
    std::size_t mask = 0, links = 0, normals = 0;
    std::size_t links_exact = 0, normals_exact = 0;
    // Sharp cells whose edge direction differs where the faces are chosen at a tie.
    std::size_t sharp_ties = 0;
    std::vector<std::string> tie_notes;
    std::vector<std::string> notes;

    std::vector<std::string> class_notes;
    std::array<std::array<std::size_t, 3>, 3> classes{};  // [cpu][gpu] of the cells that differ
    // Starting beyond both ends lets the first differing cell set the range. The values mean
    // nothing while `mask` is zero, so they are printed only when it is not.
    std::array<std::int64_t, 3> lo{1 << 30, 1 << 30, 1 << 30}, hi{-1, -1, -1};

    // Keeps the first twelve texts so a broad failure stays readable. The counters are raised
    // separately and are not capped.
    void note(std::string text) {
        if (notes.size() < 12) notes.push_back(std::move(text));
    }
};

// Compares every window cell: its class, and for boundary cells the link bytes (127
// exactly where the CPU has it, others within 1) and, when asked, the normal word.
Vec3 widened(const Vertex& v) { return {v[0], v[1], v[2]}; }

double dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The oriented unit normal of the item least aligned with r, and whether another item of a
// different direction lies at the same angle to r (within 1e-6).
std::pair<Vec3, bool> least_aligned(const std::vector<Vec3>& units, const Vec3& r) {
    // The list must not be empty, since its front is read below; sharp_faces_tie returns early in
    // that case.
    std::vector<std::pair<double, Vec3>> by_cosine;
    for (const Vec3& u : units) by_cosine.push_back({dot3(u, r), u});
    std::sort(by_cosine.begin(), by_cosine.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The smallest cosine is the widest angle. The sort looks at cosines alone, so among equal
    // ones which comes first is unspecified, and that is the ambiguity the tie flag reports.
    const Vec3 first = by_cosine.front().second;
    bool tie = false;
    // Sorted order lets the loop stop at the first cosine outside the tolerance. Two triangles of
    // one flat face have equal cosines but a mutual dot product of 1, so they are no tie;
    // perpendicular faces at equal cosines have 0 and are.
    for (std::size_t k = 1; k < by_cosine.size() && by_cosine[k].first - by_cosine.front().first <= 1e-6; ++k)
        tie = tie || dot3(by_cosine[k].second, first) < 1.0 - 1e-6;
    return {first, tie};
}

// Whether a sharp cell's two faces are chosen at a tie: its surface items (moving triangles
// within 1.5 cells, oriented by the solid gradient), worked out in doubles as the kernels
// do, hold two faces of different directions at the least angle to the smoothed normal,
// or to the first face, or a face whose orientation is a zero product with the gradient.
// Then the edge direction depends on the order of the items or on rounding alone.
bool sharp_faces_tie(const GpuResult& gpu, const std::vector<std::uint32_t>& mask, const Sample& s,
                     const std::array<std::int64_t, 3>& g) {
    // Each solid cell nearby pushes the sum away from itself, so the result points from solid to
    // fluid. A solid cell directly below adds 1 to y, and one two cells below adds 2/4 = 0.5.
    Vec3 grad{0, 0, 0};
    for (int dz = -2; dz <= 2; ++dz)
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const int r2 = dx * dx + dy * dy + dz * dz;
                const std::size_t cell = std::size_t((g[0] + dx) + s.grid[0] * ((g[1] + dy) + std::int64_t(s.grid[1]) * (g[2] + dz)));
                // The limit trims the corners of the 5x5x5 block: offset (2, 2, 0) has r2 = 8 and
                // counts, (2, 2, 1) has 9 and does not. Boundary cells, with values from 2 up, are
                // not solid here.
                if (r2 == 0 || r2 > 8 || mask[cell] != 1) continue;
                grad = {grad[0] - dx / double(r2), grad[1] - dy / double(r2), grad[2] - dz / double(r2)};
            }
    const double grad_length = std::sqrt(dot3(grad, grad));
    const Vec3 centre{g[0] + 0.5, g[1] + 0.5, g[2] + 0.5};
    std::vector<Vec3> units;
    Vec3 sum{0, 0, 0};
    // All placed triangles are scanned, static ones included. That equals the moving set where
    // this is called, because normals are compared only when the whole model moves.
    for (const Triangle& t : gpu.placed) {
        const Vec3 a = widened(t.v[0]), b = widened(t.v[1]), c = widened(t.v[2]);
        const Vec3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]}, e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        // The cross product is left unnormalised: its length is twice the triangle's area, so the
        // sum below weights each face by area.
        Vec3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double length = std::sqrt(dot3(n, n));
        // Testing the length first drops degenerate triangles before the distance call and before
        // the division by length.
        if (length < 1e-12 || point_triangle_distance(centre, a, b, c) > 1.5) continue;
        // A face along the gradient is oriented by the rounding of a zero product.
        if (std::abs(dot3(n, grad)) <= 1e-6 * length * grad_length) return true;
        // Flipping the normal to agree with the gradient makes the result independent of the
        // triangle's winding.
        const double sign = dot3(n, grad) < 0.0 ? -1.0 : 1.0;
        n = {sign * n[0], sign * n[1], sign * n[2]};
        sum = {sum[0] + n[0], sum[1] + n[1], sum[2] + n[2]};
        units.push_back({n[0] / length, n[1] / length, n[2] / length});
    }
    const double size = std::sqrt(dot3(sum, sum));
    // Oriented normals that cancel leave no smoothed direction to measure against, so no tie is
    // claimed and the difference counts as a real one.
    if (units.empty() || size == 0.0) return false;
    // The first face is the one least aligned with the smoothed normal, the second the one least
    // aligned with the first. At a box corner with area sums (3, 2, 1) the z face comes first
    // without a tie, but x and y are then both at cosine 0 to it, so the second choice ties.
    const auto [a, a_tie] = least_aligned(units, {sum[0] / size, sum[1] / size, sum[2] / size});
    return a_tie || least_aligned(units, a).second;
}

Differences compare(const CpuReference& cpu, const GpuResult& gpu, const Sample& s, bool normals) {
    Differences d;
    const GpuVoxelWindow& w = gpu.window;
    // Advances in the loop header, so it stays in step with the cell even when the body continues
    // early. x runs fastest, as in the GPU's records.
    std::size_t i = 0;
    for (std::uint32_t z = w.win_lo[2]; z < w.win_hi[2]; ++z) {
        for (std::uint32_t y = w.win_lo[1]; y < w.win_hi[1]; ++y) {
            for (std::uint32_t x = w.win_lo[0]; x < w.win_hi[0]; ++x, ++i) {
                // Window coordinates are local to the box; adding its corner gives the grid cell,
                // which indexes both masks.
                const std::array<std::int64_t, 3> g{std::int64_t(x) + w.lo[0], std::int64_t(y) + w.lo[1],
                                                    std::int64_t(z) + w.lo[2]};
                const std::size_t cell = std::size_t(g[0] + s.grid[0] * (g[1] + std::int64_t(s.grid[1]) * g[2]));
                const std::uint32_t c = cpu.lattice.mask[cell];
                const std::uint32_t m = gpu.mask[cell];
                ++d.cells;
                const std::string where = fmt_cell(g);
                if (mask_class(c) != mask_class(m)) {
                    ++d.mask;
                    ++d.classes[std::size_t(mask_class(c))][std::size_t(mask_class(m))];
                    for (int a = 0; a < 3; ++a) {
                        d.lo[std::size_t(a)] = std::min(d.lo[std::size_t(a)], g[std::size_t(a)]);
                        d.hi[std::size_t(a)] = std::max(d.hi[std::size_t(a)], g[std::size_t(a)]);
                    }
                    if (d.class_notes.size() < 12)
                        d.class_notes.push_back("class at " + where + ": cpu " + std::to_string(c) + ", gpu " +
                                                std::to_string(m));
                    // With different classes, at least one side has no boundary record to compare.
                    continue;
                }
                if (c < 2) continue;
                ++d.boundary;
                // The GPU numbers a boundary cell by its place in the window, so the sixth window
                // cell (i = 5) should hold 7. Its record is read at i, the CPU's at c - 2.
                if (m != i + 2) d.note("record at " + where + ": " + std::to_string(m));
                const std::size_t record = c - 2;
                bool exact = true;
                for (std::size_t q = 0; q < 27; ++q) {
                    const std::uint32_t a = byte_of(cpu.links.words, record, q);
                    const std::uint32_t b = byte_of(gpu.links, i, q);
                    exact = exact && a == b;
                    // 127 is a marker and not a magnitude, so 126 against 127 is an error although
                    // they differ by one, while 254 against 255 passes.
                    const bool bad = (a == 127) != (b == 127) || std::abs(int(a) - int(b)) > 1;
                    if (bad) {
                        ++d.links;
                        d.note("link " + std::to_string(q) + " at " + where + ": cpu " + std::to_string(a) + ", gpu " +
                               std::to_string(b));
                    }
                }
                d.links_exact += exact;
                if (!normals) continue;
                const std::uint32_t a = cpu.normals.words[record * cpu.normals.words_per_cell];
                const std::uint32_t b = gpu.normals[i];
                bool close = (a >> 24) == (b >> 24);
                // The components are compared as signed values, so bytes 0xFF and 0x00 are -1 and
                // 0 and count as close.
                for (int k = 0; k < 3; ++k) close = close && std::abs(signed_byte(a, k) - signed_byte(b, k)) <= 1;
                d.normals_exact += a == b;
                if (close) continue;
                // Only code 127 on both sides marks an edge direction that may depend on the order
                // of the faces. A differing code is never excused as a tie.
                const bool sharp = (a >> 24) == 127 && (b >> 24) == 127;
                // The tie check walks the whole mesh, so it runs only after a cell has already
                // failed the tolerance.
                if (sharp && sharp_faces_tie(gpu, cpu.lattice.mask, s, g)) {
                    ++d.sharp_ties;
                    d.tie_notes.push_back(where + ": cpu " + hex(a) + ", gpu " + hex(b));
                } else {
                    ++d.normals;
                    d.note("normal at " + where + ": cpu " + hex(a) + ", gpu " + hex(b));
                }
            }
        }
    }
    return d;
}

void expect_no_differences(const Differences& d, const GpuResult& gpu, const std::string& name) {
    std::cout << name << ": " << d.cells << " window cells, " << d.boundary << " boundary cells, " << d.links_exact
              << " with equal links, " << d.normals_exact << " with equal normals, " << d.sharp_ties
              << " sharp edges whose faces tie\n";
    // The tie list has no cap of its own, so the joined text is cut to 4000 characters when
    // printed.
    std::string ties;
    for (const std::string& t : d.tie_notes) ties += "\n  tie " + t;
    std::cout << ties.substr(0, 4000) << (ties.empty() ? "" : "\n");
    for (const std::string& n : d.class_notes) std::cout << "  " << n << "\n";
    for (const std::string& n : d.notes) std::cout << "  " << n << "\n";
    if (d.mask > 0) {
        std::cout << "  classes (cpu -> gpu):";
        for (std::size_t a = 0; a < 3; ++a)
            for (std::size_t b = 0; b < 3; ++b)
                if (d.classes[a][b] > 0) std::cout << " " << a << "->" << b << ": " << d.classes[a][b];
        std::cout << "; cells " << fmt_cell(d.lo) << " to " << fmt_cell(d.hi) << "\n";
    }
    EXPECT_EQ(d.mask, 0u) << name;
    EXPECT_EQ(d.links, 0u) << name;
    EXPECT_EQ(d.normals, 0u) << name;
    // Without this a window holding no boundary cells would pass every check above.
    EXPECT_GT(d.boundary, 0u) << name;
    // The GPU's own count is held against the cells both sides call boundary, so a boundary cell
    // that only the GPU has breaks the equality too.
    EXPECT_EQ(gpu.counters[0], d.boundary) << name;
    for (std::size_t flag = 1; flag <= 3; ++flag) EXPECT_EQ(gpu.counters[flag], 0u) << name << " flag " << flag;
}

// The sample is held by pointer, which works because the samples are constants at namespace scope.
// `tri` is meant to be set together with `fill`.
struct WholeModelCase {
    const Sample* sample;
    bool fill;
    bool tri = false;
};

class WholeModelMoving : public GpuVoxelAgainstCpu, public testing::WithParamInterface<WholeModelCase> {};

TEST_P(WholeModelMoving, MaskLinksAndNormalsMatchTheCpu) {
    const WholeModelCase c = GetParam();
    const TriangleMesh mesh = test::read_asset(c.sample->file);
    // The CPU's fill rule is chosen with the GPU's mode: the open fill for fill and tri cases,
    // parity otherwise.
    const CpuReference cpu = cpu_reference(mesh, *c.sample, c.fill ? kFillOpen : kFillParity);
    // A split at 0 with parts as long as the mesh gives one moving part and no static triangles.
    const GpuResult gpu = run_gpu(mesh, *c.sample, cpu.lattice.mask, 0, mesh.triangles.size(), c.fill, c.tri);
    expect_no_differences(compare(cpu, gpu, *c.sample, true), gpu,
                          c.sample->file + (c.tri ? " tri" : c.fill ? " fill" : " parity"));
}

INSTANTIATE_TEST_SUITE_P(SampleModels, WholeModelMoving,
                         testing::Values(WholeModelCase{&kCube, false}, WholeModelCase{&kCube, true},
                                         WholeModelCase{&kSphere, false}, WholeModelCase{&kSphere, true},
                                         WholeModelCase{&kCar, false}, WholeModelCase{&kCar, true},
                                         WholeModelCase{&kCube, true, true}, WholeModelCase{&kSphere, true, true},
                                         WholeModelCase{&kCar, true, true}),
                         [](const testing::TestParamInfo<WholeModelCase>& info) {
                             const std::string& file = info.param.sample->file;
                             // Test names must be unique and may not contain a dot, so the
                             // extension is dropped and the mode appended, as in cubeParity. Tri
                             // is tested first because those cases also have fill set.
                             return file.substr(0, file.find('.')) +
                                    (info.param.tri ? "Tri" : info.param.fill ? "Fill" : "Parity");
                         });

TEST_F(GpuVoxelAgainstCpu, CarWheelsMovingOverTheStaticBodyMatchTheCpu) {
    const TriangleMesh car = test::read_asset(kCar.file);
    // Stops the test if the asset's triangle count changes, since the fixed split would then cut
    // through the wrong triangles.
    ASSERT_EQ(car.triangles.size(), kFirstWheelTriangle + 4 * kWheelTriangles);
    const CpuReference cpu = cpu_reference(car, kCar, kFillParity);
    // Each wheel becomes its own part, numbered 0 to 3, over a static body of 2296 triangles.
    const GpuResult gpu = run_gpu(car, kCar, cpu.lattice.mask, kFirstWheelTriangle, kWheelTriangles, false);
    // The normal words are left out of this comparison, so the printed number of equal normals is
    // 0 here.
    expect_no_differences(compare(cpu, gpu, kCar, false), gpu, "car wheels");
}

}  // namespace
}  // namespace kestrum
