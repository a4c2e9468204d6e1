#pragma once
// The single-grid Fast and Mid model: what the CPU prepares from a level's voxel mask before
// the model goes to the GPU (the class of every cell with the boundary list, the bulk bits,
// the rest, border and face lists, the packed mask, the checks of the GPU buffer limits and
// memory), the WGSL module all its kernels run from, the per-step configuration and the one
// way its compute passes are recorded.
//
// Mask codes: 0 fluid, 1 solid, m >= 2 a boundary cell with link record m - 2. A nonzero
// skip entry marks a cell covered by a finer level. Cell index x + nx (y + ny z).
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/gpu.hpp"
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
    // Only the cells lean_rest collides: those with a boundary record and the plain fluid cells of
    // the floor's first row and the symmetry plane (lean_bulk collides the other plain ones). Only
    // where the flags are the step's own floor and symmetry modes.
    bool acted_on_only = false;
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

// A cell on a face the flow can leave or enter through (see OpenFaceCells).
bool on_open_face(GridDims dims, std::uint64_t cell, OpenFaceFlags flags);

// The domain-face fluid cells in five counted lists: those on an open face, whose arrivals are
// the inflow equilibrium; the outlet cells of an open tunnel off those, whose arrivals are all
// streamed plainly; the floor row's cells off its edges, where only the floor rule applies; the
// symmetry plane's cells of an open tunnel off its edges, where only the mirror applies; and the
// rest, pulled through any of the floor, symmetry and closed-face rules (the edges of the floor
// row and the symmetry plane, a closed tunnel's walls).
struct FaceCellsByKind {
    std::vector<std::uint32_t> pulled;
    std::vector<std::uint32_t> open;
    std::vector<std::uint32_t> outlet;
    std::vector<std::uint32_t> floor;
    std::vector<std::uint32_t> plane;
    // The order the Mid rest pipelines find them in behind the bulk bits.
    std::array<std::vector<std::uint32_t>*, 5> in_order() { return {&pulled, &open, &outlet, &floor, &plane}; }
};
FaceCellsByKind domain_face_cells_by_kind(GridDims dims, std::span<const std::uint32_t> mask, OpenFaceFlags flags);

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
// The same, the text beginning with the model's name.
std::expected<void, std::string> check_buffer_limits(std::string_view model_name, std::uint64_t max_storage_binding,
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

// ---- the model's WGSL module -------------------------------------------------------------
// One text for every Fast/Mid kernel, written for 16-bit shader floats and compiled through
// the population codec. It depends only on the environment (the Mid HRR switch); grid, run
// and mode reach the kernels through FlowConfig.

inline constexpr std::string_view kUniformModelLabel = "D3Q19 STL model";
inline constexpr std::string_view kAmrModelLabel = "AMR STL model";

// The whole module text, HRR patch applied when the switch allows it.
std::string assemble_model_wgsl();

// Generated bulk collisions: fast_bulk_pop and fast_bulk_collide; mid_bulk_collide.
std::string write_fast_bulk_collide();
std::string write_mid_bulk_collide();

// The Mid base family's direction sums written out with their coefficients, so that no product
// with a zero component of a direction is left to the driver: mb_moments, mb_regularised and
// mb_third_order_added (the posts with the third-order terms added). Each sum keeps the order of
// the loop over the directions, so the values are those of the loop form.
std::string mid_base_moments_text();
std::string mid_base_regularised_text();
std::string mid_base_third_order_text();

// fast_r2_post with both direction loops written out.
std::string fast_r2_post_unrolled();
// mid_s5e_post with both direction loops written out, named mid_s5e_post_unrolled.
std::string mid_s5e_post_unrolled();
// The function `name` of `text` under the name name_unrolled, every
// "for (var q = 0u; q < 19u; q++) {" loop replaced by 19 blocks with q fixed.
std::string unrolled_q_function(std::string_view text, std::string_view name);

// "f1 - f2 + ..." over the directions whose coefficient is +1 or -1 (0 leaves a direction out).
std::string signed_sum_text(const std::function<int(std::size_t)>& coefficient);
// "i", then " + 1u"/" - 1u", " + sy"/" - sy", " + sz"/" - sz" for the nonzero components.
std::string neighbour_offset_text(const std::array<int, 3>& e);
// Shortest decimal that reads back to the same double, with ".0" when it has no '.' or 'e'.
std::string float_literal_text(double value);
struct WeightedTerm {
    double coefficient = 0.0;
    std::string_view name;
};
// The nonzero terms as "c * name" joined by " + "; "0.0" when none.
std::string weighted_terms_text(std::span<const WeightedTerm> terms);

struct MidHrrSetting {
    bool enabled = true;
    float sigma = 0.997f;
    friend bool operator==(const MidHrrSetting&, const MidHrrSetting&) = default;
};
// KESTRUM_MID_HRR: unset gives on with 0.997; a value (comma read as a decimal point) is on
// exactly when it is a number strictly between 0 and 1.
MidHrrSetting read_mid_hrr_sigma();
MidHrrSetting parse_mid_hrr_sigma(std::optional<std::string_view> value);

// Blends the Mid base stress with the measured velocity gradient (weight 1 - sigma) before the
// relaxation factor is formed and stores the field every step. A text without the relaxation
// anchor is returned as it stands; one with the anchors in other numbers stops the thread.
// Prints the sigma line when it patches.
std::string apply_mid_hrr_patch(std::string text, float sigma);

// ---- per-step configuration and passes -------------------------------------------------------

// The uniform of every Fast/Mid kernel: (nx, ny, nz, parity) and (mode bits, tau bits, inflow
// speed bits, sponge width bits).
struct FlowConfig {
    std::array<std::uint32_t, 4> dims_parity{};
    std::array<std::uint32_t, 4> mode_tau{};
};
static_assert(sizeof(FlowConfig) == 32);

// Mode bits of FlowConfig.mode_tau[0].
struct ModelMode {
    static constexpr std::uint32_t mid = 1;
    static constexpr std::uint32_t symmetry = 2;
    static constexpr std::uint32_t floor_shift = 2;  // two-bit floor field
    static constexpr std::uint32_t closed_tunnel = 16;
    static constexpr std::uint32_t face_scale = 32;
    static constexpr std::uint32_t eddy = 64;
    static constexpr std::uint32_t output_step = 128;
    static constexpr std::uint32_t accumulate_step = 256;
    static constexpr std::uint32_t field_step = 1024;
    static constexpr std::uint32_t self_snap = 2048;
    static constexpr std::uint32_t ghost_layer = 4096;
    static constexpr std::uint32_t compact_impulse = 8192;
    static constexpr std::uint32_t one_field = 16384;
};

// Floor field of the mode bits for a model's floor byte (a FloorKind value: none, no-slip,
// stationary, moving): 0, 1, 3, 2; any higher byte gives 2, the moving floor.
std::uint32_t floor_field_of_kind(std::uint8_t floor_kind);

struct PassTimestamps {
    gpu::QuerySet query_set;
    std::uint32_t beginning = 0;
    std::uint32_t end = 0;
};

// Dispatch shape of n items in workgroups of 64: at least one group, rows of at most 65535.
std::array<std::uint32_t, 2> model_dispatch_size(std::uint32_t items);

// One compute pass over n items with the pipeline and bind group 0.
void encode_model_pass(gpu::CommandEncoder& encoder, const gpu::ComputePipeline& pipeline,
                       const gpu::BindGroup& group, std::uint32_t items,
                       const std::optional<PassTimestamps>& timestamps = std::nullopt);

}  // namespace kestrum
