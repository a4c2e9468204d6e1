#pragma once
// What the wall, face and bulk kernels of a Precise level read, made from the level's
// geometry before any of its buffers exist: the level's uniform block, the packed links
// table with its cell lists, the compact mask, the dead-neighbour words and the wall
// normals. Plain CPU work, once per level per construction.
//
// Links table of a level, in 32-bit words, B = max(link words, 4):
//   0 .. B-1            link records (7 words per wall cell), zero-padded to B
//   B                   N_w, then N_w wall-list cell indices
//   B + 1 + N_w         N_f, then the face list followed by the solid list (N_f in all)
//   B + N_w + N_f + 2   the value 1, then the bulk bitmap: bit i % 32 of word i / 32 set
//                       when cell i is fluid (mask value 0)
#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/grid_dims.hpp"
#include "precise/precise_params.hpp"
#include "precise/precise_run_description.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

inline constexpr char kPreciseGeometryMismatch[] = "Precise base: level geometry does not match the plan";

// Which kernel visits which cell. Wall cells (mask value >= 2) go to the wall list; solid
// cells (1) to the solid list; fluid cells (0) on a face of the level to the face list.
struct PreciseCellLists {
    std::vector<std::uint32_t> wall;
    std::vector<std::uint32_t> face;
    std::vector<std::uint32_t> solid;
};

struct PreciseWallTables {
    PreciseParams params;
    std::vector<std::uint32_t> links;  // the packed links table
    std::uint32_t wall_count = 0;      // N_w: the wall step's cells
    // Face-kernel cells of the level's first two steps, which also covers the solid cells
    // (their field is set once), and of every later step; at least 1 each.
    std::uint32_t first_face_count = 1;
    std::uint32_t face_count = 1;
    // Word of the links table where the window's part of the wall list begins (B + 1 + the
    // first run's length), for the GPU voxeliser; 0 when the list is not in runs.
    std::uint32_t window_list_offset = 0;
    // Word of the links table where the bulk bitmap begins.
    std::uint32_t bulk_bits_offset = 0;
};

// The level's geometry against its plan dimensions: a mask of nx·ny·nz words, link
// records and (per cell) normal pairs for every wall cell the mask names.
std::expected<void, std::string> check_precise_level_geometry(const PreciseLevelInput& level);

// The lists of a mask in one sweep in index order. The wall list is sorted ascending when
// `sort_walls` is set. Here and below a mask holds dims.cells() values, as
// check_precise_level_geometry makes sure.
PreciseCellLists precise_cell_lists(std::span<const std::uint32_t> mask, GridDims dims, bool sort_walls);

// The finest level's GPU-voxel window in its cells: lo inclusive, hi exclusive per axis.
struct PreciseWindowBox {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
};

// One byte per cell, 1 inside the window; a box empty on some axis sets none.
std::vector<std::uint8_t> precise_window_map(const PreciseWindowBox& box, GridDims dims);

// How the window's cells join the wall list, from KESTRUM_GV_LIST and KESTRUM_GV_NOSORT: in
// three runs (walls outside, walls inside, the other window cells), or in one pass in index
// order with every window cell, only the fluid ones ("air") or only the solid ones ("solid").
enum class PreciseWindowListRule { Runs, AllWindowCells, FluidWindowCells, SolidWindowCells };
PreciseWindowListRule precise_window_list_rule();

// The lists of a level with a window map: the GPU voxeliser rewrites the window's cells at
// every pose, so all of them stay in the wall step's list (as the rule says), and those on a
// face of the level in the face list, whatever they are now; the window's solid cells are in no
// solid list. `first_run` is the length of the first run (the wall cells outside the window)
// with the rule Runs, none otherwise. An empty map is a level without a window.
struct PreciseWindowLists {
    PreciseCellLists lists;
    std::optional<std::uint32_t> first_run;
};
PreciseWindowLists precise_window_cell_lists(std::span<const std::uint32_t> mask, GridDims dims,
                                             std::span<const std::uint8_t> window_map, PreciseWindowListRule rule);

// The links table from the link words, the lists and the mask.
std::vector<std::uint32_t> pack_precise_links(std::span<const std::uint32_t> link_words, const PreciseCellLists& lists,
                                              std::span<const std::uint32_t> mask);

// B, the first word of the lists in the links table.
std::uint32_t precise_list_start(std::size_t link_words);

// The finest level of a locally refined run, the local layer: its wall-list length is
// reported, and in sparse storage its lists hold physical indices (cells without storage
// dropped, order kept) and its bitmap follows the mask in physical order.
struct PreciseLocalLayer {
    std::span<const std::uint32_t> phys;         // per linear cell; empty in dense storage
    std::span<const std::uint32_t> slot_mask;    // the mask in physical order (sparse only)
};

// Everything of one level (`level_index` of `level_count`, 0 the coarse level). Reads
// KESTRUM_WALL_SORT ("0": the wall list keeps the sweep's order) and the switches of
// `precise_level_params`; fails with the geometry message or that function's errors.
// `window_map`: the finest level's window map, empty without one.
std::expected<PreciseWallTables, std::string> build_precise_wall_tables(const PreciseRunDescription& run,
                                                                        const PreciseLevelInput& level,
                                                                        std::size_t level_index,
                                                                        std::size_t level_count,
                                                                        const PreciseLayoutFields& layout,
                                                                        std::span<const std::uint8_t> window_map = {},
                                                                        const PreciseLocalLayer* local = nullptr);

// The "Precise base mask" words: a tag, the cell count, then the values, 16 bits each
// (two per word, the even cell in the low half) when all are below 65536, else 32 bits.
// `window_end`: one past the largest value the GPU voxeliser may write into the mask (its first
// window slot + window cells + 1, 0 without a window), which the 16-bit form must hold too.
std::vector<std::uint32_t> precise_compact_mask(std::span<const std::uint32_t> mask, std::uint64_t window_end = 0);

// Per wall cell (word v - 2) bit q set when the upstream neighbour c - e_q of the D3Q27
// order lies in the level and is solid; max(wall_count, 4) words.
std::vector<std::uint32_t> precise_dead_neighbour_words(std::span<const std::uint32_t> mask, GridDims dims,
                                                        std::uint32_t wall_count);

// Whether the run keeps two normal words per wall cell (graded and sharp-edge walls).
bool precise_two_normal_words();

// The "Precise base wall normals" words: per wall cell the first normal word at v - 2,
// or both at 2(v - 2) and 2(v - 2) + 1; at least 4 words.
std::vector<std::uint32_t> precise_wall_normal_words(const LevelGeometry& geometry, bool two_words);

}  // namespace kestrum
