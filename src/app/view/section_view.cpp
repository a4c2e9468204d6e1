/*
 * Turns a double-click in the 3D view into a change of section or slice plane. The click becomes a
 * ray between the near and far planes, and the model and slice-plane tests both give hits as
 * parameters of that same ray, so the decision can compare them directly. Turning the plane
 * changes the settings and the caller's remembered positions. Those settings then feed
 * slice_plane_coordinate, which places the plane alike for the hit test and for the section the
 * model is cut with.
 */
#include "app/view/section_view.hpp"

#include <charconv>
#include <cmath>

#include "app/view/slice_position.hpp"

namespace kestrum {
namespace {

using Matrix = std::array<double, 16>;  // column-major

// The inverse of a column-major 4 × 4 matrix by cofactors; none when the determinant's
// magnitude is below 1e-300.
std::optional<Matrix> inverse(const Mat4& f) {
    Matrix m{};
    for (int i = 0; i < 16; ++i) m[i] = f[i];
    Matrix inv{};
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // The entries of inv are still undivided cofactors here, so its first row times the first
    // column of m gives the determinant.
    const double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // The negated comparison also rejects a NaN determinant, which a plain "less than" test would
    // let through.
    if (!(std::fabs(det) >= 1e-300)) return std::nullopt;
    for (double& v : inv) v /= det;
    return inv;
}

// The fourth component is the homogeneous divisor; without dividing by it, points under a
// perspective matrix would come out wrongly scaled.
Point3 unproject(const Matrix& inv, double x, double y, double z) {
    std::array<double, 4> r{};
    for (int row = 0; row < 4; ++row) r[row] = inv[row] * x + inv[4 + row] * y + inv[8 + row] * z + inv[12 + row];
    return {r[0] / r[3], r[1] / r[3], r[2] / r[3]};
}

Point3 minus(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot3(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point3 cross3(const Point3& a, const Point3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The orientation `plane` stands for: its unsigned decimal number (a leading "+" allowed),
// 0 when it reads as none, 2 above 2.
int orientation_of(std::string_view plane) {
    if (plane.starts_with('+')) plane.remove_prefix(1);
    unsigned long long k = 0;
    const auto [stop, error] = std::from_chars(plane.data(), plane.data() + plane.size(), k);
    if (plane.empty() || stop != plane.data() + plane.size()) return 0;
    // A number too large for the type still has its digits consumed, so it passes the end check
    // above and lands here as 2. Text such as "1x" stops early and has already given 0.
    if (error == std::errc::result_out_of_range || k > 2) return 2;
    return error == std::errc() ? static_cast<int>(k) : 0;
}

// The index matches the number orientation_of reads. The entries view string literals, so a
// returned view stays valid after the call.
constexpr std::array<std::string_view, 3> kPlaneValues{"0", "1", "2"};

}  // namespace

std::optional<PickRay> pick_ray(const Mat4& view_proj, double width, double height, const std::array<double, 2>& click) {
    const auto inv = inverse(view_proj);
    if (!inv) return std::nullopt;
    const double w = std::max(width, 1.0), h = std::max(height, 1.0);
    // Pixels map to the range −1 to 1, with y flipped because window rows count downwards. In an
    // 800 × 600 window a click at (400, 300) gives (0, 0) and one at (0, 0) gives (−1, 1). The
    // lower limit of 1 on the size avoids dividing by zero.
    const double x = 2.0 * click[0] / w - 1.0, y = 1.0 - 2.0 * click[1] / h;
    // Depth 0 is the near plane and depth 1 the far plane.
    return PickRay{unproject(*inv, x, y, 0.0), unproject(*inv, x, y, 1.0)};
}

std::optional<double> first_model_hit(const PickRay& ray, std::span<const Triangle> triangles) {
    // The direction is left unnormalised, so a hit is a fraction of the near-to-far distance, the
    // same measure slice_plane_hit returns.
    const Point3 d = minus(ray.far, ray.near);
    std::optional<double> first;
    for (const Triangle& t : triangles) {
        const Point3 v0{t.v[0][0], t.v[0][1], t.v[0][2]};
        const Point3 e1 = minus({t.v[1][0], t.v[1][1], t.v[1][2]}, v0);
        const Point3 e2 = minus({t.v[2][0], t.v[2][1], t.v[2][2]}, v0);
        const Point3 p = cross3(d, e2);
        const double det = dot3(e1, p);
        // A determinant near zero means a ray parallel to the triangle or a triangle without area.
        // Taking the magnitude keeps both signs, so triangles are hit from either side.
        if (std::fabs(det) < 1e-12) continue;
        const Point3 s = minus(ray.near, v0);
        const double u = dot3(s, p) / det;
        if (u < 0.0 || u > 1.0) continue;
        const Point3 q = cross3(s, e1);
        const double v = dot3(d, q) / det;
        if (v < 0.0 || u + v > 1.0) continue;
        const double hit = dot3(e2, q) / det;
        if (hit > 0.0 && (!first || hit < *first)) first = hit;
    }
    return first;
}

double slice_plane_coordinate(const ViewDomain& domain, std::string_view plane, double position) {
    const std::uint32_t axis = slice_axis(plane);
    // The position is scaled to grid cells, shifted by the origin, then scaled to view units. With
    // position 1, 10 cells per unit, origin 4 and scale 0.1 the result is 0.1 × (10 − 4) = 0.6.
    return domain.scale * (position * domain.cells_per_d - domain.origin[axis]);
}

std::optional<double> slice_plane_hit(const PickRay& ray, const ViewDomain& domain, std::string_view plane,
                                      double position) {
    const std::uint32_t a = slice_axis(plane);
    const double along = ray.far[a] - ray.near[a];
    // A ray parallel to the plane has no single crossing; the negated test turns NaN away too.
    if (!(std::fabs(along) >= 1e-12)) return std::nullopt;
    const double t = (slice_plane_coordinate(domain, plane, position) - ray.near[a]) / along;
    if (!(t >= 0.0 && t <= 1.0)) return std::nullopt;
    const Point3 p = ray.at(t);
    const double s = domain.scale;
    const auto& o = domain.origin;
    for (int k = 0; k < 3; ++k) {
        const double n = domain.dims[k];
        // A symmetric domain reaches below zero on the third axis. With dims 20, origin 0 and
        // scale 0.1 the range there is −2 to 2 instead of 0 to 2, each end widened by the
        // tolerance.
        const double lo = (k == 2 && domain.symmetric ? -n : -o[k]) * s - 1e-4;
        if (!(p[k] >= lo && p[k] <= (n - o[k]) * s + 1e-4)) return std::nullopt;
    }
    return t;
}

// The nearer hit mostly decides. With the section off, a model hit that is not behind the plane
// switches it on, and a plane in front turns to the next orientation. With the section on, a model
// hit switches it off unless the plane lies in front in the slice view.
DoubleClick double_click_decision(const DoubleClickHits& hits, bool section_on, bool slice_view) {
    const bool plane_first = hits.plane_t && hits.model_t && *hits.plane_t < *hits.model_t;
    bool section = section_on;
    if (section && hits.model_t) {
        if (!(plane_first && slice_view)) return DoubleClick::SectionOff;
    }
    if (hits.model_t) {
        const bool hidden = section && hits.hit_on_eye_side;
        if (!hidden && !plane_first) return DoubleClick::SectionOn;
        if (!hits.plane_t) return DoubleClick::Nothing;
    } else if (!hits.plane_t) {
        return DoubleClick::Nothing;
    }
    // The plane step.
    if (section) {
        // Clicking the cut face closes the section; a plane point outside the model turns the
        // plane, but only in the slice view.
        if (hits.plane_point_inside) return DoubleClick::SectionOff;
        if (!slice_view) return DoubleClick::Nothing;
    }
    return DoubleClick::NextPlane;
}

std::string_view turn_slice_plane(Settings& settings, std::array<std::optional<double>, 3>& remembered,
                                  const ViewDomain& domain) {
    const int current = orientation_of(settings.plane.value());
    const int next = (current + 1) % 3;
    // The position must be saved before the settings change, under the orientation being left.
    // From orientation 2 the next is (2 + 1) % 3 = 0.
    remembered[current] = settings.position;
    settings.plane.set(kPlaneValues[next]);
    if (remembered[next]) {
        settings.position = *remembered[next];
    } else {
        const std::uint32_t axis = slice_axis(kPlaneValues[next]);
        // This fallback makes slice_plane_coordinate come out at zero: origin 40 with 10 cells per
        // unit gives position 4, and 4 × 10 − 40 = 0.
        settings.position = domain.origin[axis] / domain.cells_per_d;
    }
    return kPlaneValues[next];
}

std::array<float, 4> model_section(const ViewDomain* batch_domain, bool section_view, const Settings& settings,
                                   const Camera& camera) {
    if (!batch_domain || !section_view) return {0.0f, 0.0f, 0.0f, 0.0f};
    const std::uint32_t axis = slice_axis(settings.plane.value());
    const float plane = static_cast<float>(slice_plane_coordinate(*batch_domain, settings.plane.value(), settings.position));
    const float eye = camera_eye(camera)[axis];
    // The side is judged against the same float plane value that is returned, so the two agree. On
    // axis 0 with the plane at 1 and the eye at 3 the result is (0, 1, 1, 1).
    return {static_cast<float>(axis), plane, eye >= plane ? 1.0f : -1.0f, 1.0f};
}

}  // namespace kestrum
