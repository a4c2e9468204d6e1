/*
 * Finds the wheels of a vehicle mesh in two stages that share one result list. The first works in
 * the tunnel frame: it thins the points low down on either flank, groups those near the floor into
 * contact patches, fits circles above them and keeps wheels that have a partner on the other side.
 * If that yields fewer than four, the second stage welds the mesh, splits it into connected parts,
 * fits a cylinder to the parts and appends those shaped and placed like wheels. Both stages read
 * the axis map through the same signed column picks and report wheels in model coordinates, and
 * the thresholds scale with the size of the model or of the fitted wheel.
 */
#include "moving/wheel_recognition.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <limits>
#include <numbers>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/fallible_allocation.hpp"

namespace kestrum {

std::string_view message(WheelRecognitionError error) {
    switch (error) {
        case WheelRecognitionError::EmptyModel:
            return "Wheel recognition requires nonempty triangles with nonzero extent";
        case WheelRecognitionError::NonFiniteCoordinates:
            return "Wheel recognition coordinates must be finite";
        case WheelRecognitionError::NonFiniteFit:
            return "Wheel recognition produced a nonfinite geometric fit";
        case WheelRecognitionError::StorageAllocation:
            return "Could not allocate wheel recognition storage";
    }
    return "Wheel recognition failed";
}

namespace {

using Wheels = std::vector<VehicleWheel>;
using Result = std::expected<Wheels, WheelRecognitionError>;

// Total order of doubles, so sorted lists never depend on how NaN or -0 compare.
bool totally_less(double a, double b) { return std::strong_order(a, b) < 0; }

double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Point3 cross(const Point3& a, const Point3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Unit length, or (1, 0, 0) for a vector without length.
Point3 normalised_or_x(const Point3& a) {
    const double length = std::sqrt(dot(a, a));
    if (!(length > 0.0)) return {1.0, 0.0, 0.0};
    return {a[0] / length, a[1] / length, a[2] / length};
}

Point3 widened(const Vertex& v) { return {double(v[0]), double(v[1]), double(v[2])}; }

// One row of the axis map: the model axis that a tunnel axis reads and its sign.
struct AxisPick {
    int column = 0;
    double sign = 1.0;
};

// Takes the first nonzero entry of a row and keeps its sign, not its size, so the row (0, -1, 0)
// becomes column 1 with sign -1. A row of zeros has no axis to read and gives none. Later code
// writes results back through these columns, which needs three different ones.
std::optional<std::array<AxisPick, 3>> axis_picks(const WheelAxisMap& axes) {
    std::array<AxisPick, 3> picks{};
    for (int r = 0; r < 3; ++r) {
        int c = 0;
        while (c < 3 && axes[r][c] == 0.0) ++c;
        if (c == 3) return std::nullopt;
        picks[r] = {c, axes[r][c] < 0.0 ? -1.0 : 1.0};
    }
    return picks;
}

// The tunnel axis of this row as a unit vector in model coordinates.
Point3 row_vector(const AxisPick& pick) {
    Point3 v{};
    v[pick.column] = pick.sign;
    return v;
}

// ---------------------------------------------------------------------------------------
// Contact-patch stage (tunnel frame: x along the flow, y up, z across).

constexpr double kCellsAlongLength = 280.0;

// The limits start reversed, so the first point replaces them; without points the length stays at
// minus infinity and fails the caller's extent test. The top is left out because heights are
// measured from the floor.
struct TunnelBounds {
    double x_lo = std::numeric_limits<double>::infinity();
    double x_hi = -std::numeric_limits<double>::infinity();
    double y_lo = std::numeric_limits<double>::infinity();
    double z_lo = std::numeric_limits<double>::infinity();
    double z_hi = -std::numeric_limits<double>::infinity();
};

// fmin/fmax leave NaN coordinates out of the bounds.
TunnelBounds tunnel_bounds(std::span<const Point3> points) {
    TunnelBounds b;
    for (const Point3& p : points) {
        b.x_lo = std::fmin(b.x_lo, p[0]);
        b.x_hi = std::fmax(b.x_hi, p[0]);
        b.y_lo = std::fmin(b.y_lo, p[1]);
        b.z_lo = std::fmin(b.z_lo, p[2]);
        b.z_hi = std::fmax(b.z_hi, p[2]);
    }
    return b;
}

// Floor of a cell coordinate as a 64-bit integer, saturating; NaN gives 0.
std::int64_t cell_index(double value) {
    const double f = std::floor(value);
    if (std::isnan(f)) return 0;
    // The saturating limits are needed because converting a double outside the 64-bit range is
    // undefined; 2^63 itself is already one too large.
    if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(f);
}

struct Cell {
    std::int64_t x, y, z;
    friend bool operator==(const Cell&, const Cell&) = default;
};

struct CellHash {
    std::size_t operator()(const Cell& c) const {
        std::uint64_t h = std::uint64_t(c.x) * 0x9E3779B97F4A7C15ull;
        h ^= std::uint64_t(c.y) + 0x7F4A7C159E3779B9ull + (h << 6) + (h >> 2);
        h ^= std::uint64_t(c.z) + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
        return std::size_t(h);
    }
};

// The low points again, grouped by their x cell index, are the seeds of the contact patches; the
// full list supplies the wheel profile above them.
struct SidePoints {
    std::vector<Point3> points;  // (x, height above the floor, z)
    ContactColumns contact_columns;
};

struct PatchFrame {
    TunnelBounds bounds;
    double length = 0.0;
    double width = 0.0;
    double cell = 0.0;
    double z_mid = 0.0;
};

SidePoints thinned_side(std::span<const Point3> points, const PatchFrame& f, double side) {
    SidePoints out;
    std::unordered_set<Cell, CellHash> occupied;
    for (const Point3& p : points) {
        const double height = p[1] - f.bounds.y_lo;
        if (height > 0.23 * f.length || (p[2] - f.z_mid) * side < 0.21 * f.width) continue;
        const Cell c{cell_index((p[0] - f.bounds.x_lo) / f.cell), cell_index(height / f.cell),
                     cell_index((p[2] - f.bounds.z_lo) / f.cell)};
        if (!occupied.insert(c).second) continue;
        const Point3 kept{p[0], height, p[2]};
        out.points.push_back(kept);
        if (height <= 0.009 * f.length) out.contact_columns[c.x].push_back(kept);
    }
    return out;
}

std::vector<double> sorted_coordinate(std::span<const Point3> points, int axis) {
    std::vector<double> values;
    values.reserve(points.size());
    for (const Point3& p : points) values.push_back(p[axis]);
    std::ranges::sort(values, totally_less);
    return values;
}

// How well the circle of centre (x, r) touching the floor matches the profile.
std::optional<double> circle_score(std::span<const Point3> profile, double x, double r, double cell) {
    // The band follows the radius but does not fall below 0.7 cells, since thinning leaves points
    // about a cell apart: a radius of 12 cells gets 0.7 cells, one of 20 cells gets 0.9.
    const double tolerance = std::max(0.7 * cell, 0.045 * r);
    std::array<bool, 24> bins{};
    int near = 0;
    int on = 0;
    for (const Point3& p : profile) {
        // The profile's heights start at the floor, so a circle resting on it has its centre at
        // height r.
        const double e = std::fabs(std::hypot(p[0] - x, p[1] - r) - r);
        if (e <= 2.0 * tolerance) ++near;
        if (e <= tolerance) {
            ++on;
            const double turn = (std::atan2(p[1] - r, p[0] - x) + std::numbers::pi) * 24.0 / (2.0 * std::numbers::pi);
            // atan2 can return exactly pi, which makes the turn 24; the clamp puts that point into
            // the last of the 24 sectors of 15 degrees.
            bins[std::min<std::size_t>(std::size_t(std::max(0.0, std::floor(turn))), 23)] = true;
        }
    }
    const double ratio = double(on) / double(std::max(near, 1));
    const double coverage = double(std::ranges::count(bins, true)) / 24.0;
    // The ratio drops when many points lie just off the circle, and the coverage rejects short
    // arcs: 16 of 24 sectors is 0.667 and fails, 17 passes.
    if (ratio < 0.48 || coverage < 0.67 || on < 24) return std::nullopt;
    return 0.75 * coverage + 0.25 * ratio;
}

std::vector<Point3> side_profile(std::span<const Point3> points, const ContactPatch& patch, const PatchFrame& f) {
    std::vector<Point3> profile;
    for (const Point3& p : points) {
        // The window is wide enough for the largest circle tried: 34 cells of radius plus a centre
        // shift of 1 cell is 35 of 280 cells, or 0.125 of the length.
        if (std::fabs(p[0] - patch.x_c) < 0.13 * f.length && patch.z_lo - f.cell <= p[2] &&
            p[2] <= patch.z_hi + f.cell) {
            profile.push_back(p);
        }
    }
    return profile;
}

// Undoes the signed column picks: a tunnel coordinate is sign times model coordinate, and as the
// sign is 1 or -1, multiplying by it again gives the model value. The axle is set along the
// tunnel's across axis.
VehicleWheel to_model(const Point3& tunnel_center, double radius, double width, double score,
                      const std::array<AxisPick, 3>& picks) {
    VehicleWheel w;
    for (int r = 0; r < 3; ++r) w.center[picks[r].column] = picks[r].sign * tunnel_center[r];
    w.axis[picks[2].column] = picks[2].sign;
    w.radius = radius;
    w.width = width;
    w.score = score;
    return w;
}

// Runs one flank from contact groups through patches to circles; a group that fails either test is
// skipped. The radius comes from the circle, while the width and the across position come from the
// contact patch. The floor height is added back because the profile was measured from it.
Wheels side_candidates(std::span<const Point3> points, const PatchFrame& f, double side,
                       const std::array<AxisPick, 3>& picks) {
    Wheels found;
    const SidePoints thinned = thinned_side(points, f, side);
    for (const auto& group : contact_groups(thinned.contact_columns)) {
        const auto patch = contact_patch(group, f.length, f.width);
        if (!patch) continue;
        const auto circle = best_profile_circle(side_profile(thinned.points, *patch, f), patch->x_c, f.cell);
        if (!circle) continue;
        const Point3 center{circle->x, f.bounds.y_lo + circle->radius, (patch->z_lo + patch->z_hi) / 2.0};
        found.push_back(to_model(center, circle->radius, patch->z_hi - patch->z_lo, circle->score, picks));
    }
    return found;
}

// Candidates with a partner of like radius at the same station on the other side.
Wheels paired(const Wheels& candidates, const PatchFrame& f, const std::array<AxisPick, 3>& picks) {
    const int l = picks[0].column;
    const int t = picks[2].column;
    // The middle plane is moved into model coordinates, where the candidates already are.
    const double z_m = picks[2].sign * f.z_mid;
    Wheels kept;
    for (const VehicleWheel& c : candidates) {
        const bool partnered = std::ranges::any_of(candidates, [&](const VehicleWheel& p) {
            // A negative product means opposite sides of the middle plane, which also stops a
            // candidate from partnering itself. Radii 0.30 and 0.36 still match, as 0.06 is below
            // 0.22 * 0.36 = 0.079.
            return (p.center[t] - z_m) * (c.center[t] - z_m) < 0.0 &&
                   std::fabs(c.center[l] - p.center[l]) < 0.035 * f.length &&
                   std::fabs(c.radius - p.radius) < 0.22 * std::max(c.radius, p.radius);
        });
        if (partnered) kept.push_back(c);
    }
    return kept;
}

Wheels contact_patch_wheels(std::span<const Triangle> triangles, const std::array<AxisPick, 3>& picks) {
    std::vector<Point3> points;
    points.reserve(triangles.size() * 3);
    for (const Triangle& t : triangles) {
        for (const Vertex& v : t.v) {
            points.push_back({picks[0].sign * double(v[picks[0].column]), picks[1].sign * double(v[picks[1].column]),
                              picks[2].sign * double(v[picks[2].column])});
        }
    }
    PatchFrame f;
    f.bounds = tunnel_bounds(points);
    f.length = f.bounds.x_hi - f.bounds.x_lo;
    f.width = f.bounds.z_hi - f.bounds.z_lo;
    // A flat or empty model gives no wheels here rather than an error; the component stage then
    // decides what to report. The negated form also catches a NaN extent.
    if (!(f.length > 0.0 && f.width > 0.0)) return {};
    f.cell = f.length / kCellsAlongLength;
    f.z_mid = (f.bounds.z_hi + f.bounds.z_lo) / 2.0;
    Wheels candidates = side_candidates(points, f, -1.0, picks);
    const Wheels right = side_candidates(points, f, 1.0, picks);
    candidates.insert(candidates.end(), right.begin(), right.end());
    return paired(candidates, f, picks);
}

// ---------------------------------------------------------------------------------------
// Component stage (model frame). Its working storage is reserved fallibly: a model too
// large for it is reported, not fatal.

template <class Fill>
bool try_fill(std::vector<std::uint32_t>& items, std::size_t count, Fill value) {
    if (!try_reserve(items, count)) return false;
    items.assign(count, value);
    return true;
}

// Rounded coordinates as raw bits, which makes equality a plain integer comparison; this relies on
// weld_round giving zero a single bit pattern.
struct WeldKey {
    std::array<std::uint64_t, 3> bits;
    friend bool operator==(const WeldKey&, const WeldKey&) = default;
};

// Rounds halves upward for either sign: 2.5 becomes 3 and -2.5 becomes -2.
double weld_round(double a) {
    const double f = std::floor(a);
    const double r = a - f >= 0.5 ? f + 1.0 : f;
    return r == 0.0 ? 0.0 : r;  // -0 welds with +0
}

// Welding goes by rounded position, not by distance: coordinates at -0.4 and 0.4 quanta share a
// key, while 0.4 and 0.6 do not.
WeldKey weld_key(const Point3& p, double quantum) {
    WeldKey key{};
    for (int a = 0; a < 3; ++a) key.bits[a] = std::bit_cast<std::uint64_t>(weld_round(p[a] / quantum));
    return key;
}

std::size_t weld_hash(const WeldKey& key) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint64_t b : key.bits) {
        h ^= b;
        h *= 0x100000001B3ull;
        // Folds high bits into the low ones, since the slot is taken from the low bits alone.
        h ^= h >> 29;
    }
    return std::size_t(h);
}

// Welded vertices and, for every triangle corner, the welded vertex it refers to.
struct Welded {
    std::vector<Point3> vertices;
    std::vector<std::uint32_t> corners;
};

// Marks an empty hash slot in the welding and a root without a part number in the component split.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Open addressing with linear probing over a table of vertex indices; keys and vertices grow
// together, so one index serves both. A welded vertex keeps the coordinates of the first corner
// that had its key. The storage is reserved before the loop for the worst case, in which no two
// corners weld.
std::expected<Welded, WheelRecognitionError> weld(std::span<const Triangle> triangles, double quantum) {
    const std::size_t corner_count = triangles.size() * 3;
    // A power of two lets the mask stand in for a modulo, and at least twice as many slots as
    // corners guarantees that probing ends at an empty one. 100 triangles have 300 corners and get
    // 1024 slots.
    const std::size_t slots = std::bit_ceil(corner_count * 2);
    Welded w;
    std::vector<WeldKey> keys;
    std::vector<std::uint32_t> table;
    if (!try_reserve(w.vertices, corner_count) || !try_reserve(w.corners, corner_count) ||
        !try_reserve(keys, corner_count) || !try_fill(table, slots, kNone)) {
        return std::unexpected(WheelRecognitionError::StorageAllocation);
    }
    for (const Triangle& t : triangles) {
        for (const Vertex& v : t.v) {
            const Point3 p = widened(v);
            const WeldKey key = weld_key(p, quantum);
            std::size_t slot = weld_hash(key) & (slots - 1);
            while (table[slot] != kNone && !(keys[table[slot]] == key)) slot = (slot + 1) & (slots - 1);
            if (table[slot] == kNone) {
                table[slot] = std::uint32_t(w.vertices.size());
                keys.push_back(key);
                w.vertices.push_back(p);
            }
            w.corners.push_back(table[slot]);
        }
    }
    return w;
}

// Disjoint sets over welded vertices. The parents must start out as their own indices, which
// mesh_components sets up before the first unite.
struct UnionFind {
    std::vector<std::uint32_t> parent;
    std::vector<std::uint32_t> rank;

    std::uint32_t find(std::uint32_t a) {
        while (parent[a] != a) {
            // Path halving: a visited vertex is linked to its grandparent, so later searches are
            // shorter. The set it belongs to stays the same.
            parent[a] = parent[parent[a]];
            a = parent[a];
        }
        return a;
    }

    void unite(std::uint32_t a, std::uint32_t b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        // The shallower tree goes under the deeper one; the rank grows only when two equal trees
        // join, which keeps the trees low.
        if (rank[a] < rank[b]) {
            parent[a] = b;
        } else if (rank[b] < rank[a]) {
            parent[b] = a;
        } else {
            parent[b] = a;
            ++rank[a];
        }
    }
};

// Vertices are copies of the welded points; triangles are indices into the input list, and the
// stage uses just their number, for ordering and acceptance.
struct MeshComponent {
    std::vector<Point3> vertices;
    std::vector<std::uint32_t> triangles;
};

// Connected parts, numbered in the order in which their roots are first met over the
// welded vertices.
std::expected<std::vector<MeshComponent>, WheelRecognitionError> mesh_components(const Welded& w) {
    const std::size_t n = w.vertices.size();
    UnionFind sets;
    std::vector<std::uint32_t> number_of_root;
    if (!try_fill(sets.parent, n, 0) || !try_fill(sets.rank, n, 0) || !try_fill(number_of_root, n, kNone)) {
        return std::unexpected(WheelRecognitionError::StorageAllocation);
    }
    for (std::uint32_t i = 0; i < n; ++i) sets.parent[i] = i;
    const std::size_t triangle_count = w.corners.size() / 3;
    for (std::size_t t = 0; t < triangle_count; ++t) {
        // Two unions are enough, because they already put the three corners into one set.
        sets.unite(w.corners[3 * t], w.corners[3 * t + 1]);
        sets.unite(w.corners[3 * t], w.corners[3 * t + 2]);
    }
    std::vector<std::uint32_t> vertex_count;
    std::vector<std::uint32_t> tri_count;
    if (!try_reserve(vertex_count, n) || !try_reserve(tri_count, n)) {
        return std::unexpected(WheelRecognitionError::StorageAllocation);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t& number = number_of_root[sets.find(i)];
        if (number == kNone) {
            number = std::uint32_t(vertex_count.size());
            vertex_count.push_back(0);
            tri_count.push_back(0);
        }
        ++vertex_count[number];
    }
    // The first corner speaks for the triangle, as its other two corners have the same root.
    for (std::size_t t = 0; t < triangle_count; ++t) ++tri_count[number_of_root[sets.find(w.corners[3 * t])]];
    std::vector<MeshComponent> components;
    if (!try_reserve(components, vertex_count.size())) return std::unexpected(WheelRecognitionError::StorageAllocation);
    for (std::size_t c = 0; c < vertex_count.size(); ++c) {
        components.emplace_back();
        if (!try_reserve(components.back().vertices, vertex_count[c]) ||
            !try_reserve(components.back().triangles, tri_count[c])) {
            return std::unexpected(WheelRecognitionError::StorageAllocation);
        }
    }
    for (std::uint32_t i = 0; i < n; ++i) components[number_of_root[sets.find(i)]].vertices.push_back(w.vertices[i]);
    for (std::size_t t = 0; t < triangle_count; ++t) {
        components[number_of_root[sets.find(w.corners[3 * t])]].triangles.push_back(std::uint32_t(t));
    }
    return components;
}

// The best of the six cylinder fits of a part, preferring fits of tyre-like proportions.
std::expected<WheelFit, WheelRecognitionError> best_component_fit(std::span<const Point3> vertices) {
    const auto principal = principal_axes(vertices);
    const std::array<Point3, 6> candidates{principal[0], principal[1], principal[2],
                                           Point3{1, 0, 0}, Point3{0, 1, 0}, Point3{0, 0, 1}};
    std::array<WheelFit, 6> fits{};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        auto fit = fit_wheel_cylinder(candidates[i], vertices);
        if (!fit) return std::unexpected(fit.error());
        fits[i] = *fit;
    }
    const auto proportioned = [](const WheelFit& f) { return f.width_ratio >= 0.08 && f.width_ratio <= 0.85; };
    std::vector<WheelFit> kept(fits.begin(), fits.end());
    // Without this filter an axis with a good score but a width ratio of, say, 1.2 could win and
    // get the part rejected later. If no fit has the right proportions all six stay, so the list
    // is never empty.
    if (std::ranges::any_of(fits, proportioned)) std::erase_if(kept, [&](const WheelFit& f) { return !proportioned(f); });
    // Best score first; the sort is stable, so a tie goes to the earlier candidate and thus to a
    // principal axis before a model axis.
    std::ranges::stable_sort(kept, [](const WheelFit& a, const WheelFit& b) { return totally_less(b.score, a.score); });
    return kept.front();
}

// The lowest point along the up axis, measured upward.
double low_point(std::span<const Point3> vertices, const AxisPick& up) {
    double low = std::numeric_limits<double>::infinity();
    for (const Point3& p : vertices) low = std::fmin(low, up.sign * p[up.column]);
    return low;
}

// The gap to the model's lowest point may be 0.9% of its largest extent, 0.036 for a size of 4.
bool stands_on_floor(const MeshComponent& c, double model_low, const AxisPick& up, double model_size) {
    return low_point(c.vertices, up) - model_low <= 0.009 * model_size;
}

// An axle may tilt about 14 degrees from level and turn about 45 degrees from straight across. A
// wheel steered by 30 degrees passes with a cosine of 0.87, whereas an axis along the flow fails.
bool axle_across(const WheelFit& fit, const std::array<AxisPick, 3>& picks) {
    return std::fabs(dot(fit.axis, row_vector(picks[1]))) <= 0.25 && std::fabs(dot(fit.axis, row_vector(picks[2]))) >= 0.7;
}

// Catches nested parts such as a rim inside its tyre: centres closer than 0.65 of the larger
// radius count as one wheel, and the one already in the list stays.
bool duplicates_found(const WheelFit& fit, const Wheels& found) {
    return std::ranges::any_of(found, [&](const VehicleWheel& w) {
        const double d = std::hypot(fit.center[0] - w.center[0], fit.center[1] - w.center[1], fit.center[2] - w.center[2]);
        return d < 0.65 * std::max(w.radius, fit.radius);
    });
}

Result component_wheels(std::span<const Triangle> triangles, const std::array<AxisPick, 3>& picks, Wheels found) {
    if (triangles.empty()) return std::unexpected(WheelRecognitionError::EmptyModel);
    // Checked before the bounds and the welding, since a single NaN or infinity would spoil the
    // extent that sets their scale.
    for (const Triangle& t : triangles) {
        for (const Vertex& v : t.v) {
            if (!std::ranges::all_of(v, [](float c) { return std::isfinite(c); })) {
                return std::unexpected(WheelRecognitionError::NonFiniteCoordinates);
            }
        }
    }
    Point3 lo = widened(triangles.front().v[0]);
    Point3 hi = lo;
    for (const Triangle& t : triangles) {
        for (const Vertex& v : t.v) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], double(v[a]));
                hi[a] = std::max(hi[a], double(v[a]));
            }
        }
    }
    const double size = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    if (!(size > 0.0)) return std::unexpected(WheelRecognitionError::EmptyModel);

    // The weld grid is a ten-millionth of the largest extent, so it does not depend on the model's
    // unit.
    auto welded = weld(triangles, size * 1e-7);
    if (!welded) return std::unexpected(welded.error());
    auto components = mesh_components(*welded);
    if (!components) return std::unexpected(components.error());
    // Larger parts come first because the duplicate test keeps the earlier entry; of two
    // concentric parts the one with more triangles wins.
    std::ranges::stable_sort(*components, [](const MeshComponent& a, const MeshComponent& b) {
        return a.triangles.size() > b.triangles.size();
    });
    const AxisPick& up = picks[1];
    // With a negative up sign the lowest point is at the largest coordinate: a maximum of 3 gives
    // a low of -3, in the same upward measure as low_point.
    const double model_low = up.sign > 0.0 ? up.sign * lo[up.column] : up.sign * hi[up.column];
    for (const MeshComponent& c : *components) {
        if (c.vertices.size() < 3) continue;
        auto fit = best_component_fit(c.vertices);
        if (!fit) return std::unexpected(fit.error());
        if (!wheel_fit_accepted(*fit, c.vertices.size(), c.triangles.size(), size)) continue;
        if (!stands_on_floor(c, model_low, up, size) || !axle_across(*fit, picks) || duplicates_found(*fit, found)) {
            continue;
        }
        found.push_back({fit->center, fit->axis, fit->radius, fit->width, fit->score});
    }
    return found;
}

}  // namespace

// Joins neighbouring contact columns into one group along x. The indices are sorted first, since a
// gap can only be seen between neighbours in order. Columns 10 and 12 stay together with one empty
// column between them; 10 and 13 are split.
std::vector<std::vector<Point3>> contact_groups(const ContactColumns& columns) {
    std::vector<std::int64_t> indices;
    indices.reserve(columns.size());
    for (const auto& entry : columns) indices.push_back(entry.first);
    std::ranges::sort(indices);
    std::vector<std::vector<Point3>> groups;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i == 0 || indices[i] - indices[i - 1] >= 3) groups.emplace_back();
        const auto& pts = columns.at(indices[i]);
        groups.back().insert(groups.back().end(), pts.begin(), pts.end());
    }
    return groups;
}

// Accepts a group as a wheel's footprint if its spread across and its length along the flow are
// plausible, so a long low strip is turned down. The centre is halfway between the x extremes.
std::optional<ContactPatch> contact_patch(std::span<const Point3> group, double model_length, double model_width) {
    if (group.size() < 6) return std::nullopt;
    const std::vector<double> xs = sorted_coordinate(group, 0);
    const std::vector<double> zs = sorted_coordinate(group, 2);
    const double last = double(group.size() - 1);
    // Cutting about 3% at either end keeps a few stray points from widening the patch: 101 points
    // use sorted entries 3 and 97. With the minimum of 6 points nothing is cut.
    const double z_lo = zs[std::size_t(std::floor(0.03 * last))];
    const double z_hi = zs[std::size_t(std::ceil(0.97 * last))];
    const double spread = z_hi - z_lo;
    if (spread > 0.36 * model_width || spread < 0.018 * model_length || xs.back() - xs.front() > 0.2 * model_length) {
        return std::nullopt;
    }
    return ContactPatch{(xs.front() + xs.back()) / 2.0, z_lo, z_hi};
}

// Tries 5 centres in half-cell steps around the patch and 23 radii, 115 circles in total. For a
// model 4 long the radii run from about 0.17 to 0.49. On equal scores the first circle tried
// stays, the one with the smaller x and then the smaller radius.
std::optional<ProfileCircle> best_profile_circle(std::span<const Point3> profile, double x_c, double cell) {
    std::optional<ProfileCircle> best;
    for (int k = -2; k <= 2; ++k) {
        const double x = x_c + k * cell / 2.0;
        for (int m = 12; m <= 34; ++m) {
            const double r = m * cell;
            const auto score = circle_score(profile, x, r, cell);
            if (score && (!best || *score > best->score)) best = ProfileCircle{x, r, *score};
        }
    }
    return best;
}

// Diagonalises the covariance of the vertices by Jacobi rotations. The columns of the accumulated
// rotation are the axes, in no order of size, so callers must not take the first for the longest.
// Points without covariance between coordinates return x, y and z unchanged.
std::array<Point3, 3> principal_axes(std::span<const Point3> vertices) {
    const double n = double(std::max<std::size_t>(vertices.size(), 1));
    Point3 mean{};
    for (const Point3& p : vertices) {
        for (int a = 0; a < 3; ++a) mean[a] += p[a] / n;
    }
    std::array<Point3, 3> m{};
    for (const Point3& p : vertices) {
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) m[i][j] += (p[i] - mean[i]) * (p[j] - mean[j]) / n;
        }
    }
    std::array<Point3, 3> rot{Point3{1, 0, 0}, Point3{0, 1, 0}, Point3{0, 0, 1}};
    constexpr std::array<std::array<int, 2>, 3> planes{{{0, 1}, {0, 2}, {1, 2}}};
    for (int rotation = 0; rotation < 40; ++rotation) {
        int p = 0;
        int q = 1;
        for (const auto& [i, j] : planes) {
            if (std::fabs(m[i][j]) > std::fabs(m[p][q])) p = i, q = j;
        }
        const double limit = 1e-12 * std::max(1.0, std::fabs(m[0][0]) + std::fabs(m[1][1]) + std::fabs(m[2][2]));
        // Stops once the largest off-diagonal entry is negligible; the negated test also ends the
        // loop for NaN.
        if (!(std::fabs(m[p][q]) >= limit)) break;
        // This angle makes the entry at (p, q) zero, though a later rotation may raise it again,
        // hence the loop.
        const double theta = 0.5 * std::atan2(2.0 * m[p][q], m[q][q] - m[p][p]);
        const double c = std::cos(theta);
        const double s = std::sin(theta);
        // m <- Jᵀ m J with J the rotation in plane (p, q); the accumulated rotation <- rot J.
        for (int k = 0; k < 3; ++k) {
            const double mkp = m[k][p];
            const double mkq = m[k][q];
            m[k][p] = c * mkp - s * mkq;
            m[k][q] = s * mkp + c * mkq;
        }
        for (int k = 0; k < 3; ++k) {
            const double mpk = m[p][k];
            const double mqk = m[q][k];
            m[p][k] = c * mpk - s * mqk;
            m[q][k] = s * mpk + c * mqk;
        }
        for (int k = 0; k < 3; ++k) {
            const double rkp = rot[k][p];
            const double rkq = rot[k][q];
            rot[k][p] = c * rkp - s * rkq;
            rot[k][q] = s * rkp + c * rkq;
        }
    }
    std::array<Point3, 3> axes{};
    for (int col = 0; col < 3; ++col) axes[col] = normalised_or_x({rot[0][col], rot[1][col], rot[2][col]});
    return axes;
}

// Measures the vertices in a frame of two radial directions and the axis, then derives radius,
// width and the quality figures. The direction need not have unit length. Without vertices the
// radius is NaN and the call ends in NonFiniteFit.
std::expected<WheelFit, WheelRecognitionError> fit_wheel_cylinder(const Point3& axis, std::span<const Point3> vertices) {
    Point3 a = normalised_or_x(axis);
    const int dominant = std::fabs(a[2]) > std::max(std::fabs(a[0]), std::fabs(a[1])) ? 2
                         : std::fabs(a[1]) > std::fabs(a[0])                            ? 1
                                                                                        : 0;
    // An axis and its opposite describe the same cylinder; making the largest component positive
    // gives both the same result, so (0, 0, -1) becomes (0, 0, 1).
    if (a[dominant] < 0.0) a = {-a[0], -a[1], -a[2]};
    // The reference must not be nearly parallel to the axis, or the cross product would lose its
    // length and u its direction.
    const Point3 reference = std::fabs(a[2]) < 0.9 ? Point3{0, 0, 1} : Point3{0, 1, 0};
    const Point3 u = normalised_or_x(cross(a, reference));
    const Point3 v = cross(a, u);

    Point3 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::infinity()};
    Point3 hi{-lo[0], -lo[1], -lo[2]};
    for (const Point3& p : vertices) {
        const Point3 projected{dot(p, u), dot(p, v), dot(p, a)};
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], projected[k]);
            hi[k] = std::max(hi[k], projected[k]);
        }
    }
    // The middle of the extents, unlike a mean, is not pulled towards densely meshed areas.
    const Point3 mid{(lo[0] + hi[0]) / 2.0, (lo[1] + hi[1]) / 2.0, (lo[2] + hi[2]) / 2.0};
    const Point3 extent{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};

    std::vector<double> radial;
    if (!try_reserve(radial, vertices.size())) return std::unexpected(WheelRecognitionError::StorageAllocation);
    for (const Point3& p : vertices) radial.push_back(std::hypot(dot(p, u) - mid[0], dot(p, v) - mid[1]));
    std::ranges::sort(radial, totally_less);

    WheelFit fit;
    const std::size_t n = radial.size();
    // The 99th percentile ignores a few points that stick out: with 101 vertices it is sorted
    // entry 99, not 100.
    fit.radius = n == 0 ? std::numeric_limits<double>::quiet_NaN() : radial[std::size_t(std::floor(0.99 * double(n - 1)))];
    std::size_t rim = 0;
    double rim_sum = 0.0;
    for (double r : radial) {
        if (r >= 0.88 * fit.radius) ++rim, rim_sum += r;
    }
    const double rim_mean = rim_sum / double(std::max<std::size_t>(rim, 1));
    double squares = 0.0;
    for (double r : radial) {
        if (r >= 0.88 * fit.radius) squares += (r - rim_mean) * (r - rim_mean);
    }
    const double rim_sigma = std::sqrt(squares / double(std::max<std::size_t>(rim, 1)));

    fit.roundness = std::min(extent[0], extent[1]) / std::max({extent[0], extent[1], 1e-20});
    fit.width_ratio = extent[2] / std::max(2.0 * fit.radius, 1e-20);
    fit.rim_fraction = double(rim) / double(n);
    fit.rim_spread = rim_sigma / std::max(fit.radius, 1e-20);
    // A rim share of 0.25 already earns the full first factor, and a spread of a sixth of the
    // radius brings the second to 0. Share 0.2, spread 0.05 and roundness 0.95 give 0.8 * 0.7 *
    // 0.95 = 0.532.
    fit.score = std::clamp(std::min(4.0 * fit.rim_fraction, 1.0) * (1.0 - std::min(6.0 * fit.rim_spread, 1.0)) *
                               fit.roundness,
                           0.0, 1.0);
    // The frame is orthonormal, so the weighted sum of its directions turns the middle back into
    // model coordinates.
    for (int k = 0; k < 3; ++k) fit.center[k] = mid[0] * u[k] + mid[1] * v[k] + mid[2] * a[k];
    fit.axis = a;
    fit.width = extent[2];
    const std::array<double, 13> values{fit.center[0], fit.center[1], fit.center[2], fit.axis[0],    fit.axis[1],
                                        fit.axis[2],   fit.radius,    fit.width,     fit.roundness, fit.width_ratio,
                                        fit.rim_fraction, fit.rim_spread, fit.score};
    if (!std::ranges::all_of(values, [](double x) { return std::isfinite(x); })) {
        return std::unexpected(WheelRecognitionError::NonFiniteFit);
    }
    return fit;
}

// The vertex and triangle minimums drop parts too coarse to judge. The width range matches the one
// in best_component_fit and should change with it. For a model size of 4 the diameter must lie
// between 0.18 and 1.8.
bool wheel_fit_accepted(const WheelFit& fit, std::size_t vertex_count, std::size_t triangle_count, double model_size) {
    return vertex_count >= 40 && triangle_count >= 60 && fit.roundness >= 0.86 && fit.width_ratio >= 0.08 &&
           fit.width_ratio <= 0.85 && fit.rim_fraction >= 0.12 && fit.rim_spread <= 0.07 &&
           2.0 * fit.radius >= 0.045 * model_size && 2.0 * fit.radius <= 0.45 * model_size;
}

// Runs the component stage alone. Wheels passed in stay at the front of the result and block new
// ones at the same place. A map with a zero row is reported as EmptyModel.
std::expected<std::vector<VehicleWheel>, WheelRecognitionError> recognise_component_wheels(
    std::span<const Triangle> triangles, const WheelAxisMap& axes, std::vector<VehicleWheel> found) {
    const auto picks = axis_picks(axes);
    if (!picks) return std::unexpected(WheelRecognitionError::EmptyModel);
    return component_wheels(triangles, *picks, std::move(found));
}

std::expected<std::vector<VehicleWheel>, WheelRecognitionError> recognise_wheels(std::span<const Triangle> triangles,
                                                                                 const WheelAxisMap& axes) {
    const auto picks = axis_picks(axes);
    if (!picks) return std::unexpected(WheelRecognitionError::EmptyModel);
    Wheels found = contact_patch_wheels(triangles, *picks);
    // Four paired wheels settle the matter and spare the costlier mesh split. With fewer, those
    // found are handed on and extended, but an error in the second stage replaces them.
    if (found.size() >= 4) return found;
    return component_wheels(triangles, *picks, std::move(found));
}

}  // namespace kestrum
