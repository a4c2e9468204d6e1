/*
 * Builds the word tables that describe a level's walls, from its mask and geometry. The geometry
 * is checked first, because later steps index by wall number. Cells are then sorted into wall,
 * face and solid lists, optionally translated to storage slots, and packed behind the link words
 * with a bitmap of fluid cells. The offsets returned beside the table repeat the packing
 * arithmetic, so the layout and those sums must change together. Separate functions pack the mask,
 * the solid-neighbour bits and the wall normals.
 */
#include "precise/precise_wall_tables.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/console_output.hpp"
#include "core/lattice_directions.hpp"
#include "core/precise_tuning.hpp"
#include "lbm/flow_handover.hpp"
#include "platform/environment.hpp"
#include "precise/precise_lr_tables.hpp"

namespace kestrum {
namespace {

// Mask values from 2 up name a wall record, numbered value minus 2; 0 is fluid and 1 solid.
constexpr std::uint32_t kFirstWallValue = 2;
constexpr std::uint32_t kBulkMarker = 1;
// Shortest table in words. Shorter input is padded with zeros, so even a level without walls
// yields a table that is not empty.
constexpr std::size_t kMinTableWords = 4;

std::unexpected<std::string> geometry_mismatch() { return std::unexpected(std::string(kPreciseGeometryMismatch)); }

bool on_face(std::uint32_t x, std::uint32_t y, std::uint32_t z, GridDims d) {
    return x == 0 || y == 0 || z == 0 || x + 1 == d.nx || y + 1 == d.ny || z + 1 == d.nz;
}

// Raises an empty count to 1, so the reported count can exceed the number of listed cells. Offsets
// must use the real list sizes instead.
std::uint32_t at_least_one(std::size_t count) { return static_cast<std::uint32_t>(std::max<std::size_t>(count, 1)); }

void append(std::vector<std::uint32_t>& words, std::span<const std::uint32_t> more) {
    words.insert(words.end(), more.begin(), more.end());
}

// Slot numbers need not rise with cell numbers, so the wall list can be sorted again after
// translation. The caller must leave sorting off for window lists, whose runs depend on their
// order.
void map_lists_to_slots(PreciseCellLists& lists, std::span<const std::uint32_t> phys, bool sort_walls) {
    lists.wall = lr_list_to_slots(lists.wall, phys);
    lists.face = lr_list_to_slots(lists.face, phys);
    lists.solid = lr_list_to_slots(lists.solid, phys);
    if (sort_walls) std::sort(lists.wall.begin(), lists.wall.end());
}

}  // namespace

std::expected<void, std::string> check_precise_level_geometry(const PreciseLevelInput& level) {
    if (level.geometry == nullptr) return geometry_mismatch();
    const LevelGeometry& g = *level.geometry;
    const auto cells = checked_cell_count(level.dims);
    if (!cells || g.mask.size() != *cells) return geometry_mismatch();
    // Every wall cell's record is read by number: a value past the records would reach
    // outside the link, normal and per-wall-cell tables.
    const std::uint64_t records = g.boundary_count;
    // Divides the word count rather than multiplying the record count, so a partial record at the
    // end does not count and the product cannot overflow.
    if (g.links.size() / link_words_per_record < records || g.cell_normal.size() != g.mask.size()) {
        return geometry_mismatch();
    }
    const bool numbered_within = std::all_of(g.mask.begin(), g.mask.end(), [&](std::uint32_t v) {
        return v < kFirstWallValue || v - kFirstWallValue < records;
    });
    if (!numbered_within) return geometry_mismatch();
    return {};
}

PreciseCellLists precise_cell_lists(std::span<const std::uint32_t> mask, GridDims dims, bool sort_walls) {
    // With an empty window map the Runs rule finds no window cells, so this gives the plain lists
    // in ascending cell order.
    PreciseCellLists lists = precise_window_cell_lists(mask, dims, {}, PreciseWindowListRule::Runs).lists;
    if (sort_walls) std::sort(lists.wall.begin(), lists.wall.end());
    return lists;
}

// The box is half open and clipped to the grid: lo -2 and hi 3 on an axis of 10 mark cells 0 to 2.
// If any axis ends up empty, the whole map stays zero.
std::vector<std::uint8_t> precise_window_map(const PreciseWindowBox& box, GridDims dims) {
    std::vector<std::uint8_t> map(dims.cells(), 0);
    const std::array<std::uint32_t, 3> n{dims.nx, dims.ny, dims.nz};
    std::array<std::int64_t, 3> lo{}, hi{};
    for (std::size_t a = 0; a < 3; ++a) {
        lo[a] = std::clamp<std::int64_t>(box.lo[a], 0, n[a]);
        hi[a] = std::clamp<std::int64_t>(box.hi[a], 0, n[a]);
        if (hi[a] <= lo[a]) return map;
    }
    for (std::int64_t z = lo[2]; z < hi[2]; ++z)
        for (std::int64_t y = lo[1]; y < hi[1]; ++y)
            for (std::int64_t x = lo[0]; x < hi[0]; ++x) map[dims.index(x, y, z)] = 1;
    return map;
}

// KESTRUM_GV_LIST decides first, and any text other than "air" or "solid" selects all window
// cells. KESTRUM_GV_NOSORT matters only when that variable is unset or empty.
PreciseWindowListRule precise_window_list_rule() {
    const std::string list = platform::env_value("KESTRUM_GV_LIST").value_or("");
    if (list == "air") return PreciseWindowListRule::FluidWindowCells;
    if (list == "solid") return PreciseWindowListRule::SolidWindowCells;
    if (!list.empty()) return PreciseWindowListRule::AllWindowCells;
    if (platform::env_value("KESTRUM_GV_NOSORT")) return PreciseWindowListRule::AllWindowCells;
    return PreciseWindowListRule::Runs;
}

// Sweeps the grid once with x fastest, so k stays equal to the cell index and each list is filled
// in ascending order. The mask must cover the grid, and so must the window map unless it is empty.
PreciseWindowLists precise_window_cell_lists(std::span<const std::uint32_t> mask, GridDims dims,
                                             std::span<const std::uint8_t> window_map, PreciseWindowListRule rule) {
    PreciseWindowLists out;
    std::vector<std::uint32_t> inside_walls, inside_others;
    // Consulted only for window cells that are not walls; a wall cell in the window is listed
    // whatever this returns.
    const auto window_cell_listed = [rule](std::uint32_t value) {
        if (rule == PreciseWindowListRule::FluidWindowCells) return value == 0;
        if (rule == PreciseWindowListRule::SolidWindowCells) return value == 1;
        return true;
    };
    std::size_t k = 0;
    for (std::uint32_t z = 0; z < dims.nz; ++z) {
        for (std::uint32_t y = 0; y < dims.ny; ++y) {
            for (std::uint32_t x = 0; x < dims.nx; ++x, ++k) {
                const std::uint32_t value = mask[k];
                const auto cell = static_cast<std::uint32_t>(k);
                const bool wall = value >= kFirstWallValue;
                if (!window_map.empty() && window_map[k] != 0) {
                    // A window cell on the box surface joins the face list whatever its mask
                    // value, in addition to its place among the wall cells. Outside the window a
                    // cell enters at most one list, and interior fluid enters none.
                    if (on_face(x, y, z, dims)) out.lists.face.push_back(cell);
                    if (rule == PreciseWindowListRule::Runs) {
                        (wall ? inside_walls : inside_others).push_back(cell);
                    } else if (wall || window_cell_listed(value)) {
                        out.lists.wall.push_back(cell);
                    }
                } else if (wall) {
                    out.lists.wall.push_back(cell);
                } else if (value == 1) {
                    out.lists.solid.push_back(cell);
                } else if (on_face(x, y, z, dims)) {
                    out.lists.face.push_back(cell);
                }
            }
        }
    }
    if (rule == PreciseWindowListRule::Runs) {
        // The wall list becomes three runs: walls outside the window, walls inside it, then the
        // window's other cells. With five outside walls first_run is 5. Sorting the list
        // afterwards would destroy these boundaries.
        out.first_run = static_cast<std::uint32_t>(out.lists.wall.size());
        append(out.lists.wall, inside_walls);
        append(out.lists.wall, inside_others);
    }
    return out;
}

std::uint32_t precise_list_start(std::size_t link_words) {
    return static_cast<std::uint32_t>(std::max(link_words, kMinTableWords));
}

// Layout: padded links, wall count, walls, face-and-solid count, faces, solids, marker, bitmap.
// With no links, 2 walls, 3 listed cells and 40 mask cells, the counts sit at words 4 and 7, the
// marker at 11 and the bitmap at 12 and 13.
std::vector<std::uint32_t> pack_precise_links(std::span<const std::uint32_t> link_words, const PreciseCellLists& lists,
                                              std::span<const std::uint32_t> mask) {
    const std::size_t start = precise_list_start(link_words.size());
    const std::size_t listed = lists.face.size() + lists.solid.size();
    const std::size_t bitmap_words = (mask.size() + 31) / 32;
    std::vector<std::uint32_t> words;
    words.reserve(start + 3 + lists.wall.size() + listed + bitmap_words);
    append(words, link_words);
    words.resize(start, 0u);
    words.push_back(static_cast<std::uint32_t>(lists.wall.size()));
    append(words, lists.wall);
    words.push_back(static_cast<std::uint32_t>(listed));
    append(words, lists.face);
    append(words, lists.solid);
    words.push_back(kBulkMarker);
    for (std::size_t base = 0; base < mask.size(); base += 32) {
        const std::size_t end = std::min(mask.size(), base + 32);
        std::uint32_t bits = 0;
        // A set bit means fluid, mask value 0. Cell 37 is bit 5 of the second bitmap word; unused
        // bits of the last word stay zero.
        for (std::size_t i = base; i < end; ++i) bits |= std::uint32_t{mask[i] == 0} << (i - base);
        words.push_back(bits);
    }
    return words;
}

std::expected<PreciseWallTables, std::string> build_precise_wall_tables(const PreciseRunDescription& run,
                                                                        const PreciseLevelInput& level,
                                                                        std::size_t level_index,
                                                                        std::size_t level_count,
                                                                        const PreciseLayoutFields& layout,
                                                                        std::span<const std::uint8_t> window_map,
                                                                        const PreciseLocalLayer* local) {
    if (auto checked = check_precise_level_geometry(level); !checked) return std::unexpected(checked.error());
    const LevelGeometry& geometry = *level.geometry;
    const std::uint32_t start = precise_list_start(geometry.links.size());
    PreciseCellLists lists;
    std::uint32_t window_list_offset = 0;
    // The window applies only if its map matches the mask in size. Any other map, including an
    // empty one, gives the ordinary lists.
    if (window_map.size() == geometry.mask.size()) {
        PreciseWindowLists windowed =
            precise_window_cell_lists(geometry.mask, level.dims, window_map, precise_window_list_rule());
        lists = std::move(windowed.lists);
        // Skips the padded links, the wall count word and the walls outside the window: start 4
        // and first_run 5 give word 10.
        if (windowed.first_run) window_list_offset = start + 1 + *windowed.first_run;
    } else {
        lists = precise_cell_lists(geometry.mask, level.dims, !platform::env_equals("KESTRUM_WALL_SORT", "0"));
    }
    std::span<const std::uint32_t> mask = geometry.mask;
    // The lists are built in cell numbers, so they are translated before packing. The mask is
    // swapped for the slot mask at the same time, because the bitmap must use the same numbering
    // as the lists.
    if (local != nullptr && !local->phys.empty()) {
        map_lists_to_slots(lists, local->phys, window_map.empty() && !platform::env_equals("KESTRUM_WALL_SORT", "0"));
        mask = local->slot_mask;
    }
    if (local != nullptr) print_text(fmt::format("wandcellen lokale laag: {}\n", lists.wall.size()));
    auto params = precise_level_params(run, level, level_index, level_count,
                                       precise_list_start(geometry.links.size()), layout);
    if (!params) return std::unexpected(params.error());

    PreciseWallTables tables;
    tables.params = *params;
    tables.links = pack_precise_links(geometry.links, lists, mask);
    tables.wall_count = static_cast<std::uint32_t>(lists.wall.size());
    // Only the reported counts are raised to 1. The packed table keeps the true sizes, which is
    // why the bitmap offset below adds up the lists themselves.
    tables.first_face_count = at_least_one(lists.face.size() + lists.solid.size());
    tables.face_count = at_least_one(lists.face.size());
    tables.window_list_offset = window_list_offset;
    // The 3 covers the two count words and the marker, so this is the first bitmap word: with
    // start 4, 2 walls and 3 listed cells it is 12.
    tables.bulk_bits_offset =
        start + 3 + tables.wall_count + static_cast<std::uint32_t>(lists.face.size() + lists.solid.size());
    return tables;
}

std::vector<std::uint32_t> precise_compact_mask(std::span<const std::uint32_t> mask, std::uint64_t window_end) {
    // The voxeliser keeps only the low 16 bits of a value it writes into the 16-bit form, so a
    // window whose slots pass 65,535 needs the 32-bit form from the start.
    const bool narrow = window_end < 65536u &&
                        std::all_of(mask.begin(), mask.end(), [](std::uint32_t v) { return v < 65536u; });
    // Two leading words, the format marker and the number of cells, come before the values in
    // either form.
    std::vector<std::uint32_t> words{narrow ? kMask16Marker : kMask32Marker, static_cast<std::uint32_t>(mask.size())};
    if (!narrow) {
        append(words, mask);
        return words;
    }
    // Two values share a word, the even one in the low half. Five cells need three words after the
    // header, and cell 3 fills the high half of word 3.
    words.resize(2 + (mask.size() + 1) / 2, 0u);
    for (std::size_t i = 0; i < mask.size(); ++i) words[2 + i / 2] |= mask[i] << (16 * (i % 2));
    return words;
}

// Gives each wall record a word in which bit q is set when the cell one step against direction q
// is solid. The 27 directions fit in 32 bits.
std::vector<std::uint32_t> precise_dead_neighbour_words(std::span<const std::uint32_t> mask, GridDims dims,
                                                        std::uint32_t wall_count) {
    std::vector<std::uint32_t> words(std::max<std::size_t>(wall_count, kMinTableWords), 0u);
    const auto inside = [&](std::int64_t v, std::uint32_t n) { return v >= 0 && v < std::int64_t{n}; };
    std::size_t k = 0;
    for (std::uint32_t z = 0; z < dims.nz; ++z) {
        for (std::uint32_t y = 0; y < dims.ny; ++y) {
            for (std::uint32_t x = 0; x < dims.nx; ++x, ++k) {
                const std::uint32_t value = mask[k];
                // Besides fluid and solid cells, this skips wall numbers past the table, which
                // would otherwise write outside it.
                if (value < kFirstWallValue || value - kFirstWallValue >= words.size()) continue;
                std::uint32_t dead = 0;
                // Starts at 1 because direction 0 is the cell itself, so bit 0 is never set.
                for (std::size_t q = 1; q < D3q27Directions.size(); ++q) {
                    const auto& e = D3q27Directions[q];
                    const std::int64_t ux = std::int64_t{x} - e[0];
                    const std::int64_t uy = std::int64_t{y} - e[1];
                    const std::int64_t uz = std::int64_t{z} - e[2];
                    // A neighbour beyond the grid does not count as solid, and its index must not
                    // be formed.
                    if (!inside(ux, dims.nx) || !inside(uy, dims.ny) || !inside(uz, dims.nz)) continue;
                    if (mask[dims.index(ux, uy, uz)] == 1) dead |= 1u << q;
                }
                words[value - kFirstWallValue] = dead;
            }
        }
    }
    return words;
}

bool precise_two_normal_words() { return precise_tuning().knob_two.load() != 0; }

// Scatters cell normals into wall-record order, one or two words per record. With two, mask value
// 5 is record 3 and fills words 6 and 7. Records that no cell names stay zero.
std::vector<std::uint32_t> precise_wall_normal_words(const LevelGeometry& geometry, bool two_words) {
    const std::size_t per_cell = two_words ? 2 : 1;
    std::vector<std::uint32_t> words(std::max<std::size_t>(std::size_t{geometry.boundary_count} * per_cell,
                                                           kMinTableWords),
                                     0u);
    const std::size_t cells = std::min(geometry.mask.size(), geometry.cell_normal.size());
    for (std::size_t k = 0; k < cells; ++k) {
        const std::uint32_t value = geometry.mask[k];
        if (value < kFirstWallValue) continue;
        const std::size_t at = std::size_t{value - kFirstWallValue} * per_cell;
        // Drops a wall number whose words would run past the table. This function does its own
        // bounds tests and does not rely on the geometry check having run.
        if (at + per_cell > words.size()) continue;
        words[at] = geometry.cell_normal[k].first;
        if (two_words) words[at + 1] = geometry.cell_normal[k].second;
    }
    return words;
}

}  // namespace kestrum
