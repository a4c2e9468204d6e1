#pragma once
// The flow carried from a running model to the model that replaces it. A new grid rebuilds
// its flow from velocity and density; where its solid cells differ from the old grid's, the
// cells that opened up are filled from their known fluid neighbours, layer by layer.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "lbm/wall_kinematics.hpp"

namespace kestrum {

// (u_x, u_y, u_z, density) in lattice units; density unpacked, not minus 1.
using FlowRecord = std::array<float, 4>;

// The exact bytes of every flow-state buffer of the old model.
struct FullFlowState {
    std::optional<std::uint64_t> sa_buffer_index;
    std::vector<std::vector<std::uint8_t>> buffer_images;
    std::vector<std::array<std::uint64_t, 2>> level_steps;  // step count, step parity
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

}  // namespace kestrum
