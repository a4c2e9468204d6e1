/*
 * Carries populations and macroscopic fields between a parent grid and the finer box inside it,
 * one cell at a time and in plain loops. One cycle runs save, explode, collect at sub-step 0,
 * explode, collect at sub-step 1, optionally gather, then restrict; the caller advances the
 * child's parity between each explode and its collect. The reference's `stage` rises from 0
 * through these calls, a call made out of turn is refused, and restrict sets it back to 0. Parent
 * values reach the child through `saved`; child values return through `collected` and `gathered`.
 * The rest is the index arithmetic these steps share: periodic storage, shell numbering and
 * parent/child coordinates.
 */
#include "amr/fast_refinement.hpp"

#include <algorithm>
#include <cmath>

#include "core/fatal_error.hpp"

namespace kestrum {

namespace {

using Dirs = D3q19Directions;
using Cell = FastRefinementCell;
using Dims = GridDims;

// Keeps fine coordinates within int32: a box shorter than 2^29 cells gives a fine size of at most
// about 2^30 + 2.
constexpr std::uint32_t kMaxParentDim = 1u << 29;
constexpr std::uint64_t kMaxFineCells = (1u << 26) - 1;

// Cells per direction block, rounded up to an even number: 27 cells take 28 slots, 28 cells stay
// at 28. Array sizes and `refinement_cell_index` must use the same stride.
std::uint64_t even_stride(const Dims& d) { return (d.cells() + 1) & ~std::uint64_t{1}; }

// Remainder in [0, n) for negative input too: -1 with n = 10 gives 9, where plain % gives -1. `n`
// must not be zero.
std::int64_t euclid(std::int64_t v, std::uint32_t n) {
    const auto size = static_cast<std::int64_t>(n);
    const std::int64_t r = v % size;
    return r < 0 ? r + size : r;
}

// Storage index with x running fastest; a coordinate outside the grid wraps round to the opposite
// side. Callers that must not wrap test `inside` first.
std::uint64_t wrapped_index(const Cell& c, const Dims& d) {
    const std::int64_t x = euclid(c[0], d[0]), y = euclid(c[1], d[1]), z = euclid(c[2], d[2]);
    return static_cast<std::uint64_t>(x + std::int64_t{d[0]} * (y + std::int64_t{d[1]} * z));
}

bool inside(const Cell& c, const Dims& d) {
    for (int a = 0; a < 3; ++a)
        if (c[a] < 0 || c[a] >= static_cast<std::int64_t>(d[a])) return false;
    return true;
}

// The box plus one parent cell on each side, so box-local coordinate -1 becomes border coordinate
// 0.
Dims border_dims(const FastRefinementLayout& l) {
    return {l.box_size[0] + 2, l.box_size[1] + 2, l.box_size[2] + 2};
}

// Number of fine layers below the box's first child on this axis: 1 on a free side, 0 where the
// box touches the floor or symmetry plane. It is the offset between fine coordinates and doubled
// parent coordinates.
std::int32_t ghost(const FastRefinementLayout& l, int axis) { return 1 - l.face_flags[axis]; }

// The last fine layer of each axis is halo; the first is halo only where the box does not touch a
// boundary, because a touching side has no layer below its first child.
bool is_halo(const Cell& c, const FastRefinementLayout& l) {
    for (int a = 0; a < 3; ++a) {
        if (c[a] == static_cast<std::int32_t>(l.fine_dims[a]) - 1) return true;
        if (c[a] == 0 && l.face_flags[a] == 0) return true;
    }
    return false;
}

// Rule of the floor and the symmetry plane for fine positions: z first, then y.
Cell reflect_fine(Cell c, std::size_t& d, const FastRefinementReference& ref) {
    // The mirror plane lies on the face between cells -1 and 0, so -1 maps to 0 and -2 to 1. The
    // direction must be mirrored along with the position; near an edge both branches apply to the
    // same `d`.
    if (ref.layout.face_flags[2] != 0 && c[2] < 0) {
        c[2] = -c[2] - 1;
        d = mirror(d, 1, 1, -1);
    }
    if (ref.floor_mirror && c[1] < 0) {
        c[1] = -c[1] - 1;
        d = mirror(d, 1, -1, 1);
    }
    return c;
}

// The cell a population moving along `q` came from one step earlier.
Cell step_back(const Cell& c, std::size_t q) {
    const auto& e = Dirs::vectors[q];
    return {c[0] - e[0], c[1] - e[1], c[2] - e[2]};
}

// Box-local parent cell of a fine position; halves round toward minus infinity.
std::int32_t parent_coordinate(std::int32_t f, std::int32_t g) {
    // With g = 1, fine cell 0 gives floor(-0.5) = -1, the ring cell, and fine cells 1 and 2 both
    // give 0. Integer division would round -1/2 to 0 and put the halo cell inside the box.
    return static_cast<std::int32_t>(std::floor(static_cast<double>(f - g) / 2.0));
}

// A box-local parent cell on the ring around the box that the save holds: not below a floor
// or behind a symmetry plane the box touches.
bool on_saved_ring(const FastRefinementLayout& l, const Cell& p) {
    if ((l.face_flags[1] != 0 && p[1] < 0) || (l.face_flags[2] != 0 && p[2] < 0)) return false;
    bool on_ring = false;
    for (int a = 0; a < 3; ++a) {
        const auto s = static_cast<std::int32_t>(l.box_size[a]);
        if (p[a] < -1 || p[a] > s) return false;
        on_ring = on_ring || p[a] == -1 || p[a] == s;
    }
    // Cells within the box pass the range test above but have no coordinate at -1 or `s`, so they
    // are rejected here.
    return on_ring;
}

// The saved value of a box-local parent cell, clamped onto the ring; 0 inside the box.
float saved_value(const FastRefinementReference& ref, const Cell& p, std::size_t q) {
    const auto& l = ref.layout;
    Cell r;
    bool in_box = true;
    for (int a = 0; a < 3; ++a) {
        const auto s = static_cast<std::int32_t>(l.box_size[a]);
        // The +1 turns box-local coordinates into border coordinates 0 to s + 1; p = -3 is clamped
        // to -1 and lands on 0.
        r[a] = std::clamp(p[a], -1, s) + 1;
        in_box = in_box && r[a] > 0 && r[a] < s + 1;
    }
    // `cell_to_shell_index` is empty for interior cells, so the `in_box` test has to come before
    // the dereference.
    return in_box ? 0.0f : checked_at(ref.saved, *cell_to_shell_index(r, border_dims(l)) * 19 + q);
}

// The saved state at a fine position, as the explode kernel reads it: weights 3/4 and 1/4
// along every axis on which the parent cell and its neighbour toward the position are both
// on the ring, held constant along the others.
float saved_interpolated(const FastRefinementReference& ref, const Cell& src, std::size_t q) {
    const auto& l = ref.layout;
    Cell p, s;
    for (int a = 0; a < 3; ++a) {
        p[a] = parent_coordinate(src[a], ghost(l, a));
        // The remainder says which half of the parent cell the position occupies: 0 is the lower
        // half, whose nearer neighbour is at -1, and 1 the upper half, with its neighbour at +1.
        // Fine cell 0 with one ghost layer has parent -1 and remainder 1, so it leans toward the
        // box.
        s[a] = src[a] - ghost(l, a) - 2 * p[a] == 0 ? -1 : 1;
    }
    std::array<bool, 3> ok{};
    const bool own_ok = on_saved_ring(l, p);
    for (int a = 0; a < 3; ++a) {
        Cell n = p;
        n[a] += s[a];
        ok[a] = own_ok && on_saved_ring(l, n);
    }
    const float own = saved_value(ref, p, q);
    float sum = 0.0f;
    // Each bit of `o` picks the parent cell or its neighbour on one axis. An axis that is not `ok`
    // drops its neighbour corners and keeps weight 1 for the rest, so the weights still add up to
    // 1: two usable axes give 9/16, 3/16, 3/16 and 1/16.
    for (int o = 0; o < 8; ++o) {
        const Cell b{o & 1, (o >> 1) & 1, (o >> 2) & 1};
        float w = 1.0f;
        bool skip = false;
        for (int a = 0; a < 3; ++a) {
            if (b[a] == 1) {
                skip = skip || !ok[a];
                w *= 0.25f;
            } else if (ok[a]) {
                w *= 0.75f;
            }
        }
        if (skip) continue;
        const Cell corner{p[0] + b[0] * s[0], p[1] + b[1] * s[1], p[2] + b[2] * s[2]};
        // A diagonal corner can leave the ring although both single steps stay on it: from (-1,
        // -1, 5), the cells (0, -1, 5) and (-1, 0, 5) are on the ring but (0, 0, 5) is inside the
        // box. Such a corner uses the parent cell's own value.
        sum += w * (on_saved_ring(l, corner) ? saved_value(ref, corner, q) : own);
    }
    return sum;
}

// Child `k` of a box-local parent cell, its bits 0, 1 and 2 giving the x, y and z offset. For a
// ring cell some children fall outside the fine grid: parent -1 with one ghost layer has children
// at -1 and 0.
Cell child_cell(const FastRefinementLayout& l, const Cell& parent_local, int k) {
    return {2 * parent_local[0] + ghost(l, 0) + (k & 1), 2 * parent_local[1] + ghost(l, 1) + ((k >> 1) & 1),
            2 * parent_local[2] + ghost(l, 2) + ((k >> 2) & 1)};
}

// Checks the array lengths that the later index arithmetic relies on, so each transfer step calls
// it before touching a level.
bool level_fits(const FastLevelState& level, const Dims& dims) {
    const std::uint64_t n = dims.cells();
    return level.dims == dims && level.populations.size() == 19 * even_stride(dims) &&
           level.fields.size() == n && level.mask.size() == n;
}

// Turns the step count into the parity argument of `refinement_cell_index`: an even count reads
// with 1, an odd count with 0. A freshly built level has count 0 and is therefore written with
// parity 1.
std::uint32_t storage_parity(const FastLevelState& level) {
    return 1u - static_cast<std::uint32_t>(level.parity % 2);
}

std::uint16_t& code_at(FastLevelState& level, const Cell& c, std::size_t q, std::uint32_t p) {
    return checked_at(level.populations, refinement_cell_index(c, level.dims, q, p));
}

float decoded_at(const FastLevelState& level, const Cell& c, std::size_t q, std::uint32_t p) {
    return decode_population(q, checked_at(level.populations, refinement_cell_index(c, level.dims, q, p)));
}

std::expected<void, FastRefinementError> order_error() {
    return std::unexpected(FastRefinementError::Order);
}

std::expected<void, FastRefinementError> data_error() {
    return std::unexpected(FastRefinementError::Data);
}

// Walks the whole shell but passes on only halo cells, since the shell also holds the faces lying
// on the floor or symmetry plane. The index given to `body` is the shell index, which is also the
// cell's position in `collected`.
template <typename F>
void for_each_halo_cell(const FastRefinementLayout& l, F&& body) {
    const std::uint64_t n = shell_size(l.fine_dims);
    for (std::uint64_t s = 0; s < n; ++s) {
        const Cell c = shell_index_to_cell(s, l.fine_dims);
        if (is_halo(c, l)) body(s, c);
    }
}

template <typename F>
void for_each_box_cell(const FastRefinementLayout& l, F&& body) {
    const std::uint64_t n = l.box_size.cells();
    for (std::uint64_t i = 0; i < n; ++i) body(unravel_cell_index(i, l.box_size[0], l.box_size[1]));
}

// `gathered` includes the border, hence the shift by one from box-local coordinates.
std::uint64_t gathered_index(const FastRefinementLayout& l, const Cell& local) {
    return wrapped_index({local[0] + 1, local[1] + 1, local[2] + 1}, border_dims(l));
}

// Collected value of a fine position (after the mirrors) when it is a halo cell.
float collected_at(const FastRefinementReference& ref, Cell c, std::size_t q, std::size_t base) {
    // The mirrors change the direction as well as the cell, so the lookup uses `d`. `base` selects
    // one of the two sets of 19 values held per shell cell, one for each child sub-step.
    std::size_t d = q;
    c = reflect_fine(c, d, ref);
    if (!inside(c, ref.layout.fine_dims) || !is_halo(c, ref.layout)) return 0.0f;
    const std::uint64_t s = *cell_to_shell_index(c, ref.layout.fine_dims);
    return checked_at(ref.collected, s * 38 + base + d);
}

// Parent neighbour test of restrictC: outside the box, inside the grid, next to the box.
bool restrict_neighbour(const FastRefinementReference& ref, Cell n) {
    const auto& l = ref.layout;
    // Mirroring comes before the range tests, so a neighbour below the floor counts as the cell it
    // reflects onto. From a box cell at y = 0 on the low x side, (-1, -1, 0) folds to a cell
    // beside the box and is accepted, while (0, -1, 0) folds back into the box and is refused.
    // Without the floor mirror, a cell below the floor fails `inside`.
    if (ref.floor_mirror && l.face_flags[1] != 0 && n[1] < 0) n[1] = -n[1] - 1;
    if (l.face_flags[2] != 0 && n[2] < 0) n[2] = -n[2] - 1;
    if (!inside(n, l.parent_dims)) return false;
    bool in_box = true;
    for (int a = 0; a < 3; ++a) {
        const auto lo = static_cast<std::int64_t>(l.box_lo[a]);
        const auto hi = lo + static_cast<std::int64_t>(l.box_size[a]) - 1;
        if (n[a] < lo - 1 || n[a] > hi + 1) return false;
        in_box = in_box && n[a] >= lo && n[a] <= hi;
    }
    return !in_box;
}

}  // namespace

std::string_view message(FastRefinementError error) {
    switch (error) {
        case FastRefinementError::Layout:
            return "Invalid Fast refinement box, grid or unsupported box contact";
        case FastRefinementError::Data:
            return "Invalid Fast refinement storage length or numerical value";
        case FastRefinementError::Order:
            return "Fast refinement requires saveE, explode/collect for both child substeps, gather "
                   "and restrictC in source order";
    }
    return "";
}

std::string_view debug_name(FastRefinementError error) {
    switch (error) {
        case FastRefinementError::Layout: return "Layout";
        case FastRefinementError::Data: return "Data";
        case FastRefinementError::Order: return "Order";
    }
    return "";
}

// The transfer steps index by these rules without testing them again, so a layout should pass here
// before a reference is made from it.
std::expected<void, FastRefinementError> validate_fast_refinement_layout(
    const FastRefinementLayout& l) {
    const auto refuse = [] { return std::unexpected(FastRefinementError::Layout); };
    if (l.face_flags[0] != 0) return refuse();
    for (int a = 0; a < 3; ++a) {
        if (l.parent_dims[a] >= kMaxParentDim || l.face_flags[a] > 1) return refuse();
        const std::uint64_t lo = l.box_lo[a];
        const bool touching = l.face_flags[a] != 0;
        // A free side needs two parent cells below the box, one for the saved ring and one more
        // beyond it; a touching side must start exactly at 0.
        if (touching ? lo != 0 : lo < 2) return refuse();
        // An empty box at `lo` = 0 wraps this value round, which is harmless because the zero size
        // is tested first below. The box must span at least 4 cells and leave 2 beyond it: lo = 2
        // and size 4 give hi = 5 and need a parent of at least 8.
        const std::uint64_t hi = lo + l.box_size[a] - 1;
        if (l.box_size[a] == 0 || hi < lo + 3 || hi + 3 > l.parent_dims[a]) return refuse();
        // Two children per box cell plus the halo layers: a box of 4 needs 10 fine cells on a free
        // axis and 9 on a touching one.
        if (l.fine_dims[a] != 2 * std::uint64_t{l.box_size[a]} + 2 - l.face_flags[a]) return refuse();
    }
    if (l.fine_dims.cells() > kMaxFineCells) return refuse();
    return {};
}

FastRefinementReference make_fast_refinement_reference(const FastRefinementLayout& layout,
                                                       FloorKind floor_kind) {
    FastRefinementReference ref;
    ref.layout = layout;
    ref.floor_mirror = layout.face_flags[1] != 0 && is_wall_law_floor(floor_kind);
    // These buffers start at zero and keep their size from here on. Ring cells that lie outside
    // the parent grid are never saved and keep that zero. `floor_speed` also stays 0 until the
    // caller sets it.
    ref.saved.assign(19 * shell_size(border_dims(layout)), 0.0f);
    ref.collected.assign(38 * shell_size(layout.fine_dims), 0.0f);
    ref.gathered.assign(border_dims(layout).cells(), {0.0f, 0.0f, 0.0f, 0.0f});
    return ref;
}

// Maps a cell and direction to its slot. Parity 1 swaps the two blocks of each pair: q = 1 uses
// block 2 and q = 2 block 1, whereas with parity 0 each uses its own. Odd directions are stored at
// the neighbour along their vector, wrapping at the edges, and even ones at the cell itself.
// `parity` must be 0 or 1, and reader and writer must agree on it.
std::uint64_t refinement_cell_index(const Cell& cell, const Dims& dims, std::size_t q,
                                    std::uint32_t parity) {
    const std::uint64_t stride = even_stride(dims);
    if (q == 0) return wrapped_index(cell, dims);
    if (q % 2 == 0) return stride * (q - parity) + wrapped_index(cell, dims);
    const auto& e = checked_at(Dirs::vectors, q);
    return stride * (q + parity) + wrapped_index({cell[0] + e[0], cell[1] + e[1], cell[2] + e[2]}, dims);
}

// Inverse of the x-fastest index: 27 with nx = 10 and ny = 2 gives (7, 0, 1). The product nx * ny
// is widened to 64 bits so that it cannot overflow.
Cell unravel_cell_index(std::uint64_t index, std::uint32_t nx, std::uint32_t ny) {
    return {static_cast<std::int32_t>(index % nx), static_cast<std::int32_t>((index / nx) % ny),
            static_cast<std::int32_t>(index / (std::uint64_t{nx} * ny))};
}

// Two full z faces plus, for each layer between them, its perimeter with the four corners counted
// once. A 4×4×4 grid has 32 + 12 * 2 = 56. Every size must be at least 2, or the unsigned
// subtraction wraps.
std::uint64_t shell_size(const Dims& d) {
    const std::uint64_t nx = d[0], ny = d[1], nz = d[2];
    return 2 * nx * ny + (2 * nx + 2 * ny - 4) * (nz - 2);
}

// Numbers the z = 0 face first, then the top face, then each layer between: its y = 0 row, its
// last y row, and the remaining side cells alternating between low and high x. In a 4×4×4 grid,
// index 41 leaves t = 9, so z = 1 and r = 9; that is side cell 1, at (3, 1, 1).
Cell shell_index_to_cell(std::uint64_t s, const Dims& d) {
    const std::uint64_t nx = d[0], ny = d[1], face = nx * ny;
    const auto cell = [](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        return Cell{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)};
    };
    if (s < face) return cell(s % nx, s / nx, 0);
    if (s < 2 * face) return cell((s - face) % nx, (s - face) / nx, d[2] - 1);
    const std::uint64_t band = 2 * nx + 2 * ny - 4;
    const std::uint64_t t = s - 2 * face;
    const std::uint64_t z = 1 + t / band, r = t % band;
    if (r < nx) return cell(r, 0, z);
    if (r < 2 * nx) return cell(r - nx, ny - 1, z);
    const std::uint64_t side = r - 2 * nx;
    return cell(side % 2 == 0 ? 0 : nx - 1, 1 + side / 2, z);
}

// Inverse of `shell_index_to_cell`, empty for cells outside the grid or in its interior. The tests
// must stay in the order z, y, x: an edge cell belongs to the z face first, then to a y row, and
// another order would give it a second number.
std::optional<std::uint64_t> cell_to_shell_index(const Cell& c, const Dims& d) {
    if (!inside(c, d)) return std::nullopt;
    const std::uint64_t nx = d[0], ny = d[1], face = nx * ny;
    const std::uint64_t x = c[0], y = c[1], z = c[2];
    if (z == 0) return x + nx * y;
    if (z == d[2] - 1) return face + x + nx * y;
    const std::uint64_t band_start = 2 * face + (2 * nx + 2 * ny - 4) * (z - 1);
    if (y == 0) return band_start + x;
    if (y == ny - 1) return band_start + nx + x;
    if (x == 0) return band_start + 2 * nx + 2 * (y - 1);
    if (x == nx - 1) return band_start + 2 * nx + 2 * (y - 1) + 1;
    return std::nullopt;
}

std::expected<FastLevelState, MacroFieldError> fast_refinement_build_step(
    const Dims& dims, std::span<const std::uint8_t> solid, float inflow_speed,
    std::optional<std::span<const std::array<float, 4>>> initial_fields) {
    FastLevelState level;
    level.dims = dims;
    const std::uint64_t n = dims.cells();
    level.populations.assign(19 * even_stride(dims), 0);
    level.fields.reserve(n);
    level.mask.assign(n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::array<float, 4> field{inflow_speed, 0.0f, 0.0f, 1.0f};
        // Given fields take precedence, and `solid` is then not consulted. Otherwise solid cells
        // start at rest and the others with the inflow speed along x, both at density 1.
        if (initial_fields) {
            field = checked_at(*initial_fields, i);
        } else if (checked_at(solid, i) != 0) {
            field = {0.0f, 0.0f, 0.0f, 1.0f};
        }
        const Cell c = unravel_cell_index(i, dims[0], dims[1]);
        const auto feq = d3q19_equilibrium(field[3], {field[0], field[1], field[2]});
        // Parity 1 matches what `storage_parity` returns for the new level's step count of 0, so
        // the first read finds these values.
        for (std::size_t q = 0; q < Dirs::count; ++q) code_at(level, c, q, 1) = encode_population(q, feq[q]);
        auto packed = pack_macro_field(field[0], field[1], field[2], field[3]);
        if (!packed) return std::unexpected(packed.error());
        level.fields.push_back(*packed);
    }
    return level;
}

// One entry per parent cell in storage order, 1 where the child box replaces it. The upper bound
// is exclusive, so the surrounding ring stays 0.
std::vector<std::uint32_t> fast_refinement_covered_table(const FastRefinementLayout& l) {
    const std::uint64_t n = l.parent_dims.cells();
    std::vector<std::uint32_t> table(n, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        const Cell c = unravel_cell_index(i, l.parent_dims[0], l.parent_dims[1]);
        bool covered = true;
        for (int a = 0; a < 3; ++a) {
            const auto lo = static_cast<std::int64_t>(l.box_lo[a]);
            covered = covered && c[a] >= lo && c[a] < lo + static_cast<std::int64_t>(l.box_size[a]);
        }
        table[i] = covered ? 1 : 0;
    }
    return table;
}

std::vector<std::uint32_t> fast_refinement_halo_table(const FastRefinementLayout& l) {
    const std::uint64_t n = l.fine_dims.cells();
    std::vector<std::uint32_t> table(n, 0);
    for (std::uint64_t i = 0; i < n; ++i)
        table[i] = is_halo(unravel_cell_index(i, l.fine_dims[0], l.fine_dims[1]), l) ? 1 : 0;
    return table;
}

bool fast_level_is_solid(const FastLevelState& level, const Cell& cell) {
    return checked_at(level.mask, wrapped_index(cell, level.dims)) == 1;
}

// Field order is velocity x, y, z, then density. When packing fails the stored field keeps its old
// value.
std::expected<void, FastRefinementError> fast_refinement_store_cell(FastLevelState& level,
                                                                    const Cell& cell,
                                                                    const std::array<float, 4>& f) {
    auto packed = pack_macro_field(f[0], f[1], f[2], f[3]);
    if (!packed) return data_error();
    checked_at(level.fields, wrapped_index(cell, level.dims)) = *packed;
    return {};
}

std::expected<void, FastRefinementError> fast_refinement_save_e(FastRefinementReference& ref,
                                                                const FastLevelState& parent) {
    if (ref.stage != 0) return order_error();
    const auto& l = ref.layout;
    if (!level_fits(parent, l.parent_dims)) return data_error();
    const Dims border = border_dims(l);
    const std::uint32_t p = storage_parity(parent);
    const std::uint64_t n = shell_size(border);
    for (std::uint64_t b = 0; b < n; ++b) {
        const Cell local = shell_index_to_cell(b, border);
        // Border coordinate 0 is the parent cell just below the box, hence box_lo - 1.
        const Cell cell{static_cast<std::int32_t>(l.box_lo[0]) - 1 + local[0],
                        static_cast<std::int32_t>(l.box_lo[1]) - 1 + local[1],
                        static_cast<std::int32_t>(l.box_lo[2]) - 1 + local[2]};
        if (!inside(cell, l.parent_dims)) continue;  // below the floor, behind the symmetry plane
        for (std::size_t q = 0; q < Dirs::count; ++q) checked_at(ref.saved, b * 19 + q) = decoded_at(parent, cell, q, p);
    }
    ref.stage = 1;
    return {};
}

// The child's parity selects the half: even fills the halo at its own positions, odd fills it as
// if the saved state had streamed one fine link. All directions are written with parity 1 - k,
// which equals `storage_parity(child)`.
std::expected<void, FastRefinementError> fast_refinement_explode(FastRefinementReference& ref,
                                                                 FastLevelState& child) {
    const std::uint32_t k = static_cast<std::uint32_t>(child.parity % 2);
    if (!((ref.stage == 1 && k == 0) || (ref.stage == 3 && k == 1))) return order_error();
    const auto& l = ref.layout;
    if (!level_fits(child, l.fine_dims)) return data_error();
    // A packing failure does not stop the loop; the remaining halo cells are still written, but
    // the stage then stays where it was.
    bool packing_failed = false;
    for_each_halo_cell(l, [&](std::uint64_t, const Cell& h) {
        float rho = 0.0f;
        Vec3f momentum{};
        for (std::size_t q = 0; q < Dirs::count; ++q) {
            // On the second half the value is taken one link upstream, so the position can leave
            // the grid and needs the boundary rules below. A source inside the box reads 0, since
            // the ring holds nothing there.
            Cell p = k == 0 ? h : step_back(h, q);
            std::size_t d = q;
            float extra = 0.0f;
            if (l.face_flags[1] != 0 && p[1] < 0) {
                if (ref.floor_mirror) {
                    d = mirror(q, 1, -1, 1);
                    p[1] = 0;
                } else {
                    // Bounce-back on the floor, moving with it along x.
                    d = Dirs::opposite[q];
                    // Going back to the halo cell undoes the z part of the step as well, so the
                    // symmetry branch below does not fire after a bounce.
                    p = h;
                    // Momentum given by the moving floor, 6 w e_x U: direction (1, 1, 0) with
                    // weight 1/36 gains U/6, and (-1, 1, 0) loses as much.
                    extra = 6.0f * Dirs::weights[q] * static_cast<float>(Dirs::vectors[q][0]) *
                            ref.floor_speed;
                }
            }
            if (l.face_flags[2] != 0 && p[2] < 0) {
                d = mirror(d, 1, 1, -1);
                p[2] = -p[2] - 1;
            }
            const float f = saved_interpolated(ref, p, d) + extra;
            code_at(child, h, q, 1 - k) = encode_population(q, f);
            rho += f;
            for (int a = 0; a < 3; ++a) momentum[a] += static_cast<float>(Dirs::vectors[q][a]) * f;
        }
        // Fields are stored only on the first half, when every direction has a ring value; on the
        // second, directions coming from inside the box are 0 and the sums would be incomplete.
        // The divisor is floored at 1e-6 against division by zero, while the density is stored as
        // summed.
        if (k == 0) {
            const float scale = std::max(rho, 1e-6f);
            const std::array<float, 4> field{momentum[0] / scale, momentum[1] / scale, momentum[2] / scale, rho};
            if (!fast_refinement_store_cell(child, h, field)) packing_failed = true;
        }
    });
    if (packing_failed) return data_error();
    ref.stage = k == 0 ? 2 : 4;
    return {};
}

// Records what leaves the fine interior into each halo cell. The child must have advanced one step
// since the matching explode: parity is odd for sub-step 0 and even for sub-step 1.
std::expected<void, FastRefinementError> fast_refinement_collect(FastRefinementReference& ref,
                                                                 const FastLevelState& child,
                                                                 std::uint32_t substep) {
    const bool odd = child.parity % 2 == 1;
    const bool allowed = (substep == 0 && ref.stage == 2 && odd) || (substep == 1 && ref.stage == 4 && !odd);
    if (!allowed) return order_error();
    const auto& l = ref.layout;
    if (!level_fits(child, l.fine_dims)) return data_error();
    // Sub-step 0 fills the second set of 19 and sub-step 1 the first; `fast_refinement_restrict_c`
    // reads them with the same offsets.
    const std::size_t base = substep == 0 ? 19 : 0;
    const std::uint32_t p = storage_parity(child);
    for_each_halo_cell(l, [&](std::uint64_t s, const Cell& cell) {
        checked_at(ref.collected, s * 38 + base) = 0.0f;
        for (std::size_t q = 1; q < Dirs::count; ++q) {
            std::size_t d = q;
            const Cell source = reflect_fine(step_back(cell, q), d, ref);
            float value = 0.0f;
            // Only fluid cells inside the halo count as sources. Halo, solid or outside sources
            // give 0, so values that explode put into the halo are not sent back to the parent.
            if (inside(source, l.fine_dims) && !is_halo(source, l) && !fast_level_is_solid(child, source))
                value = decoded_at(child, source, d, p);
            checked_at(ref.collected, s * 38 + base + q) = value;
        }
    });
    ref.stage = substep == 0 ? 3 : 5;
    return {};
}

// Averages the children of each box cell for the parent's fields. This step is optional: restrict
// without fields expects stage 5, before gather, and with fields stage 6, after it.
std::expected<void, FastRefinementError> fast_refinement_gather(FastRefinementReference& ref,
                                                                const FastLevelState& child) {
    if (ref.stage != 5) return order_error();
    const auto& l = ref.layout;
    if (!level_fits(child, l.fine_dims)) return data_error();
    bool unpack_failed = false;
    for_each_box_cell(l, [&](const Cell& local) {
        float rho_sum = 0.0f, count = 0.0f;
        Vec3f momentum{};
        for (int k = 0; k < 8; ++k) {
            const Cell c = child_cell(l, local, k);
            if (fast_level_is_solid(child, c)) continue;
            auto f = unpack_macro_field(checked_at(child.fields, wrapped_index(c, l.fine_dims)));
            if (!f) {
                unpack_failed = true;
                continue;
            }
            rho_sum += f->density;
            momentum[0] += f->density * f->ux;
            momentum[1] += f->density * f->uy;
            momentum[2] += f->density * f->uz;
            count += 1.0f;
        }
        std::array<float, 4> value{0.0f, 0.0f, 0.0f, 1.0f};
        // Velocity is weighted by density, and density is a plain mean over fluid children. Two
        // fluid children with density 1 and 3 and ux 0.1 and 0.2 give ux = 0.7 / 4 = 0.175 and
        // density 2. With all eight solid, the resting default stays and nothing is divided by
        // zero.
        if (count >= 0.5f)
            value = {momentum[0] / rho_sum, momentum[1] / rho_sum, momentum[2] / rho_sum, rho_sum / count};
        checked_at(ref.gathered, gathered_index(l, local)) = value;
    });
    if (unpack_failed) return data_error();
    ref.stage = 6;
    return {};
}

std::expected<void, FastRefinementError> fast_refinement_restrict_c(FastRefinementReference& ref,
                                                                    FastLevelState& parent,
                                                                    bool with_fields) {
    if (ref.stage != (with_fields ? 6 : 5)) return order_error();
    const auto& l = ref.layout;
    if (!level_fits(parent, l.parent_dims)) return data_error();
    const std::uint32_t p = storage_parity(parent);
    bool packing_failed = false;
    for_each_box_cell(l, [&](const Cell& local) {
        const Cell x{static_cast<std::int32_t>(l.box_lo[0]) + local[0],
                     static_cast<std::int32_t>(l.box_lo[1]) + local[1],
                     static_cast<std::int32_t>(l.box_lo[2]) + local[2]};
        // A solid parent cell gets at most a resting field; its populations are left alone.
        if (fast_level_is_solid(parent, x)) {
            if (with_fields && !fast_refinement_store_cell(parent, x, {0.0f, 0.0f, 0.0f, 1.0f}))
                packing_failed = true;
            return;
        }
        if (with_fields && !fast_refinement_store_cell(parent, x, checked_at(ref.gathered, gathered_index(l, local))))
            packing_failed = true;
        for (std::size_t q = 1; q < Dirs::count; ++q) {
            const auto& e = Dirs::vectors[q];
            const Cell neighbour{x[0] + e[0], x[1] + e[1], x[2] + e[2]};
            // Only links that cross from the box to a parent cell beside it are rewritten; links
            // between two box cells keep their values.
            if (!restrict_neighbour(ref, neighbour)) continue;
            const Cell n_local{local[0] + e[0], local[1] + e[1], local[2] + e[2]};
            float sum = 0.0f;
            for (int k = 0; k < 8; ++k) {
                const Cell c = child_cell(l, n_local, k);
                sum += collected_at(ref, c, q, 19);
                // The second sub-step is read one link upstream so that each crossing is counted
                // once. On a flat high x face with uniform value f and q along +x, the four near
                // children give 4f from the first set, and the four outer ones step back onto the
                // halo and give 4f from the second. The sum 8f times 0.125 returns f.
                sum += collected_at(ref, step_back(c, q), q, 0);
            }
            code_at(parent, x, q, p) = encode_population(q, sum * 0.125f);
        }
    });
    if (packing_failed) return data_error();
    // Closes the cycle, so the next save is accepted.
    ref.stage = 0;
    return {};
}

}  // namespace kestrum
