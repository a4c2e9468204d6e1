/*
 * Finds the boundary cells where the nearby triangles form a crease and decides which of them to
 * suppress. classify_sharp_cells drives the work: it builds the optional ramp, finds the sharp
 * cells, picks their approach directions, then tests each sharp cell for being a leading edge or
 * lying in the shadow of one. The arrays share one index, the record r, which belongs to the cell
 * whose mask value is r + 2. The shadow test walks the mask towards smaller x, so it needs the
 * sharp cells of all records first.
 */
#include "geometry/wall/sharp_edge_classification.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>

#include "geometry/primitives.hpp"
#include "geometry/vec3.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

using Coord = std::array<std::uint64_t, 3>;

// Inverts the mask in one pass, so that a record can be traced back to its cell. With nx = 10 and
// ny = 5, index 123 gives x = 3, y = 12 % 5 = 2 and z = 123 / 50 = 2. A record that no cell names
// keeps 0, 0, 0.
std::vector<Coord> record_coordinates(const std::array<std::uint32_t, 3>& dims,
                                      std::span<const std::uint32_t> mask, std::uint32_t b) {
    std::vector<Coord> coords(std::max<std::size_t>(b, 1), Coord{0, 0, 0});
    const std::uint64_t nx = dims[0], ny = dims[1];
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const std::uint32_t v = mask[i];
        // Valid values run from 2 to b + 1; the sum is taken in 64 bits so that it cannot wrap for
        // the largest b.
        if (v < 2 || std::uint64_t(v) > std::uint64_t(b) + 1) continue;
        coords[v - 2] = {i % nx, i / nx % ny, i / (nx * ny)};
    }
    return coords;
}

// Returns the mask value, not the record index, and 0 for anything that is no boundary cell,
// including positions outside the grid in y or z. x is not checked, so the caller must keep it
// below dims[0].
std::uint32_t record_at(const std::array<std::uint32_t, 3>& dims,
                        std::span<const std::uint32_t> mask, std::uint32_t b, std::uint64_t x,
                        std::int64_t y, std::int64_t z) {
    if (y < 0 || z < 0 || y >= std::int64_t(dims[1]) || z >= std::int64_t(dims[2])) return 0;
    const std::uint32_t v =
        mask[std::size_t((std::uint64_t(z) * dims[1] + std::uint64_t(y)) * dims[0] + x)];
    return (v >= 2 && std::uint64_t(v) <= std::uint64_t(b) + 1) ? v : 0;
}

// Holds references and views only, so the data behind it must outlive the walk.
struct ShadowInput {
    const std::array<std::uint32_t, 3>& dims;
    std::span<const std::uint32_t> mask;
    std::uint32_t boundary_count;
    std::span<const SharpCell> cells;
    std::span<const Float3> sums;
    bool strict;
};

// Walks upstream from a crease cell along the boundary; true when it meets a leading
// sharp cell before an ordinary wall that faces the flow.
bool in_leading_shadow(const ShadowInput& in, Coord start) {
    // The order sets the preference: straight upstream first, then the four side neighbours, then
    // the diagonals. The first boundary cell found is taken.
    constexpr std::array<std::array<int, 2>, 9> window{
        {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {1, -1}, {-1, 1}, {-1, -1}}};
    std::uint64_t x = start[0];
    std::int64_t y = std::int64_t(start[1]), z = std::int64_t(start[2]);
    for (std::uint64_t step = 0; step < in.dims[0]; ++step) {
        // Tested before the decrement, since x is unsigned and would wrap at 0. The start cell
        // itself is never examined.
        if (x == 0) return false;
        --x;
        std::uint32_t v = 0;
        for (const auto& o : window) {
            v = record_at(in.dims, in.mask, in.boundary_count, x, y + o[0], z + o[1]);
            if (v != 0) {
                // The walk moves sideways with the cell it found, so it can follow a surface that
                // slopes or curves.
                y += o[0];
                z += o[1];
                break;
            }
        }
        if (v == 0) return false;
        const std::size_t t = v - 2;
        if (is_leading_sharp_cell(in.cells, in.strict, t)) return true;
        // A crease that is not leading neither ends the walk nor counts as a wall, so the search
        // goes on upstream.
        if (in.cells[t].sharp) continue;
        const Double3 m{in.sums[t][0], in.sums[t][1], in.sums[t][2]};
        const double length = safe_norm3(m);
        // A cosine below -0.7 means the summed normal lies within about 45 degrees of -x. A zero
        // sum has no direction and is passed over.
        if (length > 0.0 && m[0] / length < -0.7) return false;
    }
    return false;
}

// Appends one line for the cell if the environment variable is set. The file is opened and closed
// again on each call.
void dump_leading_cell(std::uint32_t nx, const Coord& c, const SharpCell& cell) {
    const std::optional<std::string> path_env = platform::env_value("KESTRUM_SHARP_DUMP");
    const char* path = path_env ? path_env->c_str() : nullptr;
    if (path == nullptr) return;
    auto file = open_sharp_dump(path);
    if (!file) return;  // an unwritable dump changes nothing else
    (void)write_sharp_dump_line(
        file->get(), fmt::format("{} {} {} {} {:.2f} {:.2f} {:.2f} {:.2f} {:.2f} {:.2f}\n", nx,
                                 c[0], c[1], c[2], cell.face_a[0], cell.face_a[1], cell.face_a[2],
                                 cell.face_b[0], cell.face_b[1], cell.face_b[2]));
}

// Tries both faces of each sharp cell and keeps the direction with the smaller x component, the
// more upstream one; a tie goes to face_a. With x components -0.8 and 0.1 the first is taken.
// Cells without a usable direction keep their zero vector.
void choose_approach_vectors(std::span<const SharpCell> cells, SharpClassification& out) {
    std::uint32_t counted = 0;
    for (std::size_t r = 0; r < cells.size(); ++r) {
        if (!cells[r].sharp) continue;
        const auto da = approach_direction(cells[r].face_a, cells[r].face_b);
        const auto db = approach_direction(cells[r].face_b, cells[r].face_a);
        std::optional<Double3> taken;
        if (da && db) {
            taken = (*db)[0] >= (*da)[0] ? da : db;
        } else {
            taken = da ? da : db;
        }
        if (!taken) continue;
        out.approach[r] = *taken;
        ++counted;
    }
    fmt::print("kestrum sharp approach: sharp cells with upstream face {}\n", counted);
}

}  // namespace

CreaseFaces crease_faces(std::span<const Double3> normals, const Double3& mean) {
    CreaseFaces faces;
    // Starts above any cosine of unit vectors, so the first normal is accepted. An empty list
    // leaves both faces zero.
    double lowest = 2.0;
    for (const Double3& u : normals) {
        const double c = dot(u, mean);
        if (c < lowest) {
            lowest = c;
            faces.a = u;
        }
    }
    lowest = 2.0;
    for (const Double3& u : normals) {
        const double c = dot(u, faces.a);
        if (c < lowest) {
            lowest = c;
            faces.b = u;
        }
    }
    return faces;
}

bool has_crease_normal(std::span<const Double3> normals, const Double3& mean,
                       double crease_cosine) {
    return std::any_of(normals.begin(), normals.end(),
                       [&](const Double3& u) { return dot(u, mean) < crease_cosine; });
}

// Results are indexed from first, so record r lands in cells[r - first]; an empty or reversed
// range gives an empty list.
std::vector<SharpCell> find_sharp_cells(std::span<const Float3> triangle_sums,
                                        std::span<const std::vector<Double3>> triangle_normals,
                                        double crease_cosine, std::size_t first, std::size_t end) {
    std::vector<SharpCell> cells(end > first ? end - first : 0);
    for (std::size_t r = first; r < end; ++r) {
        const Double3 t{triangle_sums[r][0], triangle_sums[r][1], triangle_sums[r][2]};
        const double length = safe_norm3(t);
        // Written as a negation so that a NaN length is skipped along with zero; the cell then
        // stays not sharp.
        if (!(length > 0.0)) continue;
        const Double3 n{t[0] / length, t[1] / length, t[2] / length};
        if (!has_crease_normal(triangle_normals[r], n, crease_cosine)) continue;
        const CreaseFaces faces = crease_faces(triangle_normals[r], n);
        cells[r - first] = {1, faces.a, faces.b};
    }
    return cells;
}

// Removes from q its part along p, which leaves the part lying in p's face, and returns it
// reversed at unit length. For p = (0,0,1) and q = (-1,0,0) the result is (1,0,0).
std::optional<Double3> approach_direction(const Double3& p, const Double3& q) {
    const double qp = dot(q, p);
    const Double3 t{q[0] - qp * p[0], q[1] - qp * p[1], q[2] - qp * p[2]};
    const double length = safe_norm3(t);
    // For unit normals this length is the sine of the angle between them, so faces within about
    // 11.5 degrees of parallel or opposite give no direction.
    if (!(length > 0.2)) return std::nullopt;
    return Double3{-t[0] / length, -t[1] / length, -t[2] / length};
}

SharpRamp sharp_ramp_positions(const std::array<std::uint32_t, 3>& dims,
                               std::uint32_t boundary_count, std::span<const std::uint32_t> mask,
                               double reference_length, double resolution) {
    SharpRamp ramp;
    ramp.x_of.assign(std::max<std::size_t>(boundary_count, 1), 0);
    // Metres to millimetres per cell: a reference length of 4 m over a resolution of 200 gives 20.
    ramp.mm_per_cell = reference_length * 1000.0 / resolution;
    const std::uint64_t nx = dims[0];
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const std::uint32_t v = mask[i];
        if (v == 0) continue;
        const auto x = std::uint32_t(i % nx);
        // The front is taken over solid and boundary cells alike, whereas x_of is filled for
        // boundary records only.
        ramp.x_min = std::min(ramp.x_min, x);
        if (v >= 2 && std::uint64_t(v) <= std::uint64_t(boundary_count) + 1) ramp.x_of[v - 2] = x;
    }
    return ramp;
}

double sharp_ramp_value(const SharpRamp& ramp, double ramp_mm, std::size_t record) {
    // The 0.5 measures from the cell centre. With x_of 12, x_min 10, 20 mm per cell and ramp_mm
    // 100, the cell lies 50 mm behind and the value is 0.5.
    const double behind = std::max(0.0, double(ramp.x_of[record]) + 0.5 - double(ramp.x_min));
    return std::clamp(behind * ramp.mm_per_cell / ramp_mm, 0.0, 1.0);
}

bool is_leading_sharp_cell(std::span<const SharpCell> cells, bool strict, std::size_t record) {
    const SharpCell& cell = cells[record];
    if (!cell.sharp) return false;
    const double a = cell.face_a[0];
    const double b = cell.face_b[0];
    if (strict) {
        // Strict asks for one face turned almost squarely upstream and the other nearly parallel
        // to the flow. Faces with x components -0.95 and 0.6 pass only the loose test below.
        return (a < -0.9 && std::fabs(b) < 0.3) || (b < -0.9 && std::fabs(a) < 0.3);
    }
    return a < -0.5 || b < -0.5;
}

std::expected<DumpFile, std::string> open_sharp_dump(const std::string& path) {
    DumpFile file(std::fopen(path.c_str(), "a"));
    if (!file) return std::unexpected("could not open the sharp-cell dump " + path);
    return file;
}

std::expected<void, std::string> write_sharp_dump_line(std::FILE* file, const std::string& line) {
    // The flush makes a failed write show up here, because FileCloser discards the result of
    // fclose.
    if (std::fwrite(line.data(), 1, line.size(), file) != line.size() || std::fflush(file) != 0) {
        return std::unexpected(std::string("could not write the sharp-cell dump"));
    }
    return {};
}

SharpClassification classify_sharp_cells(const std::array<std::uint32_t, 3>& dims,
                                         std::span<const std::uint32_t> mask,
                                         std::uint32_t boundary_count,
                                         std::span<const Float3> triangle_sums,
                                         std::span<const std::vector<Double3>> triangle_normals,
                                         double crease_cosine, const GridPlacement& placement,
                                         const SharpSettings& settings) {
    SharpClassification out;
    const std::size_t entries = std::max<std::size_t>(boundary_count, 1);
    // At least one entry even with no records, so the arrays are never empty.
    out.suppressed.assign(entries, 0);
    out.approach.assign(entries, Double3{0.0, 0.0, 0.0});
    out.ramp_mm = settings.ramp_mm;
    // All three must be positive, since resolution and ramp_mm are divisors; otherwise the ramp
    // stays unset.
    if (settings.ramp_mm > 0.0 && placement.resolution > 0.0 && placement.reference_length > 0.0) {
        out.ramp = sharp_ramp_positions(dims, boundary_count, mask, placement.reference_length,
                                        placement.resolution);
    }
    // The ramp does not depend on these switches, so it is built before this exit.
    if (!settings.shadow && !settings.lead_off && !settings.approach) return out;

    const std::vector<SharpCell> cells =
        find_sharp_cells(triangle_sums, triangle_normals, crease_cosine, 0, boundary_count);
    if (settings.approach) choose_approach_vectors(cells, out);
    const std::vector<Coord> coords = record_coordinates(dims, mask, boundary_count);

    std::uint32_t sharp = 0, leading_off = 0, shadowed = 0;
    const ShadowInput shadow{dims,  mask,          boundary_count,
                             cells, triangle_sums, settings.strict_leading};
    for (std::size_t r = 0; r < boundary_count; ++r) {
        if (!cells[r].sharp) continue;
        ++sharp;
        // Leading cells are dumped even when lead_off is unset, and they never reach the shadow
        // test.
        if (is_leading_sharp_cell(cells, settings.strict_leading, r)) {
            dump_leading_cell(dims[0], coords[r], cells[r]);
            if (settings.lead_off) {
                out.suppressed[r] = 1;
                ++leading_off;
            }
        } else if (settings.shadow && in_leading_shadow(shadow, coords[r])) {
            out.suppressed[r] = 1;
            ++shadowed;
        }
    }
    fmt::print("kestrum sharp A/B: sharp cells {}, leading off {}, shadowed {}\n", sharp,
               leading_off, shadowed);
    return out;
}

}  // namespace kestrum
