#pragma once
// What the CPU prepares from a level's voxel mask before a Fast or Mid model goes to the
// GPU: the class of every cell with the boundary list, the bulk bits, the rest, border and
// face lists, the packed mask, and the checks of the GPU buffer limits and memory.
//
// Mask codes: 0 fluid, 1 solid, m >= 2 a boundary cell with link record m - 2. A nonzero
// skip entry marks a cell covered by a finer level. Cell index x + nx (y + ny z).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lbm/wall_kinematics.hpp"

namespace kestrum {

// Cell classes; any other value is the cell's entry in the boundary list.
inline constexpr std::uint32_t CLASS_BULK_GATE = 0xffffffffu;
inline constexpr std::uint32_t CLASS_BULK = 0xfffffffeu;
inline constexpr std::uint32_t CLASS_SKIPPED = 0xfffffffdu;

// First word of a mask in packed form.
inline constexpr std::uint32_t kPackedMaskMarker = 0x4d303800u;

inline std::uint64_t grid_cell_count(GridDims dims) { return std::uint64_t{dims.nx} * dims.ny * dims.nz; }

struct CellClasses {
    std::vector<std::uint32_t> classes;        // one per cell
    std::vector<std::uint32_t> boundary_list;  // cell indices of the non-bulk, non-skipped cells
};

struct RestLists {
    std::vector<std::uint32_t> rest;
    std::vector<std::uint32_t> border_rest;
};

// Cells beyond the end of a mask or skip array read as 0.
CellClasses build_cell_classes(GridDims dims, std::span<const std::uint32_t> mask,
                               std::optional<std::span<const std::uint32_t>> skip = std::nullopt);

// Bit i set when the cell is fluid and, where `second` covers it, its entry there is 0.
std::vector<std::uint32_t> bulk_bits_from_masks(std::span<const std::uint32_t> mask,
                                                std::span<const std::uint32_t> second);

struct RestListFlags {
    bool border_split = false;
    bool symmetry = false;
    bool floor = false;
};
RestLists split_rest_lists(GridDims dims, std::span<const std::uint32_t> mask,
                           std::optional<std::span<const std::uint32_t>> skip, RestListFlags flags);

// The fluid cells on the six domain faces, behind their count.
std::vector<std::uint32_t> domain_face_cells(GridDims dims, std::span<const std::uint32_t> mask);

// One byte per cell plus a code list instead of four bytes per cell; the cell count must
// fit in 32 bits.
std::vector<std::uint32_t> pack_model_mask(std::span<const std::uint32_t> mask);

struct OpenFaceFlags {
    bool closed_tunnel = false;
    bool floor = false;
    bool symmetry = false;
};

// Yields, in index order over [first, end), the non-boundary cells on a face the flow can
// leave or enter through: only the inlet in a closed tunnel, else also the top, the far
// side, the bottom without a floor and the near side without a symmetry plane.
class OpenFaceCells {
public:
    OpenFaceCells(std::uint64_t first, std::uint64_t end, GridDims dims, std::span<const std::uint32_t> mask,
                  OpenFaceFlags flags);
    std::optional<std::uint64_t> next();

private:
    bool on_open_face(std::uint64_t cell) const;
    std::uint64_t cursor_;
    std::uint64_t end_;
    GridDims dims_;
    std::span<const std::uint32_t> mask_;
    OpenFaceFlags flags_;
};

// All open-face cells of the grid, behind their count (the Mid base border list).
std::vector<std::uint32_t> open_face_cell_list(GridDims dims, std::span<const std::uint32_t> mask,
                                               OpenFaceFlags flags);

struct BufferNeed {
    std::string_view name;
    std::uint64_t bytes = 0;
};

// The first buffer larger than the smaller device limit, as an error text.
std::expected<void, std::string> check_buffer_limits(std::uint64_t max_storage_binding,
                                                     std::uint64_t max_buffer_size,
                                                     std::span<const BufferNeed> entries);

// The population, object-impulse, field and mask buffers of a single grid.
std::vector<BufferNeed> grid_buffer_needs(std::uint64_t cell_count, bool shader_f16);
// The boundary post records: 80 bytes per boundary-list entry.
BufferNeed boundary_cell_buffer_need(std::uint64_t boundary_cells);

// The message of a failed buffer creation; none when the GPU reported no error.
std::optional<std::string> grid_memory_error(std::string_view model_name, const std::optional<std::string>& gpu_error,
                                             std::uint64_t estimated_bytes);

std::string no_sweep_error();

}  // namespace kestrum
