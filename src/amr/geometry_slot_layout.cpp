/*
 * Numbers the boundary cells of a level so that a cell inside a chosen box keeps the same record
 * slot while the walls in the box move. A mask value of 2 or more marks a boundary cell and names
 * its record as value minus 2. slot_layout_cell_box derives the numbering from a mask, and
 * build_slot_layout moves a geometry's mask, links and fractions onto it. rebuild_slot_layout does
 * so after copying a newer geometry, and lay_out_pose_window_records runs the whole chain for a
 * pose window.
 */
#include "amr/geometry_slot_layout.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "moving/animated_static_geometry.hpp"

namespace kestrum {

namespace {

// Written by memset into each byte, so a link word of an unused slot reads 0x7F7F7F7F.
constexpr std::uint8_t kNeutralLinkByte = 0x7F;
constexpr float kNeutralFraction = 0.5f;
// build_slot_layout returns this text and lay_out_pose_window_records compares against it to
// choose its own message, so both must keep using the constant.
constexpr std::string_view kTooManySlots = "geometry patch: too many wall slots";
constexpr std::string_view kTooManyPoseSlots = "GPU voxels: too many record slots";
constexpr std::string_view kPoseRecordsDiffer = "GPU voxels: link records do not match the mask";

bool inside_box(const SlotLayout& layout, const std::array<std::uint64_t, 3>& xyz) {
    for (int a = 0; a < 3; ++a) {
        const auto v = static_cast<std::int64_t>(xyz[a]);
        if (v < layout.box_lo[a] || v >= layout.box_end[a]) return false;
    }
    return true;
}

// The dense slot of a box cell, counted from the first box slot.
std::uint64_t box_offset(const SlotLayout& layout, const std::array<std::uint64_t, 3>& xyz) {
    // The extents are positive because slot_layout_cell_box refuses an empty box first, and it
    // asks only for cells that passed inside_box. For a box from (2,1,0) to (5,3,2), ex is 3 and
    // ey is 2, so cell (3,2,1) gives 1 + (1 + 1 * 2) * 3 = 10 out of the offsets 0 to 11.
    const auto ex = static_cast<std::uint64_t>(layout.box_end[0] - layout.box_lo[0]);
    const auto ey = static_cast<std::uint64_t>(layout.box_end[1] - layout.box_lo[1]);
    const std::uint64_t x = xyz[0] - static_cast<std::uint64_t>(layout.box_lo[0]);
    const std::uint64_t y = xyz[1] - static_cast<std::uint64_t>(layout.box_lo[1]);
    const std::uint64_t z = xyz[2] - static_cast<std::uint64_t>(layout.box_lo[2]);
    return x + (y + z * ey) * ex;
}

}  // namespace

std::array<std::uint64_t, 3> cell_index_to_xyz(std::uint64_t index, std::int64_t nx, std::int64_t ny) {
    // A zero nx or ny would divide by zero below. With nx = 4 and ny = 3, index 23 gives x = 3, y
    // = 5 % 3 = 2 and z = 5 / 3 = 1.
    if (nx <= 0 || ny <= 0) throw FatalError("cell_index_to_xyz: grid without cells");
    const auto ux = static_cast<std::uint64_t>(nx);
    const auto uy = static_cast<std::uint64_t>(ny);
    return {index % ux, (index / ux) % uy, index / ux / uy};
}

std::uint64_t count_boundary_cells_outside_box(std::span<const std::uint32_t> mask, const std::array<std::int64_t, 3>& lo,
                                               const std::array<std::int64_t, 3>& hi,
                                               std::array<std::uint32_t, 3> dims, std::uint64_t first,
                                               std::uint64_t end) {
    end = std::min<std::uint64_t>(end, mask.size());
    std::uint64_t outside = 0;
    for (std::uint64_t i = first; i < end; ++i) {
        if (mask[i] < 2) continue;
        const auto xyz = cell_index_to_xyz(i, dims[0], dims[1]);
        bool inside = true;
        // A box with lo at or above hi on an axis contains no cell, so every boundary cell in the
        // range then counts as outside.
        for (int a = 0; a < 3; ++a) {
            const auto v = static_cast<std::int64_t>(xyz[a]);
            inside = inside && v >= lo[a] && v < hi[a];
        }
        if (!inside) ++outside;
    }
    return outside;
}

std::expected<SlotLayout, std::string> slot_layout_cell_box(std::array<std::uint32_t, 3> dims,
                                                            const std::array<std::int64_t, 3>& box_lo,
                                                            const std::array<std::int64_t, 3>& box_end,
                                                            std::span<const std::uint32_t> mask) {
    SlotLayout layout;
    layout.dims = {dims[0], dims[1], dims[2]};
    layout.box_lo = box_lo;
    layout.box_end = box_end;
    // Three 32-bit factors can need 96 bits; a 64-bit product could wrap and match the length of a
    // mask that is far too short.
    const unsigned __int128 wanted = static_cast<unsigned __int128>(dims[0]) * dims[1] * dims[2];
    if (mask.size() != wanted)
        return std::unexpected(fmt::format("geometry_slot_layout: mask has {} cells, dims need {}", mask.size(),
                                           static_cast<std::uint64_t>(wanted)));
    for (int a = 0; a < 3; ++a)
        if (layout.box_lo[a] >= layout.box_end[a])
            return std::unexpected("geometry_slot_layout: box is empty or outside the grid");

    std::uint64_t box_cells = 1;
    for (int a = 0; a < 3; ++a) box_cells *= static_cast<std::uint64_t>(layout.box_end[a] - layout.box_lo[a]);
    const std::uint64_t outside = count_boundary_cells_outside_box(mask, box_lo, box_end, dims, 0, mask.size());
    // Slot + 2 must fit a mask word.
    if (outside + box_cells > std::numeric_limits<std::uint32_t>::max() - 2) return std::unexpected(std::string(kTooManySlots));

    // Entries start without a slot. A cell outside the box that is no wall in this mask stays so,
    // and build_slot_layout refuses a geometry in which that cell has become a wall.
    layout.slots.resize(mask.size());
    std::uint32_t next_outside = 0;
    for (std::uint64_t i = 0; i < mask.size(); ++i) {
        const auto xyz = cell_index_to_xyz(i, dims[0], dims[1]);
        // A box cell gets a slot whether or not it is a wall now, so a wall can appear there later
        // without any renumbering. With 4 outside walls, box offset 10 becomes slot 14.
        if (inside_box(layout, xyz)) {
            layout.slots[i] = static_cast<std::uint32_t>(outside + box_offset(layout, xyz));
        } else if (mask[i] >= 2) {
            // Uses the same test as the count above, so these numbers run from 0 to outside - 1
            // and never reach the box slots.
            layout.slots[i] = next_outside++;
        }
    }
    layout.outside_slots = static_cast<std::uint32_t>(outside);
    layout.box_slots = static_cast<std::uint32_t>(box_cells);
    return layout;
}

std::expected<std::optional<SlotLayout>, std::string> slot_layout_sweep_box(const TriangleMesh& mesh,
                                                                            const GridPlacement& placement,
                                                                            std::array<std::uint32_t, 3> dims,
                                                                            const SweepBox& sweep_box,
                                                                            std::span<const std::uint32_t> mask) {
    std::array<std::int64_t, 3> box_lo{};
    std::array<std::int64_t, 3> box_end{};
    // A grid without cells skips the placement and leaves the box at zero, which
    // slot_layout_cell_box answers with an error rather than with an absent layout.
    if (dims[0] != 0 && dims[1] != 0 && dims[2] != 0) {
        const std::optional<CellBox> cells = part_frame_placement(mesh, placement, dims, sweep_box);
        if (!cells) return std::optional<SlotLayout>{};
        for (int a = 0; a < 3; ++a) {
            // The upper bound adds 3 because hi is the last cell itself: two cells of margin and
            // one to make the end exclusive. On an axis of 8 cells, lo = 1 and hi = 6 give max(-1,
            // 0) = 0 and min(8, 9) = 8. A sweep more than two cells off the grid comes out empty
            // and is refused.
            box_lo[a] = std::max<std::int64_t>(cells->lo[a] - 2, 0);
            box_end[a] = std::min<std::int64_t>(dims[a], cells->hi[a] + 3);
        }
    }
    auto layout = slot_layout_cell_box(dims, box_lo, box_end, mask);
    if (!layout) return std::unexpected(std::move(layout.error()));
    return std::optional<SlotLayout>(std::move(*layout));
}

std::expected<void, std::string> build_slot_layout(const SlotLayout& layout, LevelGeometry& geometry) {
    if (layout.slots.size() != geometry.mask.size())
        return std::unexpected("geometry_slot_layout: level does not match this layout's grid");
    // The new mask, links and fractions are built in locals while geometry.mask keeps the old
    // record numbers, which the copy loop still needs; geometry is written only after the last
    // check.
    std::vector<std::uint32_t> mask(geometry.mask.size());
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const std::uint32_t v = geometry.mask[i];
        if (v < 2) {
            mask[i] = v;
            continue;
        }
        if (!layout.slots[i]) return std::unexpected("geometry_slot_layout: a boundary cell has no slot (sweep box too small)");
        mask[i] = *layout.slots[i] + 2;
    }
    const std::uint64_t records = geometry.boundary_count;
    const std::string_view records_differ = "geometry_slot_layout: link records do not match the mask";
    if (geometry.links.size() < records * link_words_per_record) return std::unexpected(std::string(records_differ));

    const std::uint64_t slot_count = std::uint64_t{layout.outside_slots} + layout.box_slots;
    if (slot_count > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(std::string(kTooManySlots));
    std::vector<std::uint32_t> links(slot_count * link_words_per_record);
    std::memset(links.data(), kNeutralLinkByte, links.size() * sizeof(std::uint32_t));
    std::vector<float> fractions(slot_count * kLinkDirectionCount, kNeutralFraction);
    // Moves each record from its old number to its slot. A cell with old mask value 7 and slot 14
    // copies record 5 to slot 14, and its new mask value is 16.
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const std::uint32_t v = geometry.mask[i];
        if (v < 2) continue;
        const std::uint64_t record = v - 2;
        const std::uint64_t slot = mask[i] - 2;
        if (slot >= slot_count) return std::unexpected(std::string(kTooManySlots));
        // A mask value past the records cannot be copied from.
        if ((record + 1) * link_words_per_record > geometry.links.size())
            return std::unexpected(std::string(records_differ));
        std::copy_n(geometry.links.begin() + static_cast<std::ptrdiff_t>(record * link_words_per_record),
                    link_words_per_record, links.begin() + static_cast<std::ptrdiff_t>(slot * link_words_per_record));
        if ((record + 1) * kLinkDirectionCount > geometry.link_fractions.size())
            return std::unexpected("geometry patch: invalid link distances");
        std::copy_n(geometry.link_fractions.begin() + static_cast<std::ptrdiff_t>(record * kLinkDirectionCount),
                    kLinkDirectionCount, fractions.begin() + static_cast<std::ptrdiff_t>(slot * kLinkDirectionCount));
    }
    geometry.mask = std::move(mask);
    geometry.links = std::move(links);
    geometry.link_fractions = std::move(fractions);
    // Counts slots, not walls: the empty ones are included, so mask value - 2 stays below
    // boundary_count for each boundary cell.
    geometry.boundary_count = static_cast<std::uint32_t>(slot_count);
    return {};
}

std::expected<void, std::string> rebuild_slot_layout(const SlotLayout& layout, LevelGeometry& destination,
                                                     const LevelGeometry& source) {
    // The destination is overwritten before the layout is tried, so on an error it holds the
    // source's geometry with the source's record numbers, not its former content.
    destination.mask.assign(source.mask.begin(), source.mask.end());
    destination.solid.assign(source.solid.begin(), source.solid.end());
    destination.links.assign(source.links.begin(), source.links.end());
    destination.link_fractions.assign(source.link_fractions.begin(), source.link_fractions.end());
    destination.cell_normal.assign(source.cell_normal.begin(), source.cell_normal.end());
    destination.solid_count = source.solid_count;
    destination.missed_link_count = source.missed_link_count;
    // build_slot_layout reads this as the number of records to expect, so it has to be set before
    // the call.
    destination.boundary_count = source.boundary_count;
    return build_slot_layout(layout, destination);
}

}  // namespace kestrum

namespace kestrum {

std::expected<std::uint32_t, std::string> pose_window_slot_total(std::uint64_t base,
                                                                 const std::array<std::uint64_t, 3>& sizes) {
    // With base 4 and sizes 3, 2 and 2 the total is 16; the last slot is 15 and its mask value 17,
    // which is total + 1.
    const unsigned __int128 total =
        static_cast<unsigned __int128>(base) + static_cast<unsigned __int128>(sizes[0]) * sizes[1] * sizes[2];
    // The last slot's mask value, total + 1, must fit a mask word.
    if (total + 1 > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(std::string(kTooManyPoseSlots));
    return static_cast<std::uint32_t>(total);
}

std::expected<std::uint32_t, std::string> lay_out_pose_window_records(LevelGeometry& level,
                                                                      std::array<std::uint32_t, 3> dims,
                                                                      const std::array<std::int64_t, 3>& lo,
                                                                      const std::array<std::int64_t, 3>& hi) {
    const std::uint64_t base = count_boundary_cells_outside_box(level.mask, lo, hi, dims, 0, level.mask.size());
    std::array<std::uint64_t, 3> sizes{};
    // A reversed box counts as size 0, since casting the negative difference would give a huge
    // size. Refusing the empty box is left to slot_layout_cell_box.
    for (int a = 0; a < 3; ++a) sizes[a] = hi[a] > lo[a] ? static_cast<std::uint64_t>(hi[a] - lo[a]) : 0;
    const auto total = pose_window_slot_total(base, sizes);
    if (!total) return std::unexpected(total.error());
    const std::uint64_t records = level.boundary_count;
    if (level.links.size() < records * link_words_per_record ||
        level.link_fractions.size() < records * kLinkDirectionCount)
        return std::unexpected(std::string(kPoseRecordsDiffer));

    // The layout comes from the level's own mask, so no boundary cell can lack a slot in
    // build_slot_layout.
    const auto layout = slot_layout_cell_box(dims, lo, hi, level.mask);
    if (!layout) return std::unexpected(layout.error());
    const auto laid = build_slot_layout(*layout, level);
    if (!laid) {
        // The lists were checked above; what remains is a mask value past them or a count
        // the layout cannot number.
        return std::unexpected(std::string(laid.error() == kTooManySlots ? kTooManyPoseSlots : kPoseRecordsDiffer));
    }
    return static_cast<std::uint32_t>(base);
}

}  // namespace kestrum
