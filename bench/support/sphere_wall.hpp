#pragma once
// What the flow does along a sphere's wall: the cells beside it, where the flow along the wall
// turns back (the separation angle, from the front stagnation point) and the eddy viscosity
// there and over the whole wall.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/grid_dims.hpp"

namespace kestrum::bench {

// The fluid cells with a solid cell among their 18 lattice neighbours (a neighbour below z = 0
// is read at its mirror image when the grid has the symmetry plane there).
std::vector<std::uint32_t> wall_cells(GridDims dims, std::span<const std::uint8_t> solid, bool symmetry);

// The velocity along the wall away from the front stagnation point of a sphere centred at
// `centre` (cells) with the flow along +x: u · e_θ, e_θ = sin θ x̂ + cos θ ρ̂, θ the angle of the
// cell from the upstream axis and ρ̂ the unit vector away from the axis. Zero on the axis.
double meridional_velocity(std::array<double, 3> cell, std::array<double, 3> centre, std::array<double, 3> velocity);

struct SphereWallFlow {
    // Where the mean velocity along the wall of 2° bands of θ first turns negative after 10°,
    // interpolated between the band centres; none when it never does.
    std::optional<double> separation_deg;
    // The mean velocity along the wall (lattice units) of the 2° band at 30°, 60°, …, 180°.
    std::array<double, 6> along_wall{};
    double eddy_wall_max = 0.0;  // largest eddy viscosity of a wall cell, lattice units
    // The line the eddy viscosity is read along: the separation, or without one the subcritical
    // sphere's laminar separation line at 82°.
    double eddy_line_deg = 82.0;
    double eddy_line_max = 0.0;  // over the wall cells within 5° of that line
    double eddy_line_mean = 0.0;
};

// `velocity` and `eddy` are per cell (eddy may be empty: no eddy viscosity).
SphereWallFlow sphere_wall_flow(GridDims dims, std::span<const std::uint32_t> wall,
                                std::span<const std::array<float, 4>> fields, std::span<const float> eddy,
                                std::array<double, 3> centre);

}  // namespace kestrum::bench
