#pragma once
// One moving part of the model in one animation frame. The record is plain data of 30 64-bit
// floats (240 bytes); stores and GPU uploads copy it byte for byte, so its layout is fixed.
#include <array>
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

}  // namespace kestrum
