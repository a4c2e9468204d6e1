#pragma once
// Recognition of the wheels of a vehicle model. The fit itself comes with moving geometry;
// this build checks the model and says that recognition is not in it, so a moving-ground
// run starts without wheels.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/triangle.hpp"
#include "moving/vehicle_wheel.hpp"

namespace kestrum {

enum class WheelRecognitionError : std::uint8_t {
    EmptyModel,
    NonFiniteCoordinates,
    NonFiniteFit,
    StorageAllocation,
    NotInThisBuild,
};

std::string_view message(WheelRecognitionError error);

// How the model's axes lie in the tunnel: row r is tunnel axis r in model axes.
using WheelAxisMap = std::array<std::array<double, 3>, 3>;

// The wheels of the model in model coordinates (possibly none).
std::expected<std::vector<VehicleWheel>, WheelRecognitionError> recognise_wheels(std::span<const Triangle> triangles,
                                                                                 const WheelAxisMap& axes);

}  // namespace kestrum
