#pragma once
// The GPU buffers of a single-grid Fast or Mid model, made from a level's plain lists (mask,
// link words, the first normal word of every cell, boundary record count) and the initial
// flow: their labels, sizes, usages and first contents, the two choices that change a
// buffer's form (packed or 32-bit mask, one or two field buffers), the memory estimate, and
// the cell lists that keep a model window (the box the GPU voxeliser may rewrite) apart.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/grid_dims.hpp"
#include "gpu/device.hpp"
#include "gpu/readback.hpp"
#include "lbm/d3q19.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_gpu.hpp"

namespace kestrum {

// ---- model window ----------------------------------------------------------------------------

// The indices (z·ny + y)·nx + x of the box's cells, z outermost, then y, then x; empty when
// the box is.
std::vector<std::uint32_t> box_cell_indices(std::uint32_t nx, std::uint32_t ny, const CellBox& box);

struct WindowOrder {
    std::vector<std::uint32_t> cells;
    std::uint64_t outside = 0;  // how many leading cells lie outside the window
};
// The list's cells outside the window in their order, then the window's cells with mask
// value >= 2, then its other cells. `sort_off` (KESTRUM_GV_NOSORT present) gives none.
std::optional<WindowOrder> order_cells_by_window(std::span<const std::uint32_t> cells, std::uint32_t nx,
                                                 std::uint32_t ny, const CellBox& window,
                                                 std::span<const std::uint32_t> mask, bool sort_off);
// The same, with the switch read from the environment.
std::optional<WindowOrder> order_cells_by_window(std::span<const std::uint32_t> cells, std::uint32_t nx,
                                                 std::uint32_t ny, const CellBox& window,
                                                 std::span<const std::uint32_t> mask);

// The cells of `cells` that `removed` does not hold, order kept.
std::vector<std::uint32_t> cells_without(std::span<const std::uint32_t> cells,
                                         std::span<const std::uint32_t> removed);

// The cells with mask value >= 2, ascending.
std::vector<std::uint32_t> boundary_cell_list(std::span<const std::uint32_t> mask);

// The count, then the cells.
std::vector<std::uint32_t> counted_list(std::span<const std::uint32_t> cells);

// ---- the lists of the kernel families ------------------------------------------------------

// Fast lean rest and border rest lists; window cells leave the rest list only.
RestLists fast_lean_rest_lists(GridDims dims, std::span<const std::uint32_t> mask, RestListFlags flags,
                               const std::optional<CellBox>& window);
// The Fast lean rest lists split by kind of cell, so that a workgroup runs one path of the rest
// pass and each pipeline knows the faces its cells touch: cells with a boundary record off the
// outlet (`linked`), plain fluid cells of the floor row (`floor`) and of the symmetry plane
// (`symmetry`), each off the other faces and the outlet, the cells of the outlet and the plain
// cells where the floor row meets the symmetry plane (`edge`), and the border cells (`border`).
// The border cells must step after all the others: cells of the floor row and the symmetry plane
// read slots at the far faces that the border cells there overwrite. `snapped` holds every cell
// with a boundary record, whose previous posts the snapshot pass keeps.
struct FastLeanRestSplit {
    std::vector<std::uint32_t> linked;
    std::vector<std::uint32_t> floor;
    std::vector<std::uint32_t> symmetry;
    std::vector<std::uint32_t> edge;
    std::vector<std::uint32_t> border;
    std::vector<std::uint32_t> snapped;
};
FastLeanRestSplit split_fast_lean_rest(GridDims dims, std::span<const std::uint32_t> mask, const RestLists& lists);
// The Fast link rest list with what its pipeline would otherwise find per direction in the mask:
// after the count, four words a cell: its index, its mask value, the directions q whose source
// cell c − e_q is solid (the symmetry plane mirrored, nothing outside the grid: below the floor
// row, before the near face without the plane) and those whose cell c + e_q ahead is fluid and
// inside the grid. Only for a mask that stays fixed while the model runs, and for cells of the
// link list (off the outer faces other than the floor row and the symmetry plane, off the outlet).
std::vector<std::uint32_t> link_rest_entries(GridDims dims, std::span<const std::uint32_t> mask,
                                             std::span<const std::uint32_t> cells, bool symmetry);
// Clears the bit of every listed cell that the words hold.
void clear_cell_bits(std::vector<std::uint32_t>& bits, std::span<const std::uint32_t> cells);
// A bit per fluid cell, cleared over the window.
std::vector<std::uint32_t> fast_lean_bulk_bits(GridDims dims, std::span<const std::uint32_t> mask,
                                               const std::optional<CellBox>& window);

struct WallList {
    std::vector<std::uint32_t> cells;
    std::uint32_t window_start = 0;  // buffer word where the window cells begin; 0 without them
};
// The Mid base wall cells; with a window, its cells go to the end (or are dropped when the
// ordering is switched off).
WallList mid_base_wall_list(GridDims dims, std::span<const std::uint32_t> mask, const std::optional<CellBox>& window,
                            bool sort_off);

// The Mid base bulk bits followed by three counted lists of domain-face fluid cells: those whose
// arrivals are pulled through a face rule (`face_cells` of them), those on an open face
// (`open_face_cells`), the outlet cells whose arrivals are streamed plainly
// (`outlet_face_cells`), the floor row's cells off its edges (`floor_face_cells`) and the
// symmetry plane's (`plane_face_cells`), in the order of FaceCellsByKind.
struct BulkBitsAndFaces {
    std::vector<std::uint32_t> words;
    std::uint32_t face_cells = 0;
    std::uint32_t open_face_cells = 0;
    std::uint32_t outlet_face_cells = 0;
    std::uint32_t floor_face_cells = 0;
    std::uint32_t plane_face_cells = 0;
};
BulkBitsAndFaces mid_base_bulk_bits_and_faces(GridDims dims, std::span<const std::uint32_t> mask,
                                              OpenFaceFlags flags);

// The cells whose wall impulse the batch end gathers, ascending: the boundary cells outside
// the window, and with `gather_window` every cell of the window as well. A window the GPU
// voxeliser rewrites stays out, because its records change while the model runs; a slot box
// keeps each cell's record at a fixed slot, so the gather reads the cell's current mask and
// a cell that is not a boundary cell at the batch end adds nothing.
std::vector<std::uint32_t> batch_check_link_cells(GridDims dims, std::span<const std::uint32_t> mask,
                                                  const std::optional<CellBox>& window, bool gather_window);

// ---- buffer choices ----------------------------------------------------------------------------

// Present as text: set, with a value that is valid UTF-8 (the empty value included).
bool env_text_present(const char* name);

// The 32-bit mask in verification runs, with a GPU voxel pose or with KESTRUM_MASK32 present
// as text; else the packed form.
bool use_mask32(bool verification, bool gpu_voxel_pose, bool mask32_present);

// The fields buffer serves as next fields too: never in verification runs, always for Fast,
// for Mid only when ny <= nx, HRR is off and KESTRUM_MID2F is absent.
bool one_field_mode(bool verification, bool mid, GridDims dims, bool mid_hrr_on, bool mid2f_present);

// The two choices with their switches read from the environment (KESTRUM_MASK32;
// KESTRUM_MID_HRR and KESTRUM_MID2F).
bool read_use_mask32(bool verification, bool gpu_voxel_pose);
bool read_one_field_mode(bool verification, bool mid, GridDims dims);

// Bytes of the grid buffers: 44·n + 96·L + 19·P·s, less 8·n in one-field mode, less
// (4·n − mask bytes) when the mask takes fewer than 4·n bytes.
std::uint64_t model_memory_estimate(std::uint64_t cells, std::uint64_t boundary_list_length,
                                    std::uint32_t population_bytes, bool one_field, std::uint64_t mask_bytes);

// The normals buffer words: word m − 2 is the first normal word of the cell with mask value m.
std::vector<std::uint32_t> boundary_normal_words(std::span<const std::uint32_t> mask,
                                                 std::span<const std::uint32_t> first_normal_words,
                                                 std::uint64_t boundary_records);

// Ghost cells around a grid: (nx+2)(ny+2)(nz+2) − nx·ny·nz.
std::uint64_t ghost_cell_count(GridDims dims);

// ---- the buffers ---------------------------------------------------------------------------------

// A labelled buffer holding `words` (copy destination added), and one of `bytes` that is not
// written at creation; both at least 16 bytes, whole words.
gpu::Buffer create_words_buffer(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                                std::span<const std::uint32_t> words, std::uint32_t usage);
gpu::Buffer create_sized_buffer(const gpu::Device& device, std::string_view label, std::uint64_t bytes,
                                std::uint32_t usage);

struct ModelBufferInputs {
    GridDims dims;
    std::span<const std::uint32_t> mask;                // one 32-bit value per cell
    std::span<const std::uint32_t> link_words;          // seven per boundary record
    std::span<const std::uint32_t> first_normal_words;  // one per cell
    std::uint64_t boundary_records = 0;
    std::span<const std::uint16_t> population_codes;    // 19·s
    std::span<const PackedField> fields;                // one per cell
    std::uint32_t wheel_count = 0;
    bool mid = false;
    bool verification = false;
    bool mask32 = false;     // from use_mask32
    bool one_field = false;  // from one_field_mode
};

struct ModelBuffers {
    PopulationStorage populations;
    gpu::Buffer fields;
    gpu::Buffer config;
    gpu::Buffer cell_classes;
    gpu::Buffer boundary_list;
    gpu::Buffer incoming_moments;
    gpu::Buffer no_skip;
    gpu::Buffer collided;
    gpu::Buffer next_fields;  // the fields buffer in one-field mode
    gpu::Buffer mask;
    gpu::Buffer links;
    gpu::Buffer normals;
    gpu::Buffer wheels;
    gpu::Buffer mid_base_wheels;
    gpu::Buffer force;
    std::vector<gpu::ReadbackSegment> readback;
    std::uint64_t boundary_list_length = 0;
    std::uint64_t mask_bytes = 0;
    std::uint64_t memory_estimate = 0;
    bool one_field = false;
};

// Creates the buffers in their fixed order; the only error is the boundary-cell limit check,
// made before the boundary-list buffers exist.
std::expected<ModelBuffers, std::string> create_model_buffers(const gpu::Device& device, const gpu::Queue& queue,
                                                              const ModelBufferInputs& inputs);

// "Mid no eddy": one 0.0, bound at 18 when there is no SA state.
gpu::Buffer create_no_eddy_buffer(const gpu::Device& device, const gpu::Queue& queue);

// "D3Q19 ghost populations": 19 populations of the device's width per ghost cell.
gpu::Buffer create_ghost_populations(const gpu::Device& device, GridDims dims);

}  // namespace kestrum
