/*
 * Poses the corners of each object's rest box to measure its motion and to bound it, and splits
 * that motion into finer positions. A split matrix is built in two parts: the rotation between
 * both poses is turned by a fraction of its angle, then the translation is chosen so that the box
 * centre stays on a straight line. Matrices are stored row by row, with the translation in
 * elements 3, 7 and 11. The split rewrites the job in place, so a step measured afterwards is one
 * between positions, no longer one between Blender frames.
 */
#include "app/link/animation_motion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrum {

namespace {

using Block = std::array<std::array<double, 3>, 3>;

// The two lists are read by the same index, so an object without a rest box, or a box without an
// object, is left out.
std::size_t considered_objects(const AnimationJob& job) {
    return std::min(job.moving_objects.size(), job.rest_boxes.size());
}

double distance(const Point3& p, const Point3& q) {
    const double dx = p[0] - q[0];
    const double dy = p[1] - q[1];
    const double dz = p[2] - q[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

Block upper_block(const AnimationMatrix& m) {
    return {{{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}}};
}

// B · Aᵀ: the rotation that takes A's orientation to B's.
Block relative_rotation(const Block& a, const Block& b) {
    Block r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) r[i][j] = b[i][0] * a[j][0] + b[i][1] * a[j][1] + b[i][2] * a[j][2];
    }
    return r;
}

Block multiply(const Block& q, const Block& a) {
    Block p{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) p[i][j] = q[i][0] * a[0][j] + q[i][1] * a[1][j] + q[i][2] * a[2][j];
    }
    return p;
}

// The unit axis of r; at a half turn (or none) the sine part vanishes and the axis comes from
// the diagonal, all components non-negative.
Point3 rotation_axis(const Block& r) {
    // The antisymmetric part of a rotation is its axis times twice the sine of its angle, so the
    // length s fades towards zero at no turn and at a half turn.
    const Point3 w{r[2][1] - r[1][2], r[0][2] - r[2][0], r[1][0] - r[0][1]};
    const double s = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    if (s < 1e-12) {
        // At a half turn a diagonal element is 2a² - 1, so (r + 1) / 2 gives a²: a diagonal of
        // (-1, -1, 1) yields the axis (0, 0, 1). The max keeps rounding from putting a negative
        // number under the root.
        return {std::sqrt(std::max((r[0][0] + 1.0) * 0.5, 0.0)), std::sqrt(std::max((r[1][1] + 1.0) * 0.5, 0.0)),
                std::sqrt(std::max((r[2][2] + 1.0) * 0.5, 0.0))};
    }
    return {w[0] / s, w[1] / s, w[2] / s};
}

// Rotation by phi about the unit axis a (Rodrigues).
Block rotation_about(const Point3& a, double phi) {
    const double co = std::cos(phi);
    const double si = std::sin(phi);
    const double k = 1.0 - co;
    return {{{co + k * a[0] * a[0], k * a[0] * a[1] - si * a[2], k * a[0] * a[2] + si * a[1]},
             {k * a[0] * a[1] + si * a[2], co + k * a[1] * a[1], k * a[1] * a[2] - si * a[0]},
             {k * a[0] * a[2] - si * a[1], k * a[1] * a[2] + si * a[0], co + k * a[2] * a[2]}}};
}

Point3 box_centre(const SweepBox& box) {
    return {(box.min[0] + box.max[0]) * 0.5, (box.min[1] + box.max[1]) * 0.5, (box.min[2] + box.max[2]) * 0.5};
}

}  // namespace

double largest_part_step(const AnimationJob& job) {
    double largest = 0.0;
    for (std::size_t i = 0; i < considered_objects(job); ++i) {
        const auto& matrices = job.moving_objects[i].matrices;
        const auto corners = box_corners(job.rest_boxes[i]);
        for (std::size_t k = 0; k + 1 < matrices.size(); ++k) {
            // The corners suffice: the displacement between two poses is linear in the point, so
            // its length is greatest at a corner of the box.
            for (const Point3& c : corners) {
                const double d = distance(pose_point(matrices[k + 1], c), pose_point(matrices[k], c));
                if (d > largest) largest = d;
            }
        }
    }
    return largest;
}

std::optional<SweepBox> sweep_box_between_positions(const AnimationJob& job, std::uint64_t a, std::uint64_t b) {
    SweepBox box = empty_box();
    for (std::size_t i = 0; i < considered_objects(job); ++i) {
        const auto& matrices = job.moving_objects[i].matrices;
        // One object without either position voids the whole box, because a box that leaves out a
        // moving object would be too small.
        if (a >= matrices.size() || b >= matrices.size()) return std::nullopt;
        for (const Point3& c : box_corners(job.rest_boxes[i])) {
            widen_box(box, pose_point(matrices[a], c));
            widen_box(box, pose_point(matrices[b], c));
        }
    }
    for (double v : box.min) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    return box;
}

AnimationMatrix interpolate_animation_matrix(const AnimationMatrix& a, const AnimationMatrix& b, const Point3& centre,
                                             double t) {
    const Block a3 = upper_block(a);
    const Block r = relative_rotation(a3, upper_block(b));
    // Rounding can push the cosine slightly past 1 or -1, where acos returns not-a-number. A
    // quarter turn about z has trace 1, hence cosine 0 and theta of 90 degrees.
    const double cos_theta = std::clamp((r[0][0] + r[1][1] + r[2][2] - 1.0) * 0.5, -1.0, 1.0);
    const double theta = std::acos(cos_theta);
    const Block identity{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
    // Below this angle the axis cannot be told from rounding noise, so a's orientation is kept.
    // Otherwise only the fraction t of the angle is turned: t = 0.25 of 90 degrees gives 22.5.
    const Block q = theta < 1e-9 ? identity : rotation_about(rotation_axis(r), theta * t);
    const Block turned = multiply(q, a3);

    const Point3 pa = pose_point(a, centre);
    const Point3 pb = pose_point(b, centre);
    AnimationMatrix m{};
    for (int i = 0; i < 3; ++i) {
        const double along = (pb[i] - pa[i]) * t + pa[i];
        const double turned_centre = turned[i][0] * centre[0] + turned[i][1] * centre[1] + turned[i][2] * centre[2];
        m[4 * i] = turned[i][0];
        m[4 * i + 1] = turned[i][1];
        m[4 * i + 2] = turned[i][2];
        // The rotation alone would carry the centre to turned_centre; the translation makes up the
        // rest, so the posed centre lands exactly on the line from pa to pb.
        m[4 * i + 3] = along - turned_centre;
    }
    m[15] = 1.0;
    return m;
}

void subdivide_animation_positions(AnimationJob& job, std::uint64_t n) {
    if (n <= 1) return;
    for (std::size_t i = 0; i < considered_objects(job); ++i) {
        auto& matrices = job.moving_objects[i].matrices;
        if (matrices.size() < 2) continue;
        const Point3 centre = box_centre(job.rest_boxes[i]);
        std::vector<AnimationMatrix> split;
        // Each step gives n positions and the last matrix closes the row: 3 matrices with n = 4
        // become 9, with the old poses at 0, 4 and 8.
        split.reserve(n * (matrices.size() - 1) + 1);
        for (std::size_t k = 0; k + 1 < matrices.size(); ++k) {
            for (std::uint64_t j = 0; j < n; ++j) {
                const double t = static_cast<double>(j) / static_cast<double>(n);
                split.push_back(interpolate_animation_matrix(matrices[k], matrices[k + 1], centre, t));
            }
        }
        split.push_back(matrices.back());
        matrices = std::move(split);
    }
    if (job.position_count > 0) job.position_count = n * (job.position_count - 1) + 1;
    // The whole animation keeps its duration, since n times as many steps each last an nth of the
    // time.
    job.flow_seconds_per_position /= static_cast<double>(n);
    // This is set, not multiplied, so the job must still have one position per Blender frame when
    // it comes here.
    job.positions_per_frame = n;
}

}  // namespace kestrum
