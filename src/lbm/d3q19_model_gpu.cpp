/*
 * Prepares the data and shader text for a D3Q19 lattice Boltzmann solver that runs on the GPU. The
 * first half walks a grid in index order, reads a per-cell code from a mask and an optional skip
 * span, and turns them into class arrays, bit sets and index lists. The second half writes WGSL
 * source: small helpers turn direction vectors into sums and offsets, larger ones build whole
 * functions from them, and the results are placed into the holes of a template. The generated
 * fragments share variable names (f0 to f18, p0 to p18, odd, ps, sy, sz), so a rename in one
 * helper must be made in the others. An environment setting may patch the finished text last. The
 * remaining functions check buffer sizes and record compute passes.
 */
#include "lbm/d3q19_model_gpu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/decimal_text.hpp"
#include "core/fatal_error.hpp"
#include "core/text_edit.hpp"
#include "core/utf8.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/bulk_inflow_sponge_wgsl.hpp"
#include "lbm/fast_bulk_middle_wgsl.hpp"
#include "lbm/fast_r2_middle_wgsl.hpp"
#include "lbm/fast_r2_unrolled_head_wgsl.hpp"
#include "lbm/mid_bulk_middle_wgsl.hpp"
#include "lbm/mid_s5e_wgsl.hpp"
#include "lbm/model_access_wgsl.hpp"
#include "lbm/model_boundary_wgsl.hpp"
#include "lbm/model_checks_wgsl.hpp"
#include "lbm/model_collision_wgsl.hpp"
#include "lbm/model_lean_wgsl.hpp"
#include "lbm/model_mid_base_wgsl.hpp"
#include "lbm/model_prelude_wgsl.hpp"
#include "lbm/model_template_wgsl.hpp"
#include "lbm/model_walls_wgsl.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

// Reads past the end give 0, so an empty or short span acts as if the remaining cells had code 0.
std::uint32_t code_at(std::span<const std::uint32_t> values, std::uint64_t i) {
    return i < values.size() ? values[i] : 0u;
}

// Without a skip span no cell is skipped; with one, a nonzero entry skips the cell.
bool skipped_at(const std::optional<std::span<const std::uint32_t>>& skip, std::uint64_t i) {
    return skip && code_at(*skip, i) != 0;
}

struct CellXyz {
    std::uint32_t x, y, z;
};

// Inverts i = x + nx * (y + ny * z). In a 4 x 3 x 2 grid a plane has 12 cells, so i = 17 gives x =
// 17 % 4 = 1, y = (17 % 12) / 4 = 1 and z = 17 / 12 = 1. nx and ny must be nonzero because both
// are divisors.
CellXyz cell_xyz(GridDims dims, std::uint64_t i) {
    const std::uint64_t plane = std::uint64_t{dims.nx} * dims.ny;
    return CellXyz{static_cast<std::uint32_t>(i % dims.nx), static_cast<std::uint32_t>((i % plane) / dims.nx),
                   static_cast<std::uint32_t>(i / plane)};
}

// The upper bounds add to the coordinate rather than subtract from the size, since nx - 1 would
// wrap around for an unsigned size of 0.
bool strictly_inside(GridDims dims, CellXyz c) {
    return c.x > 0 && c.x + 1 < dims.nx && c.y > 0 && c.y + 1 < dims.ny && c.z > 0 && c.z + 1 < dims.nz;
}

// True for cells that lie at least two cells away from each face, so both the cell and its axis
// neighbours are interior. With nx = 5 only x = 2 passes.
bool within_two_of_faces(GridDims dims, CellXyz c) {
    return c.x >= 2 && c.x + 3 <= dims.nx && c.y >= 2 && c.y + 3 <= dims.ny && c.z >= 2 && c.z + 3 <= dims.nz;
}

// For a cell of the grid this is the exact opposite of strictly_inside.
bool on_domain_face(GridDims dims, CellXyz c) {
    return c.x == 0 || c.x + 1 == dims.nx || c.y == 0 || c.y + 1 == dims.ny || c.z == 0 || c.z + 1 == dims.nz;
}

// Index offsets of the 18 moving D3Q19 directions; only valid for interior cells.
std::array<std::int64_t, 19> neighbour_offsets(GridDims dims) {
    std::array<std::int64_t, 19> offsets{};
    // Signed steps let a direction point backwards. In a 10 x 8 x 6 grid sy is 10 and sz is 80, so
    // direction (0, -1, 1) has offset 70.
    const std::int64_t sx = 1, sy = dims.nx, sz = std::int64_t{dims.nx} * dims.ny;
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const auto& v = D3q19Directions::vectors[q];
        offsets[q] = v[0] * sx + v[1] * sy + v[2] * sz;
    }
    return offsets;
}

// The cell must be strictly inside the grid, because the offsets would otherwise wrap into another
// row or leave the array. Index 0, the rest direction, is passed over, and neighbours with code 1
// do not count.
bool touches_boundary_cell(std::span<const std::uint32_t> mask, std::uint64_t i,
                           const std::array<std::int64_t, 19>& offsets) {
    for (std::size_t q = 1; q < offsets.size(); ++q) {
        if (code_at(mask, static_cast<std::uint64_t>(static_cast<std::int64_t>(i) + offsets[q])) >= 2) return true;
    }
    return false;
}

// The six axis neighbours, in the order x + 1, x - 1, y + 1, y - 1, z + 1, z - 1.
bool axis_neighbours_open(std::span<const std::uint32_t> mask, const std::optional<std::span<const std::uint32_t>>& skip,
                          std::uint64_t i, const std::array<std::int64_t, 19>& offsets) {
    // Stricter than touches_boundary_cell: a neighbour with any nonzero code, including 1, or a
    // skipped one fails the test.
    for (std::size_t q = 1; q <= 6; ++q) {
        const auto n = static_cast<std::uint64_t>(static_cast<std::int64_t>(i) + offsets[q]);
        if (code_at(mask, n) != 0 || skipped_at(skip, n)) return false;
    }
    return true;
}

// Rounds up to whole 32-bit words: 0 bits need 0 words, 32 need 1 and 33 need 2.
std::uint64_t words_for_bits(std::uint64_t n) { return (n + 31) / 32; }

std::uint32_t cell_index_u32(std::uint64_t i) { return static_cast<std::uint32_t>(i); }

}  // namespace

// Gives each cell one number: a CLASS_ constant for skipped and bulk cells, or else the cell's
// position in boundary_list. Cells with code 1 that are not skipped also go into that list, as do
// open cells on the domain faces.
CellClasses build_cell_classes(GridDims dims, std::span<const std::uint32_t> mask,
                               std::optional<std::span<const std::uint32_t>> skip) {
    const std::uint64_t n = grid_cell_count(dims);
    const auto offsets = neighbour_offsets(dims);
    CellClasses result;
    result.classes.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (skipped_at(skip, i)) {
            result.classes[i] = CLASS_SKIPPED;
            continue;
        }
        const CellXyz c = cell_xyz(dims, i);
        // The neighbour test has to come last: its offsets are valid only once strictly_inside has
        // passed.
        if (code_at(mask, i) == 0 && strictly_inside(dims, c) && !touches_boundary_cell(mask, i, offsets)) {
            // The gate class also needs the two-cell margin and six open axis neighbours. The
            // margin keeps those neighbour lookups within the interior.
            const bool gate = within_two_of_faces(dims, c) && axis_neighbours_open(mask, skip, i, offsets);
            result.classes[i] = gate ? CLASS_BULK_GATE : CLASS_BULK;
            continue;
        }
        // The size is taken before the push, so the stored number is the index the cell is about
        // to get; the first boundary cell gets 0.
        result.classes[i] = static_cast<std::uint32_t>(result.boundary_list.size());
        result.boundary_list.push_back(cell_index_u32(i));
    }
    return result;
}

// Sets bit i when cell i has code 0 in both spans; a shorter or empty second span counts as 0.
// Cell 37 lands in word 1, bit 5.
std::vector<std::uint32_t> bulk_bits_from_masks(std::span<const std::uint32_t> mask,
                                                std::span<const std::uint32_t> second) {
    // At least one word is allocated, so an empty mask still gives a nonempty vector.
    std::vector<std::uint32_t> bits(std::max<std::uint64_t>(words_for_bits(mask.size()), 1), 0u);
    for (std::uint64_t i = 0; i < mask.size(); ++i) {
        if (mask[i] == 0 && code_at(second, i) == 0) bits[i / 32] |= 1u << (i % 32);
    }
    return bits;
}

// Collects the cells that are neither skipped nor code 1 and that need more than the interior
// treatment: those with code 2 or higher anywhere, and open ones on the domain faces. Both lists
// stay in ascending cell order.
RestLists split_rest_lists(GridDims dims, std::span<const std::uint32_t> mask,
                           std::optional<std::span<const std::uint32_t>> skip, RestListFlags flags) {
    RestLists lists;
    const std::uint64_t n = grid_cell_count(dims);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t code = code_at(mask, i);
        if (skipped_at(skip, i) || code == 1) continue;
        const CellXyz c = cell_xyz(dims, i);
        if (code == 0 && strictly_inside(dims, c)) continue;
        // With acted_on_only set, an open face cell is kept only if it lies on the floor row or
        // the symmetry plane and the matching flag is on. Cells with code 2 or higher are not
        // affected.
        if (flags.acted_on_only && code == 0 && !(flags.floor && c.y == 0) && !(flags.symmetry && c.z == 0)) continue;
        // The high x face is not part of this test, so a cell lying only there goes to rest even
        // with border_split set. The low y and z faces count as outer only while no floor or
        // symmetry rule covers them.
        const bool outer_face = c.x == 0 || c.y + 1 == dims.ny || c.z + 1 == dims.nz ||
                                (c.z == 0 && !flags.symmetry) || (c.y == 0 && !flags.floor);
        (flags.border_split && outer_face ? lists.border_rest : lists.rest).push_back(cell_index_u32(i));
    }
    return lists;
}

// Returns a list whose element 0 is the number of cells and whose cells follow from element 1.
// Only code 0 is accepted here.
std::vector<std::uint32_t> domain_face_cells(GridDims dims, std::span<const std::uint32_t> mask) {
    // The leading 0 holds the place of the count, which is known only after the walk.
    std::vector<std::uint32_t> list{0};
    const std::uint64_t n = grid_cell_count(dims);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (code_at(mask, i) == 0 && on_domain_face(dims, cell_xyz(dims, i))) list.push_back(cell_index_u32(i));
    }
    list[0] = static_cast<std::uint32_t>(list.size() - 1);
    return list;
}

namespace {

// A face cell off the open faces pulls through no floor, symmetry or closed-face rule where the
// tunnel is open and the cell is off the floor row and the symmetry plane: that leaves the
// outlet face.
bool pulls_plainly(GridDims dims, std::uint64_t cell, OpenFaceFlags flags) {
    // Relies on the caller having ruled out the open faces. In an open tunnel a face cell that is
    // not on an open face, with y and z at least 1, can then only lie on the high x face.
    const CellXyz c = cell_xyz(dims, cell);
    return !flags.closed_tunnel && c.y >= 1 && c.z >= 1;
}

// Written as x + 2 <= nx so that a small unsigned nx cannot wrap; it means x <= nx - 2.
bool strictly_inside_x(GridDims dims, const CellXyz& c) { return c.x >= 1 && c.x + 2 <= dims.nx; }

// A floor-row cell off the floor row's edges: only the floor rule applies to it, whatever the tunnel.
bool inside_floor_row(GridDims dims, std::uint64_t cell, OpenFaceFlags flags) {
    const CellXyz c = cell_xyz(dims, cell);
    return flags.floor && c.y == 0 && strictly_inside_x(dims, c) && c.z >= 1 && c.z + 2 <= dims.nz;
}

// A symmetry-plane cell of an open tunnel off the plane's edges: only the symmetry mirror applies.
bool inside_symmetry_plane(GridDims dims, std::uint64_t cell, OpenFaceFlags flags) {
    const CellXyz c = cell_xyz(dims, cell);
    return !flags.closed_tunnel && flags.symmetry && c.z == 0 && strictly_inside_x(dims, c) && c.y >= 1 &&
           c.y + 2 <= dims.ny;
}

}  // namespace

// Splits the open-cell face list into five disjoint lists, each with its count in element 0 like
// the source list. Every face cell ends up in exactly one of them.
FaceCellsByKind domain_face_cells_by_kind(GridDims dims, std::span<const std::uint32_t> mask, OpenFaceFlags flags) {
    FaceCellsByKind lists{{0}, {0}, {0}, {0}, {0}};
    const std::vector<std::uint32_t> faces = domain_face_cells(dims, mask);
    // Starts at 1 because element 0 of the source is its count, not a cell.
    for (std::size_t k = 1; k < faces.size(); ++k) {
        // The first match wins, so the order matters: pulls_plainly is only meaningful once open
        // faces are out. In a closed tunnel pulls_plainly and inside_symmetry_plane are false
        // throughout, so the outlet and plane lists stay empty and those cells fall through to
        // pulled.
        if (on_open_face(dims, faces[k], flags)) lists.open.push_back(faces[k]);
        else if (pulls_plainly(dims, faces[k], flags)) lists.outlet.push_back(faces[k]);
        else if (inside_floor_row(dims, faces[k], flags)) lists.floor.push_back(faces[k]);
        else if (inside_symmetry_plane(dims, faces[k], flags)) lists.plane.push_back(faces[k]);
        else lists.pulled.push_back(faces[k]);
    }
    // The counts are filled in after sorting; the subtraction takes off the placeholder itself.
    for (std::vector<std::uint32_t>* list : lists.in_order())
        (*list)[0] = static_cast<std::uint32_t>(list->size() - 1);
    return lists;
}

// Packs the mask into one word array: 8 header words, the codes clamped to one byte each, a bit
// set of the cells with code 2 or higher, running counts, then those codes in full. The full code
// of a flagged cell i sits at packed[4] + packed[r + i / 32] + the number of set bits below bit i
// % 32 in its bit-set word, which avoids storing a whole word per cell.
std::vector<std::uint32_t> pack_model_mask(std::span<const std::uint32_t> mask) {
    const std::uint64_t n = mask.size();
    // The cell count is stored in a 32-bit header word, so a larger one is refused before anything
    // is allocated.
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw FatalError("packed mask: cell count exceeds 32 bits");
    }
    // Section starts, in words. For n = 10 the bytes take 3 words after the header, so b = 11, r =
    // 12 and c = 13, and the full codes begin at word 13.
    const std::uint64_t b = (n + 3) / 4 + 8;
    const std::uint64_t r = b + words_for_bits(n);
    const std::uint64_t c = r + words_for_bits(n);
    // Sized to end exactly at c, so that the later push_back calls place the full codes from that
    // offset on.
    std::vector<std::uint32_t> packed(c, 0u);
    packed[0] = kPackedMaskMarker;
    packed[1] = static_cast<std::uint32_t>(n);
    packed[2] = static_cast<std::uint32_t>(b);
    packed[3] = static_cast<std::uint32_t>(r);
    packed[4] = static_cast<std::uint32_t>(c);
    std::uint32_t codes_so_far = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t code = mask[i];
        // Written before the current cell is counted, so the entry holds the number of flagged
        // cells in earlier words only.
        if (i % 32 == 0) packed[r + i / 32] = codes_so_far;
        // Clamping to 2 keeps the code within its byte while 0, 1 and "look further" stay
        // distinct. Cell 6 goes into word 8 + 1 = 9, shifted by 16 bits.
        packed[8 + i / 4] |= std::min<std::uint32_t>(code, 2) << (8 * (i % 4));
        if (code >= 2) {
            packed[b + i / 32] |= 1u << (i % 32);
            packed.push_back(code);
            ++codes_so_far;
        }
    }
    // With no flagged cell the offset in packed[4] would point just past the end; one zero word
    // keeps it inside the array.
    if (codes_so_far == 0) packed.push_back(0);
    return packed;
}

// Covers the half-open range from first up to but not including end, so neighbouring ranges can
// share a bound without returning a cell twice.
OpenFaceCells::OpenFaceCells(std::uint64_t first, std::uint64_t end, GridDims dims,
                             std::span<const std::uint32_t> mask, OpenFaceFlags flags)
    : cursor_(first), end_(end), dims_(dims), mask_(mask), flags_(flags) {}

// The x = 0 face is open in either tunnel; a closed tunnel has no other open face. The high x face
// does not count by itself, but its cells along another open face do.
bool on_open_face(GridDims dims, std::uint64_t cell, OpenFaceFlags flags) {
    const CellXyz c = cell_xyz(dims, cell);
    if (c.x == 0) return true;
    if (flags.closed_tunnel) return false;
    return c.y + 1 == dims.ny || c.z + 1 == dims.nz || (c.y == 0 && !flags.floor) || (c.z == 0 && !flags.symmetry);
}

// The namespace qualifier is needed: the plain name would find this member and hide the
// three-argument function.
bool OpenFaceCells::on_open_face(std::uint64_t cell) const { return kestrum::on_open_face(dims_, cell, flags_); }

// Returns the next matching cell in ascending order, and nullopt once the range is used up, also
// on later calls.
std::optional<std::uint64_t> OpenFaceCells::next() {
    while (cursor_ < end_) {
        // The cursor moves on before the test, so a returned cell is not visited again by the next
        // call.
        const std::uint64_t cell = cursor_++;
        // Accepts codes 0 and 1, whereas domain_face_cells accepts only 0.
        if (code_at(mask_, cell) < 2 && on_open_face(cell)) return cell;
    }
    return std::nullopt;
}

// Same layout as domain_face_cells: the count in element 0, then the cells.
std::vector<std::uint32_t> open_face_cell_list(GridDims dims, std::span<const std::uint32_t> mask,
                                               OpenFaceFlags flags) {
    std::vector<std::uint32_t> list{0};
    OpenFaceCells cells(0, grid_cell_count(dims), dims, mask, flags);
    while (const auto cell = cells.next()) list.push_back(cell_index_u32(*cell));
    list[0] = static_cast<std::uint32_t>(list.size() - 1);
    return list;
}

std::expected<void, std::string> check_buffer_limits(std::uint64_t max_storage_binding,
                                                     std::uint64_t max_buffer_size,
                                                     std::span<const BufferNeed> entries) {
    return check_buffer_limits("Fast/Mid model", max_storage_binding, max_buffer_size, entries);
}

// Stops at the first buffer that is too large, so the message names only that one. A size equal to
// the limit passes, and an empty list succeeds.
std::expected<void, std::string> check_buffer_limits(std::string_view model_name, std::uint64_t max_storage_binding,
                                                     std::uint64_t max_buffer_size,
                                                     std::span<const BufferNeed> entries) {
    // A storage buffer bound whole must satisfy both limits, so the smaller one decides.
    const std::uint64_t limit = std::min(max_storage_binding, max_buffer_size);
    for (const BufferNeed& entry : entries) {
        if (entry.bytes <= limit) continue;
        // GB here means 1e9 bytes, not a power of two.
        return std::unexpected(fmt::format(
            "{}: the {} buffer would need {} GB, more than the GPU limit of {} GB per buffer; use a "
            "larger cell size or more refinement levels",
            model_name, entry.name, fixed_decimals(static_cast<double>(entry.bytes) / 1e9, 2),
            fixed_decimals(static_cast<double>(limit) / 1e9, 2)));
    }
    return {};
}

// The population entry is sized for 7 directions because array_of puts 7 in the first array and 6
// in each of the other two, so the largest one decides the check.
std::vector<BufferNeed> grid_buffer_needs(std::uint64_t cell_count, bool shader_f16) {
    // Rounds the cell count up to even, so that one direction of 2-byte values fills whole 4-byte
    // words. For 5 cells the stride is 6, giving 84 bytes with f16 and 168 without.
    const std::uint64_t stride = cell_count + (cell_count % 2);
    return {
        {"population", 7 * stride * (shader_f16 ? 2 : 4)},
        {"object impulse", 16 * cell_count},
        {"field", 8 * cell_count},
        {"mask", 4 * cell_count},
    };
}

BufferNeed boundary_cell_buffer_need(std::uint64_t boundary_cells) { return {"boundary-cell", 80 * boundary_cells}; }

// Only words an error that has already occurred; the estimate goes into the message and decides
// nothing.
std::optional<std::string> grid_memory_error(std::string_view model_name, const std::optional<std::string>& gpu_error,
                                             std::uint64_t estimated_bytes) {
    if (!gpu_error) return std::nullopt;
    return fmt::format(
        "{}: not enough GPU memory (about {} GB needed for the grid buffers): {}; use a larger cell size or "
        "fewer refinement levels",
        model_name, fixed_decimals(static_cast<double>(estimated_bytes) / 1e9, 2), *gpu_error);
}

std::string no_sweep_error() { return "no sweep of the moving parts"; }

// ---- the model's WGSL module -------------------------------------------------------------

namespace {

using Direction = std::array<int, 3>;

// DIRECTIONS of the text: the D3Q19 set, then the eight corners.
constexpr std::array<std::array<std::int8_t, 3>, 8> kCornerDirections{{
    {1, 1, 1}, {-1, -1, -1}, {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, 1, -1}, {-1, 1, 1}, {1, -1, -1},
}};

Direction direction(std::size_t q) {
    const auto& v = D3q19Directions::vectors[q];
    return {v[0], v[1], v[2]};
}

// Entry q of the text equals D3q19Directions::vectors[q], so indices 0 to 18 mean the same
// direction here and in the shader; the corners follow from 19.
std::string direction_list_text() {
    std::string text;
    const auto append = [&text](const std::array<std::int8_t, 3>& v) {
        if (!text.empty()) text += ',';
        text += fmt::format("vec3i({},{},{})", v[0], v[1], v[2]);
    };
    for (const auto& v : D3q19Directions::vectors) append(v);
    for (const auto& v : kCornerDirections) append(v);
    return text;
}

// Replaces the one hole marker; a missing marker is a broken constant text.
std::string fill_hole(std::string text, std::string_view marker, std::string_view with) {
    // Only the first occurrence is replaced. A later call searches the text as filled so far, so
    // its marker may also sit inside an earlier insertion.
    const std::size_t pos = text.find(marker);
    if (pos == std::string::npos) throw FatalError(fmt::format("model text: hole {} not found", marker));
    text.replace(pos, marker.size(), with);
    return text;
}

// The population array of direction q and its first direction. Odd directions and the even
// partner of a pair share one array (bounds 7 and 13 for odd, 8 and 14 for even q).
struct PopulationArray {
    std::string_view name;
    std::size_t first = 0;
};

// The result is q 0 to 6 in populations, 7 to 12 in populations_b and 13 to 18 in populations_c,
// so a pair such as 7 and 8 or 13 and 14 is never split over two arrays.
PopulationArray array_of(std::size_t q) {
    const bool even = q % 2 == 0 && q != 0;
    const std::size_t b = even ? 8 : 7;
    const std::size_t c = even ? 14 : 13;
    if (q < b) return {"populations", 0};
    if (q < c) return {"populations_b", 7};
    return {"populations_c", 13};
}

// Position of q within its own array: q = 9 starts from 7 and gets slot 2.
std::size_t slot_of(std::size_t q) { return q - array_of(q).first; }

std::string stored_weight_text(std::size_t q) {
    return float_literal_text(static_cast<double>(D3q19Directions::weights[q]));
}

// Odd directions are read at the cell itself, even ones at the neighbour along the odd partner's
// direction. WGSL select takes its second value when the condition is true, so q = 1 reads slot 1
// on odd steps and slot 2 on even ones. The two slots of a pair swap with the parity, which lets
// one copy of the populations serve both reading and writing; bulk_writes must use the matching
// slots.
std::string fast_read_text(std::size_t q) {
    const PopulationArray a = array_of(q);
    const std::size_t s = slot_of(q);
    if (q == 0) return "populations[i]";
    if (q % 2 == 1) return fmt::format("{}[select({}u, {}u, odd) * ps + i]", a.name, s + 1, s);
    return fmt::format("{}[select({}u, {}u, odd) * ps + {}]", a.name, s - 1, s, neighbour_offset_text(direction(q - 1)));
}

// Steps shared by both bulk functions: the parity words, the reads, density, momentum and
// second moments.
std::string bulk_reads_and_moments() {
    // These four names come first because the read expressions use odd and ps, and the neighbour
    // offsets use sy and sz.
    std::string text =
        "    let odd = flow.dims_parity.w != 0u;\n"
        "    let sy = flow.dims_parity.x;\n"
        "    let sz = flow.dims_parity.x * flow.dims_parity.y;\n"
        "    let ps = pop_stride();\n";
    // Declares f0 to f18, the names that signed_sum_text puts into each moment below.
    for (std::size_t q = 0; q < D3q19Directions::count; ++q)
        text += fmt::format("    let f{} = fast_bulk_pop({}, {});\n", q, fast_read_text(q), stored_weight_text(q));
    text += fmt::format("    let rho = {};\n", signed_sum_text([](std::size_t) { return 1; }));
    const auto moment = [&text](std::string_view name, auto coefficient) {
        text += fmt::format("    let {} = {};\n", name, signed_sum_text(coefficient));
    };
    for (int a = 0; a < 3; ++a) {
        static constexpr std::array<std::string_view, 3> names{"mx", "my", "mz"};
        moment(names[a], [a](std::size_t q) { return direction(q)[a]; });
    }
    for (int a = 0; a < 3; ++a) {
        static constexpr std::array<std::string_view, 3> names{"dxx", "dyy", "dzz"};
        moment(names[a], [a](std::size_t q) { return direction(q)[a] * direction(q)[a]; });
    }
    // The pair order xy, xz, yz has to agree with the names cxy, cxz, cyz; other functions here
    // use the same order for cross.x, cross.y and cross.z.
    static constexpr std::array<std::array<int, 2>, 3> kPairs{{{0, 1}, {0, 2}, {1, 2}}};
    static constexpr std::array<std::string_view, 3> kCrossNames{"cxy", "cxz", "cyz"};
    for (std::size_t k = 0; k < 3; ++k) {
        moment(kCrossNames[k], [k](std::size_t q) { return direction(q)[kPairs[k][0]] * direction(q)[kPairs[k][1]]; });
    }
    return text;
}

// Writes the dot product of direction q with u without zero terms or multiplications: (1, -1, 0)
// becomes "u.x - u.y", and the rest direction becomes "0.0".
std::string velocity_projection_text(std::size_t q) {
    static constexpr std::array<std::string_view, 3> kNames{"u.x", "u.y", "u.z"};
    std::string text;
    for (int a = 0; a < 3; ++a) {
        const int e = direction(q)[a];
        if (e == 0) continue;
        text += fmt::format(" {} {}", e > 0 ? '+' : '-', kNames[a]);
    }
    if (text.empty()) return "0.0";
    // The first term carries a three-character sign prefix: a plus is dropped, a minus is put back
    // without spaces, as in "-u.x + u.z".
    return text.starts_with(" + ") ? text.substr(3) : "-" + text.substr(3);
}

// Σ (e_a² − 1/3) sd_a, always all three, then 2 e_a e_b cross for the nonzero products.
std::string fast_stress_text(std::size_t q) {
    // For direction (1, -1, 0) the diagonal factors are 2/3, 2/3 and -1/3, and the only cross term
    // is "-2.0 * cross.x".
    static constexpr std::array<std::string_view, 3> kDiag{"sd.x", "sd.y", "sd.z"};
    static constexpr std::array<std::string_view, 3> kCross{"cross.x", "cross.y", "cross.z"};
    static constexpr std::array<std::array<int, 2>, 3> kPairs{{{0, 1}, {0, 2}, {1, 2}}};
    const Direction e = direction(q);
    std::vector<std::string> terms;
    for (int a = 0; a < 3; ++a)
        terms.push_back(fmt::format("{} * {}", float_literal_text(static_cast<double>(e[a] * e[a]) - 1.0 / 3.0), kDiag[a]));
    for (std::size_t k = 0; k < 3; ++k) {
        const int product = 2 * e[kPairs[k][0]] * e[kPairs[k][1]];
        if (product != 0) terms.push_back(fmt::format("{}.0 * {}", product, kCross[k]));
    }
    return fmt::format("{}", fmt::join(terms, " + "));
}

// Terms with a zero factor disappear in weighted_terms_text, so direction (0, 1, -1) leaves "1.0 *
// shear.y + 1.0 * shear.z + -2.0 * cross.z".
std::string mid_second_order_text(std::size_t q) {
    const Direction e = direction(q);
    const std::array<WeightedTerm, 6> terms{{
        {static_cast<double>(e[0] * e[0]), "shear.x"},
        {static_cast<double>(e[1] * e[1]), "shear.y"},
        {static_cast<double>(e[2] * e[2]), "shear.z"},
        {static_cast<double>(2 * e[0] * e[1]), "cross.x"},
        {static_cast<double>(2 * e[0] * e[2]), "cross.y"},
        {static_cast<double>(2 * e[1] * e[2]), "cross.z"},
    }};
    return weighted_terms_text(terms);
}

// Direction (1, 0, 0) leaves only plus.x with factor -2/3. For (1, 1, 0) plus.x and plus.y get
// 1/3, minus.x gets -1 and minus.y gets 1, while both z terms vanish.
std::string mid_third_order_text(std::size_t q) {
    constexpr double kTwoThirds = 2.0 / 3.0;
    const Direction e = direction(q);
    const int xx = e[0] * e[0], yy = e[1] * e[1], zz = e[2] * e[2];
    const std::array<WeightedTerm, 6> terms{{
        {(static_cast<double>(yy + zz) - kTwoThirds) * e[0], "plus.x"},
        {(static_cast<double>(xx + zz) - kTwoThirds) * e[1], "plus.y"},
        {(static_cast<double>(xx + yy) - kTwoThirds) * e[2], "plus.z"},
        {static_cast<double>((zz - yy) * e[0]), "minus.x"},
        {static_cast<double>((xx - zz) * e[1]), "minus.y"},
        {static_cast<double>((yy - xx) * e[2]), "minus.z"},
    }};
    return weighted_terms_text(terms);
}

// The inflow and sponge block, the rest population and the pair writes, and the field.
std::string bulk_writes() {
    std::string text(kBulkInflowSpongeText);
    // Each pass handles the pair l and l + 1. p of l goes where f of l + 1 was read, and p of l +
    // 1 goes where f of l was read, so a cell overwrites only locations it has already read. After
    // the parity flips, the reads of fast_read_text find the values in their streamed places.
    for (std::size_t l = 1; l < D3q19Directions::count; l += 2) {
        const PopulationArray a = array_of(l);
        const std::size_t s = slot_of(l);
        text += fmt::format("    {}[select({}u, {}u, odd) * ps + {}] = flow_post({}u, p{}, inlet, sponge);\n", a.name, s,
                            s + 1, neighbour_offset_text(direction(l)), l, l);
        text += fmt::format("    {}[select({}u, {}u, odd) * ps + i] = flow_post({}u, p{}, inlet, sponge);\n", a.name,
                            s + 1, s, l + 1, l + 1);
    }
    // The field uses the momentum and density computed from the reads, before collision. The
    // closing brace ends the function that the caller opened.
    text += "    fields_out[i] = pack_field(vec4f(vec3f(mx, my, mz) / rho, rho));\n}\n\n";
    return text;
}

// The end of the loop whose head ends at `body_start`: the brace that brings the depth back to 0.
std::size_t loop_body_end(std::string_view text, std::size_t body_start) {
    // Starts at depth 1 because the loop's own opening brace lies before body_start. Braces are
    // counted as plain characters, so an unmatched one in a shader comment would shift the end.
    int depth = 1;
    for (std::size_t k = body_start; k < text.size(); ++k) {
        if (text[k] == '{') ++depth;
        if (text[k] == '}' && --depth == 0) return k;
    }
    throw FatalError("unrolled_q_function: loop end not found");
}

// The body of the module, one file per concern; kernel families join as further files, and the
// Mid HRR anchors live in the Mid base family's text.
std::string assembled_body() {
    // Both holes are filled before a view of this string is taken for the join below; changing the
    // string afterwards could leave the view dangling.
    std::string collision = fill_hole(std::string(kModelCollisionText), "/*fast_r2_middle*/", kFastR2MiddleText);
    collision = fill_hole(std::move(collision), "/*mid_s5e*/", kMidS5eText);
    std::string body;
    for (std::string_view part : {kModelAccessText, std::string_view(collision), kModelWallsText, kModelBoundaryText,
                                  kModelLeanText, kModelMidBaseText, kModelChecksText})
        body += part;
    return body;
}

// Uses the float overload so that 0.3f prints as "0.3"; widened to double first, it would print
// the long binary approximation.
std::string float32_shortest_text(float value) {
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

// Blends the stress from the moments with one computed from velocity gradients: sigma = 0.9 takes
// nine tenths of the first and one tenth of the second. The text needs c, rho and tau in scope and
// assigns to diag and cross, so those must be var. The outer braces keep gh, sh and sg local to
// each insertion.
std::string hrr_snippet(float sigma) {
    return "{let gh=mb_velGrad(c);let sh=-(2.0/3.0)*rho*tau;let sg=" + float32_shortest_text(sigma) +
           ";         diag=sg*diag+(1.0-sg)*sh*vec3f(gh[0].x,gh[1].y,gh[2].z);         "
           "cross=sg*cross+(1.0-sg)*sh*vec3f(.5*(gh[0].y+gh[1].x),.5*(gh[0].z+gh[2].x),.5*(gh[1].z+gh[2].y));}\n ";
}

}  // namespace

// Shortest digits that read back as the same double. A whole number gets ".0", since "1" would be
// an integer literal in WGSL; text with an exponent is left as it is.
std::string float_literal_text(double value) {
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    if (text.find('.') == std::string::npos && text.find('e') == std::string::npos) text += ".0";
    return text;
}

// Builds a sum over f0 to f18 from coefficients of -1, 0 or 1; any other value throws, as the text
// has no multiplications. A leading plus is dropped and a leading minus loses its spaces. If all
// coefficients are 0 the result is empty, not "0.0".
std::string signed_sum_text(const std::function<int(std::size_t)>& coefficient) {
    std::string text;
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const int c = coefficient(q);
        if (c == 1) text += fmt::format(" + f{}", q);
        else if (c == -1) text += fmt::format(" - f{}", q);
        else if (c != 0) throw FatalError("internal error: entered unreachable code");
    }
    while (text.starts_with(" + ")) text.erase(0, 3);
    if (text.starts_with(" - ")) text.replace(0, 3, "-");
    return text;
}

// Writes the index of a neighbour of cell i: (0, 1, -1) becomes "i + sy - sz". The generated
// function must declare sy and sz beforehand, as bulk_reads_and_moments does.
std::string neighbour_offset_text(const std::array<int, 3>& e) {
    static constexpr std::array<std::string_view, 3> kSteps{"1u", "sy", "sz"};
    std::string text = "i";
    for (int a = 0; a < 3; ++a) {
        if (e[a] == 1) text += fmt::format(" + {}", kSteps[a]);
        if (e[a] == -1) text += fmt::format(" - {}", kSteps[a]);
    }
    return text;
}

// Only exactly zero coefficients are dropped. Negative ones stay in the literal, as in "+ -2.0 *
// cross.z", and an empty sum becomes "0.0" so the surrounding expression remains valid.
std::string weighted_terms_text(std::span<const WeightedTerm> terms) {
    std::vector<std::string> parts;
    for (const WeightedTerm& t : terms)
        if (t.coefficient != 0.0) parts.push_back(fmt::format("{} * {}", float_literal_text(t.coefficient), t.name));
    if (parts.empty()) return "0.0";
    return fmt::format("{}", fmt::join(parts, " + "));
}

// Writes the conversion helper and the fast function in execution order: reads and moments, the
// fixed middle text, one p per direction, then the writes.
std::string write_fast_bulk_collide() {
    // A stored value is the population's difference from its direction's weight, scaled by 32768;
    // the helper undoes both. The Mid function calls it too, so this text must be part of any
    // module that contains that one.
    std::string text =
        "fn fast_bulk_pop(v: f16, w: f32) -> f32 { return f32(v) / 32768.0 + w; }\n\n"
        "fn fast_bulk_collide(i: u32, c: vec3i, gate: bool) {\n";
    text += bulk_reads_and_moments();
    text += kFastBulkMiddleText;
    // Each p is the second-order equilibrium plus the relaxed stress part. The formulas expect u,
    // uu, relax, sd and cross in scope, which the moment text does not declare, so the middle text
    // has to precede them.
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const std::string w = stored_weight_text(q);
        text += fmt::format(
            "    let cu{0} = {1};\n    let p{0} = {2} * rho * (1.0 + 3.0 * cu{0} + 4.5 * cu{0} * cu{0} - 1.5 * uu) + "
            "relax * 4.5 * {2} * ({3});\n",
            q, velocity_projection_text(q), w, fast_stress_text(q));
    }
    return text + bulk_writes();
}

// Shares its reads and writes with the fast function, and so also its storage layout. It differs
// in the middle text and in the added third-order part, which sits outside the factor relax.
std::string write_mid_bulk_collide() {
    std::string text = "fn mid_bulk_collide(i: u32, c: vec3i) {\n";
    text += bulk_reads_and_moments();
    text += kMidBulkMiddleText;
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const bool rest = q == 0;
        text += fmt::format(
            "    let cu{0} = {1};\n    let p{0} = {2} * rho * (1.0 + 3.0 * cu{0} + 4.5 * cu{0} * cu{0} - 1.5 * uu) + "
            "{2} * (4.5 * relax * ({3}) + ({4}));\n",
            q, velocity_projection_text(q), stored_weight_text(q), rest ? "0.0" : mid_second_order_text(q),
            rest ? "0.0" : mid_third_order_text(q));
    }
    return text + bulk_writes();
}

namespace {

// " + a + b" of the parts, "0.0" when there are none.
std::string sum_or_zero(const std::vector<std::string>& parts) {
    if (parts.empty()) return "0.0";
    return fmt::format("{}", fmt::join(parts, " + "));
}

}  // namespace

// Unrolls the moments of one cell. The array is first copied into f0 to f18 because
// signed_sum_text refers to those names.
std::string mid_base_moments_text() {
    std::string text = "fn mb_moments(f: array<f32, 19>) -> MbMoments {\n";
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) text += fmt::format("    let f{0} = f[{0}];\n", q);
    const auto sum = [](auto coefficient) { return signed_sum_text(coefficient); };
    const auto axis = [&](auto product) {
        std::array<std::string, 3> parts;
        for (int a = 0; a < 3; ++a) parts[a] = sum([&](std::size_t q) { return product(direction(q), a); });
        return fmt::format("vec3f({}, {}, {})", parts[0], parts[1], parts[2]);
    };
    static constexpr std::array<std::array<int, 2>, 3> kPairs{{{0, 1}, {0, 2}, {1, 2}}};
    text += fmt::format("    let rho = {};\n", sum([](std::size_t) { return 1; }));
    text += fmt::format("    let m = {};\n", axis([](const Direction& e, int a) { return e[a]; }));
    text += fmt::format("    let sxx = {};\n", axis([](const Direction& e, int a) { return e[a] * e[a]; }));
    // Here the second argument selects an axis pair, not an axis, so the three parts come out as
    // xy, xz and yz.
    text += fmt::format("    let sxy = {};\n",
                        axis([](const Direction& e, int k) { return e[kPairs[k][0]] * e[kPairs[k][1]]; }));
    // Subtracting rho * u * u and the matching cross products leaves the second moments about the
    // mean velocity.
    return text +
           "    let u = m / rho;\n"
           "    return MbMoments(rho, u, sxx - rho * u * u, sxy - rho * cross_terms(u));\n}\n";
}

std::string mid_base_regularised_text() {
    static constexpr std::array<std::string_view, 3> kDiag{"dv.x", "dv.y", "dv.z"};
    static constexpr std::array<std::string_view, 3> kCross{"cross.x", "cross.y", "cross.z"};
    static constexpr std::array<std::array<int, 2>, 3> kPairs{{{0, 1}, {0, 2}, {1, 2}}};
    std::string text =
        "fn mb_regularised(rho: f32, u: vec3f, dv: vec3f, cross: vec3f, kr: f32) -> array<f32, 19> {\n"
        "    let uu = dot(u, u);\n"
        "    var post: array<f32, 19>;\n";
    // The rest direction has no velocity projection and no stress contribution, so it stands
    // outside the loop with the shorter formula.
    text += fmt::format("    post[0] = {} * rho * (1.0 - 1.5 * uu);\n", stored_weight_text(0));
    for (std::size_t q = 1; q < D3q19Directions::count; ++q) {
        const Direction e = direction(q);
        // A nonzero component squares to 1, so the diagonal terms need no factor. Direction (1,
        // -1, 0) gives "dv.x + dv.y" and "-cross.x"; unlike fast_stress_text there are no -1/3
        // terms.
        std::vector<std::string> diag;
        for (int a = 0; a < 3; ++a)
            if (e[a] != 0) diag.emplace_back(kDiag[a]);
        std::vector<std::string> cross;
        for (std::size_t k = 0; k < 3; ++k)
            if (const int product = e[kPairs[k][0]] * e[kPairs[k][1]]; product != 0)
                cross.push_back(fmt::format("{}{}", product < 0 ? "-" : "", kCross[k]));
        // Each direction gets its own WGSL block so that cu can be declared again; the doubled
        // braces are fmt escapes for single ones.
        text += fmt::format(
            "    {{ let cu = {1}; post[{0}] = {2} * rho * (1.0 + 3.0 * cu + 4.5 * cu * cu - 1.5 * uu) + {2} * kr * "
            "({3} + 2.0 * ({4})); }}\n",
            q, velocity_projection_text(q), stored_weight_text(q), sum_or_zero(diag), sum_or_zero(cross));
    }
    return text + "    return post;\n}\n";
}

// Adds the third-order part to directions 1 to 18 of a copy of post; entry 0 passes through
// unchanged.
std::string mid_base_third_order_text() {
    static constexpr std::array<std::string_view, 3> kPlus{"t.plus.x", "t.plus.y", "t.plus.z"};
    static constexpr std::array<std::string_view, 3> kMinus{"t.minus.x", "t.minus.y", "t.minus.z"};
    // The coefficients as the loop form computes them in single precision: e_a (e_b² + e_c² - 2/3)
    // for the plus sums and e_a (e_c² - e_b²) for the minus sums, (b, c) the next two axes.
    const float two_thirds = static_cast<float>(2.0 / 3.0);
    std::string text =
        "fn mb_third_order_added(post: array<f32, 19>, t: ThirdOrder) -> array<f32, 19> {\n"
        "    var p = post;\n";
    for (std::size_t q = 1; q < D3q19Directions::count; ++q) {
        const Direction e = direction(q);
        std::vector<std::string> plus;
        std::vector<std::string> minus;
        for (int a = 0; a < 3; ++a) {
            if (e[a] == 0) continue;
            // Axes b and c follow a cyclically: for y they are z and x. Direction (1, 1, 0)
            // therefore gets -1 for t.minus.x and 1 for t.minus.y, with the same signs as
            // mid_third_order_text.
            const int b = e[(a + 1) % 3] * e[(a + 1) % 3];
            const int c = e[(a + 2) % 3] * e[(a + 2) % 3];
            // Must stay in float: computing in double would print slightly different digits.
            // Widening happens only afterwards, for printing.
            const float p = static_cast<float>(e[a]) * (static_cast<float>(c + b) - two_thirds);
            plus.push_back(fmt::format("{} * {}", float_literal_text(static_cast<double>(p)), kPlus[a]));
            if (const int m = e[a] * (c - b); m != 0)
                minus.push_back(fmt::format("{} * {}", float_literal_text(static_cast<double>(m)), kMinus[a]));
        }
        text += fmt::format("    p[{0}] = p[{0}] + {1} * (({2}) + ({3}));\n", q, stored_weight_text(q),
                            sum_or_zero(plus), sum_or_zero(minus));
    }
    return text + "    return p;\n}\n";
}

// Accumulates rho, momentum and stress sums over the 19 directions, inserts the same middle text
// as the collision part, then writes the results. The middle must stand between the two runs
// because it follows the complete sums and precedes the use of relax and shear_diag.
std::string fast_r2_post_unrolled() {
    std::string text(kFastR2UnrolledHeadText);
    for (std::size_t q = 0; q < D3q19Directions::count; ++q)
        text += fmt::format(
            "    {{ let f = input_cell[{0}]; let e = dirs[{0}]; rho += f; momentum += f * e; diag += f * e * e; cross += "
            "f * cross_terms(e); }}\n",
            q);
    text += kFastR2MiddleText;
    for (std::size_t q = 0; q < D3q19Directions::count; ++q)
        text += fmt::format(
            "    {{ let e = dirs[{0}]; let cu = dot(e, u); let eq = weight({0}u) * rho * (1.0 + 3.0 * cu + 4.5 * cu * cu - "
            "1.5 * uu); let contract = dot(e * e - vec3f(1.0 / 3.0), shear_diag) + 2.0 * dot(cross_terms(e), cross); "
            "result[{0}] = eq + relax * 4.5 * weight({0}u) * contract; }}\n",
            q);
    // Element 19 carries tau after the 19 populations, so the result array needs 20 elements.
    return text + "    result[19] = tau;\n    return result;\n}\n";
}

// Copies one WGSL function under the name with "_unrolled" added, with each matching loop over q
// written out 19 times. The new name lets the copy stand beside the original in one module.
std::string unrolled_q_function(std::string_view source, std::string_view name) {
    // Line ends are unified first, since the search for the function's end expects plain newlines.
    const std::string text = replace_all(std::string(source), "\r\n", "\n");
    const std::string head = fmt::format("fn {}(", name);
    const std::size_t start = text.find(head);
    if (start == std::string::npos) throw FatalError("unrolled_q_function: function not found");
    // The end is the first closing brace alone at the start of a line, so inner braces of the
    // source function must be indented.
    const std::size_t end = text.find("\n}\n", start);
    if (end == std::string::npos) throw FatalError("unrolled_q_function: function end not found");
    std::string function = text.substr(start, end + 3 - start);
    function.replace(0, head.size(), fmt::format("fn {}_unrolled(", name));
    constexpr std::string_view kLoopHead = "for (var q = 0u; q < 19u; q++) {";
    for (std::size_t pos = function.find(kLoopHead); pos != std::string::npos; pos = function.find(kLoopHead, pos)) {
        const std::size_t body_start = pos + kLoopHead.size();
        const std::size_t close = loop_body_end(function, body_start);
        const std::string body = function.substr(body_start, close - body_start);
        std::string blocks;
        // Each copy has its own braces and its own q, so locals in the body do not clash. A break
        // or continue aimed at the removed loop would no longer have its target.
        for (std::size_t q = 0; q < D3q19Directions::count; ++q) blocks += fmt::format("{{ let q = {}u;{}}}\n    ", q, body);
        function.replace(pos, close + 1 - pos, blocks);
        // Skips the inserted blocks, so the search goes on behind them and does not unroll text
        // inside the copies.
        pos += blocks.size();
    }
    return function;
}

std::string mid_s5e_post_unrolled() { return unrolled_q_function(kMidS5eText, "mid_s5e_post"); }

// Turns the setting's text into an enabled flag and a value; absent or badly encoded text gives a
// default-constructed setting. Surrounding spaces are removed first.
MidHrrSetting parse_mid_hrr_sigma(std::optional<std::string_view> value) {
    if (!value || !is_valid_utf8(*value)) return {};
    std::string text(*value);
    // The unsigned parameter matters: isspace is undefined for negative char values, which UTF-8
    // bytes can be.
    const auto not_space = [](unsigned char ch) { return !std::isspace(ch); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    // Accepts a decimal comma, so "0,5" reads as 0.5.
    std::replace(text.begin(), text.end(), ',', '.');
    std::string_view number = text;
    // from_chars does not accept a leading plus, so one is taken off here.
    if (number.starts_with('+')) number.remove_prefix(1);
    float sigma = 0.0f;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), sigma);
    // The whole text must be consumed, so "0.5x" is rejected rather than read as 0.5.
    const bool parsed = !number.empty() && error == std::errc{} && end == number.data() + number.size();
    // Only values strictly between 0 and 1 enable the setting; the negated form also rejects NaN.
    // A number out of range, such as 0, disables it but is still returned, while unreadable text
    // returns 0.
    if (!parsed || !(sigma > 0.0f && sigma < 1.0f)) return {false, parsed ? sigma : 0.0f};
    return {true, sigma};
}

MidHrrSetting read_mid_hrr_sigma() {
    // The string stays in a local because the view passed on points into it.
    const std::optional<std::string> value_env = platform::env_value("KESTRUM_MID_HRR");
    const char* value = value_env ? value_env->c_str() : nullptr;
    return parse_mid_hrr_sigma(value ? std::optional<std::string_view>(value) : std::nullopt);
}

// Edits the assembled text at fixed anchor strings, so a change of even one space in those WGSL
// lines must be repeated here. Text without the relaxation anchor is returned unchanged.
std::string apply_mid_hrr_patch(std::string text, float sigma) {
    constexpr std::string_view kRelax = "let kr=4.5*(1.0-1.0/tau);";
    constexpr std::string_view kFieldStore =
        "if(ln_field_step()||c.x>=i32(mb_p_dims().x)-3){mb_fput(i,vec4f(u,rho));}";
    constexpr std::string_view kStress =
        "let diag=vec3f(k200,k020,k002)-vec3f(rho/3.0);let cross=vec3f(k110,k101,k011);";
    if (text.find(kRelax) == std::string::npos) return text;
    // All counts are checked before the first edit, so a mismatch throws instead of leaving a
    // half-patched module.
    if (count_of(text, kFieldStore) != 1 || count_of(text, kStress) != 3 || count_of(text, kRelax) != 3)
        throw FatalError("Mid HRR-plekken niet gevonden");
    std::fputs(fmt::format("Mid HRR sigma {} (veld elke stap; uit met KESTRUM_MID_HRR=0)\n", float32_shortest_text(sigma))
                   .c_str(),
               stdout);
    std::fflush(stdout);
    // Removes the condition around the field store, so the field is written on each step rather
    // than only on field steps or near the high x end.
    text = replace_all(std::move(text), kFieldStore, "mb_fput(i,vec4f(u,rho));");
    // A WGSL let cannot be assigned to, and the inserted snippet changes both values.
    const std::string stress = replace_all(replace_all(std::string(kStress), "let diag", "var diag"), "let cross", "var cross");
    text = replace_all(std::move(text), kStress, stress);
    // The snippet goes directly before the relaxation line, after diag and cross are set and
    // before kr is defined.
    return replace_all(std::move(text), kRelax, hrr_snippet(sigma) + std::string(kRelax));
}

// Builds the pieces, fills the template's holes and returns the finished module text. A missing
// hole throws through fill_hole.
std::string assemble_model_wgsl() {
    const std::string directions = direction_list_text();
    const std::string fast = write_fast_bulk_collide();
    std::string mid = write_mid_bulk_collide();
    mid += fast_r2_post_unrolled();
    mid += mid_s5e_post_unrolled();
    mid += mid_base_moments_text();
    mid += mid_base_regularised_text();
    mid += mid_base_third_order_text();
    std::string text = fill_hole(std::string(kModelTemplateText), "/*hole:directions*/", directions);
    text = fill_hole(std::move(text), "/*hole:body*/", assembled_body());
    text = fill_hole(std::move(text), "/*hole:prelude*/", kModelPreludeText);
    text = fill_hole(std::move(text), "/*hole:fast*/", fast);
    text = fill_hole(std::move(text), "/*hole:mid*/", mid);
    // Patched last, when the anchors from all inserted parts are present. The environment is read
    // on each call, so the text depends on the setting at that moment.
    const MidHrrSetting hrr = read_mid_hrr_sigma();
    if (hrr.enabled) text = apply_mid_hrr_patch(std::move(text), hrr.sigma);
    return text;
}

// ---- per-step configuration and passes -------------------------------------------------------

std::uint32_t floor_field_of_kind(std::uint8_t floor_kind) {
    // Kinds 2 and 3 map crosswise to fields 3 and 2, so the kind cannot be used as the field
    // directly; kinds above 3 also give 2.
    static constexpr std::array<std::uint32_t, 4> kFields{0, 1, 3, 2};
    return floor_kind < kFields.size() ? kFields[floor_kind] : 2u;
}

// Turns an item count into a two-dimensional dispatch of 64-item workgroups. 5,000,000 items need
// 78,125 groups, which gives x = 65535 and y = 2, or 131,070 groups, so the shader has to ignore
// indices beyond the items.
std::array<std::uint32_t, 2> model_dispatch_size(std::uint32_t items) {
    // Rounding up by remainder avoids the overflow that items + 63 could cause near the 32-bit
    // limit. Zero items still give one group, which also keeps x from being a zero divisor below.
    const std::uint32_t groups = std::max<std::uint32_t>(1, items / 64 + (items % 64 != 0 ? 1 : 0));
    // 65535 is WebGPU's default limit for workgroups per dimension.
    const std::uint32_t x = std::min<std::uint32_t>(groups, 65535);
    return {x, groups / x + (groups % x != 0 ? 1 : 0)};
}

// Records one complete compute pass with a single dispatch, using bind group 0 and the pipeline's
// label. Timestamps are written only when given. The pass is ended before returning, so the
// encoder can take further commands.
void encode_model_pass(gpu::CommandEncoder& encoder, const gpu::ComputePipeline& pipeline, const gpu::BindGroup& group,
                       std::uint32_t items, const std::optional<PassTimestamps>& timestamps) {
    gpu::ComputePassDescriptor descriptor;
    descriptor.label = pipeline.label();
    if (timestamps)
        descriptor.timestamp_writes = gpu::PassTimestampWrites{timestamps->query_set, timestamps->beginning, timestamps->end};
    gpu::ComputePassEncoder pass = encoder.begin_compute_pass(descriptor);
    pass.set_pipeline(pipeline);
    pass.set_bind_group(0, group);
    const auto [x, y] = model_dispatch_size(items);
    pass.dispatch_workgroups(x, y, 1);
    pass.end();
}

}  // namespace kestrum
