#include "shared/car_fixture.hpp"

#include <algorithm>
#include <cmath>

namespace kestrum::test {

SweepBox triangle_bounds(const TriangleMesh& mesh, std::uint64_t first, std::uint64_t end) {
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
                const double y = v[1] - cy, z = v[2] - cz;
                v[1] = float(cy + std::cos(angle) * y - std::sin(angle) * z);
                v[2] = float(cz + std::sin(angle) * y + std::cos(angle) * z);
            }
    }
    posed.min = car.min;
    posed.max = car.max;
    return posed;
}

}  // namespace kestrum::test
