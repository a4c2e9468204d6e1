#pragma once
// The sample car with its front wheels as moving parts: their triangle range and poses with
// the wheels turned about their axles.
#include <cstdint>

#include "core/shared_state.hpp"
#include "geometry/mesh/mesh.hpp"

namespace kestrum::test {

// The two front wheels of assets/car.stl: 112 triangles each, one after the other.
inline constexpr std::uint64_t kCarFrontWheels = 2296;
inline constexpr std::uint64_t kCarWheelTriangles = 112;
inline constexpr AnimationEntry kCarFrontWheelRange{kCarFrontWheels, kCarFrontWheels + 2 * kCarWheelTriangles};

// The bounds of triangles [first, end) of the mesh.
SweepBox triangle_bounds(const TriangleMesh& mesh, std::uint64_t first, std::uint64_t end);

// Each front wheel turned by `angle` radians about its axle (the model's x axis through
// the wheel's centre); the mesh keeps the bounds of the rest pose.
TriangleMesh turned_front_wheels(const TriangleMesh& car, double angle);

}  // namespace kestrum::test
