#pragma once
// Wall distance of the SA model: every cell's chamfer distance to the nearest solid cell,
// stored as one byte per cell in tenths of a cell (four cells to a word, low byte first).
// The CPU transform covers a whole grid; the GPU pass recomputes only a window around
// the moving parts after each pose change and combines it with static distances that
// are prepared once per run.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry/voxel/gpu_voxelizer.hpp"
#include "gpu/gpu.hpp"
#include "lbm/sa.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {

// Chamfer steps: across a face, an edge, a corner.
inline constexpr double kChamferFace = 1.0;
inline constexpr double kChamferEdge = 4.0 / 3.0;
inline constexpr double kChamferCorner = 5.0 / 3.0;

// Two-sweep chamfer distance to the cells whose flag is 1 (1e9 with none); with the
// mirror a neighbour below z = 0 is read at z' = −z − 1. Dimensions must be valid.
std::vector<float> sa_chamfer_distances(GridDims dims, std::span<const std::uint32_t> solid, bool symmetry);

// Byte of a non-solid cell at chamfer distance d: tenths of a cell from its centre to the
// nearest solid face, at most 255.
std::uint8_t sa_distance_byte(float d);

// The packed byte distances of a grid, ⌈n/4⌉ words; solid cells (mask 1) store 0.
std::expected<std::vector<std::uint32_t>, SaError> sa_wall_distance_cpu(GridDims dims,
                                                                         std::span<const std::uint32_t> mask,
                                                                         bool symmetry);

// The fields of the GPU voxeliser's window record that the SA distance reads.
struct GpuVoxelWindowView {
    std::array<std::int32_t, 3> lo{};       // voxel box origin in grid cells
    std::array<std::uint32_t, 3> dims{};    // voxel box size
    std::array<std::uint32_t, 3> win_lo{};  // re-voxelised window, box coordinates
    std::array<std::uint32_t, 3> win_hi{};  // exclusive
    std::array<std::uint32_t, 3> grid{};
    // Static geometry inside the window. Bits form: column_values holds one bit per window
    // cell. Crossing form: per window column (y fastest, then z) {offset, inside, lower,
    // higher} and the f32 box x positions of the static surface crossings.
    bool static_bits = false;
    std::vector<std::array<std::uint32_t, 4>> column_info;
    std::vector<std::uint32_t> column_values;
    gpu::Buffer state;  // one u32 per box cell (first half read), 1 = solid
};

// 1 for every window cell the static geometry makes solid, window order (x fastest).
std::vector<std::uint32_t> window_static_solids(const GpuVoxelWindowView& window);

// The uniform "gv sa params".
struct SaDistanceParams {
    std::array<std::int32_t, 4> e_lo{};     // distance window origin; w 1 with the mirror
    std::array<std::uint32_t, 4> e_dims{};  // distance window size; w word offset of the grid
    std::array<std::int32_t, 4> box_lo{};
    std::array<std::uint32_t, 4> box_dims{};
    std::array<std::uint32_t, 4> win_lo{};
    std::array<std::uint32_t, 4> win_hi{};
    std::array<std::uint32_t, 4> grid{};
};
static_assert(sizeof(SaDistanceParams) == 112);

struct GpuSaDistance {
    std::vector<std::pair<std::string, gpu::ComputePipeline>> pipelines;  // init, relax_ab, relax_ba, write
    gpu::BindGroup bind_group;
    std::uint32_t window_cells = 0;
};

// Prepares the distance pass of a run whose moving parts are re-voxelised on the GPU:
// static distances over the grid without the moving parts, the window buffers and the
// four pipelines. `distances` is the model's "SA byte distances" buffer, the grid's bytes
// starting at word `word_offset`.
std::expected<GpuSaDistance, std::string> gpu_sa_wall_distance(const gpu::Device& device,
                                                                const GpuVoxelWindowView& window,
                                                                std::span<const std::uint32_t> mask, bool symmetry,
                                                                const gpu::Buffer& distances,
                                                                std::uint32_t word_offset);

// Recomputes the distance bytes of the window cells from the current voxel state. A
// pipeline missing from the state is a fatal error naming its entry.
void encode_sa_distance_pass(gpu::CommandEncoder& encoder, const GpuSaDistance& state);

// What the distance pass reads of a GPU voxeliser: its box, window and grid, the static
// inside flags of its window (one bit per cell in the fill and static-bits modes) and
// its "gv state".
GpuVoxelWindowView gpu_voxel_window_view(const GpuVoxelizer& voxelizer);

// The distance pass of a voxeliser's window, from its static part and its voxel state.
std::expected<GpuSaDistance, std::string> gpu_sa_wall_distance(const gpu::Device& device,
                                                                const GpuVoxelizer& voxelizer,
                                                                std::span<const std::uint32_t> mask, bool symmetry,
                                                                const gpu::Buffer& distances,
                                                                std::uint32_t word_offset);

// Keeps the distance pass in the voxeliser, which then records it after every pose's
// write-back.
void set_wall_distance_refresh(GpuVoxelizer& voxelizer, GpuSaDistance state);

}  // namespace kestrum
