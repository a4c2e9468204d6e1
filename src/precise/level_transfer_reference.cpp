/*
 * Passes distributions and flow fields between a parent grid and a child grid of half the cell
 * size, one cell at a time on the CPU. `mom` is the shared buffer: saving parent shell cells fills
 * what the explode step spreads into the child's ghosts, and collecting packets from the child
 * fills the slots that restriction averages back into parent cells. A separate macro region of
 * `mom` carries velocity and density, written by the gather and keep steps and read by the fill
 * and the restricted fields. Each reader therefore needs its writer to have run first. A pair with
 * `lr` set uses listed cells and its own regions, a pair without it the whole box surface.
 */
#include "precise/level_transfer_reference.hpp"

#include <algorithm>
#include <cmath>

#include "core/lattice_directions.hpp"
#include "precise/wall_step_reference.hpp"

namespace kestrum {
namespace {

constexpr int kDirections = 27;
// Bit 30 marks a filled plan word. Bit 29 is a flag and the low 29 bits carry an index, so a
// reader has to mask with 0x1FFFFFFF before using it.
constexpr std::uint32_t kPlanEntry = 0x40000000u;
constexpr std::uint32_t kPlanMovingFloor = 1u << 29;

Cell3 add(const Cell3& a, const Cell3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Cell3 sub(const Cell3& a, const Cell3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Cell3 dir(int q) { return {D3q27Directions[q][0], D3q27Directions[q][1], D3q27Directions[q][2]}; }

bool inside(const Cell3& c, const Cell3& lo, const Cell3& hi) {
    for (int a = 0; a < 3; ++a) {
        if (c[a] < lo[a] || c[a] > hi[a]) return false;
    }
    return true;
}

bool in_grid(const Cell3& c, const Cell3& dims) { return inside(c, {0, 0, 0}, sub(dims, {1, 1, 1})); }

// x runs fastest, then y, then z. There is no range check, so callers test the cell with in_grid
// first or take it from a loop over the same dims.
std::size_t linear(const Cell3& c, const Cell3& dims) {
    return static_cast<std::size_t>(c[0] + dims[0] * (c[1] + dims[1] * c[2]));
}

// Both corners belong to the box, hence the added 1: lo 2 and hi 5 give 4 cells. The shell box
// adds one cell on each side and has 6.
Cell3 box_size(const TransferBox& box) { return add(sub(box.hi, box.lo), {1, 1, 1}); }
Cell3 shell_size(const TransferBox& box) { return add(box_size(box), {2, 2, 2}); }
// First child index past the low ghost layer on each axis. A side touching the floor (bit 0, y) or
// the symmetry plane (bit 1, z) has no low ghost layer, so its offset is 0; x has one in every
// case.
Cell3 ghost_offset(std::uint32_t touch) {
    return {1, (touch & 1u) != 0 ? 0 : 1, (touch & 2u) != 0 ? 0 : 1};
}

template <typename F>
void for_each_cell(const Cell3& dims, F&& f) {
    for (int z = 0; z < dims[2]; ++z) {
        for (int y = 0; y < dims[1]; ++y) {
            for (int x = 0; x < dims[0]; ++x) f(Cell3{x, y, z});
        }
    }
}

bool on_surface(const Cell3& l, const Cell3& f) {
    for (int a = 0; a < 3; ++a) {
        if (l[a] == 0 || l[a] == f[a] - 1) return true;
    }
    return false;
}

// Rounds towards minus infinity, which integer division does not: -1 gives -1, not 0. Without this
// a low ghost would map to the first cell inside the box instead of the shell cell beside it.
int floor_half(int v) { return static_cast<int>(std::floor(static_cast<float>(v) * 0.5f)); }

bool inner(const NestedPairReference& pair, const Cell3& c) { return inside(c, pair.box.lo, pair.box.hi); }

// Takes a parent grid cell and shifts it so that shell cell lo - 1 becomes index 0. Past the grid
// test it dereferences `pair.lr`, so it needs a pair with local refinement.
std::uint32_t shell_code(const NestedPairReference& pair, const Cell3& c) {
    const Cell3 s = add(sub(c, pair.box.lo), {1, 1, 1});
    if (!in_grid(s, shell_size(pair.box))) return kLrShellNone;
    return pair.lr->shell_codes[linear(s, shell_size(pair.box))];
}

bool shell(const NestedPairReference& pair, const Cell3& c) {
    // Codes below the list size are positions in `list_s`; the marker codes for other cells must
    // stay above that range for this test to hold.
    if (pair.lr) return shell_code(pair, c) < pair.lr->list_s.size();
    return inside(c, sub(pair.box.lo, {1, 1, 1}), add(pair.box.hi, {1, 1, 1})) && in_grid(c, pair.parent_dims) &&
           !inner(pair, c);
}

// Only the mask value 1 counts as solid; other nonzero values do not.
bool solid_at(const std::vector<std::uint32_t>& mask, const Cell3& dims, const Cell3& c) {
    return mask[linear(c, dims)] == 1;
}

// `vec4` counts groups of four floats and q picks the component, so the region bases in the pair
// are vec4 counts, not float counts.
float& mom_at(NestedPairReference& pair, std::uint32_t vec4, int q) { return pair.mom[4 * std::size_t{vec4} + q]; }
float mom_at(const NestedPairReference& pair, std::uint32_t vec4, int q) { return pair.mom[4 * std::size_t{vec4} + q]; }

// A fine cell and direction reflected back into the grid across a touching plane or floor.
void reflect(Cell3& c, int& q, bool sym_z, bool floor_y) {
    // The plane lies between cells -1 and 0, so -1 maps to 0 and -2 to 1. The direction is
    // mirrored together with the cell, since a packet crossing the plane continues with that
    // component reversed.
    if (sym_z && c[2] < 0) {
        c[2] = -c[2] - 1;
        q = d3q27_mirror(q, {1, 1, -1});
    }
    if (floor_y && c[1] < 0) {
        c[1] = -c[1] - 1;
        q = d3q27_mirror(q, {1, -1, 1});
    }
}

// Reads one collected value of a ghost. Each ghost owns 14 vec4, and `slot` is 0 or 7 to choose
// the half of one sub-step. Cells that are not ghosts give 0, which lets the restriction sum over
// candidates without sorting them first.
float ghost_slot(const NestedPairReference& pair, const Cell3& h, int q, std::uint32_t slot) {
    if (pair.lr) {
        if (!in_grid(h, pair.child_dims)) return 0.0f;
        const std::uint32_t code = pair.lr->fine_codes[linear(h, pair.child_dims)];
        if (code >= kLrFineOff) return 0.0f;
        return mom_at(pair, pair.lr_slot_base + 14 * code + slot + q / 4, q % 4);
    }
    const Cell3 g0 = ghost_offset(pair.box.touch);
    if (!fine_ghost(h, pair.child_dims, g0)) return 0.0f;
    return mom_at(pair, pair.slot_base + 14 * box_surface_index(h, pair.child_dims) + slot + q / 4, q % 4);
}

// The result is in box coordinates, where 0 is the box's low cell and -1 the shell beside it. With
// offset 1, child index 0 gives -1, while 1 and 2 both give 0.
Cell3 parent_of(const NestedPairReference& pair, const Cell3& c) {
    const Cell3 g0 = ghost_offset(pair.box.touch);
    return {floor_half(c[0] - g0[0]), floor_half(c[1] - g0[1]), floor_half(c[2] - g0[2])};
}

// Inverse of linear for the same dims.
Cell3 cell_at(std::uint32_t index, const Cell3& dims) {
    const int i = static_cast<int>(index);
    return {i % dims[0], i / dims[0] % dims[1], i / (dims[0] * dims[1])};
}

// The ghosts of the child grid in the order their kernels number them.
std::vector<Cell3> ghost_cells(const NestedPairReference& pair) {
    std::vector<Cell3> out;
    if (pair.lr) {
        for (const std::uint32_t g : pair.lr->list_g) out.push_back(cell_at(g, pair.child_dims));
        return out;
    }
    const Cell3 g0 = ghost_offset(pair.box.touch);
    for_each_cell(pair.child_dims, [&](const Cell3& c) {
        if (fine_ghost(c, pair.child_dims, g0)) out.push_back(c);
    });
    return out;
}

// Where direction q of ghost c comes from: the fine cell (its parent cell holds the saved
// value), the saved direction, and whether the floor bounces it back with its motion.
struct ExplodeSource {
    Cell3 cell;
    int q = 0;
    bool moving_floor = false;
};

// In the first pass a ghost takes the saved value of its own parent cell; in the second it looks
// one fine cell upstream, which can fall below a touching side.
ExplodeSource explode_source(const NestedPairReference& pair, const Cell3& c, int q, bool second_pass) {
    ExplodeSource from{second_pass ? sub(c, dir(q)) : c, q, false};
    if (from.cell[1] < 0 && (pair.box.touch & 1u) != 0) {
        // A floor code above 1.5 mirrors the packet at the floor: upstream y is -1 there and its
        // mirror image is 0. Any other code bounces it back, so the source becomes the ghost
        // itself with the opposite direction, and the floor's motion is added later.
        if (pair.floor_code > 1.5f) {
            from.cell[1] = 0;
            from.q = d3q27_mirror(q, {1, -1, 1});
        } else {
            from = {c, d3q27_opposite(q), true};
        }
    }
    if (from.cell[2] < 0 && (pair.box.touch & 2u) != 0) {
        from.cell[2] = -from.cell[2] - 1;
        // Mirrors `from.q` rather than q, so that a packet crossing both floor and plane at an
        // edge keeps the floor's reflection too.
        from.q = d3q27_mirror(from.q, {1, 1, -1});
    }
    return from;
}

// The word of `mom` plus one that holds saved direction q of parent cell L, 0 when L is no
// shell cell.
std::uint32_t lr_saved_word(const NestedPairReference& pair, const Cell3& L, int q) {
    const Cell3 s = add(L, {1, 1, 1});
    if (!in_grid(s, shell_size(pair.box))) return 0;
    const std::uint32_t code = pair.lr->shell_codes[linear(s, shell_size(pair.box))];
    if (code >= pair.lr->list_s.size()) return 0;
    // Each shell cell holds 7 vec4, that is 28 floats for 27 directions. With base 0, code 2 and q
    // 5 the result is (14 + 1) * 4 + 1 + 1 = 62, meaning float 61. The extra 1 keeps 0 free to
    // mean no shell cell.
    return (pair.lr_saved_base + 7 * code + static_cast<std::uint32_t>(q / 4)) * 4 + static_cast<std::uint32_t>(q % 4) + 1;
}

// The saved direction q of parent cell `L` (box coordinates) when it is a shell cell.
std::optional<float> lr_saved(const NestedPairReference& pair, const Cell3& L, int q) {
    const std::uint32_t word = lr_saved_word(pair, L, q);
    if (word == 0) return std::nullopt;
    return pair.mom[word - 1];
}

// Only live cells send packets: with local refinement the ghost and off cells are not
// stepped, and in whole-box nesting every cell but a ghost is.
bool live_child_cell(const NestedPairReference& pair, const Cell3& s) {
    const Cell3& f = pair.child_dims;
    if (!in_grid(s, f) || solid_at(pair.child_mask, f, s)) return false;
    if (pair.lr) return pair.lr->fine_codes[linear(s, f)] == kLrFineActive;
    return !fine_ghost(s, f, ghost_offset(pair.box.touch));
}

// The child cell that sends direction q into ghost c, and the direction it stores it under.
std::pair<Cell3, int> collect_source(const NestedPairReference& pair, const Cell3& c, int q) {
    Cell3 s = sub(c, dir(q));
    int qs = q;
    reflect(s, qs, (pair.box.touch & 2u) != 0, (pair.box.touch & 1u) != 0 && pair.floor_code > 1.5f);
    return {s, qs};
}

}  // namespace

NestedPairReference nested_lr_pair_reference(Cell3 parent_dims, std::vector<std::uint32_t> parent_mask,
                                             TransferBox box, std::vector<std::uint32_t> child_mask,
                                             std::span<const std::uint8_t> marks) {
    // Builds the whole-box pair first, because the refined regions are appended behind its buffer
    // and their bases follow from its size.
    NestedPairReference pair =
        nested_pair_reference(parent_dims, std::move(parent_mask), box, std::move(child_mask));
    const PreciseParentBox parent_box{box.lo, box.hi};
    const GridDims dims{static_cast<std::uint32_t>(parent_dims[0]), static_cast<std::uint32_t>(parent_dims[1]),
                        static_cast<std::uint32_t>(parent_dims[2])};
    pair.lr = classify_lr(parent_box, box.touch, dims, marks);
    // The box's dense regions stay reserved (the macro region is shared by both forms).
    pair.lr_saved_base = static_cast<std::uint32_t>(pair.mom.size() / 4);
    pair.lr_slot_base = pair.lr_saved_base + static_cast<std::uint32_t>(7 * pair.lr->list_s.size());
    // Resizes and clears the whole buffer, so it has to come before any save, gather or keep step.
    pair.mom.assign(4 * (std::size_t{pair.lr_slot_base} + 14 * pair.lr->list_g.size()), 0.0f);
    return pair;
}

NestedPairReference nested_pair_reference(Cell3 parent_dims, std::vector<std::uint32_t> parent_mask, TransferBox box,
                                          std::vector<std::uint32_t> child_mask) {
    const Cell3 s = shell_size(box);
    const Cell3 n = box_size(box);
    const Cell3 g0 = ghost_offset(box.touch);
    // Two child cells per parent cell, one high ghost layer, and a low one where the offset is 1:
    // 4 parent cells give 10, or 9 on a touching side.
    const Cell3 f{2 * n[0] + 1 + g0[0], 2 * n[1] + 1 + g0[1], 2 * n[2] + 1 + g0[2]};
    // Counts the cells on the surface of a box: two full z faces plus a ring per slice between
    // them. A 3 × 3 × 3 box gives 18 + 8 = 26. It must agree with the numbering in
    // box_surface_index, since it sizes the regions indexed by it.
    const auto surface = [](const Cell3& d) {
        return static_cast<std::uint32_t>(2 * d[0] * d[1] + (d[2] - 2) * (2 * d[0] + 2 * (d[1] - 2)));
    };
    // Braced initialisers are evaluated in order, so both levels read the masks before the later
    // entries move them away.
    NestedPairReference pair{AbLevelReference(parent_dims, parent_mask, true),
                             AbLevelReference(f, child_mask, true),
                             parent_dims,
                             f,
                             std::move(parent_mask),
                             std::move(child_mask),
                             box,
                             0.0f,
                             0.0f,
                             0,
                             0,
                             0,
                             {},
                             std::nullopt,
                             0,
                             0};
    pair.save_base = 0;
    // Regions in vec4: 7 per shell surface cell for saved directions, then one per cell of the
    // full shell box for velocity and density, then 14 per child surface cell for collected
    // packets.
    pair.macro_base = 7 * surface(s);
    pair.slot_base = pair.macro_base + static_cast<std::uint32_t>(s[0] * s[1] * s[2]);
    pair.mom.assign(4 * (std::size_t{pair.slot_base} + 14 * surface(f)), 0.0f);
    return pair;
}

// Numbers the surface as low z face, high z face, then each middle slice as its y = 0 row, its
// last row and the x ends in pairs. In a 3 × 3 × 3 box, (2, 1, 1) gives 18 + 6 + 0 + 1 = 25, the
// last number. An interior cell would get the number of the low x end of its row, so callers must
// rule it out.
std::uint32_t box_surface_index(const Cell3& l, const Cell3& f) {
    const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
    const std::uint32_t face = u(f[0] * f[1]);
    if (l[2] == 0) return u(l[0] + f[0] * l[1]);
    if (l[2] == f[2] - 1) return face + u(l[0] + f[0] * l[1]);
    const std::uint32_t slice = 2 * face + u(l[2] - 1) * u(2 * f[0] + 2 * (f[1] - 2));
    if (l[1] == 0) return slice + u(l[0]);
    if (l[1] == f[1] - 1) return slice + u(f[0] + l[0]);
    return slice + u(2 * f[0] + 2 * (l[1] - 1)) + (l[0] == f[0] - 1 ? 1u : 0u);
}

bool fine_ghost(const Cell3& c, const Cell3& f, const Cell3& g0) {
    if (!in_grid(c, f)) return false;
    for (int a = 0; a < 3; ++a) {
        // The high layer is a ghost on each axis, the low one only where the offset leaves room
        // for it.
        if (c[a] == f[a] - 1 || (c[a] == 0 && g0[a] == 1)) return true;
    }
    return false;
}

void reference_save(NestedPairReference& pair, int parity) {
    const Cell3 s = shell_size(pair.box);
    if (pair.lr) {
        for (std::size_t j = 0; j < pair.lr->list_s.size(); ++j) {
            const Cell3 c = add(sub(pair.box.lo, {1, 1, 1}), cell_at(pair.lr->list_s[j], s));
            const std::uint32_t base = pair.lr_saved_base + 7 * static_cast<std::uint32_t>(j);
            // The pull is made at the neighbour c + dir(q), so direction q of the shell cell is
            // saved as that neighbour would receive it.
            for (int q = 0; q < kDirections; ++q) mom_at(pair, base, q) = pair.parent.pull(parity, q, add(c, dir(q)));
            mom_at(pair, base + 6, 3) = 0.0f;
        }
        return;
    }
    for_each_cell(s, [&](const Cell3& l) {
        const Cell3 c = add(sub(pair.box.lo, {1, 1, 1}), l);
        // Surface positions outside the parent grid have no cell to read; their entries are left
        // as they were.
        if (!on_surface(l, s) || !shell(pair, c)) return;
        const std::uint32_t base = pair.save_base + 7 * box_surface_index(l, s);
        for (int q = 0; q < kDirections; ++q) mom_at(pair, base, q) = pair.parent.pull(parity, q, add(c, dir(q)));
        mom_at(pair, base + 6, 3) = 0.0f;
    });
}

float reference_explode_value(const NestedPairReference& pair, const Cell3& c, int q, bool second_pass) {
    const ExplodeSource from = explode_source(pair, c, q, second_pass);
    const Cell3& src = from.cell;
    const int qq = from.q;
    // Momentum given by a floor moving along x, using the arriving direction q and not the
    // reversed one that was looked up. For direction (1, 1, 0), with weight 1/54, this adds
    // floor_speed / 9.
    const float extra =
        from.moving_floor ? 6.0f * d3q27_weight(q) * static_cast<float>(D3q27Directions[q][0]) * pair.floor_speed : 0.0f;
    if (pair.lr) {
        const auto from = lr_saved(pair, parent_of(pair, src), qq);
        // A source whose parent is no shell cell, such as one inside the box, falls back to the
        // ghost's own parent with the same direction; if that fails too, the value is 0.
        const auto own = from ? from : lr_saved(pair, parent_of(pair, c), qq);
        return own.value_or(0.0f) + extra;
    }
    const Cell3 g0 = ghost_offset(pair.box.touch);
    const Cell3 s = shell_size(pair.box);
    Cell3 l{};
    bool interior = true;
    for (int a = 0; a < 3; ++a) {
        l[a] = std::clamp(floor_half(src[a] - g0[a]), -1, s[a] - 2) + 1;
        interior = interior && l[a] > 0 && l[a] < s[a] - 1;
    }
    // A source inside the box has no saved entry, so it counts as 0. This test also keeps interior
    // cells away from box_surface_index.
    const float saved = interior ? 0.0f : mom_at(pair, pair.save_base + 7 * box_surface_index(l, s) + qq / 4, qq % 4);
    return saved + extra;
}

// Resolves the lookups of reference_explode_value once into 56 columns of one word per ghost: the
// ghost's word element, 27 directions for each pass, and its linear index. Column comes before
// ghost: with 100 ghosts, pass 1, q 3 and ghost 7 sit at (1 + 27 + 3) * 100 + 7 = 3107. It needs
// `pair.lr`.
std::vector<std::uint32_t> reference_explode_plan(const NestedPairReference& pair) {
    const std::vector<Cell3> ghosts = ghost_cells(pair);
    const std::size_t ng = ghosts.size();
    std::vector<std::uint32_t> plan(56 * ng, 0u);
    for (std::size_t j = 0; j < ng; ++j) {
        const Cell3& c = ghosts[j];
        plan[j] = kPlanEntry | pair.child.word_element(c, 0);
        for (int pass = 0; pass < 2; ++pass) {
            for (int q = 0; q < kDirections; ++q) {
                const ExplodeSource from = explode_source(pair, c, q, pass == 1);
                std::uint32_t w = lr_saved_word(pair, parent_of(pair, from.cell), from.q);
                if (w == 0) w = lr_saved_word(pair, parent_of(pair, c), from.q);
                plan[(1 + 27 * pass + q) * ng + j] = kPlanEntry | (from.moving_floor ? kPlanMovingFloor : 0u) | w;
            }
        }
        plan[55 * ng + j] = kPlanEntry | static_cast<std::uint32_t>(linear(c, pair.child_dims));
    }
    return plan;
}

float reference_planned_explode_value(const NestedPairReference& pair, std::uint32_t entry, int q) {
    // Drops the entry and floor flags. A remaining 0 means no saved value, otherwise the float
    // index is one less.
    const std::uint32_t w = entry & 0x1FFFFFFFu;
    const float saved = w != 0 ? pair.mom[w - 1] : 0.0f;
    if ((entry & kPlanMovingFloor) == 0) return saved;
    return saved + 6.0f * d3q27_weight(q) * static_cast<float>(D3q27Directions[q][0]) * pair.floor_speed;
}

std::vector<std::uint32_t> reference_collect_plan(const NestedPairReference& pair) {
    const std::vector<Cell3> ghosts = ghost_cells(pair);
    // Ghost by ghost here, 26 words each, unlike the explode plan; q 0 does not move and has no
    // entry. A word left at 0 means that no live cell sends in that direction.
    std::vector<std::uint32_t> plan(26 * ghosts.size(), 0u);
    for (std::size_t j = 0; j < ghosts.size(); ++j) {
        for (int q = 1; q < kDirections; ++q) {
            const auto [s, qs] = collect_source(pair, ghosts[j], q);
            if (!live_child_cell(pair, s)) continue;
            // Two 16-bit codes share a word, so bit 29 holds the half and not a floor flag: stored
            // direction 5 is in the high half of element 2.
            plan[26 * j + q - 1] = kPlanEntry | static_cast<std::uint32_t>(qs & 1) << 29 |
                                   (pair.child.word_element(s, qs / 2) + 1);
        }
    }
    return plan;
}

float reference_planned_collect_value(const NestedPairReference& pair, int copy, std::uint32_t entry, int q) {
    if (entry == 0) return 0.0f;
    const std::uint32_t word = pair.child.copy(copy)[(entry & 0x1FFFFFFFu) - 1];
    const bool high = (entry & (1u << 29)) != 0;
    return ab_decode(q, static_cast<std::uint16_t>(high ? word >> 16 : word & 0xffffu));
}

void reference_explode(NestedPairReference& pair, bool second_pass, std::vector<Field4>* fields) {
    // The first pass fills the ghosts of copy 0 and the second those of copy 1, while
    // reference_collect reads copy 1 for the first sub-step and copy 0 for the second.
    const int copy = second_pass ? 1 : 0;
    for (const Cell3& c : ghost_cells(pair)) {
        float rho = 0.0f;
        Vec3f m{0.0f, 0.0f, 0.0f};
        for (int q = 0; q < kDirections; ++q) {
            const float v = reference_explode_value(pair, c, q, second_pass);
            pair.child.set(copy, q, c, v);
            rho += v;
            for (int a = 0; a < 3; ++a) m[a] += v * static_cast<float>(D3q27Directions[q][a]);
        }
        // The unused high half of the last word is written as code 0.
        pair.child.copy(copy)[pair.child.word_element(c, 13)] &= 0xFFFFu;
        // Ghost fields are written in the first pass only, and the caller's vector must already
        // cover the whole child grid.
        if (fields == nullptr || second_pass) continue;
        // Keeps the division finite when a ghost receives no packets; the stored density stays the
        // unclamped sum.
        const float r = std::max(rho, 1e-6f);
        (*fields)[linear(c, pair.child_dims)] = {m[0] / r, m[1] / r, m[2] / r, rho};
    }
}

void reference_collect(NestedPairReference& pair, bool first_substep) {
    const Cell3& f = pair.child_dims;
    const int copy = first_substep ? 1 : 0;
    const auto slot_of = [&](const Cell3& c) {
        if (pair.lr) return pair.lr_slot_base + 14 * pair.lr->fine_codes[linear(c, f)];
        return pair.slot_base + 14 * box_surface_index(c, f);
    };
    for (const Cell3& c : ghost_cells(pair)) {
        // The first sub-step goes to the upper 7 vec4 and the second to the lower 7.
        // reference_restrict relies on this split, so both must be collected before it runs.
        const std::uint32_t base = slot_of(c) + (first_substep ? 7 : 0);
        // Runs to 28 so that the rest direction and the spare component are overwritten with 0
        // along with the others.
        for (int q = 0; q < 28; ++q) {
            float v = 0.0f;
            if (q >= 1 && q < kDirections) {
                const auto [s, qs] = collect_source(pair, c, q);
                if (live_child_cell(pair, s)) v = pair.child.get(copy, qs, s);
            }
            mom_at(pair, base + q / 4, q % 4) = v;
        }
    }
}

void reference_gather(NestedPairReference& pair, std::span<const Field4> child_field) {
    const Cell3 g0 = ghost_offset(pair.box.touch);
    const Cell3 s = shell_size(pair.box);
    for_each_cell(box_size(pair.box), [&](const Cell3& l) {
        // With refinement, only covered cells take their fields from the child;
        // reference_keep_parent_fields fills the rest of the region.
        if (pair.lr && shell_code(pair, add(pair.box.lo, l)) != kLrShellCovered) return;
        float rs = 0.0f;
        Vec3f m{0.0f, 0.0f, 0.0f};
        float k = 0.0f;
        for (int o = 0; o < 8; ++o) {
            const Cell3 cf = add(add(Cell3{2 * l[0], 2 * l[1], 2 * l[2]}, Cell3{o & 1, (o >> 1) & 1, (o >> 2) & 1}), g0);
            if (solid_at(pair.child_mask, pair.child_dims, cf)) continue;
            const Field4& v = child_field[linear(cf, pair.child_dims)];
            rs += v[3];
            // Weights velocity by density so that momentum is preserved: densities 1 and 3 with
            // velocities 0.1 and 0.3 give 1.0 / 4 = 0.25, and a mean density of 2.
            for (int a = 0; a < 3; ++a) m[a] += v[3] * v[a];
            k += 1.0f;
        }
        // With all eight child cells solid the result is velocity 0 and density 1, and neither
        // division below is by zero.
        if (k < 0.5f) {
            rs = 1.0f;
            k = 1.0f;
        }
        const std::uint32_t at = pair.macro_base + static_cast<std::uint32_t>(linear(add(l, {1, 1, 1}), s));
        for (int a = 0; a < 3; ++a) mom_at(pair, at, a) = m[a] / rs;
        mom_at(pair, at, 3) = rs / k;
    });
}

void reference_keep_parent_fields(NestedPairReference& pair, std::span<const Field4> parent_field) {
    const Cell3 s = shell_size(pair.box);
    for_each_cell(s, [&](const Cell3& l) {
        const Cell3 c = add(sub(pair.box.lo, {1, 1, 1}), l);
        // Skips covered cells so that the values from reference_gather survive, whichever of the
        // two runs first. The code lookup needs `pair.lr`.
        if (!in_grid(c, pair.parent_dims) || shell_code(pair, c) == kLrShellCovered) return;
        const std::uint32_t at = pair.macro_base + static_cast<std::uint32_t>(linear(l, s));
        for (int a = 0; a < 4; ++a) mom_at(pair, at, a) = parent_field[linear(c, pair.parent_dims)][a];
    });
}

// Gives child cells that are switched off the velocity and density of their parent cell, so the
// children of one parent share a value. It needs `pair.lr` and a macro region already filled.
void reference_fill(const NestedPairReference& pair, std::span<Field4> child_field) {
    const Cell3 s = shell_size(pair.box);
    for_each_cell(pair.child_dims, [&](const Cell3& c) {
        if (pair.lr->fine_codes[linear(c, pair.child_dims)] != kLrFineOff) return;
        const Cell3 l = add(parent_of(pair, c), {1, 1, 1});
        if (!in_grid(l, s)) return;
        const std::uint32_t at = pair.macro_base + static_cast<std::uint32_t>(linear(l, s));
        child_field[linear(c, pair.child_dims)] = {mom_at(pair, at, 0), mom_at(pair, at, 1), mom_at(pair, at, 2),
                                                   mom_at(pair, at, 3)};
    });
}

// One entry per box cell, without the shell, x fastest. Solid parent cells get velocity 0 and
// density 1 whatever the macro region holds.
std::vector<Field4> reference_restricted_fields(const NestedPairReference& pair) {
    std::vector<Field4> out;
    const Cell3 s = shell_size(pair.box);
    for_each_cell(box_size(pair.box), [&](const Cell3& l) {
        const Cell3 c = add(pair.box.lo, l);
        if (solid_at(pair.parent_mask, pair.parent_dims, c)) {
            out.push_back({0.0f, 0.0f, 0.0f, 1.0f});
            return;
        }
        const std::uint32_t at = pair.macro_base + static_cast<std::uint32_t>(linear(add(l, {1, 1, 1}), s));
        out.push_back({mom_at(pair, at, 0), mom_at(pair, at, 1), mom_at(pair, at, 2), mom_at(pair, at, 3)});
    });
    return out;
}

// Replaces, in covered parent cells, just the directions that point at a shell cell; the others
// keep the parent's own values.
void reference_restrict(NestedPairReference& pair, int parity) {
    const Cell3 g0 = ghost_offset(pair.box.touch);
    const bool sym_z = (pair.box.touch & 2u) != 0;
    const bool floor_y = (pair.box.touch & 1u) != 0 && pair.floor_code > 1.5f;
    for_each_cell(box_size(pair.box), [&](const Cell3& l) {
        const Cell3 c = add(pair.box.lo, l);
        if (solid_at(pair.parent_mask, pair.parent_dims, c)) return;
        if (pair.lr && shell_code(pair, c) != kLrShellCovered) return;
        for (int q = 1; q < kDirections; ++q) {
            const Cell3 big = add(c, dir(q));
            Cell3 mirrored = big;
            int unused = q;
            // The mirrored neighbour serves only the shell test. The child cells below start from
            // the unmirrored one and are reflected singly, each with its own direction.
            reflect(mirrored, unused, sym_z, floor_y);
            if (!shell(pair, mirrored)) continue;
            const Cell3 L = sub(big, pair.box.lo);
            float sum = 0.0f;
            for (int o = 0; o < 8; ++o) {
                Cell3 h = add(add(Cell3{2 * L[0], 2 * L[1], 2 * L[2]}, Cell3{o & 1, (o >> 1) & 1, (o >> 2) & 1}), g0);
                Cell3 g = sub(h, dir(q));
                int qh = q;
                int qg = q;
                reflect(h, qh, sym_z, floor_y);
                reflect(g, qg, sym_z, floor_y);
                // Packets that entered h in the first sub-step are joined by those that entered
                // one cell upstream in the second. Across a plain box face in whole-box nesting,
                // four of the eight h and four of the eight g are ghosts, so eight values are
                // summed and the factor 0.125 makes their mean.
                sum += ghost_slot(pair, h, qh, 7) + ghost_slot(pair, g, qg, 0);
            }
            pair.parent.set(parity, q, c, sum * 0.125f);
        }
    });
}

}  // namespace kestrum
