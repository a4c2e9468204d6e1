/*
 * Prepares an imported mesh and reports on its quality. prepare_model first removes repeated
 * triangles in place, then has the remaining ones analysed for open and over-shared edges, and
 * last voxelises the mesh coarsely to compare it with its mirror image. The order matters: a
 * repeated triangle would add extra sides to its edges and make a closed model look over-shared.
 * Duplicates are found by sorting canonical keys, with a set as fallback. A failed edge analysis
 * becomes a note and a failed symmetry check an empty value.
 */
#include "geometry/mesh/mesh_check.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/par.hpp"
#include "geometry/mesh/edge_analysis.hpp"
#include "geometry/mesh/placement.hpp"
#include "geometry/voxel/lattice_passes.hpp"
#include "geometry/voxel/voxel.hpp"

namespace kestrum {

namespace {

constexpr std::string_view kNotClosedNote = "⚠ Model not closed: forces may be off by 10-25 %";

using Clock = std::chrono::steady_clock;

double millis_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct KeyRecord {
    CanonicalTriangleKey key;
    std::uint32_t index;
};

// The index breaks ties, so the order is total and equal keys stand in file order however par_sort
// treats equal elements.
bool record_less(const KeyRecord& a, const KeyRecord& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.index < b.index;
}

// Keeps the unmarked triangles in file order.
void compact_triangles(std::vector<Triangle>& triangles, const std::vector<std::uint8_t>& duplicate) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < triangles.size(); ++i)
        if (!duplicate[i]) triangles[out++] = triangles[i];
    triangles.resize(out);
}

// Returns nothing, with the triangles untouched, when the count is too large for the 32-bit
// indices or the working memory cannot be had.
std::optional<std::uint64_t> remove_duplicates_by_sorting(std::vector<Triangle>& triangles) {
    const std::size_t n = triangles.size();
    if (n >= 0xFFFFFFFFull) return std::nullopt;
    std::vector<KeyRecord> records;
    std::vector<std::uint8_t> duplicate;
    if (!try_resize(records, n) || !try_resize(duplicate, n)) return std::nullopt;
    par_fill(std::span<KeyRecord>(records), [&](std::span<KeyRecord> chunk, std::size_t first) {
        for (std::size_t k = 0; k < chunk.size(); ++k)
            chunk[k] = {canonical_triangle_key(triangles[first + k]), static_cast<std::uint32_t>(first + k)};
    });
    par_sort(std::span<KeyRecord>(records), record_less);
    std::uint64_t removed = 0;
    // Equal keys are neighbours now, lowest file index first, so a record that equals its
    // predecessor is a later copy. Copies at 2, 5 and 9 mark 5 and 9 and leave 2.
    for (std::size_t i = 1; i < n; ++i)
        if (records[i].key == records[i - 1].key) {
            duplicate[records[i].index] = 1;
            ++removed;
        }
    if (removed > 0) compact_triangles(triangles, duplicate);
    return removed;
}

// Keeps the same triangles as the sort does: inserting in file order makes the first copy the one
// that finds its key absent.
std::uint64_t remove_duplicates_with_set(std::vector<Triangle>& triangles) {
    std::set<CanonicalTriangleKey> keys;
    std::size_t out = 0;
    for (std::size_t i = 0; i < triangles.size(); ++i)
        if (insert_canonical_triangle(keys, triangles[i])) triangles[out++] = triangles[i];
    const std::uint64_t removed = triangles.size() - out;
    triangles.resize(out);
    return removed;
}

std::uint64_t remove_duplicate_triangles(std::vector<Triangle>& triangles) {
    if (auto removed = remove_duplicates_by_sorting(triangles)) return *removed;
    return remove_duplicates_with_set(triangles);
}

std::uint64_t symmetry_cells_along(double extent, double longest) {
    // The longest side gets 64 cells, a side a quarter as long gets 16, and a flat one ends up
    // with 1. The upper bound is tested before the cast because converting an out-of-range double
    // is undefined.
    const double c = std::ceil(extent / longest * 64.0);
    std::uint64_t cells = 0;
    if (c >= 4294967295.0) cells = 4294967295ull;
    else if (c > 0.0) cells = static_cast<std::uint64_t>(c);
    return cells < 2 ? 1 : cells;
}

// Fraction of solid cells whose mirror image across the z centre plane is not solid;
// none when the model cannot be voxelised for the check.
std::optional<double> measure_asymmetry(const TriangleMesh& mesh, double unit_scale, std::string_view up_text,
                                        std::string_view front_text) {
    const Clock::time_point t1 = Clock::now();
    auto up = parse_axis(up_text);
    auto front = parse_axis(front_text);
    if (!up || !front) return std::nullopt;
    auto placed = place_model(mesh.min, mesh.max, unit_scale, *up, *front);
    if (!placed) return std::nullopt;
    const auto& e = placed->extents;
    const double longest = std::max({e[2], e[1], e[0], 0.0});
    if (longest == 0.0 || std::isinf(longest)) return std::nullopt;
    const std::uint64_t cx = symmetry_cells_along(e[0], longest), cy = symmetry_cells_along(e[1], longest),
                        cz = symmetry_cells_along(e[2], longest);
    // Each axis gets two extra cells, and z is also rounded up to an even count: 19 cells become
    // 19 + 1 + 2 = 22. Layer z then pairs with 21 - z, so 10 meets 11 and no layer is its own
    // mirror, which would always count as symmetric.
    const std::uint64_t nx = cx + 2, ny = cy + 2, nz = cz + (cz % 2) + 2;
    GridPlacement gp;
    gp.up_axis = up->index;
    gp.up_sign = up->sign;
    gp.front_axis = front->index;
    gp.front_sign = front->sign;
    gp.unit_scale = unit_scale;
    gp.reference_length = longest;
    // Has to stay equal to the 64 in symmetry_cells_along, which sized the grid.
    gp.resolution = 64.0;
    gp.origin = {nx / 2.0, ny / 2.0, nz / 2.0};
    const GridSize grid{static_cast<std::int32_t>(nx), static_cast<std::int32_t>(ny), static_cast<std::int32_t>(nz)};
    auto lattice = voxelize_into_lattice(mesh, grid, gp, false, WheelPlinths{}, kFillAutomatic);
    if (!lattice) return std::nullopt;
    std::uint64_t solid = 0, asymmetric = 0;
    for (std::uint64_t z = 0; z < nz; ++z)
        for (std::uint64_t y = 0; y < ny; ++y)
            for (std::uint64_t x = 0; x < nx; ++x) {
                if (lattice->mask[(z * ny + y) * nx + x] != 1) continue;
                ++solid;
                // A matched pair adds 2 to solid and nothing here, while a lone cell adds 1 to
                // both: 200 solid cells, 10 of them lone, give 0.05.
                if (lattice->mask[((nz - 1 - z) * ny + y) * nx + x] != 1) ++asymmetric;
            }
    if (solid == 0) return std::nullopt;
    const double asymmetry = static_cast<double>(asymmetric) / static_cast<double>(solid);
    fmt::print("Symmetry check: {:.1f} % asymmetric ({:.0f} ms)\n", 100.0 * asymmetry, millis_since(t1));
    return asymmetry;
}

}  // namespace

EdgeCheckReport edge_check_report(std::uint64_t removed, const std::expected<EdgeAnalysis, VoxelError>& edges) {
    EdgeCheckReport report;
    std::vector<std::string> notes;
    if (edges) {
        report.line = fmt::format("Mesh check: {} duplicate triangles removed, {} open edges, {} edges shared by 3+ faces\n",
                                  removed, edges->open_edges, edges->overshared_edges);
        if (edges->open_edges + edges->overshared_edges > 0) notes.emplace_back(kNotClosedNote);
    } else {
        // An analysis that could not run says nothing about the model; it must not pass
        // for a closed one.
        report.line = fmt::format("Mesh check: {} duplicate triangles removed, edge check failed: {}\n", removed,
                                  message(edges.error()));
        notes.push_back(fmt::format("⚠ Could not check whether the model is closed: {}", message(edges.error())));
    }
    if (!notes.empty()) report.note = fmt::format("{}", fmt::join(notes, " · "));
    return report;
}

CanonicalTriangleKey canonical_triangle_key(const Triangle& t) {
    std::array<std::array<std::uint32_t, 3>, 3> v;
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) {
            const float c = t.v[k][a];
            // 0.0 and -0.0 compare equal but differ in their bits, so both are stored as 0.
            v[k][a] = c == 0.0f ? 0u : std::bit_cast<std::uint32_t>(c);
        }
    // The order is that of unsigned bit patterns, not of values, so negatives come after
    // positives; it only has to be consistent. Winding is lost as well: a triangle and its
    // reversed twin share a key and count as duplicates.
    std::sort(v.begin(), v.end());
    CanonicalTriangleKey key;
    for (int k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) key[3 * k + a] = v[k][a];
    return key;
}

bool insert_canonical_triangle(std::set<CanonicalTriangleKey>& keys, const Triangle& triangle) {
    return keys.insert(canonical_triangle_key(triangle)).second;
}

MeshCheckResult prepare_model(TriangleMesh& mesh, double unit_scale, std::string_view up_axis,
                              std::string_view front_axis) {
    const Clock::time_point t0 = Clock::now();
    // The stored bounds stay right, since each removed triangle has the same corners as one that
    // is kept.
    const std::uint64_t removed = remove_duplicate_triangles(mesh.triangles);
    const double dup_ms = millis_since(t0);
    const auto edges = analyze_mesh_edges_cached(mesh);
    const double edges_ms = millis_since(t0) - dup_ms;
    fmt::print("Mesh check times: duplicates {:.0f} ms, open edges {:.0f} ms\n", dup_ms, edges_ms);

    const EdgeCheckReport report = edge_check_report(removed, edges);
    fmt::print("{}", report.line);
    MeshCheckResult result;
    result.note = report.note;

    result.asymmetry = measure_asymmetry(mesh, unit_scale, up_axis, front_axis);
    if (result.note) fmt::print("Mesh check: {}\n", *result.note);
    return result;
}

}  // namespace kestrum
