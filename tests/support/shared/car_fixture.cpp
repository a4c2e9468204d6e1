/*
 * Turns the car's front wheels about their axles in two forms: as a mesh with moved vertices, and
 * as moving parts whose transforms undo that turn. Both take the axle from the centre of the
 * wheel's bounds in the unturned mesh, so they agree for the same angle. animate_car_wheels puts
 * the second form into process-wide state, where it stays until it is replaced or
 * clear_car_animation runs.
 */
#include "shared/car_fixture.hpp"

#include <algorithm>
#include <cmath>

namespace kestrum::test {

SweepBox triangle_bounds(const TriangleMesh& mesh, std::uint64_t first, std::uint64_t end) {
    // The box starts inside out, so the first vertex sets both corners; an empty range returns it
    // that way.
    SweepBox box{{1e9, 1e9, 1e9}, {-1e9, -1e9, -1e9}};
    for (std::uint64_t i = first; i < end; ++i)
        for (const Vertex& v : mesh.triangles[i].v)
            for (int a = 0; a < 3; ++a) {
                box.min[a] = std::min(box.min[a], double(v[a]));
                box.max[a] = std::max(box.max[a], double(v[a]));
            }
    return box;
}

TriangleMesh turned_front_wheels(const TriangleMesh& car, double angle) {
    TriangleMesh posed = car;
    for (std::uint64_t wheel = 0; wheel < 2; ++wheel) {
        const std::uint64_t first = kCarFrontWheels + wheel * kCarWheelTriangles;
        const SweepBox box = triangle_bounds(car, first, first + kCarWheelTriangles);
        const double cy = (box.min[1] + box.max[1]) / 2.0, cz = (box.min[2] + box.max[2]) / 2.0;
        for (std::uint64_t i = first; i < first + kCarWheelTriangles; ++i)
            for (Vertex& v : posed.triangles[i].v) {
                // Both offsets are taken before either coordinate is written, since each new value
                // needs both old ones.
                const double y = v[1] - cy, z = v[2] - cz;
                v[1] = float(cy + std::cos(angle) * y - std::sin(angle) * z);
                v[2] = float(cz + std::sin(angle) * y + std::cos(angle) * z);
            }
    }
    posed.min = car.min;
    posed.max = car.max;
    return posed;
}

AnimationEntry car_wheel_range(std::uint64_t wheel) {
    const std::uint64_t first = kCarFrontWheels + wheel * kCarWheelTriangles;
    return {first, first + kCarWheelTriangles};
}

MovingPart turned_car_wheel(const TriangleMesh& car, std::uint64_t wheel, double angle, double spin) {
    const AnimationEntry range = car_wheel_range(wheel);
    const SweepBox box = triangle_bounds(car, range.first, range.end);
    const double cy = (box.min[1] + box.max[1]) / 2.0, cz = (box.min[2] + box.max[2]) / 2.0;
    const double c = std::cos(angle), s = std::sin(angle);
    // With the centre at y = 1, z = 2 and a quarter turn, the rest point (2, 2) is posed at (1,
    // 3); to_rest then gives y = 3 + 1 - 2 = 2 and z = -1 + 2 + 1 = 2.
    MovingPart part;
    // Rest = R(-angle) (p - centre) + centre, R the turn about x.
    part.to_rest = {1, 0, 0, 0, 0, c, s, cy - c * cy - s * cz, 0, -s, c, cz + s * cy - c * cz};
    // The spin about x: (0, -spin (z - cz), spin (y - cy)).
    part.velocity = {0, 0, 0, 0, 0, 0, -spin, spin * cz, 0, spin, 0, -spin * cy};
    for (std::size_t a = 0; a < 3; ++a) {
        part.rest_min[a] = box.min[a] - 0.02;
        part.rest_max[a] = box.max[a] + 0.02;
    }
    return part;
}

void animate_car_wheels(const TriangleMesh& car, double angle) {
    set_moving_parts({turned_car_wheel(car, 0, angle), turned_car_wheel(car, 1, angle)});
    set_animation_entries({car_wheel_range(0), car_wheel_range(1)});
    set_animation_u32_list({0, 1});
    // The sweep box comes from the unturned wheels, whatever the angle.
    SweepBox sweep = triangle_bounds(car, kCarFrontWheels, kCarFrontWheels + 2 * kCarWheelTriangles);
    for (std::size_t a = 0; a < 3; ++a) {
        sweep.min[a] -= 0.02;
        sweep.max[a] += 0.02;
    }
    set_animation_sweep_box(sweep);
}

void clear_car_animation() {
    set_moving_parts({});
    set_animation_entries({});
    set_animation_u32_list({});
    set_animation_sweep_box(std::nullopt);
    // animate_car_wheels sets no pose lists; clearing them here also removes those another test
    // left.
    set_animation_pose_lists(std::nullopt);
}

}  // namespace kestrum::test
