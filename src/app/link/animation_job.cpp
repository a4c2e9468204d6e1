/*
 * Poses points, directions and triangles with row-order matrices and gathers points into
 * axis-aligned boxes. A box starts from the inverted infinite box, is widened point by point and
 * is then tested for emptiness. The functions keep no state, so several threads may call them on
 * data of their own.
 */
#include "app/link/animation_job.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrum {

Point3 pose_point(const AnimationMatrix& m, const Point3& p) {
    return {m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3], m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7],
            m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11]};
}

bool matrices_equal(const AnimationMatrix& a, const AnimationMatrix& b) {
    for (std::size_t e = 0; e < a.size(); ++e) {
        if (!(a[e] == b[e])) return false;
    }
    return true;
}

void pose_triangles(std::span<Triangle> triangles, const AnimationMatrix& m) {
    for (Triangle& t : triangles) {
        for (Vertex& v : t.v) {
            const Point3 p = pose_point(m, {double{v[0]}, double{v[1]}, double{v[2]}});
            v = {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])};
        }
    }
}

Point3 turn_direction(const AnimationMatrix& m, const Point3& d) {
    return {m[0] * d[0] + m[1] * d[1] + m[2] * d[2], m[4] * d[0] + m[5] * d[1] + m[6] * d[2],
            m[8] * d[0] + m[9] * d[1] + m[10] * d[2]};
}

// For example, corner 5 is binary 101: max on x, min on y, max on z.
std::array<Point3, 8> box_corners(const SweepBox& box) {
    std::array<Point3, 8> corners{};
    for (unsigned i = 0; i < 8; ++i) {
        for (unsigned a = 0; a < 3; ++a) corners[i][a] = (i >> a) & 1U ? box.max[a] : box.min[a];
    }
    return corners;
}

SweepBox empty_box() {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return SweepBox{{inf, inf, inf}, {-inf, -inf, -inf}};
}

void widen_box(SweepBox& box, const Point3& p) {
    for (int a = 0; a < 3; ++a) {
        if (std::isnan(p[a])) continue;
        box.min[a] = std::min(box.min[a], p[a]);
        box.max[a] = std::max(box.max[a], p[a]);
    }
}

// One axis is enough: if the points added all had a NaN y, min[1] is still +inf and the box counts
// as empty.
bool box_counts_as_empty(const SweepBox& box) {
    return !std::isfinite(box.min[0]) || !std::isfinite(box.min[1]) || !std::isfinite(box.min[2]);
}

}  // namespace kestrum
