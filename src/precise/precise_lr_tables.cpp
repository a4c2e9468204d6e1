/*
 * Turns one mark per box cell into the tables that tell which shell and child cells take part,
 * then packs the child cells into 4 x 4 x 4 bricks. classify_lr runs first and fills the codes and
 * lists. lr_bricks takes that result, widens the cells in use and numbers the bricks they fall in.
 * The remaining functions translate between linear child indices and brick storage, so they need
 * the brick tables and child dimensions of the same classification.
 */
#include "precise/precise_lr_tables.hpp"

#include "precise/precise_lr_layout.hpp"

namespace kestrum {
namespace {

using Cell = LrCell;
using Dims = LrDims;

}  // namespace

bool lr_inside(const LrCell& c, const LrDims& d) {
    for (int a = 0; a < 3; ++a) {
        if (c[a] < 0 || static_cast<std::uint64_t>(c[a]) >= d[a]) return false;
    }
    return true;
}

// Expects a cell inside d, since a negative coordinate would wrap in the cast. With d = {4, 3, 2},
// cell {1, 2, 1} gives 1 + 4 * (2 + 3 * 1) = 21, and lr_cell_of(21) leads back to it.
std::uint64_t lr_linear(const LrCell& c, const LrDims& d) {
    return static_cast<std::uint64_t>(c[0]) + d[0] * (static_cast<std::uint64_t>(c[1]) + d[1] * static_cast<std::uint64_t>(c[2]));
}

LrCell lr_cell_of(std::uint64_t index, const LrDims& d) {
    return {static_cast<std::int64_t>(index % d[0]), static_cast<std::int64_t>(index / d[0] % d[1]),
            static_cast<std::int64_t>(index / (d[0] * d[1]))};
}

namespace {

std::uint64_t volume(const Dims& d) { return d[0] * d[1] * d[2]; }

// Calls `visit` for every cell c + e, e in {-1, 0, 1}^3, other than c itself when
// `skip_centre`, and stops at the first that it answers true for.
template <typename Visit>
bool any_neighbour(const Cell& c, bool skip_centre, Visit visit) {
    for (int ez = -1; ez <= 1; ++ez) {
        for (int ey = -1; ey <= 1; ++ey) {
            for (int ex = -1; ex <= 1; ++ex) {
                if (skip_centre && ex == 0 && ey == 0 && ez == 0) continue;
                if (visit(Cell{c[0] + ex, c[1] + ey, c[2] + ez})) return true;
            }
        }
    }
    return false;
}

struct MarkedBox {
    Dims n;
    std::span<const std::uint8_t> marks;

    // The range test comes first and guards the read of marks, so callers may ask about neighbours
    // outside the box, which count as unmarked.
    bool marked(const Cell& m) const { return lr_inside(m, n) && marks[lr_linear(m, n)] != 0; }
};

void classify_shell(LrClassification& lr, const PreciseParentBox& box, const GridDims& parent, const MarkedBox& mb) {
    const Dims parent_dims{parent.nx, parent.ny, parent.nz};
    lr.shell_codes.assign(volume(lr.shell), kLrShellNone);
    for (std::uint64_t k = 0; k < lr.shell_codes.size(); ++k) {
        const Cell s = lr_cell_of(k, lr.shell);
        // The shell box is one cell wider than the marked box on each side, so shell cell 0 is box
        // cell -1.
        const Cell m{s[0] - 1, s[1] - 1, s[2] - 1};
        if (mb.marked(m)) {
            lr.shell_codes[k] = kLrShellCovered;
            lr.list_i.push_back(static_cast<std::uint32_t>(lr_linear(m, mb.n)));
            continue;
        }
        const Cell p{box.lo[0] + m[0], box.lo[1] + m[1], box.lo[2] + m[2]};
        // Where the box lies against the edge of the parent level, part of the shell has no parent
        // cell behind it; those entries keep kLrShellNone.
        if (!lr_inside(p, parent_dims)) continue;
        if (any_neighbour(m, false, [&](const Cell& q) { return mb.marked(q); })) {
            // The code is the cell's position in list_s, so it must be read before the push.
            lr.shell_codes[k] = static_cast<std::uint32_t>(lr.list_s.size());
            lr.list_s.push_back(static_cast<std::uint32_t>(k));
        }
    }
}

void classify_fine(LrClassification& lr, std::uint32_t touch, const MarkedBox& mb) {
    // First child cell that belongs to the box: index 0 is a ghost layer, except at the floor in y
    // or the symmetry plane in z, where the box starts at 0.
    const Cell g0{1, touch & kBoxTouchesFloor ? 0 : 1, touch & kBoxTouchesSymmetry ? 0 : 1};
    const auto parent_of = [&](const Cell& f) {
        Cell p{};
        // Floor division: the ghost layer (f - g0 = -1) lies in parent cell -1.
        for (int a = 0; a < 3; ++a) p[a] = (f[a] - g0[a] + 2) / 2 - 1;
        return p;
    };
    // Filled completely before any ghost is sought, because the neighbour test also looks at cells
    // later in the scan. Ghosts are not entered here, so they do not produce further ghosts.
    std::vector<std::uint8_t> active(volume(lr.child), 0);
    for (std::uint64_t k = 0; k < active.size(); ++k) active[k] = mb.marked(parent_of(lr_cell_of(k, lr.child))) ? 1 : 0;
    lr.fine_codes.assign(active.size(), kLrFineOff);
    for (std::uint64_t k = 0; k < active.size(); ++k) {
        if (active[k]) {
            lr.fine_codes[k] = kLrFineActive;
            continue;
        }
        const auto active_at = [&](const Cell& q) { return lr_inside(q, lr.child) && active[lr_linear(q, lr.child)] != 0; };
        if (any_neighbour(lr_cell_of(k, lr.child), true, active_at)) {
            lr.fine_codes[k] = static_cast<std::uint32_t>(lr.list_g.size());
            lr.list_g.push_back(static_cast<std::uint32_t>(k));
        }
    }
}

// One pass of the two-cell dilation along `axis`, reading a copy so that a cell set in
// this pass does not spread further.
void dilate_along(std::vector<std::uint8_t>& need, const Dims& d, int axis) {
    const std::vector<std::uint8_t> copy = need;
    for (std::uint64_t k = 0; k < need.size(); ++k) {
        if (need[k]) continue;
        const Cell c = lr_cell_of(k, d);
        for (const int off : {-1, 1, -2, 2}) {
            Cell q = c;
            q[axis] += off;
            if (lr_inside(q, d) && copy[lr_linear(q, d)] != 0) {
                need[k] = 1;
                break;
            }
        }
    }
}

std::uint64_t brick_of(const Cell& f, const Dims& bricks) {
    return static_cast<std::uint64_t>((f[0] + 1) / 4) +
           bricks[0] * (static_cast<std::uint64_t>((f[1] + 1) / 4) + bricks[1] * static_cast<std::uint64_t>((f[2] + 1) / 4));
}

}  // namespace

LrClassification classify_lr(const PreciseParentBox& box, std::uint32_t touch, const GridDims& parent,
                             std::span<const std::uint8_t> marks) {
    LrClassification lr;
    Dims n{};
    // hi is inclusive: lo = 2 and hi = 5 make n = 4 and a shell of 6 cells on that axis.
    for (int a = 0; a < 3; ++a) n[a] = static_cast<std::uint64_t>(std::int64_t{box.hi[a]} - box.lo[a] + 1);
    lr.shell = {n[0] + 2, n[1] + 2, n[2] + 2};
    lr.child = precise_child_grid(box, touch);
    const MarkedBox mb{n, marks};
    classify_shell(lr, box, parent, mb);
    classify_fine(lr, touch, mb);
    return lr;
}

LrBricks lr_bricks(const LrClassification& lr) {
    LrBricks b;
    // Rounds d + 2 padded cells up to whole bricks: d = 10 needs 12 cells, thus 3 bricks, and d =
    // 11 needs 13, thus 4.
    for (int a = 0; a < 3; ++a) b.bricks[a] = (lr.child[a] + 5) / 4;
    std::vector<std::uint8_t> need(lr.fine_codes.size());
    for (std::size_t k = 0; k < need.size(); ++k) need[k] = lr.fine_codes[k] != kLrFineOff ? 1 : 0;
    // Each axis pass starts from the result of the previous one, so together they reach the full 5
    // x 5 x 5 block around a cell in use, corners included, cut off at the grid's edge.
    for (int axis = 0; axis < 3; ++axis) dilate_along(need, lr.child, axis);
    b.brick_slot.assign(volume(b.bricks), 0u);
    // The reserved first entry makes the first stored brick slot 1, which leaves 0 free to mean no
    // storage in brick_slot.
    b.slot_brick.assign(1, 0u);
    for (std::uint64_t k = 0; k < need.size(); ++k) {
        if (!need[k]) continue;
        const std::uint64_t brick = brick_of(lr_cell_of(k, lr.child), b.bricks);
        if (b.brick_slot[brick] != 0) continue;
        b.brick_slot[brick] = static_cast<std::uint32_t>(b.slot_brick.size());
        b.slot_brick.push_back(static_cast<std::uint32_t>(brick));
    }
    return b;
}

// Example: f = {3, 0, 5} is {4, 1, 6} with the halo added, so brick {1, 0, 1} and lanes {0, 1, 2}.
// In slot 2 that is 2 * 64 + 0 + 4 * 1 + 16 * 2 = 164.
std::optional<std::uint32_t> lr_phys_index(const LrBricks& bricks, const Dims& child, std::uint64_t linear_index) {
    const Cell f = lr_cell_of(linear_index, child);
    const std::uint32_t slot = bricks.brick_slot[brick_of(f, bricks.bricks)];
    if (slot == 0) return std::nullopt;
    const auto low = [&](int a) { return static_cast<std::uint32_t>((f[a] + 1) & 3); };
    return slot * kLrBrickCells + low(0) + 4 * low(1) + 16 * low(2);
}

std::optional<std::uint64_t> lr_phys_cell(const LrBricks& bricks, const Dims& child, std::uint64_t phys) {
    const std::uint64_t slot = phys / kLrBrickCells;
    if (slot == 0 || slot >= bricks.slot_brick.size()) return std::nullopt;
    const Cell brick = lr_cell_of(bricks.slot_brick[slot], bricks.bricks);
    const Cell lane = lr_cell_of(phys % kLrBrickCells, {4, 4, 4});
    Cell f{};
    // Undoes lr_phys_index: 164 is slot 2, lanes {0, 1, 2}, and with brick {1, 0, 1} this yields
    // {3, 0, 5}. A halo lane comes out as -1 or d and is rejected below.
    for (int a = 0; a < 3; ++a) f[a] = 4 * brick[a] + lane[a] - 1;
    if (!lr_inside(f, child)) return std::nullopt;
    return lr_linear(f, child);
}

std::vector<std::uint32_t> lr_physical_codes(const LrClassification& lr, const LrBricks& bricks) {
    std::vector<std::uint32_t> codes(bricks.slot_brick.size() * kLrBrickCells, kLrFineOff);
    for (std::uint64_t k = 0; k < lr.fine_codes.size(); ++k) {
        // Skipping cells without storage loses no active or ghost code, since lr_bricks gives each
        // of those cells a brick.
        if (const auto phys = lr_phys_index(bricks, lr.child, k)) codes[*phys] = lr.fine_codes[k];
    }
    return codes;
}

LrSlotCells lr_slot_cells(const LrBricks& bricks, const Dims& child, std::span<const std::uint32_t> dense_mask) {
    LrSlotCells cells;
    cells.phys.assign(volume(child), kLrNoSlot);
    // Starts out solid everywhere; only lanes that hold a real child cell are overwritten.
    // dense_mask needs an entry for each stored child cell.
    cells.mask.assign(bricks.slot_brick.size() * kLrBrickCells, kLrNoCellMask);
    for (std::uint64_t k = 0; k < cells.phys.size(); ++k) {
        const auto phys = lr_phys_index(bricks, child, k);
        if (!phys) continue;
        cells.phys[k] = *phys;
        cells.mask[*phys] = dense_mask[k];
    }
    return cells;
}

// A dropped entry moves up the ones after it, so positions match the input only if nothing is
// dropped. That holds for list_g with the bricks of its own classification, which keeps the ghost
// numbers valid.
std::vector<std::uint32_t> lr_list_to_slots(std::span<const std::uint32_t> list, std::span<const std::uint32_t> phys) {
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    for (const std::uint32_t k : list) {
        if (phys[k] != kLrNoSlot) out.push_back(phys[k]);
    }
    return out;
}

}  // namespace kestrum
