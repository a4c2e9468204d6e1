/*
 * Compares two geometries of one level cell by cell and lists what differs, with the new data
 * attached. diff_geometry reduces both mask values to a class; a differing class is a change by
 * itself, while two boundary cells are compared by their contents. Each listed cell is then
 * described from the new geometry and counted by its kind of transition. The masks are indexed in
 * step, so they must be equally long.
 */
#include "amr/geometry_diff.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace kestrum {

namespace {

using LinkRecord = std::array<std::uint32_t, link_words_per_record>;
using Fractions = std::array<float, kLinkDirectionCount>;

// A boundary mask value v points at record v - 2, so with seven words per record, value 5 selects
// words 21 to 27. Values below 2 would wrap in the subtraction; the callers here pass boundary
// cells only.
std::optional<LinkRecord> link_record_of(const LevelGeometry& g, std::uint32_t mask_value) {
    const std::uint64_t first = std::uint64_t{mask_value - 2} * link_words_per_record;
    if (first + link_words_per_record > g.links.size()) return std::nullopt;
    LinkRecord record;
    std::copy_n(g.links.begin() + static_cast<std::ptrdiff_t>(first), record.size(), record.begin());
    return record;
}

// The fractions of a boundary cell's record; none when the list lacks the record.
std::optional<Fractions> fractions_of(const LevelGeometry& g, std::uint32_t mask_value) {
    const std::uint64_t first = std::uint64_t{mask_value - 2} * kLinkDirectionCount;
    if (first + kLinkDirectionCount > g.link_fractions.size()) return std::nullopt;
    Fractions f;
    std::copy_n(g.link_fractions.begin() + static_cast<std::ptrdiff_t>(first), f.size(), f.begin());
    return f;
}

// A cell without a normal entry reads as 0, so a missing entry and a zero word compare as equal.
std::uint32_t wall_word_of(const LevelGeometry& g, std::uint64_t cell) {
    return cell < g.cell_normal.size() ? g.cell_normal[cell].first : 0u;
}

// Exact float comparison, with a NaN on either side a difference; a missing list differs.
bool fractions_differ(const std::optional<Fractions>& a, const std::optional<Fractions>& b) {
    if (!a || !b) return true;
    for (std::size_t k = 0; k < a->size(); ++k)
        if (!((*a)[k] == (*b)[k])) return true;
    return false;
}

// Compares what the mask values point at, not the values themselves: a cell whose value moves from
// 2 to 5 with identical contents is unchanged. Fractions missing on either side always count as a
// change, whereas link records missing on both sides do not.
bool boundary_cell_changed(const LevelGeometry& old_g, const LevelGeometry& new_g, std::uint64_t cell) {
    const std::uint32_t vo = old_g.mask[cell];
    const std::uint32_t vn = new_g.mask[cell];
    if (fractions_differ(fractions_of(old_g, vo), fractions_of(new_g, vn))) return true;
    const auto ro = link_record_of(old_g, vo);
    const auto rn = link_record_of(new_g, vn);
    if (ro.has_value() != rn.has_value()) return true;
    if (ro && std::memcmp(ro->data(), rn->data(), sizeof(LinkRecord)) != 0) return true;
    return wall_word_of(old_g, cell) != wall_word_of(new_g, cell);
}

// For a fluid or solid origin, a target that is not the named class is taken to be boundary, so
// `from` and `to` must differ there. Only boundary to boundary reaches the last branch.
void count_change(GeometryDiff& diff, std::uint8_t from, std::uint8_t to) {
    if (from == kCellFluid) (to == kCellSolid ? diff.fluid_to_solid : diff.fluid_to_boundary) += 1;
    else if (from == kCellSolid) (to == kCellFluid ? diff.solid_to_fluid : diff.solid_to_boundary) += 1;
    else if (to == kCellFluid) diff.boundary_to_fluid += 1;
    else if (to == kCellSolid) diff.boundary_to_solid += 1;
    else diff.boundary_changed += 1;
}

CellChange change_of(const LevelGeometry& new_g, std::uint64_t cell, std::uint8_t from, std::uint8_t to) {
    CellChange change;
    change.cell = cell;
    change.old_class = from;
    change.new_class = to;
    // These defaults also remain for a boundary cell whose fractions are absent from the new
    // geometry.
    change.link_fractions.fill(0.5f);
    if (to == kCellBoundary) {
        const std::uint32_t v = new_g.mask[cell];
        change.link_record = link_record_of(new_g, v);
        if (const auto f = fractions_of(new_g, v)) change.link_fractions = *f;
    }
    change.wall_word = wall_word_of(new_g, cell);
    return change;
}

}  // namespace

std::uint8_t cell_class_of(std::uint32_t mask_value) {
    return mask_value >= 2 ? kCellBoundary : static_cast<std::uint8_t>(mask_value);
}

std::expected<GeometryDiff, std::string> diff_geometry(const LevelGeometry& old_geometry,
                                                       const LevelGeometry& new_geometry) {
    if (old_geometry.mask.size() != new_geometry.mask.size())
        return std::unexpected(fmt::format("geometry_diff: grids differ in cell count ({} vs {})",
                                           old_geometry.mask.size(), new_geometry.mask.size()));
    GeometryDiff diff;
    for (std::uint64_t j = 0; j < old_geometry.mask.size(); ++j) {
        const std::uint8_t from = cell_class_of(old_geometry.mask[j]);
        const std::uint8_t to = cell_class_of(new_geometry.mask[j]);
        // Equal fluid or solid classes need no closer look, and the content comparison runs only
        // where both mask values are valid record references.
        const bool changed = from == kCellBoundary && to == kCellBoundary
                                 ? boundary_cell_changed(old_geometry, new_geometry, j)
                                 : from != to;
        if (!changed) continue;
        diff.changes.push_back(change_of(new_geometry, j, from, to));
        count_change(diff, from, to);
    }
    return diff;
}

}  // namespace kestrum
