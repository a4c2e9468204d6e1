#pragma once
// One moving part of the model in one animation frame. The record is plain data of 30 64-bit
// floats (240 bytes); stores and GPU uploads copy it byte for byte, so its layout is fixed.
#include <array>
#include <cstddef>
#include <type_traits>

namespace kestrum {

struct MovingPart {
    // Inverse of the part's frame matrix, 3 x 4 row-major: posed model position -> rest position.
    std::array<double, 12> to_rest{};
    // 3 x 4 row-major: posed model position -> velocity of the part's material (model units/s).
    std::array<double, 12> velocity{};
    std::array<double, 3> rest_min{};  // lower corner of the part's box in rest coordinates
    std::array<double, 3> rest_max{};  // upper corner of that box
};

static_assert(sizeof(MovingPart) == 240);
static_assert(std::is_trivially_copyable_v<MovingPart>);

// What a level's table needs besides the list of parts; computed once per level.
struct WallVelocityInputs {
    // 3 x 4 row-major: integer cell (x, y, z, 1) of the level -> model position of its centre.
    std::array<double, 12> lattice_to_model{};
    // 3 x 4 row-major, translation 0: model units per second -> cells per time step.
    std::array<double, 12> velocity_to_lattice{};
    double box_margin = 0.0;  // 1.5 cells of the level, model units
};

inline constexpr std::size_t wall_velocity_table_floats = 132;
// Uniform array of 33 vec4: count, then 8 vectors per part (Q rows, box min, box max, V rows).
using WallVelocityTable = std::array<float, wall_velocity_table_floats>;

}  // namespace kestrum
