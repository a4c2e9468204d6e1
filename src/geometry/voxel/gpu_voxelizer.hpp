#pragma once
// The input record of the GPU voxeliser: the window of cells re-voxelised pose by pose,
// with everything static in it worked out on the CPU, the moving triangles in voxel-box
// coordinates, and the pose composition of the moving parts.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/moving_parts.hpp"
#include "gpu/gpu.hpp"
#include "gpu/readback.hpp"

namespace kestrum {

struct GpuVoxelWindow {
    // Three entries per moving triangle: a vertex in box-local lattice units, w = its part
    // + 4 x the closed shell of its triangle (the parity fill pairs crossings per shell).
    std::vector<std::array<float, 4>> base_triangles;
    // Per window column (y fastest, then z): {offset, inside, lower, higher} of its static
    // crossings; all zero in the bitmask form.
    std::vector<std::array<std::uint32_t, 4>> column_info;
    // Crossing form: f32 box-local x of the static crossings. Bitmask form: one bit per
    // window cell, set where the static geometry is solid.
    std::vector<std::uint32_t> column_values;
    // Two copies of the static class of every box cell: 0 fluid, 1 solid.
    std::vector<std::uint32_t> state;
    std::vector<std::uint32_t> static_links;             // 14 words per window cell
    std::vector<std::uint32_t> normal_offsets;           // window cells + 1
    std::vector<std::array<float, 4>> normal_items;      // unit normal, then area-weighted normal
    std::vector<std::array<float, 4>> plinths;           // x, z centre, half extents x, z
    std::array<std::int32_t, 3> lo{};                    // voxel box origin, grid cells
    std::array<std::uint32_t, 3> dims{};                 // voxel box size
    std::array<std::uint32_t, 3> win_lo{};               // window, box-local
    std::array<std::uint32_t, 3> win_hi{};               // exclusive
    std::array<std::uint32_t, 3> grid{};
    float sharp_threshold = 0.0f;                        // a cosine
    std::uint32_t upstream_rule = 0;                     // 0 none, 1 plain, 2 strict
    std::uint32_t brick_item_capacity = 0;
    std::uint32_t output_record_count = 0;               // the window's cell count
    std::uint8_t mirror = 0;
    std::uint8_t contact = 0;
    std::uint8_t static_bits = 0;
    std::uint8_t fill = 0;
    std::uint8_t tri = 0;
    std::vector<std::array<double, 12>> part_transforms;  // 3 x 4 row-major, per moving part
    std::array<double, 16> outer_matrix{};                // 4 x 4 row-major
    std::array<double, 16> inner_matrix{};
    std::uint32_t slot_base = 0;                          // record number of window cell 0
};

// The uniform block of the voxel passes (432 bytes). The head (first 28 words) and the
// plinths are fixed at build; the pose matrices are written per pose.
struct GpuVoxelParams {
    std::array<std::int32_t, 4> lo{};       // w: 1 when mirrored
    std::array<std::uint32_t, 4> dims{};    // w: moving triangle count
    std::array<std::uint32_t, 4> win_lo{};  // w: output record count
    std::array<std::uint32_t, 4> win_hi{};  // w: brick item capacity, or normal slots in tri mode
    std::array<std::uint32_t, 4> bricks{};  // w: brick edge 4
    std::array<std::uint32_t, 4> grid{};    // w: upstream rule
    std::array<float, 4> sharp{};           // threshold, contact, plinth count, mode
    std::array<std::array<float, 4>, 12> mats{};
    std::array<std::array<float, 4>, 8> plinths{};
};
static_assert(sizeof(GpuVoxelParams) == 432);

inline constexpr std::size_t gpu_voxel_params_head_words = 28;
inline constexpr std::size_t gpu_voxel_plinth_words = 32;
inline constexpr std::uint32_t gpu_voxel_brick_edge = 4;
inline constexpr std::uint32_t gpu_voxel_max_plinths = 8;

// The uniform block of the apply pass (80 bytes), made once at build.
struct GpuVoxelApplyParams {
    std::array<std::uint32_t, 4> lo{};      // w: slot base
    std::array<std::uint32_t, 4> dims{};    // w: 16-byte entries of the impulse or force buffer
    std::array<std::uint32_t, 4> win_lo{};  // w: fluid-bits word offset (0: no bits)
    std::array<std::uint32_t, 4> win_hi{};  // w: cell-list word offset (0: no list)
    std::array<std::uint32_t, 4> grid{};
};
static_assert(sizeof(GpuVoxelApplyParams) == 80);

// Where the apply pass of a single-grid or multi-level model writes.
struct GpuVoxelTargetModel {
    gpu::Buffer impulse;                    // one vec4 per record slot
    std::optional<gpu::Buffer> fluid_bits;
    std::optional<gpu::Buffer> cell_list;
    std::uint32_t cell_list_offset = 0;     // u32 words into the cell-list buffer
};

// Where the apply pass of the Precise solver writes: bits and list live in its link buffer.
struct GpuVoxelTargetPrecise {
    gpu::Buffer forces;                     // one vec4 per record slot
    std::uint32_t fluid_bits_offset = 0;    // u32 words into the link buffer
    std::uint32_t cell_list_offset = 0;
};

using GpuVoxelTarget = std::variant<GpuVoxelTargetModel, GpuVoxelTargetPrecise>;

struct GpuVoxelCounts {
    std::uint32_t triangles = 0;
    std::array<std::uint32_t, 3> brick_grid{};
    std::uint32_t bricks = 0;
    std::uint32_t window_cells = 0;
    std::uint32_t window_columns = 0;
    std::uint32_t normal_slots = 0;  // tri mode only
};

GpuVoxelCounts gpu_voxel_counts(const GpuVoxelWindow& window);

// min(max(cells / 3, 65536), cells): the normal slots of tri mode.
std::uint32_t gpu_voxel_normal_slots(std::uint32_t window_cells);

// The fixed head of the uniform block (offsets 0 to 111) and its plinth words (304 to 431).
std::array<std::uint32_t, gpu_voxel_params_head_words> gpu_voxel_params_head(const GpuVoxelWindow& window);
std::array<std::uint32_t, gpu_voxel_plinth_words> gpu_voxel_params_plinths(const GpuVoxelWindow& window);

GpuVoxelApplyParams gpu_voxel_apply_params(const GpuVoxelWindow& window, const GpuVoxelTarget& target);

// Byte sizes of the brick buffers "gv brick cnt", "gv brick off", "gv brick items".
std::array<std::uint64_t, 3> gpu_voxel_brick_buffer_sizes(const GpuVoxelWindow& window);

// The entry points of the voxel module, in pipeline order.
std::span<const std::string_view> gpu_voxel_entry_points();

// Units per cell² of the tri-mode normal sums, an override constant of the voxel module:
// 65536, or in tri mode the largest smaller power of two for which the sum of |n| over all
// moving triangles stays below 2^31, so that no cell's i32 sum can wrap.
double gpu_voxel_normal_scale(const GpuVoxelWindow& window);

// Workgroups of 64 invocations for n items: max(1, ceil(n / 64)), as (g, 1, 1) below 65536
// groups, else rows of 32768.
std::array<std::uint32_t, 3> gpu_voxel_dispatch_size(std::uint64_t items);

// Records a pass that refreshes what depends on the window's new solids (the wall
// distance of the Spalart-Allmaras model), attached by the model that carries it.
using GpuVoxelRefresh = std::function<void(gpu::CommandEncoder&)>;

struct GpuVoxelizer {
    GpuVoxelWindow window;
    std::array<std::uint32_t, gpu_voxel_params_head_words> params_head{};
    std::array<std::uint32_t, gpu_voxel_plinth_words> plinth_words{};
    std::vector<std::pair<std::string, gpu::ComputePipeline>> pipelines;
    gpu::Buffer params;  // "gpu voxel params"
    gpu::BindGroup bind_group;
    gpu::Buffer state;
    gpu::Buffer counters;
    gpu::Buffer out_index;
    gpu::Buffer out_links;
    gpu::Buffer out_norm;
    gpu::Buffer reach;
    std::array<std::int32_t, 3> lo{};
    std::array<std::uint32_t, 3> dims{};
    std::array<std::uint32_t, 3> win_lo{};
    std::array<std::uint32_t, 3> win_hi{};
    std::uint32_t triangle_count = 0;
    std::uint32_t brick_count = 0;
    std::uint32_t window_cells = 0;
    std::uint32_t window_columns = 0;
    std::uint32_t output_records = 0;
    bool fill = false;
    bool tri = false;
    gpu::ComputePipeline apply_pipeline;
    gpu::BindGroup apply_bind_group;
    gpu::Buffer apply_params;
    gpu::Buffer links;        // the model's link records
    gpu::Buffer normals;      // the model's wall normals
    gpu::Buffer mask;         // the model's mask
    gpu::Buffer wall_velocity;
    WallVelocityInputs wall_velocity_inputs;
    gpu::Buffer list_counters;  // "gpu voxel list counters"
    std::optional<GpuVoxelRefresh> wall_distance_refresh;
    std::uint64_t pose_count = 0;
    std::uint32_t fluid_bits_offset = 0;
    bool precise_target = false;
    bool fills_cell_list = false;
    // Kept so that the buffers outside this struct's fields live as long as the bind groups.
    std::vector<gpu::Buffer> other_buffers;
};

// Creates the voxel and apply pipelines, buffers and bind groups of a model once. GPU
// errors surface in the caller's error scope.
GpuVoxelizer build_gpu_voxelizer(const gpu::Device& device, const GpuVoxelWindow& window, const gpu::Buffer& mask,
                                 const gpu::Buffer& links, const gpu::Buffer& normals, const GpuVoxelTarget& target,
                                 const gpu::Buffer& wall_velocity, const WallVelocityInputs& wall_velocity_inputs);

// Rounds of the reach passes per pose: KESTRUM_GV_ROUNDS, read at every call, as an unsigned
// 32-bit decimal with an optional plus sign; 12 when unset or not such a number.
std::uint32_t gpu_voxel_rounds();

// Copies the first `size` bytes of a voxeliser buffer back as whole 32-bit words
// (floor(size / 4)), blocking until the device is idle. A failed mapping, as after a lost
// device, is returned as an error.
std::expected<std::vector<std::uint32_t>, gpu::ReadbackError> read_gpu_voxel_output(const gpu::Device& device,
                                                                                     const gpu::Queue& queue,
                                                                                     const gpu::Buffer& source,
                                                                                     std::uint64_t size);

}  // namespace kestrum
