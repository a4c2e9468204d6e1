#pragma once
// The sample car with its front wheels as moving parts: their triangle range and poses with
// the wheels turned about their axles.
#include <cstdint>

#include "core/moving_parts.hpp"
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

// The triangle range of front wheel `wheel` (0 or 1).
AnimationEntry car_wheel_range(std::uint64_t wheel);

// Front wheel `wheel` as a moving part turned by `angle` radians as `turned_front_wheels`
// turns it: the part maps the posed wheel back to its rest, spins at `spin` radians per
// second about its axle, and its rest box is the wheel's with 2 cm to spare.
MovingPart turned_car_wheel(const TriangleMesh& car, std::uint64_t wheel, double angle, double spin = 0.0);

// The process-wide animation of the two front wheels turned by `angle`: two parts, their
// ranges in two motion groups and the box they sweep (2 cm to spare).
void animate_car_wheels(const TriangleMesh& car, double angle);

// No moving part, animation entry, motion group, sweep box or pose list.
void clear_car_animation();

}  // namespace kestrum::test
