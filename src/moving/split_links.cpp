/*
 * Joins prepared static data with the triangles of one pose. For each listed cell,
 * split_parts_chunk builds 27 link bytes, taking per direction the smaller of the stored static
 * overlap and the overlap with the moving triangles; the wall-normal build gets a cell's stored
 * normal groups through the callback from static_bin_normals. Where the level has no value, both
 * paths set the shared missing flag and carry on, so results count only once that flag has been
 * read after the work.
 */
#include "moving/split_links.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "geometry/wall/surface_links.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

std::string bracketed(const std::array<std::int64_t, 3>& c) { return fmt::format("[{}, {}, {}]", c[0], c[1], c[2]); }

bool split_debug() { return platform::env_present("KESTRUM_SPLIT_DEBUG"); }

// Binary search, so near_cells must be ascending; static_links holds each cell's record at the
// same position. Null means the level has no links for the cell.
const std::array<double, 27>* static_record(const StaticLevel& level, std::uint64_t cell) {
    const auto found = std::lower_bound(level.near_cells.begin(), level.near_cells.end(), cell);
    if (found == level.near_cells.end() || *found != cell) return nullptr;
    const auto position = std::size_t(found - level.near_cells.begin());
    return position < level.static_links.size() ? &level.static_links[position] : nullptr;
}

bool solid_at(const SplitContext& context, std::array<std::int64_t, 3> m) {
    const auto& dims = context.dims;
    for (int a = 0; a < 3; ++a)
        if (m[a] < 0 || m[a] >= std::int64_t(dims[a])) return false;
    const std::uint64_t index = index_of_cell(m, dims);
    return index < context.mask.size() && context.mask[index] == 1;
}

SplitLinkRecord split_cell(const SplitContext& context, std::uint64_t index) {
    const auto c = cell_of_index(index, context.dims);
    const std::array<double, 27>* record = static_record(context.level, index);
    const bool covered = strictly_inside(context.covered, c[0], c[1], c[2]);
    SplitLinkRecord out;
    out.links.fill(link_byte_none);
    const CellCoord cell{std::int32_t(c[0]), std::int32_t(c[1]), std::int32_t(c[2])};
    for (int q = 1; q < 27; ++q) {
        const auto& e = LinkDirections27[std::size_t(q)];
        std::array<std::int64_t, 3> m{c[0] - e[0], c[1] - e[1], c[2] - e[2]};
        // With symmetry the layer below z = 0 mirrors layer 0: a cell at z = 0 with e[2] = 1 gives
        // m[2] = -1 and reads layer 0.
        if (context.symmetry && m[2] == -1) m[2] = 0;
        if (!solid_at(context, m)) continue;
        std::uint8_t& byte = out.links[std::size_t(q)];
        byte = link_byte_missed;
        if (covered) continue;
        const double s = record ? (*record)[std::size_t(q)] : std::nan("");
        // This test has to come before std::min, which returns its first argument when that is
        // NaN: the link would stay missed without the flag being raised.
        if (std::isnan(s)) {
            context.missing.store(1);
            if (split_debug())
                fmt::print("split link missing: cell {} q {} row {} box {}..{}\n", bracketed(c), q,
                           record ? "nan" : "none", bracketed(context.level.near_lo), bracketed(context.level.near_hi));
            continue;
        }
        const double t = std::min(s, part_cell_neighbour_overlap(context.moving, context.moving_map, cell, q));
        if (std::isfinite(t)) byte = link_fraction_byte(t);
    }
    const std::uint32_t value = index < context.mask.size() ? context.mask[index] : 0;
    out.record = std::int64_t(value) - 2;
    return out;
}

}  // namespace

std::vector<SplitLinkRecord> split_parts_chunk(const SplitContext& context, std::size_t first, std::size_t end) {
    std::vector<SplitLinkRecord> out;
    end = std::min(end, context.cells.size());
    for (std::size_t i = first; i < end; ++i) out.push_back(split_cell(context, context.cells[i]));
    return out;
}

void split_debug_dump_cell(const StaticNormalInput& input, std::uint64_t cell, const std::array<float, 3>& reference,
                           std::array<float, 3>& accumulator, std::vector<std::array<double, 3>>& unit_normals) {
    if (cell >= input.markers.size() || input.markers[cell] == 0) return;
    const auto entry = input.level.normal_groups.find(cell);
    // build_static_level_parallel makes an entry for each near cell, even an empty one. An absent
    // entry therefore means an unprepared cell, an empty one a cell without static surface in
    // range.
    if (entry == input.level.normal_groups.end()) {
        input.missing.store(1);
        if (split_debug()) fmt::print("split normal missing: cell {}\n", bracketed(cell_of_index(cell, input.dims)));
        return;
    }
    if (entry->second.empty()) return;
    std::array<double, 3> total{};
    for (const NormalGroup& g : entry->second) {
        double along = 0.0;
        for (int a = 0; a < 3; ++a) along += g.normal[a] * double(reference[a]);
        // A group at right angles to the reference keeps its side. Normal (0, 0, -1) with
        // reference (0, 0, 1) gives along = -1, so both the unit normal and the area sum are
        // negated.
        const double sign = along < 0.0 ? -1.0 : 1.0;
        unit_normals.push_back({sign * g.normal[0], sign * g.normal[1], sign * g.normal[2]});
        for (int a = 0; a < 3; ++a) total[a] += sign * g.area_sum[a];
    }
    for (int a = 0; a < 3; ++a) accumulator[a] = float(double(accumulator[a]) + total[a]);
}

StaticBinNormals static_bin_normals(const StaticNormalInput& input) {
    return [input](std::uint64_t cell, const Float3& reference, Float3& sum, std::vector<Double3>& normals) {
        split_debug_dump_cell(input, cell, reference, sum, normals);
    };
}

}  // namespace kestrum
