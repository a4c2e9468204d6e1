#pragma once
// Wall-velocity tables the solvers evaluate at boundary cells: per level, 33 four-float
// vectors giving each moving part's rest-frame box and the affine velocity field of its
// surface in lattice units.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/moving_parts.hpp"
#include "geometry/mesh/mesh.hpp"
#include "geometry/mesh/placement.hpp"

namespace kestrum {

// The model as the tables see it: its mesh (for the bounds), metres per model unit and axes.
struct WallVelocityModel {
    const TriangleMesh* mesh = nullptr;
    double unit = 1.0;
    SignedAxis up{};
    SignedAxis front{};
};

// The run values the tables read from the physical setup.
struct WallVelocitySetup {
    std::array<double, 3> model_position{};  // lattice position of the model centre, coarse cells
    double dx = 0.0;                         // coarse cell size, m
    double dt = 0.0;                         // time step, s
};

// Level origin: the level's cell (0, 0, 0) corner in coarse cells; scale: cells per coarse cell.
std::expected<WallVelocityInputs, std::string> prepare_wall_velocity_inputs(
    const WallVelocityModel& model, const WallVelocitySetup& setup,
    const std::array<double, 3>& level_origin, std::uint32_t level_scale);

// The all-zero table (no moving walls) for an empty list or with KESTRUM_NO_WALL_VELOCITY.
std::expected<WallVelocityTable, std::string> moving_parts_wall_velocity(
    const WallVelocityInputs& inputs, std::span<const MovingPart> parts);

std::expected<WallVelocityTable, std::string> build_wall_velocity_table(
    const WallVelocityModel& model, const WallVelocitySetup& setup,
    const std::array<double, 3>& level_origin, std::uint32_t level_scale,
    std::span<const MovingPart> parts);

}  // namespace kestrum
