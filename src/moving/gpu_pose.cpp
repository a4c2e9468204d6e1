/*
 * Records the GPU work that voxelises the moving parts of a level again for a new pose, and can
 * compare the outcome with a CPU build. For a pose, the part transforms become matrices, the
 * parameters are uploaded, the voxel passes are recorded, and their results are written back to
 * the level's buffers before the wall velocities are refreshed. The commands are recorded but not
 * submitted here. The checking half builds mask, links and normals on the CPU, reads the GPU
 * buffers back and turns the differences into one line of text. Between the two stand helpers that
 * pick a triangle route, cap the workers, gather triangles and test the window's place in the
 * grid.
 */
#include "moving/gpu_pose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/diagnostic_logs.hpp"
#include "core/fatal_error.hpp"
#include "core/par.hpp"
#include "geometry/mesh/pose_verify_mesh.hpp"
#include "geometry/wall/surface_links.hpp"
#include "geometry/wall/wall_normals.hpp"
#include "moving/wall_velocity.hpp"

namespace kestrum {

// Gauss-Jordan elimination: the row operations that turn the copy `a` into the identity are
// applied to `inv` as well, which starts as the identity and ends as the inverse.
std::optional<PoseMatrix> invert_pose_matrix(const PoseMatrix& m) {
    PoseMatrix a = m;
    PoseMatrix inv{};
    for (int i = 0; i < 4; ++i) inv[5 * i] = 1.0;
    const auto at = [](PoseMatrix& x, int row, int col) -> double& { return x[4 * row + col]; };

    for (int i = 0; i < 4; ++i) {
        int pivot = i;
        for (int r = i; r < 4; ++r) {
            // Takes the largest entry of the column at or below the diagonal, so that the division
            // below stays well conditioned. Among equal magnitudes the last row wins.
            if (std::abs(at(a, r, i)) >= std::abs(at(a, pivot, i))) pivot = r;
        }
        const double p = at(a, pivot, i);
        // Written as a negated comparison so that a NaN pivot is refused as well. The limit is
        // absolute: a matrix scaled down to 1e-15 counts as singular.
        if (!(std::abs(p) >= 1e-14)) return std::nullopt;
        for (int c = 0; c < 4; ++c) {
            std::swap(at(a, i, c), at(a, pivot, c));
            std::swap(at(inv, i, c), at(inv, pivot, c));
        }
        for (int c = 0; c < 4; ++c) {
            at(a, i, c) /= p;
            at(inv, i, c) /= p;
        }
        for (int r = 0; r < 4; ++r) {
            if (r == i) continue;
            // Copied first, because the loop overwrites this very entry when c reaches i.
            const double factor = at(a, r, i);
            for (int c = 0; c < 4; ++c) {
                at(a, r, c) -= factor * at(a, i, c);
                at(inv, r, c) -= factor * at(inv, i, c);
            }
        }
    }
    return inv;
}

// Read column-major, the result is a * b, with the second argument on the left. Read row-major,
// the same sixteen numbers are b * a, which is what row_major_product relies on.
PoseMatrix pose_mat4_mul(const PoseMatrix& b, const PoseMatrix& a) {
    PoseMatrix out{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += a[4 * k + i] * b[4 * j + k];
            out[4 * j + i] = sum;
        }
    }
    return out;
}

namespace {

// Adds the row (0, 0, 0, 1) to three stored rows, so that an affine transform can be inverted and
// multiplied as a 4x4 matrix.
PoseMatrix extended(const std::array<double, 12>& rows) {
    PoseMatrix m{};
    std::copy(rows.begin(), rows.end(), m.begin());
    m[15] = 1.0;
    return m;
}

// Row-major A . B: the column-major product of the transposes, read row-major.
PoseMatrix row_major_product(const PoseMatrix& a, const PoseMatrix& b) { return pose_mat4_mul(a, b); }

constexpr std::array<float, 12> kIdentityRows{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

const gpu::ComputePipeline& pipeline_named(const GpuVoxelizer& v, std::string_view name) {
    const auto it = std::find_if(v.pipelines.begin(), v.pipelines.end(), [&](const auto& p) { return p.first == name; });
    // A missing entry is fatal, because leaving one pass out would let the later ones work on
    // stale data.
    if (it == v.pipelines.end()) throw FatalError("entry");
    return it->second;
}

GpuVoxelParams pose_params(const GpuVoxelizer& v, const GpuVoxelPartMatrices& matrices) {
    GpuVoxelParams params{};
    std::memcpy(static_cast<void*>(&params), v.params_head.data(), sizeof(v.params_head));
    // A part takes three consecutive rows of four floats: row 1 of part 2 goes to mats[7] and
    // comes from elements 4 to 7 of its matrix.
    for (std::size_t k = 0; k < gpu_voxel_pose_parts; ++k)
        for (std::size_t r = 0; r < 3; ++r)
            for (std::size_t c = 0; c < 4; ++c) params.mats[3 * k + r][c] = matrices[k][4 * r + c];
    std::memcpy(static_cast<void*>(params.plinths.data()), v.plinth_words.data(), sizeof(v.plinth_words));
    return params;
}

// The order of the dispatches is the algorithm: transformed triangles, then solid cells, pockets,
// plinths and floor contact, then walls, and links and normals last. Some entries run over the
// whole box and others over the window inside it, so the item count has to match the entry.
void record_voxel_passes(const GpuVoxelizer& v, gpu::CommandEncoder& encoder, std::uint32_t rounds) {
    // Widened to 64 bits before multiplying, so that the product of three extents does not wrap.
    const std::uint64_t box_cells = std::uint64_t{v.dims[0]} * v.dims[1] * v.dims[2];
    const std::uint64_t floor_columns = std::uint64_t{v.win_hi[0] - v.win_lo[0]} * (v.win_hi[2] - v.win_lo[2]);
    const bool bricks = !v.tri;
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"gpu voxel"});
    pass.set_bind_group(0, v.bind_group);
    const auto run = [&](std::string_view entry, std::uint64_t items) {
        const auto size = gpu_voxel_dispatch_size(items);
        pass.set_pipeline(pipeline_named(v, entry));
        pass.dispatch_workgroups(size[0], size[1], size[2]);
    };
    // A sweep has one item per line of cells along its axis, so its count is the product of the
    // other two extents.
    const auto sweeps = [&] {
        run("sweep_x", std::uint64_t{v.dims[1]} * v.dims[2]);
        run("sweep_y", std::uint64_t{v.dims[0]} * v.dims[2]);
        run("sweep_z", std::uint64_t{v.dims[0]} * v.dims[1]);
    };

    run("xform", v.triangle_count);
    run("brick_clear", std::uint64_t{v.brick_count} + 1);
    // The bricks are counted, scanned and filled in that order, and just when the voxeliser does
    // not work triangle by triangle. The scan is dispatched as a single workgroup and so bypasses
    // `run`.
    if (bricks) {
        run("brick_count", v.triangle_count);
        pass.set_pipeline(pipeline_named(v, "brick_scan"));
        pass.dispatch_workgroups(1, 1, 1);
        run("brick_fill", v.triangle_count);
    }
    run("parity", v.window_columns);
    if (v.fill) {
        // The surface is marked per triangle in triangle mode and per window cell with bricks,
        // which is why the two item counts differ.
        if (v.tri) run("surf_tri", v.triangle_count);
        else run("surf_mark", v.window_cells);
        run("out6_init", box_cells);
        // The number of rounds is settled while recording; nothing is read back in between that
        // could end the loop early.
        for (std::uint32_t r = 0; r < rounds; ++r) sweeps();
        run("pocket_fill", v.window_cells);
    }
    // The two entries alternate, and the list ends on seal_ba. Changing the number of steps means
    // adding or removing whole pairs, or the last step would be the other entry.
    for (const char* seal : {"seal_ab", "seal_ba", "seal_ab", "seal_ba"}) run(seal, v.window_cells);
    run("pocket_init", box_cells);
    for (std::uint32_t r = 0; r < rounds; ++r) {
        sweeps();
        run("pocket_diag", box_cells);
    }
    run("pocket_fill", v.window_cells);
    run("plinths_fill", floor_columns);
    run("contact_init", floor_columns);
    // Four steps make eight dispatches, again in whole pairs that end on contact_ba.
    for (int step = 0; step < 4; ++step) {
        run("contact_ab", floor_columns);
        run("contact_ba", floor_columns);
    }
    run("contact_fill", floor_columns);
    run("walls", v.window_cells);
    if (bricks) {
        run("links", v.output_records);
        run("normals", v.output_records);
    } else {
        // Without bricks the links are gathered triangle by triangle between a reset per window
        // cell and the final pass over the records, and the normals need a chain of entries of
        // their own.
        run("link_init", v.window_cells);
        run("link_tri", v.triangle_count);
        run("links", v.output_records);
        for (const char* entry : {"nrm_grad", "nrm_sum", "nrm_mid", "nrm_min1", "nrm_idx1", "nrm_a", "nrm_min2",
                                  "nrm_idx2", "nrm_b", "nrm_big", "nrm_write"}) {
            const std::string_view name(entry);
            // The name decides the item count: sum, min, idx and big entries run over the
            // triangles, while grad, mid, a, b and write run over the window cells. nrm_mid does
            // not match the prefix nrm_min. A new entry needs a name that falls on the right side
            // of this test.
            const bool per_triangle = name == "nrm_sum" || name.starts_with("nrm_min") ||
                                      name.starts_with("nrm_idx") || name == "nrm_big";
            run(name, per_triangle ? v.triangle_count : v.window_cells);
        }
    }
    pass.end();
}

void record_write_back(const GpuVoxelizer& v, gpu::CommandEncoder& encoder) {
    // Cleared ahead of the apply pass, so that counts from the previous pose do not carry over
    // into this one.
    if (v.fills_cell_list) encoder.clear_buffer(v.list_counters);
    {
        const auto size = gpu_voxel_dispatch_size(v.window_cells);
        gpu::ComputePassEncoder pass = encoder.begin_compute_pass({"gpu voxel apply"});
        pass.set_pipeline(v.apply_pipeline);
        pass.set_bind_group(0, v.apply_bind_group);
        pass.dispatch_workgroups(size[0], size[1], size[2]);
        pass.end();
    }
    const std::uint64_t cells = v.window_cells;
    const std::uint64_t slot_base = v.window.slot_base;
    // Sizes are in bytes: a link record has seven words, so 28 bytes, and a normal has 4. With
    // slot_base 1000 the window's links start at byte 28000 and its normals at byte 4000. One
    // record is copied per window cell.
    encoder.copy_buffer_to_buffer(v.out_links, 0, v.links, 28 * slot_base, 28 * cells);
    encoder.copy_buffer_to_buffer(v.out_norm, 0, v.normals, 4 * slot_base, 4 * cells);
    // Encoded last, so that the refresh runs after the copies and finds the links of the new pose.
    if (v.wall_distance_refresh) (*v.wall_distance_refresh)(encoder);
}

}  // namespace

std::expected<GpuVoxelPartMatrices, std::string> gpu_voxel_part_matrices(const GpuVoxelWindow& window,
                                                                         std::span<const MovingPart> parts) {
    GpuVoxelPartMatrices out;
    // Slots without a moving part keep the identity, so the parameter block has no undefined
    // matrix.
    out.fill(kIdentityRows);
    // A part the window was not built with would never be re-voxelised.
    if (parts.size() > window.part_transforms.size()) {
        return std::unexpected(fmt::format("GPU voxels: the pose has {} moving parts, the run was built with {}",
                                           parts.size(), window.part_transforms.size()));
    }
    // A pose with fewer parts than the window is accepted. Parts past the number of pose slots get
    // no matrix.
    const std::size_t used = std::min({gpu_voxel_pose_parts, window.part_transforms.size(), parts.size()});
    for (std::size_t k = 0; k < used; ++k) {
        const auto inverse = invert_pose_matrix(extended(parts[k].to_rest));
        if (!inverse) return std::unexpected(std::string("GPU voxels: singular part transform"));
        // Read from the right: the inner matrix, the part transform the window was built with, the
        // inverse of the part's present to_rest, then the outer matrix. If to_rest has not changed
        // since the build, the middle two cancel up to rounding and outer * inner remains.
        const PoseMatrix m = row_major_product(
            row_major_product(row_major_product(window.outer_matrix, *inverse), extended(window.part_transforms[k])),
            window.inner_matrix);
        // Three rows are enough, as the fourth is (0, 0, 0, 1) for affine factors. The finite test
        // follows the cast, because a double that is in range can still become infinite as a
        // float.
        for (std::size_t e = 0; e < 12; ++e) {
            out[k][e] = static_cast<float>(m[e]);
            if (!std::isfinite(out[k][e])) return std::unexpected(std::string("GPU voxels: part transform is not finite"));
        }
    }
    return out;
}

std::expected<void, std::string> gpu_voxelize_pose(GpuVoxelizer& voxelizer, const gpu::Queue& queue,
                                                   gpu::CommandEncoder& encoder, std::span<const MovingPart> parts) {
    // Done before a write or a recorded command, so a pose refused here leaves the queue, the
    // encoder and the buffers as they were.
    const auto matrices = gpu_voxel_part_matrices(voxelizer.window, parts);
    if (!matrices) return std::unexpected(matrices.error());
    const GpuVoxelParams params = pose_params(voxelizer, *matrices);
    queue.write_buffer(voxelizer.params, 0, std::span<const GpuVoxelParams>(&params, 1));
    record_voxel_passes(voxelizer, encoder, gpu_voxel_rounds());
    record_write_back(voxelizer, encoder);
    const auto table = moving_parts_wall_velocity(voxelizer.wall_velocity_inputs, parts);
    if (!table) return std::unexpected(table.error());
    queue.write_buffer(voxelizer.wall_velocity, 0, std::span<const float>(table->data(), table->size()));
    // Reached when the earlier steps have succeeded, so refused poses are not counted.
    ++voxelizer.pose_count;
    return {};
}

std::vector<std::array<float, 4>> plinth_gpu_records(std::span<const WheelPlinth> plinths, double cells_per_metre,
                                                     const std::array<double, 3>& origin) {
    // The plinth reaches 2.5 cells up the wheel circle.
    constexpr double kPlinthHeight = 2.5;
    std::vector<std::array<float, 4>> records;
    records.reserve(plinths.size());
    for (const WheelPlinth& p : plinths) {
        const double r = p.radius * cells_per_metre;
        const double c = std::min(r, kPlinthHeight);
        // Half the chord of the wheel circle at height c above its lowest point. With r = 10 and c
        // = 2.5 it is sqrt(100 - 56.25) = 6.61. A wheel smaller than 2.5 cells has c = r, which
        // gives h = r. The max keeps rounding from putting a negative number under the root.
        const double h = std::sqrt(std::max(r * r - (r - c) * (r - c), 0.0));
        records.push_back({static_cast<float>(p.x * cells_per_metre + origin[0]),
                           static_cast<float>(p.z * cells_per_metre + origin[2]), static_cast<float>(h),
                           static_cast<float>(p.half_width * cells_per_metre)});
    }
    return records;
}

std::vector<Triangle> collect_range_triangles(const TriangleMesh& mesh, std::span<const AnimationEntry> ranges) {
    std::vector<Triangle> out;
    const std::uint64_t n = mesh.triangles.size();
    for (const AnimationEntry& r : ranges) {
        // The end is exclusive and cut to the mesh, and a range that is then empty or reversed is
        // skipped. Triangles follow the order of the ranges, and overlapping ranges repeat them.
        const std::uint64_t end = std::min(r.end, n);
        if (end <= r.first) continue;
        out.insert(out.end(), mesh.triangles.begin() + static_cast<std::ptrdiff_t>(r.first),
                   mesh.triangles.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

std::vector<Triangle> collect_unmarked_triangles(const TriangleMesh& mesh, std::span<const std::uint8_t> flags) {
    std::vector<Triangle> out;
    // Triangles without a flag are left out, not treated as unmarked, so the flags should cover
    // the whole mesh.
    const std::size_t n = std::min(mesh.triangles.size(), flags.size());
    for (std::size_t i = 0; i < n; ++i)
        if (flags[i] == 0) out.push_back(mesh.triangles[i]);
    return out;
}

std::vector<std::array<double, 12>> copy_part_transforms(std::span<const MovingPart> parts, std::size_t n) {
    std::vector<std::array<double, 12>> out;
    for (std::size_t k = 0; k < std::min(n, parts.size()); ++k) out.push_back(parts[k].to_rest);
    return out;
}

std::uint64_t gpu_pose_worker_cap(const std::optional<std::string>& free_text, std::uint64_t processors) {
    constexpr std::uint64_t kDefaultFree = 2;
    const std::uint64_t free = free_text ? parse_unsigned_decimal(*free_text).value_or(kDefaultFree) : kDefaultFree;
    const std::uint64_t available = std::max<std::uint64_t>(processors, 1);
    // Keeps some processors free but grants at least one worker. With the default of 2 free, 16
    // processors give 14 and 2 give 1. The comparison comes before the subtraction because
    // unsigned values would wrap.
    return std::max<std::uint64_t>(available > free ? available - free : 0, 1);
}

MovingTriangleRoute moving_triangle_route(bool model_closed, std::uint64_t triangles_before_clustering,
                                          std::uint64_t threshold) {
    constexpr std::uint64_t kClosedFloor = 500000;
    if (model_closed)
        return triangles_before_clustering >= std::max(threshold, kClosedFloor) ? MovingTriangleRoute::Cpu
                                                                                : MovingTriangleRoute::Bricks;
    return triangles_before_clustering >= threshold ? MovingTriangleRoute::TriMode : MovingTriangleRoute::Bricks;
}

std::uint64_t gpu_voxel_triangle_threshold() {
    constexpr std::uint64_t kDefault = 200000;
    return env_unsigned("KESTRUM_GV_TRI").value_or(kDefault);
}

bool window_clear_of_domain_edge(const std::array<std::int32_t, 3>& lo, const std::array<std::uint32_t, 3>& size,
                                 const std::array<std::uint32_t, 3>& dims, bool floor, bool symmetry) {
    // The window may touch the low y face when there is a floor and the low z face under symmetry,
    // but not the low x face.
    const std::array<bool, 3> low_face_open{false, floor, symmetry};
    for (int a = 0; a < 3; ++a) {
        if (lo[a] < 1 && !(low_face_open[a] && lo[a] == 0)) return false;
        // lo + size is one past the last cell, so at least one cell must remain beyond the window.
        // On an axis of 100 cells, lo 90 with size 9 passes, and size 10 does not.
        if (std::int64_t{lo[a]} + size[a] >= std::int64_t{dims[a]}) return false;
    }
    return true;
}

// Expects a window that lies inside the grid. The linear index is checked against the list's
// length, not axis by axis, so a coordinate outside its axis would read a cell of another row.
bool window_reaches_forbidden_cell(std::span<const std::uint32_t> forbidden, const std::array<std::int32_t, 3>& lo,
                                   const std::array<std::uint32_t, 3>& size, const std::array<std::uint32_t, 3>& dims) {
    if (size[0] == 0 || size[1] == 0 || size[2] == 0) return false;
    const std::uint64_t nx = dims[0];
    const std::uint64_t ny = dims[1];
    for (std::int64_t z = lo[2]; z < std::int64_t{lo[2]} + size[2]; ++z)
        for (std::int64_t y = lo[1]; y < std::int64_t{lo[1]} + size[1]; ++y)
            for (std::int64_t x = lo[0]; x < std::int64_t{lo[0]} + size[0]; ++x) {
                const std::uint64_t i = std::uint64_t(x) + nx * (std::uint64_t(y) + ny * std::uint64_t(z));
                if (i < forbidden.size() && forbidden[i] != 0) return true;
            }
    return false;
}

PoseMatrix model_to_window_matrix(const PlacementTransform& transform, const std::array<std::int32_t, 3>& window_lo) {
    const double k = transform.unit_scale * transform.cells_per_metre;
    PoseMatrix m{};
    for (int r = 0; r < 3; ++r) {
        // The translation is the origin relative to the window minus the turned and scaled centre,
        // so the centre lands on origin - window_lo. On one axis with k 25, origin 50, window_lo
        // 40 and centre 2, the shift is 10 - 50 = -40, and a point at 3 maps to 75 - 40 = 35.
        double shift = transform.origin[r] - window_lo[r];
        for (int j = 0; j < 3; ++j) {
            const double entry = k * transform.axes[r][j];
            m[4 * r + j] = entry;
            shift -= entry * transform.centre[j];
        }
        m[4 * r + 3] = shift;
    }
    m[15] = 1.0;
    return m;
}

namespace {

// Class and link lines stop once six details are stored, normal lines at eight. Both share one
// list, so at least two places are left for normals however many cells differ in class.
constexpr std::size_t kClassLines = 6;
constexpr std::size_t kAllLines = 8;
constexpr std::uint64_t kLinkWords = 7;

// Values from 2 up are wall cells whose value minus 2 is a record number. CPU and GPU may number
// the records differently, so for the comparison they form a single class.
int pose_class(std::uint32_t v) { return v < 2 ? int(v) : 2; }

std::string cell_text(std::int64_t x, std::int64_t y, std::int64_t z) { return fmt::format("({}, {}, {})", x, y, z); }

std::optional<std::uint32_t> link_byte(std::span<const std::uint32_t> words, std::uint64_t record, std::uint32_t q) {
    // Four links share a word, lowest byte first. Link 10 of record 3 is in word 3 * 7 + 2 = 23,
    // bits 16 to 23. The record is also checked by division, so a huge number whose product would
    // wrap is still refused.
    const std::uint64_t w = record * kLinkWords + q / 4;
    if (record >= words.size() / kLinkWords || w >= words.size()) return std::nullopt;
    return (words[w] >> (8 * (q % 4))) & 0xFFu;
}

std::optional<std::uint32_t> word_at(std::span<const std::uint32_t> words, std::uint64_t i) {
    if (i >= words.size()) return std::nullopt;
    return words[i];
}

std::string byte_text(std::optional<std::uint32_t> b) { return b ? std::to_string(*b) : std::string("none"); }
std::string word_text(std::optional<std::uint32_t> w) { return w ? fmt::format("{:08x}", *w) : std::string("none"); }

// Equal words, or the same top byte with each signed component within 3.
bool normals_agree(std::uint32_t a, std::uint32_t b) {
    if (a == b) return true;
    if ((a >> 24) != (b >> 24)) return false;
    for (int k = 0; k < 3; ++k) {
        // The signed cast lets values on both sides of zero compare as neighbours: 0xFF and 0x01
        // are -1 and 1, two apart, not 254.
        const int ca = std::int8_t(std::uint8_t(a >> (8 * k)));
        const int cb = std::int8_t(std::uint8_t(b >> (8 * k)));
        if (std::abs(ca - cb) > 3) return false;
    }
    return true;
}

// The counters take in each difference found, while `details` keeps a few examples for the report.
struct PoseTally {
    std::int32_t window_classes = 0;
    std::int32_t walls = 0;
    std::int32_t links = 0;
    std::int32_t normals = 0;
    std::int32_t bulk = 0;
    std::vector<std::string> details;

    void note(std::size_t limit, std::string line) {
        if (details.size() < limit) details.push_back(std::move(line));
    }
};

void compare_wall(const PoseComparisonInputs& in, std::uint32_t cpu, std::uint32_t gpu, const std::string& where,
                  PoseTally& t) {
    ++t.walls;
    // Both values must be at least 2, or the subtraction would wrap. The caller ensures this by
    // comparing classes first.
    const std::uint64_t r = cpu - 2;
    const std::uint64_t g = gpu - 2;
    for (std::uint32_t q = 1; q <= 26; ++q) {
        const auto a = link_byte(in.cpu_links, r, q);
        const auto b = link_byte(in.gpu_links, g, q);
        // A difference of one step is accepted as rounding between the two builds. A byte that
        // could not be read counts as a difference.
        if (a && b && std::abs(int(*a) - int(*b)) <= 1) continue;
        ++t.links;
        t.note(kClassLines, fmt::format("link {} q {} cpu {} gpu {}", where, q, byte_text(a), byte_text(b)));
        // A record past the read-back counts once, not once per link.
        if (!a || !b) break;
    }
    // The CPU side may hold several words per cell, and the first one is compared. The lower bound
    // of 1 keeps a width of zero from pointing every cell at word 0.
    const auto a = word_at(in.cpu_normals, r * std::max<std::uint64_t>(in.cpu_normal_words, 1));
    const auto b = word_at(in.gpu_normals, g);
    if (a && b && normals_agree(*a, *b)) return;
    ++t.normals;
    t.note(kAllLines, fmt::format("normal {} cpu {} gpu {}", where, word_text(a), word_text(b)));
}

// A bulk bit is right when it is set exactly for the cells whose GPU value is 0.
bool bulk_bit_right(const PoseComparisonInputs& in, std::uint64_t i) {
    // The bits lie in the link buffer from bulk_offset on, 32 cells to a word: cell 70 is bit 6 of
    // the third word. A word or value that cannot be read counts as wrong.
    const auto word = word_at(in.gpu_links, std::uint64_t{in.bulk_offset} + i / 32);
    const auto value = word_at(in.gpu_mask, i);
    if (!word || !value) return false;
    const bool set = ((*word >> (i % 32)) & 1u) != 0;
    return set == (*value == 0);
}

}  // namespace

// The first word tells the format and the second the number of values. With the 16-bit marker a
// word holds two values, low half first, so 0x00030001 gives 1 and then 3; otherwise a word is one
// value. A count larger than the data is cut to what is there, and input without both header words
// gives an empty list.
std::vector<std::uint32_t> unpack_lean_mask(std::span<const std::uint32_t> words) {
    std::vector<std::uint32_t> values;
    if (words.size() < 2) return values;
    const std::uint64_t n = words[1];
    const std::span<const std::uint32_t> body = words.subspan(2);
    if (words[0] == kMask16Marker) {
        const std::uint64_t count = std::min<std::uint64_t>(n, 2 * std::uint64_t{body.size()});
        values.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) values.push_back((body[i / 2] >> (16 * (i % 2))) & 0xFFFFu);
    } else {
        const std::uint64_t count = std::min<std::uint64_t>(n, body.size());
        values.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return values;
}

std::string compare_pose_window(const GpuVoxelWindow& w, const PoseComparisonInputs& in) {
    const std::uint64_t nx = w.grid[0];
    const std::uint64_t ny = w.grid[1];
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
    for (int a = 0; a < 3; ++a) {
        // The window is stored relative to its box, while the masks are indexed over the whole
        // grid, so the box's corner is added. `hi` is one past the last cell.
        lo[a] = std::int64_t{w.lo[a]} + w.win_lo[a];
        hi[a] = std::int64_t{w.lo[a]} + w.win_hi[a];
    }
    PoseTally t;
    const bool bulk_bits = in.lean && in.bulk_offset != 0;
    for (std::int64_t z = lo[2]; z < hi[2]; ++z)
        for (std::int64_t y = lo[1]; y < hi[1]; ++y)
            for (std::int64_t x = lo[0]; x < hi[0]; ++x) {
                const std::uint64_t i = std::uint64_t(x) + nx * (std::uint64_t(y) + ny * std::uint64_t(z));
                // Tested ahead of the class, so that a cell whose class differs still has its bulk
                // bit checked.
                if (bulk_bits && !bulk_bit_right(in, i)) ++t.bulk;
                const auto cpu = word_at(in.cpu_mask, i);
                const auto gpu = word_at(in.gpu_mask, i);
                // A cell that one of the masks does not reach is counted as a class difference, so
                // a short read-back cannot pass for agreement.
                if (!cpu || !gpu || pose_class(*cpu) != pose_class(*gpu)) {
                    ++t.window_classes;
                    t.note(kClassLines, fmt::format("{} cpu {} gpu {}", cell_text(x, y, z),
                                                    cpu ? std::to_string(pose_class(*cpu)) : "none",
                                                    gpu ? std::to_string(pose_class(*gpu)) : "none"));
                    // With different classes there may be no record on one side, so links and
                    // normals are not compared.
                    continue;
                }
                if (*cpu >= 2) compare_wall(in, *cpu, *gpu, cell_text(x, y, z), t);
            }

    // The second scan runs over the whole grid to find changes the pose made where it should not
    // have. Differences inside the window were counted above and are not added to `outside`.
    const std::uint64_t cells = std::min(in.cpu_mask.size(), in.gpu_mask.size());
    std::int32_t outside = 0;
    std::optional<std::uint64_t> first;
    std::array<std::int64_t, 3> c{0, 0, 0};
    for (std::uint64_t i = 0; i < cells; ++i) {
        if (pose_class(in.cpu_mask[i]) != pose_class(in.gpu_mask[i])) {
            // The first difference in grid order, whether it lies inside the window or not; it can
            // therefore be set while `outside` stays 0.
            if (!first) first = i;
            const bool inside = c[0] >= lo[0] && c[0] < hi[0] && c[1] >= lo[1] && c[1] < hi[1] && c[2] >= lo[2] &&
                                c[2] < hi[2];
            if (!inside) ++outside;
        }
        // Steps the coordinates along with i, x fastest, which saves two divisions per cell.
        if (++c[0] == std::int64_t(nx)) {
            c[0] = 0;
            if (++c[1] == std::int64_t(ny)) {
                c[1] = 0;
                ++c[2];
            }
        }
    }
    std::string first_text = "None";
    if (first) {
        const std::uint64_t x = *first % nx;
        const std::uint64_t y = (*first / nx) % ny;
        const std::uint64_t z = *first / (nx * ny);
        first_text = fmt::format("Some(({}, {}, {}))", x, y, z);
    }
    return fmt::format(
        "verify: window class differences {}, outside the window {} (first {}), walls {}, links off by >1: {}, "
        "normals differ {}, bulk bits wrong {} {}",
        t.window_classes, outside, first_text, t.walls, t.links, t.normals, t.bulk, fmt::join(t.details, " | "));
}

// Failures come back as text in the same string as the report, so the caller gets a line to log
// either way. The GPU buffers are read as they stand, so the commands of the pose must have been
// submitted before this call.
std::string verify_gpu_pose_window(const GpuPoseState& state, const GpuPoseOutputs& outputs,
                                   const gpu::Device& device, const gpu::Queue& queue,
                                   std::span<const Triangle> posed) {
    const GpuVoxelWindow& w = state.window;
    TriangleMesh mesh;
    // A mesh set aside for the check takes precedence over `posed`, which serves when there is
    // none.
    if (auto stored = take_pose_verify_mesh()) {
        mesh.triangles = std::move(stored->triangles);
    } else {
        mesh.triangles.assign(posed.begin(), posed.end());
    }
    // The build's bounds, so that the model is placed as it was then.
    mesh.min = state.mesh_min;
    mesh.max = state.mesh_max;

    const GridSize grid{static_cast<std::int32_t>(w.grid[0]), static_cast<std::int32_t>(w.grid[1]),
                        static_cast<std::int32_t>(w.grid[2])};
    const bool mirror = w.mirror != 0;
    auto lattice = voxelize_into_lattice(mesh, grid, state.placement, mirror, WheelPlinths{}, kFillAutomatic);
    if (!lattice) return fmt::format("verify: CPU voxels failed: {}", message(lattice.error()));
    const auto links = build_surface_links(mesh, grid, state.placement, mirror, *lattice, LinkSkipBox{});
    if (!links) return fmt::format("verify: CPU links failed: {}", message(links.error()));
    WallNormalOptions options;
    options.crease_cosine = state.sharp_cosine;
    options.edge_cosine = 0.0;
    options.edge_radius = 1.5;
    options.edge_weights = 0;
    const auto normals = build_wall_normals(mesh, w.grid, state.placement, mirror ? 1 : 0, *lattice, options,
                                            std::nullopt, 2 * std::max<std::uint64_t>(processor_count(), 1));
    if (!normals) return fmt::format("verify: CPU normals failed: {}", message(normals.error()));

    std::array<std::vector<std::uint32_t>, 3> read;
    const gpu::Buffer* buffers[] = {&outputs.mask, &outputs.links, &outputs.normals};
    for (std::size_t k = 0; k < 3; ++k) {
        auto words = read_gpu_voxel_output(device, queue, *buffers[k], buffers[k]->size());
        if (!words) return fmt::format("verify: GPU read-back failed: {}", gpu::message(words.error()));
        read[k] = std::move(*words);
    }
    // A lean mask is packed and has to be expanded before it can be indexed by cell. Otherwise the
    // words are moved out, and read[0] must not be used afterwards.
    const std::vector<std::uint32_t> gpu_mask = outputs.lean ? unpack_lean_mask(read[0]) : std::move(read[0]);

    PoseComparisonInputs in;
    in.cpu_mask = lattice->mask;
    in.cpu_links = links->words;
    in.cpu_normals = normals->words;
    in.cpu_normal_words = normals->words_per_cell;
    in.gpu_mask = gpu_mask;
    in.gpu_links = read[1];
    in.gpu_normals = read[2];
    in.lean = outputs.lean;
    in.bulk_offset = outputs.bulk_offset;
    return compare_pose_window(w, in);
}

}  // namespace kestrum
