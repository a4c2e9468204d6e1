#pragma once
// The tables that confine the finest Precise level to the parent cells a local-refinement
// plan marks: which cells of the shell box and of the child grid take part, and where the
// child level's cells live when it is stored only in the bricks that need them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "precise/precise_run_description.hpp"

namespace kestrum {

// Shell code table values (the rest are shell cell numbers).
inline constexpr std::uint32_t kLrShellCovered = 0xFFFFFFFEu;
inline constexpr std::uint32_t kLrShellNone = 0xFFFFFFFFu;
// Fine code table values (the rest are ghost cell numbers).
inline constexpr std::uint32_t kLrFineActive = 0xFFFFFFFFu;
inline constexpr std::uint32_t kLrFineOff = 0xFFFFFFFEu;

inline constexpr std::uint32_t kLrBrickCells = 64;  // 4 x 4 x 4 padded cells

using LrCell = std::array<std::int64_t, 3>;
using LrDims = std::array<std::uint64_t, 3>;

// Grid arithmetic of the tables, x fastest.
bool lr_inside(const LrCell& c, const LrDims& d);
std::uint64_t lr_linear(const LrCell& c, const LrDims& d);
LrCell lr_cell_of(std::uint64_t index, const LrDims& d);

struct LrClassification {
    std::array<std::uint64_t, 3> shell{};  // S = n + 2
    std::array<std::uint64_t, 3> child{};  // d, ghost layer included
    std::vector<std::uint32_t> shell_codes;  // per linear shell index
    std::vector<std::uint32_t> fine_codes;   // per linear child index
    std::vector<std::uint32_t> list_s;       // linear shell index per shell cell
    std::vector<std::uint32_t> list_i;       // box-linear index per covered cell, scan order
    std::vector<std::uint32_t> list_g;       // linear child index per ghost cell
};

// Classifies the shell box and the child grid of `box` (in cells of a parent level of
// `parent` cells) from one mark per box cell, x fastest. A shell cell is an unmarked cell
// of the parent level next to a marked one; a ghost a child cell next to an active one.
LrClassification classify_lr(const PreciseParentBox& box, std::uint32_t touch, const GridDims& parent,
                             std::span<const std::uint8_t> marks);

// The child level kept only in the 4^3 bricks of its padded grid (one halo cell per side)
// that lie within two cells of an active or ghost cell.
struct LrBricks {
    std::array<std::uint64_t, 3> bricks{};  // B = (d + 5) div 4
    std::vector<std::uint32_t> brick_slot;  // per brick; 0: no storage
    std::vector<std::uint32_t> slot_brick;  // per slot; slot 0 reserved (entry 0)
};

LrBricks lr_bricks(const LrClassification& lr);

// The physical index of the fine cell with linear child index `linear`; none when its
// brick has no storage.
std::optional<std::uint32_t> lr_phys_index(const LrBricks& bricks, const std::array<std::uint64_t, 3>& child,
                                           std::uint64_t linear);

// The fine cell (linear child index) stored at physical index `phys`; none in slot 0, past the
// last slot, or in the halo of the padded grid.
std::optional<std::uint64_t> lr_phys_cell(const LrBricks& bricks, const std::array<std::uint64_t, 3>& child,
                                          std::uint64_t phys);

// The fine codes in physical order: nphys·64 entries, off where no cell is stored.
std::vector<std::uint32_t> lr_physical_codes(const LrClassification& lr, const LrBricks& bricks);

inline constexpr std::uint32_t kLrNoSlot = 0xFFFFFFFFu;
// A mask value for the physical indices that hold no cell (slot 0, the halo, the lanes of
// cells past the grid): solid, so that nothing pulls from them as from a live cell.
inline constexpr std::uint32_t kLrNoCellMask = 1u;

// The sparse child level's cells in physical order: per linear child index its physical
// index (kLrNoSlot when its brick has no storage), and the mask renumbered to physical
// indices (nphys·64 entries).
struct LrSlotCells {
    std::vector<std::uint32_t> phys;
    std::vector<std::uint32_t> mask;
};

LrSlotCells lr_slot_cells(const LrBricks& bricks, const std::array<std::uint64_t, 3>& child,
                          std::span<const std::uint32_t> dense_mask);

// The entries of `list` (linear child indices) that have storage, as physical indices, in
// their order.
std::vector<std::uint32_t> lr_list_to_slots(std::span<const std::uint32_t> list, std::span<const std::uint32_t> phys);

}  // namespace kestrum
