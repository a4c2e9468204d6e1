#pragma once
// One refinement level of a multi-level model as GPU state: the size checks against the
// device's buffer limits, the initial flow and the level's geometry uploaded, the cell lists
// its kernel family runs over, its uniforms and work buffers, and its two pass lists.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "amr/d3q19_model_amr_gpu_kernels.hpp"
#include "amr/d3q19_model_amr_gpu_passes.hpp"
#include "core/floor_kind.hpp"
#include "lbm/d3q19_flow_gpu.hpp"
#include "lbm/d3q19_model_buffers.hpp"
#include "moving/geometry_slot_layout.hpp"
#include "amr/fast_refinement.hpp"
#include "refine/plan/physical_setup.hpp"
#include "refine/levels/refinement_geometry.hpp"

namespace kestrum {

// What the construction prepares of one level before its buffers exist.
struct LevelBuildRecord {
    LevelGeometry geometry;
    // 1 where a finer level covers the cell or it lies in the edge layer of the level's own
    // box: the level's own kernels skip it.
    std::vector<std::uint32_t> covered;
    PhysicalSetup physical;  // with the level's own relaxation time
    float sponge_width = 0.0f;
    std::uint32_t flags = 0;  // the level's fixed FlowConfig mode bits
    std::uint8_t closed_tunnel = 0;
    std::uint8_t filter_scale = 2;              // 1 on, 2 none
    std::array<std::uint8_t, 2> box_faces{};    // floor and symmetry contact of a Mid fine box
    FloorKind floor_kind = FloorKind::none;     // the floor as this level sees it
};

// Positions in AmrLevel::kept_buffers.
namespace KeptBuffer {
inline constexpr std::size_t lean_rest_list = 0;
inline constexpr std::size_t lean_border_rest_list = 1;
inline constexpr std::size_t lean_bulk_bits = 2;
inline constexpr std::size_t lean_boundary_posts = 3;
inline constexpr std::size_t mid_base_wall_list = 4;
inline constexpr std::size_t mid_base_border_list = 5;
inline constexpr std::size_t mid_base_boundary_posts = 6;
inline constexpr std::size_t mid_base_bulk_rest = 7;
inline constexpr std::size_t collided = 8;
inline constexpr std::size_t incoming_moments = 9;
inline constexpr std::size_t links = 10;
inline constexpr std::size_t normals = 11;
inline constexpr std::size_t skip = 12;
inline constexpr std::size_t cell_classes = 13;
inline constexpr std::size_t boundary_list = 14;
inline constexpr std::size_t count = 15;
}  // namespace KeptBuffer

struct AmrLevel {
    std::array<gpu::Buffer, 2> fields;  // by step parity; one buffer twice in Fast lean
    std::array<std::vector<PassEntry>, 2> passes;
    std::array<gpu::Buffer, KeptBuffer::count> kept_buffers;  // only bind groups read these
    PopulationStorage populations;
    gpu::Buffer impulse;
    gpu::Buffer mask;
    gpu::Buffer wheels;
    gpu::Buffer mid_base_wheels;
    gpu::Buffer moving_parts;
    std::array<gpu::Buffer, 2> configs;  // FlowConfig by step parity
    gpu::Buffer ghost_populations;
    gpu::Buffer links;
    gpu::Buffer normals;
    std::uint64_t cells = 0;
    std::optional<gpu::BindGroup> ghost_init;
    std::uint32_t ghost_cells = 0;
    std::optional<gpu::Buffer> mid_base_bulk_rest;
    std::optional<gpu::Buffer> slot_wall_list;  // the wall list keeps room for in-place updates
    std::uint64_t wall_slots = 0;
    std::optional<gpu::Buffer> window_wall_list;  // the wall list is in GPU voxel window order
    std::uint32_t window_split = 0;               // 1 + the wall cells outside the window
    std::array<std::uint32_t, 3> dims{};
    std::uint32_t boundary_cells = 0;
};

// ---- cell lists ------------------------------------------------------------------------------

// KESTRUM_AMR2F present as text; KESTRUM_SLOT_LISTS exactly "1"; KESTRUM_GV_NOSORT present.
struct LevelListSwitches {
    bool two_fields = false;
    bool slot_lists_merged = false;
    bool window_sort_off = false;
};
LevelListSwitches read_level_list_switches();

// The GPU voxel window stored for grids of these dimensions, if any.
std::optional<CellBox> find_gpu_voxel_window(GridDims dims);

struct LeanLists {
    std::vector<std::uint32_t> rest;
    std::vector<std::uint32_t> border_rest;
    std::vector<std::uint32_t> bulk_bits;
};
// The rest lists of the level; a window's cells join the rest list (unless they are border
// rest cells) and leave the bulk bits, as the GPU voxeliser rewrites them.
LeanLists amr_lean_lists(GridDims dims, std::span<const std::uint32_t> mask, std::span<const std::uint32_t> covered,
                         bool level0, bool symmetry_touch, bool floor_touch, const std::optional<CellBox>& window);

struct MidBaseLevel {
    std::uint32_t level = 0;
    FloorKind floor_kind = FloorKind::none;
    std::uint8_t closed_tunnel = 0;
    bool symmetry_touch = false;
};

struct MidBaseLists {
    std::vector<std::uint32_t> wall_words;  // |W|, W, then room up to the slot capacity
    std::uint32_t walls = 0;
    std::uint64_t wall_slots = 0;
    std::vector<std::uint32_t> border_words;     // count-prefixed
    std::vector<std::uint32_t> bulk_rest_words;  // bulk bits, then the counted face cells
    std::uint32_t faces = 0;
    bool slot_wall_list = false;
    std::optional<std::uint32_t> window_split;  // set when the window ordered the wall list
    std::optional<std::string> slot_trace;      // the pose-trace line of a slot layout
};
MidBaseLists amr_mid_base_lists(GridDims dims, std::span<const std::uint32_t> mask,
                                std::span<const std::uint32_t> covered, const MidBaseLevel& level,
                                const std::optional<CellBox>& window, const SlotLayout* slots,
                                const LevelListSwitches& switches);

// ---- buffers ------------------------------------------------------------------------------------

// "AMR fields" with the flow's packed fields.
gpu::Buffer create_amr_fields_buffer(const gpu::Device& device, const gpu::Queue& queue, const FastLevelState& flow,
                                     std::uint32_t usage);
// The count, then the cells.
gpu::Buffer create_counted_list_buffer(const gpu::Device& device, const gpu::Queue& queue, std::string_view label,
                                       std::uint32_t usage, std::span<const std::uint32_t> cells);
// "unused": 16 bytes holding one zero word, for a buffer the family does not read.
gpu::Buffer create_placeholder_buffer(const gpu::Device& device, const gpu::Queue& queue, std::uint32_t usage);

// The population block and the object impulse against the device limits, before anything
// is created.
std::expected<void, std::string> check_amr_level_size(std::string_view model_name, const gpu::Limits& limits,
                                                      bool shader_f16, std::uint64_t cells);

struct AmrLevelInputs {
    const FastLevelState& flow;
    const LevelBuildRecord& record;
    std::uint32_t wheel_count = 0;
    std::string_view model_name{};  // "Fast AMR" or "Mid AMR"
    gpu::Buffer eddy{};             // bound at 18 by the Mid kernels
    std::uint32_t level = 0;
    std::span<const std::uint32_t> moving_part_words{};  // the wall-velocity table; empty: none
    const SlotLayout* slot_layout = nullptr;
};

std::expected<AmrLevel, std::string> create_amr_level_buffers(const gpu::Device& device, const gpu::Queue& queue,
                                                              const AmrTransferPipelines& kernels,
                                                              const AmrLevelInputs& inputs);

}  // namespace kestrum
