/*
 * Geometric tests on single triangles, done in double precision. The distance query finds the
 * nearest point of the triangle and measures to it with safe_norm3. The overlap query moves the
 * triangle so that the box is centred on the origin, then searches for an axis that separates the
 * two.
 */
#include "geometry/primitives.hpp"

#include <algorithm>
#include <cmath>

#include "geometry/vec3.hpp"

namespace kestrum {

namespace {

Vec3 add_scaled(const Vec3& a, double s, const Vec3& d) {
    return {a[0] + s * d[0], a[1] + s * d[1], a[2] + s * d[2]};
}

// Maximum and minimum that skip NaN operands (std::fmax/fmin semantics).
double max3(double a, double b, double c) { return std::fmax(std::fmax(a, b), c); }
double min3(double a, double b, double c) { return std::fmin(std::fmin(a, b), c); }

// Tries the corners and edges in turn, and only if none of them owns p takes the point inside the
// face. The dot products are reused from step to step, so the order of the tests matters.
Vec3 nearest_point_on_triangle(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 ab = sub(b, a);
    const Vec3 ac = sub(c, a);
    const Vec3 ap = sub(p, a);
    const double d1 = dot(ab, ap);
    const double d2 = dot(ac, ap);
    if (d1 <= 0.0 && d2 <= 0.0) return a;

    const Vec3 bp = sub(p, b);
    const double d3 = dot(ab, bp);
    const double d4 = dot(ac, bp);
    if (d3 >= 0.0 && d4 <= d3) return b;

    const double vc = d1 * d4 - d3 * d2;
    // d1 - d3 equals the squared length of ab, so the quotient is the position along the edge. For
    // a = (0,0,0), b = (4,0,0), c = (0,4,0) and p = (1,-2,0), d1 = 4 and d3 = -12 give 4/16, the
    // point (1,0,0).
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return add_scaled(a, d1 / (d1 - d3), ab);

    const Vec3 cp = sub(p, c);
    const double d5 = dot(ab, cp);
    const double d6 = dot(ac, cp);
    if (d6 >= 0.0 && d5 <= d6) return c;

    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return add_scaled(a, d2 / (d2 - d6), ac);

    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return add_scaled(b, w, sub(c, b));
    }

    // va, vb and vc are the unscaled weights of a, b and c; dividing by their sum makes them add
    // up to 1.
    const double denom = 1.0 / (vc + (va + vb));
    const double v = vb * denom;
    const double w = vc * denom;
    return add_scaled(add_scaled(a, v, ab), w, ac);
}

// Separating-axis test on one axis: the projections of the three vertices against
// the box's projected radius r.
bool separated_on_axis(const Vec3& axis, const Vec3& v0, const Vec3& v1, const Vec3& v2,
                       double r) {
    const double p0 = dot(axis, v0);
    const double p1 = dot(axis, v1);
    const double p2 = dot(axis, v2);
    return min3(p0, p1, p2) > r || max3(p0, p1, p2) < -r;
}

// The axes are the cross products of e with the box axes. They are not normalised, which is
// harmless because the projections and the radius scale alike.
bool separated_by_edge_axes(const Vec3& e, const Vec3& v0, const Vec3& v1, const Vec3& v2,
                            double h) {
    const double ex = std::fabs(e[0]);
    const double ey = std::fabs(e[1]);
    const double ez = std::fabs(e[2]);
    return separated_on_axis({0.0, -e[2], e[1]}, v0, v1, v2, (ey + ez) * h) ||
           separated_on_axis({e[2], 0.0, -e[0]}, v0, v1, v2, (ez + ex) * h) ||
           separated_on_axis({-e[1], e[0], 0.0}, v0, v1, v2, (ex + ey) * h);
}


}  // namespace

double safe_norm3(const Vec3& v) {
    const double ax = std::fabs(v[0]);
    const double ay = std::fabs(v[1]);
    const double az = std::fabs(v[2]);
    // Dividing by the largest component keeps the squares from overflowing: (3e200, 4e200, 0)
    // gives 4e200 * sqrt(0.5625 + 1) = 5e200.
    const double m = max3(ax, ay, az);
    if (m == 0.0 || std::isnan(m)) return 0.0;
    const double a = (ax / m) * (ax / m);
    const double b = (ay / m) * (ay / m);
    const double c = (az / m) * (az / m);
    const double s = a + b;
    // Recovers what rounding lost in a + b. Algebraically it is zero, so floating-point reordering
    // by the compiler would remove it.
    const double e = (a - s) + b;
    return m * std::sqrt((e + c) + s);
}

double point_triangle_distance(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    return safe_norm3(sub(p, nearest_point_on_triangle(p, a, b, c)));
}

bool triangle_box_overlap(const Triangle& t, const Vec3& centre) {
    constexpr double h = cell_overlap_half_size;
    const Vec3 v0 = sub(widen(t.v[0]), centre);
    const Vec3 v1 = sub(widen(t.v[1]), centre);
    const Vec3 v2 = sub(widen(t.v[2]), centre);

    for (int axis = 0; axis < 3; ++axis) {
        // Strict comparisons here and in the later tests make mere touching count as overlap.
        if (max3(v0[axis], v1[axis], v2[axis]) < -h || min3(v0[axis], v1[axis], v2[axis]) > h) {
            return false;
        }
    }

    const Vec3 e0 = sub(v1, v0);
    const Vec3 e1 = sub(v2, v1);
    const Vec3 e2 = sub(v0, v2);
    for (const Vec3& e : {e0, e1, e2}) {
        if (separated_by_edge_axes(e, v0, v1, v2, h)) return false;
    }

    const Vec3 n = cross(e0, e1);
    const double reach = (std::fabs(n[0]) + std::fabs(n[1]) + std::fabs(n[2])) * h;
    // All three vertices have the same projection on the normal, so v0 is enough. A triangle
    // without area has a zero normal and passes, leaving the decision to the earlier axes.
    return std::fabs(dot(n, v0)) <= reach;
}

}  // namespace kestrum
