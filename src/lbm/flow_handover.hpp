#pragma once
// The flow carried from a running model to the model that replaces it. A new grid rebuilds
// its flow from velocity and density; where its solid cells differ from the old grid's, the
// cells that opened up are filled from their known fluid neighbours, layer by layer.
// A same grid takes the exact bytes of every flow-state buffer instead. The read-backs
// block the thread that owns the old model's device while the GPU copies and maps.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/mask_forms.hpp"
#include "gpu/device.hpp"
#include "lbm/wall_kinematics.hpp"

namespace kestrum {

// (u_x, u_y, u_z, density) in lattice units; density unpacked, not minus 1.
using FlowRecord = std::array<float, 4>;

// The exact bytes of every flow-state buffer of the old model.
struct FullFlowState {
    std::optional<std::uint64_t> sa_buffer_index;
    std::vector<std::vector<std::uint8_t>> buffer_images;
    std::vector<std::array<std::uint64_t, 2>> level_steps;  // step count, step parity
    std::uint64_t sa_parity = 0;  // the old solver's SA ping-pong index, when it ran SA
};

// Per level (coarse first) the macro field and solid flag of every cell.
struct VelocityDensity {
    std::vector<std::vector<FlowRecord>> fields;
    std::vector<std::vector<std::uint8_t>> solid;
    double inflow_speed = 0.0;
};

using FlowSnapshot = std::variant<FullFlowState, VelocityDensity>;

inline constexpr std::string_view kFlowDoesNotFit = "The flow to continue does not fit this grid";

// Rounds of the neighbour fill; cells farther from the old fluid keep the fill value.
inline constexpr int kContinueFlowRounds = 16;

// The new level's field: old records where the cell stays fluid, rest at density 1 in solid
// cells, and for cells that were solid and are now fluid the mean of their known fluid
// neighbours, grown one layer per round from the old fluid. Old lists hold n entries.
std::vector<FlowRecord> continue_flow_field(GridDims dims, std::span<const FlowRecord> old_fields,
                                            std::span<const std::uint8_t> old_solid,
                                            std::span<const std::uint8_t> new_solid, FlowRecord fill);

struct NeighbourHit {
    bool fluid = false;
    std::uint64_t index = 0;  // the neighbour's cell index when it lies inside the grid
};

// Whether the neighbour of (x, y, z) at the offset lies inside the grid, is not waiting for a
// value, and is a plain fluid cell (mask word 0; boundary cells do not count).
NeighbourHit known_fluid_neighbour(std::array<std::uint32_t, 3> cell, std::array<int, 3> offset, GridDims dims,
                                   const std::unordered_set<std::uint64_t>& waiting,
                                   std::span<const std::uint32_t> mask);

// ---- reading the running flow back ------------------------------------------------------------

inline constexpr std::string_view kFlowReadbackWrongSize = "Flow readback has the wrong size";
inline constexpr std::string_view kStepParityDiffers = "Model update: step parity differs";
inline constexpr std::string_view kFlowBufferUnreadable = "Model update: a flow buffer cannot be read";

// One level of a running model as the read-back sees it. Field copy c holds the fields
// current after a step of parity c.
struct ModelLevelView {
    std::array<gpu::Buffer, 2> fields{};
    std::array<std::uint64_t, 2> field_bytes{};
    gpu::Buffer mask;
    std::uint64_t mask_bytes = 0;
    GridDims dims;
    std::array<double, 3> origin{};  // in coarse cells; 0 for the coarse level and a single grid
    std::uint32_t scale = 1;         // cells of this level per coarse cell along an axis
};

// The first `bytes` bytes of a buffer (its whole size), through a staging buffer
// "resume readback".
std::expected<std::vector<std::byte>, std::string> resume_readback(const gpu::Device& device, const gpu::Queue& queue,
                                                                   const gpu::Buffer& buffer, std::uint64_t bytes);

// The whole image of every buffer in order; the first error ends the walk.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> collect_resume_readbacks(
    std::span<const gpu::Buffer> buffers, const gpu::Device& device, const gpu::Queue& queue);

// The solid flag (value exactly 1) of every cell of a mask in any of its forms; none when a
// cell's value lies beyond the mask words.
std::optional<std::vector<std::uint8_t>> solid_flags_of_mask(std::span<const std::byte> mask, std::uint64_t cells);

// Velocity and density of every level at `step`, coarse level first: the coarse level's
// current fields are in copy (step mod 2), every finer level's in copy 0.
std::expected<VelocityDensity, std::string> read_back_flow(const gpu::Device& device, const gpu::Queue& queue,
                                                           std::span<const ModelLevelView> levels, std::uint64_t step,
                                                           double inflow_speed);

// The full flow state of a model at an even step: every listed buffer's image. Nothing is
// read when the step is odd or a buffer cannot be copied from.
std::expected<FullFlowState, std::string> read_flow_state_images(const gpu::Device& device, const gpu::Queue& queue,
                                                                 std::span<const gpu::Buffer> buffers,
                                                                 std::uint64_t step);

// Queues the images into a new model's flow-state buffers after checking the image count
// and every image's length against its buffer.
std::expected<void, std::string> write_flow_state_chunks(const gpu::Queue& queue,
                                                         std::span<const gpu::Buffer> buffers,
                                                         std::span<const std::vector<std::uint8_t>> chunks);

}  // namespace kestrum
