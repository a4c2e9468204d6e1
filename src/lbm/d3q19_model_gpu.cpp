#include "lbm/d3q19_model_gpu.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/fatal_error.hpp"
#include "lbm/d3q19.hpp"

namespace kestrum {

namespace {

std::uint32_t code_at(std::span<const std::uint32_t> values, std::uint64_t i) {
    return i < values.size() ? values[i] : 0u;
}

bool skipped_at(const std::optional<std::span<const std::uint32_t>>& skip, std::uint64_t i) {
    return skip && code_at(*skip, i) != 0;
}

struct CellXyz {
    std::uint32_t x, y, z;
};

CellXyz cell_xyz(GridDims dims, std::uint64_t i) {
    const std::uint64_t plane = std::uint64_t{dims.nx} * dims.ny;
    return CellXyz{static_cast<std::uint32_t>(i % dims.nx), static_cast<std::uint32_t>((i % plane) / dims.nx),
                   static_cast<std::uint32_t>(i / plane)};
}

bool strictly_inside(GridDims dims, CellXyz c) {
    return c.x > 0 && c.x + 1 < dims.nx && c.y > 0 && c.y + 1 < dims.ny && c.z > 0 && c.z + 1 < dims.nz;
}

bool within_two_of_faces(GridDims dims, CellXyz c) {
    return c.x >= 2 && c.x + 3 <= dims.nx && c.y >= 2 && c.y + 3 <= dims.ny && c.z >= 2 && c.z + 3 <= dims.nz;
}

bool on_domain_face(GridDims dims, CellXyz c) {
    return c.x == 0 || c.x + 1 == dims.nx || c.y == 0 || c.y + 1 == dims.ny || c.z == 0 || c.z + 1 == dims.nz;
}

// Index offsets of the 18 moving D3Q19 directions; only valid for interior cells.
std::array<std::int64_t, 19> neighbour_offsets(GridDims dims) {
    std::array<std::int64_t, 19> offsets{};
    const std::int64_t sx = 1, sy = dims.nx, sz = std::int64_t{dims.nx} * dims.ny;
    for (std::size_t q = 0; q < D3q19Directions::count; ++q) {
        const auto& v = D3q19Directions::vectors[q];
        offsets[q] = v[0] * sx + v[1] * sy + v[2] * sz;
    }
    return offsets;
}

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
    for (std::size_t q = 1; q <= 6; ++q) {
        const auto n = static_cast<std::uint64_t>(static_cast<std::int64_t>(i) + offsets[q]);
        if (code_at(mask, n) != 0 || skipped_at(skip, n)) return false;
    }
    return true;
}

std::uint64_t words_for_bits(std::uint64_t n) { return (n + 31) / 32; }

std::uint32_t cell_index_u32(std::uint64_t i) { return static_cast<std::uint32_t>(i); }

}  // namespace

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
        if (code_at(mask, i) == 0 && strictly_inside(dims, c) && !touches_boundary_cell(mask, i, offsets)) {
            const bool gate = within_two_of_faces(dims, c) && axis_neighbours_open(mask, skip, i, offsets);
            result.classes[i] = gate ? CLASS_BULK_GATE : CLASS_BULK;
            continue;
        }
        result.classes[i] = static_cast<std::uint32_t>(result.boundary_list.size());
        result.boundary_list.push_back(cell_index_u32(i));
    }
    return result;
}

std::vector<std::uint32_t> bulk_bits_from_masks(std::span<const std::uint32_t> mask,
                                                std::span<const std::uint32_t> second) {
    std::vector<std::uint32_t> bits(std::max<std::uint64_t>(words_for_bits(mask.size()), 1), 0u);
    for (std::uint64_t i = 0; i < mask.size(); ++i) {
        if (mask[i] == 0 && code_at(second, i) == 0) bits[i / 32] |= 1u << (i % 32);
    }
    return bits;
}

RestLists split_rest_lists(GridDims dims, std::span<const std::uint32_t> mask,
                           std::optional<std::span<const std::uint32_t>> skip, RestListFlags flags) {
    RestLists lists;
    const std::uint64_t n = grid_cell_count(dims);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t code = code_at(mask, i);
        if (skipped_at(skip, i) || code == 1) continue;
        const CellXyz c = cell_xyz(dims, i);
        if (code == 0 && strictly_inside(dims, c)) continue;
        const bool outer_face = c.x == 0 || c.y + 1 == dims.ny || c.z + 1 == dims.nz ||
                                (c.z == 0 && !flags.symmetry) || (c.y == 0 && !flags.floor);
        (flags.border_split && outer_face ? lists.border_rest : lists.rest).push_back(cell_index_u32(i));
    }
    return lists;
}

std::vector<std::uint32_t> domain_face_cells(GridDims dims, std::span<const std::uint32_t> mask) {
    std::vector<std::uint32_t> list{0};
    const std::uint64_t n = grid_cell_count(dims);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (code_at(mask, i) == 0 && on_domain_face(dims, cell_xyz(dims, i))) list.push_back(cell_index_u32(i));
    }
    list[0] = static_cast<std::uint32_t>(list.size() - 1);
    return list;
}

std::vector<std::uint32_t> pack_model_mask(std::span<const std::uint32_t> mask) {
    const std::uint64_t n = mask.size();
    if (n > std::numeric_limits<std::uint32_t>::max()) {
        throw FatalError("packed mask: cell count exceeds 32 bits");
    }
    const std::uint64_t b = (n + 3) / 4 + 8;
    const std::uint64_t r = b + words_for_bits(n);
    const std::uint64_t c = r + words_for_bits(n);
    std::vector<std::uint32_t> packed(c, 0u);
    packed[0] = kPackedMaskMarker;
    packed[1] = static_cast<std::uint32_t>(n);
    packed[2] = static_cast<std::uint32_t>(b);
    packed[3] = static_cast<std::uint32_t>(r);
    packed[4] = static_cast<std::uint32_t>(c);
    std::uint32_t codes_so_far = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t code = mask[i];
        if (i % 32 == 0) packed[r + i / 32] = codes_so_far;
        packed[8 + i / 4] |= std::min<std::uint32_t>(code, 2) << (8 * (i % 4));
        if (code >= 2) {
            packed[b + i / 32] |= 1u << (i % 32);
            packed.push_back(code);
            ++codes_so_far;
        }
    }
    if (codes_so_far == 0) packed.push_back(0);
    return packed;
}

OpenFaceCells::OpenFaceCells(std::uint64_t first, std::uint64_t end, GridDims dims,
                             std::span<const std::uint32_t> mask, OpenFaceFlags flags)
    : cursor_(first), end_(end), dims_(dims), mask_(mask), flags_(flags) {}

bool OpenFaceCells::on_open_face(std::uint64_t cell) const {
    const CellXyz c = cell_xyz(dims_, cell);
    if (c.x == 0) return true;
    if (flags_.closed_tunnel) return false;
    return c.y + 1 == dims_.ny || c.z + 1 == dims_.nz || (c.y == 0 && !flags_.floor) ||
           (c.z == 0 && !flags_.symmetry);
}

std::optional<std::uint64_t> OpenFaceCells::next() {
    while (cursor_ < end_) {
        const std::uint64_t cell = cursor_++;
        if (code_at(mask_, cell) < 2 && on_open_face(cell)) return cell;
    }
    return std::nullopt;
}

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
    const std::uint64_t limit = std::min(max_storage_binding, max_buffer_size);
    for (const BufferNeed& entry : entries) {
        if (entry.bytes <= limit) continue;
        return std::unexpected(fmt::format(
            "{}: the {} buffer would need {:.2f} GB, more than the GPU limit of {:.2f} GB per buffer; use a "
            "larger cell size or more refinement levels",
            "Fast/Mid model", entry.name, static_cast<double>(entry.bytes) / 1e9,
            static_cast<double>(limit) / 1e9));
    }
    return {};
}

std::vector<BufferNeed> grid_buffer_needs(std::uint64_t cell_count, bool shader_f16) {
    const std::uint64_t stride = cell_count + (cell_count % 2);
    return {
        {"population", 7 * stride * (shader_f16 ? 2 : 4)},
        {"object impulse", 16 * cell_count},
        {"field", 8 * cell_count},
        {"mask", 4 * cell_count},
    };
}

BufferNeed boundary_cell_buffer_need(std::uint64_t boundary_cells) { return {"boundary-cell", 80 * boundary_cells}; }

std::optional<std::string> grid_memory_error(std::string_view model_name, const std::optional<std::string>& gpu_error,
                                             std::uint64_t estimated_bytes) {
    if (!gpu_error) return std::nullopt;
    return fmt::format(
        "{}: not enough GPU memory (about {:.2f} GB needed for the grid buffers): {}; use a larger cell size or "
        "fewer refinement levels",
        model_name, static_cast<double>(estimated_bytes) / 1e9, *gpu_error);
}

std::string no_sweep_error() { return "no sweep of the moving parts"; }

}  // namespace kestrum
