/*
 * Appends one finer level to a refinement plan, fitted around the creases, tight curves and chosen
 * faces of a model. The triangles come in the cell coordinates of the plan's last level, the
 * parent. Edges and faces mark parent cells; the marks are extended along x, widened by a margin,
 * optionally rounded to bricks and clipped to what the parent may refine. Their bounding box,
 * grown if it would cut the model, becomes the new level. The cell mask and local_refinement_flag
 * are shared state, cleared when planning starts and set only when it succeeds.
 */
#include "refine/plan/local_refine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/fatal_error.hpp"
#include "core/grid_dims.hpp"
#include "geometry/vec3.hpp"
#include "geometry/voxel/grid_placement.hpp"
#include "refine/levels/refinement_geometry.hpp"
#include "platform/environment.hpp"

namespace kestrum {

// True once a planning call has appended a level, false again as soon as the next call starts. The
// geometry build reads it to decide whether the last level is announced to its parent as a child
// box.
std::atomic<bool> local_refinement_flag{false};

namespace {

// A local static is constructed on first use, and the language makes that construction
// thread-safe.
LocalRefinementMaskStore& mask_store() {
    static LocalRefinementMaskStore store;
    return store;
}

using Cell = std::array<std::int64_t, 3>;
using Point = std::array<double, 3>;

struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept {
        std::uint64_t h = 0x9e3779b97f4a7c15ull;
        // Negative coordinates wrap to large unsigned values, which is well defined, and the
        // mixing depends on the order of the three coordinates.
        for (std::int64_t v : c) {
            h ^= static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        }
        return static_cast<std::size_t>(h);
    }
};

using CellSet = std::unordered_set<Cell, CellHash>;

// The ends are kept in lexicographic order, a not above b. edge_map sees to this, and without it
// the two directions of an edge would be two keys.
struct EdgeKey {
    Cell a;
    Cell b;
    friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

struct EdgeKeyHash {
    std::size_t operator()(const EdgeKey& e) const noexcept {
        CellHash h;
        return h(e.a) * 31 + h(e.b);
    }
};

// Positions are keyed in steps of a ten-thousandth of a cell: 1.23456 becomes 12346 and is read
// back as 1.2346. The two constants must stay each other's inverse.
constexpr double kQuantum = 10000.0;
constexpr double kUnquantum = 0.0001;
// Marked cells farther than this from the parent grid can never be refined; leaving them
// out keeps every later sum far from the 64-bit limits.
constexpr std::int64_t kFarOutside = std::int64_t{1} << 40;
// Longer reaches than this span any grid a plan can hold.
constexpr std::int64_t kMaxReach = std::int64_t{1} << 33;

double norm(const Point& a) { return std::sqrt(dot(a, a)); }

// The floor on the length keeps a triangle without area from dividing by zero. Its normal is then
// (0, 0, 0), which edge_is_marked sees as 90 degrees from any neighbour.
Point unit_normal(const Triangle& t) {
    const Point a = widen(t.v[0]);
    const Point e1 = sub(widen(t.v[1]), a);
    const Point e2 = sub(widen(t.v[2]), a);
    const Point n = cross(e1, e2);
    const double length = std::max(norm(n), 1e-30);
    return {n[0] / length, n[1] / length, n[2] / length};
}

Point centroid(const Triangle& t) {
    Point c{};
    for (const Vertex& v : t.v) {
        for (int a = 0; a < 3; ++a) c[a] += v[a];
    }
    return {c[0] / 3.0, c[1] / 3.0, c[2] / 3.0};
}

// Rounds to the nearest step, so 2.00001 and 2.00003 both become 20000 and count as one vertex.
// Values too large for 64 bits saturate.
Cell quantise(const Vertex& v) {
    return {saturate_i64(std::round(kQuantum * v[0])), saturate_i64(std::round(kQuantum * v[1])),
            saturate_i64(std::round(kQuantum * v[2]))};
}

// Floor, not truncation: -0.5 belongs to cell -1, while a plain cast would put it in cell 0 beside
// 0.5.
Cell floor_cell(const Point& p) {
    return {saturate_i64(std::floor(p[0])), saturate_i64(std::floor(p[1])), saturate_i64(std::floor(p[2]))};
}

// Triangle indices per edge; an edge's key is the same whatever its direction, and the
// quantisation welds the copies of a vertex that neighbouring triangles carry.
std::unordered_map<EdgeKey, std::vector<std::size_t>, EdgeKeyHash> edge_map(std::span<const Triangle> triangles) {
    std::unordered_map<EdgeKey, std::vector<std::size_t>, EdgeKeyHash> edges;
    for (std::size_t i = 0; i < triangles.size(); ++i) {
        for (int e = 0; e < 3; ++e) {
            Cell a = quantise(triangles[i].v[e]);
            Cell b = quantise(triangles[i].v[(e + 1) % 3]);
            if (b < a) std::swap(a, b);
            // When two corners of a triangle weld together, its index enters one edge twice and
            // another edge gets equal ends.
            edges[EdgeKey{a, b}].push_back(i);
        }
    }
    return edges;
}

// Marks an edge in three cases: it does not have exactly two faces, its normals differ by at least
// the angle limit, or the surface bends with a radius below the limit. With an angle limit of 0
// the second case takes in every pair of faces.
bool edge_is_marked(std::span<const Triangle> triangles, const std::vector<std::size_t>& faces,
                    const LocalRefinementParams& params) {
    if (faces.size() != 2) return true;
    const Triangle& a = triangles[faces[0]];
    const Triangle& b = triangles[faces[1]];
    // Rounding can push the dot product slightly past 1, for which acos would return NaN.
    const double theta = std::acos(std::clamp(dot(unit_normal(a), unit_normal(b)), -1.0, 1.0));
    if (theta >= params.angle_deg * std::numbers::pi / 180.0) return true;
    // Almost flat pairs have no usable radius and would divide by nearly zero. The negated form
    // also sends a NaN angle out here.
    if (!(theta > 1e-6)) return false;
    // Distance over angle estimates the radius of curvature: centroids 2 cells apart with normals
    // 0.1 radian apart give 20 cells, which is marked under a limit of 25 but not under one of 20.
    return norm(sub(centroid(a), centroid(b))) / theta < params.radius_cells;
}

// Samples the edge at most half a cell apart, both ends included: a length of 3.2 cells gives n =
// 7 and 8 samples. The minimum of 1 avoids dividing by zero for an edge of no length, which marks
// its one cell.
void rasterise_edge(const EdgeKey& edge, CellSet& marked) {
    const Point a{edge.a[0] * kUnquantum, edge.a[1] * kUnquantum, edge.a[2] * kUnquantum};
    const Point b{edge.b[0] * kUnquantum, edge.b[1] * kUnquantum, edge.b[2] * kUnquantum};
    const Point d = sub(b, a);
    const std::int64_t n = std::max<std::int64_t>(saturate_i64(std::ceil(2.0 * norm(d))), 1);
    for (std::int64_t s = 0; s <= n; ++s) {
        const double f = static_cast<double>(s) / static_cast<double>(n);
        marked.insert(floor_cell({a[0] + d[0] * f, a[1] + d[1] * f, a[2] + d[2] * f}));
    }
}

// The classes are separate bits, so a face mask can combine them: 3 takes both x-facing classes
// and 7 takes all faces. A triangle without area has a zero normal and falls in class 4.
std::uint32_t face_class(const Triangle& t) {
    const double nx = unit_normal(t)[0];
    if (nx < -0.7) return 1;
    if (nx > 0.7) return 2;
    return 4;
}

// Samples a triangular grid whose steps follow the longest side, so neighbouring samples are at
// most half a cell apart along each side. A longest side of 1.5 cells gives n = 3 and 10 samples.
void rasterise_face(const Triangle& t, CellSet& marked) {
    const Point a = widen(t.v[0]);
    const Point ab = sub(widen(t.v[1]), a);
    const Point ac = sub(widen(t.v[2]), a);
    const double longest = std::max({norm(ab), norm(ac), norm(sub(widen(t.v[2]), widen(t.v[1])))});
    const std::int64_t n = std::max<std::int64_t>(saturate_i64(std::ceil(2.0 * longest)), 1);
    for (std::int64_t i = 0; i <= n; ++i) {
        const double fi = static_cast<double>(i) / static_cast<double>(n);
        // Stopping at n - i keeps the two fractions from adding up to more than 1, which would
        // leave the triangle.
        for (std::int64_t j = 0; j <= n - i; ++j) {
            const double fj = static_cast<double>(j) / static_cast<double>(n);
            marked.insert(floor_cell({a[0] + ab[0] * fi + ac[0] * fj, a[1] + ab[1] * fi + ac[1] * fj,
                                      a[2] + ab[2] * fi + ac[2] * fj}));
        }
    }
}

// With an angle limit of zero or below, all faces are marked whatever the mask says. With a
// positive limit only the classes in the mask are, and a mask of 0 marks none.
void mark_faces(std::span<const Triangle> triangles, const LocalRefinementParams& params, CellSet& marked) {
    if (!(params.angle_deg <= 0.0) && params.face_mask == 0) return;
    for (const Triangle& t : triangles) {
        if (params.angle_deg > 0.0 && (face_class(t) & params.face_mask) == 0) continue;
        rasterise_face(t, marked);
    }
}

// Parent cells that may be refined: two cells clear of the parent's outer faces, except
// toward a floor or a symmetry plane that the parent itself rests on.
struct CellBounds {
    Cell lo;
    Cell hi;
    // Both corners are inclusive. When lo exceeds hi on an axis, no cell is contained.
    bool contains(const Cell& c) const {
        return c[0] >= lo[0] && c[0] <= hi[0] && c[1] >= lo[1] && c[1] <= hi[1] && c[2] >= lo[2] && c[2] <= hi[2];
    }
};

// A level without a parent box is the coarse one, which does not itself record what it rests on,
// so the caller's answer is used for it.
CoarseLevelTouch parent_touch(const RefinementLevel& parent, CoarseLevelTouch coarse) {
    if (!parent.parent_box) return coarse;
    return {parent.parent_box->on_floor, parent.parent_box->on_symmetry};
}

// A side of 100 cells leaves 2 to 97, or 0 to 97 in y on a floor and in z on a symmetry plane. A
// side of 4 leaves 2 to 1, which holds no cell.
CellBounds refinable_bounds(const RefinementLevel& parent, CoarseLevelTouch coarse) {
    const auto [floor, symmetry] = parent_touch(parent, coarse);
    return {{2, floor ? 0 : 2, symmetry ? 0 : 2},
            {std::int64_t{parent.nx} - 3, std::int64_t{parent.ny} - 3, std::int64_t{parent.nz} - 3}};
}

// The parent cells the model's surface passes through lie within these: a triangle's cells lie
// within those of its corners. Below a floor or a symmetry plane the parent rests on there is no
// flow to refine, so a model reaching past one is held by it, not cut.
CellBounds model_extent(std::span<const Triangle> placed, CoarseLevelTouch touch) {
    constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
    // Starts inside out so that the first corner replaces both limits. Without triangles it stays
    // that way, and RefinedBox::holds then accepts it.
    CellBounds extent{{none, none, none}, {-none, -none, -none}};
    for (const Triangle& t : placed) {
        for (const Vertex& v : t.v) {
            const Cell c = floor_cell(widen(v));
            for (int a = 0; a < 3; ++a) {
                extent.lo[a] = std::min(extent.lo[a], c[a]);
                extent.hi[a] = std::max(extent.hi[a], c[a]);
            }
        }
    }
    if (touch.floor) extent.lo[1] = std::max<std::int64_t>(extent.lo[1], 0);
    if (touch.symmetry) extent.lo[2] = std::max<std::int64_t>(extent.lo[2], 0);
    return extent;
}

bool far_outside(const Cell& c) {
    return std::abs(c[0]) > kFarOutside || std::abs(c[1]) > kFarOutside || std::abs(c[2]) > kFarOutside;
}

// Repeats each marked cell toward higher x. Cells past the last refinable x still matter while the
// later margin can reach back: with a last x of 97 and a margin of 4, a mark at 95 gets at most 6
// copies, up to 101.
void extend_downstream(CellSet& marked, std::int64_t cells, const CellBounds& bounds, std::int64_t margin) {
    if (cells < 1) return;
    const std::int64_t reach = std::min(cells, kMaxReach);
    const std::int64_t last_useful_x = bounds.hi[0] + std::max<std::int64_t>(margin, 0);
    // Collected apart, because inserting into the set while walking it could rehash it and
    // invalidate the iterator.
    std::vector<Cell> added;
    for (const Cell& c : marked) {
        if (far_outside(c)) continue;
        const std::int64_t steps = std::min(reach, last_useful_x - c[0]);
        for (std::int64_t k = 1; k <= steps; ++k) added.push_back({c[0] + k, c[1], c[2]});
    }
    marked.insert(added.begin(), added.end());
}

// Offsets beyond the bounds are skipped without visiting them: the result is that of the
// full cube, whatever the margin.
CellSet dilate(const CellSet& marked, std::int64_t margin, const CellBounds& bounds) {
    CellSet refined;
    // A negative margin yields an empty set, which plan_local_refinement_placed reports as an
    // error. A margin of 0 keeps just the marked cells that lie inside the bounds.
    if (margin < 0) return refined;
    const std::int64_t m = std::min(margin, kMaxReach);
    for (const Cell& c : marked) {
        if (far_outside(c)) continue;
        Cell from{}, to{};
        for (int a = 0; a < 3; ++a) {
            // With a margin of 2 and a lower bound of 2, a mark at 1 gives cells 2 to 3. A cube
            // wholly outside gets from above to, and its loops do not run.
            from[a] = std::max(c[a] - m, bounds.lo[a]);
            to[a] = std::min(c[a] + m, bounds.hi[a]);
        }
        for (std::int64_t z = from[2]; z <= to[2]; ++z) {
            for (std::int64_t y = from[1]; y <= to[1]; ++y) {
                for (std::int64_t x = from[0]; x <= to[0]; ++x) refined.insert({x, y, z});
            }
        }
    }
    return refined;
}

// C++ division rounds toward zero, which would put cells -1 and 1 in the same brick. Here -1 over
// 4 gives -1, and exact quotients are left alone.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Rounds the refined set up to whole bricks, within the bounds.
void lr_bricks(CellSet& refined, std::int64_t brick, const CellBounds& bounds) {
    // Bricks lie on multiples of their size counted from parent cell 0, not from the box: with
    // size 4, cell 5 is in brick 1 and brings in cells 4 to 7. Collecting the bricks first fills
    // each one once and avoids inserting into the set being read.
    CellSet bricks;
    for (const Cell& c : refined) bricks.insert({floor_div(c[0], brick), floor_div(c[1], brick), floor_div(c[2], brick)});
    const std::int64_t size = std::min(brick, kMaxReach);
    for (const Cell& b : bricks) {
        Cell from{}, to{};
        for (int a = 0; a < 3; ++a) {
            const std::int64_t first = b[a] * brick;
            from[a] = std::max(first, bounds.lo[a]);
            to[a] = std::min(first + size - 1, bounds.hi[a]);
        }
        for (std::int64_t z = from[2]; z <= to[2]; ++z) {
            for (std::int64_t y = from[1]; y <= to[1]; ++y) {
                for (std::int64_t x = from[0]; x <= to[0]; ++x) refined.insert({x, y, z});
            }
        }
    }
}

// A span of n parent cells becomes 2n + 2 fine cells, one fewer in y on a floor and in z on a
// symmetry plane. For cells 10 to 19 that is 22, or 21 where the box rests on such a plane.
std::expected<std::array<std::uint32_t, 3>, std::string> lr_level_dims(const Cell& lo, const Cell& hi,
                                                                        bool on_floor, bool on_symmetry) {
    const std::array<std::int64_t, 3> dims{2 * (hi[0] - lo[0]) + 4, 2 * (hi[1] - lo[1]) + 3 + (on_floor ? 0 : 1),
                                           2 * (hi[2] - lo[2]) + 3 + (on_symmetry ? 0 : 1)};
    for (std::int64_t d : dims) {
        if (d <= 0) return std::unexpected(fmt::format("LR grid: {}", debug_name(GridError::ZeroDimension)));
        if (d > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(fmt::format("LR grid: {}", debug_name(GridError::CellCountOverflow)));
        }
    }
    // Each side may fit 32 bits while their product does not fit a cell count, so the product is
    // checked separately.
    if (!checked_cell_count(static_cast<std::uint64_t>(dims[0]), static_cast<std::uint64_t>(dims[1]),
                            static_cast<std::uint64_t>(dims[2]))) {
        return std::unexpected(fmt::format("LR grid: {}", debug_name(GridError::CellCountOverflow)));
    }
    return std::array<std::uint32_t, 3>{static_cast<std::uint32_t>(dims[0]), static_cast<std::uint32_t>(dims[1]),
                                        static_cast<std::uint32_t>(dims[2])};
}

// One byte per cell of the box, x running fastest: in a box 4 wide and 3 high, offset (1, 2, 1)
// has index 1 + 4 (2 + 3) = 21. Unrefined cells inside the box stay 0.
std::vector<std::uint8_t> box_flags(const CellSet& refined, const Cell& lo, const Cell& hi) {
    const std::int64_t sx = hi[0] - lo[0] + 1, sy = hi[1] - lo[1] + 1, sz = hi[2] - lo[2] + 1;
    std::vector<std::uint8_t> flags(static_cast<std::size_t>(sx * sy * sz), 0);
    for (const Cell& c : refined) {
        // An offset below zero would land on another row's flag or before the array.
        if (c[1] < lo[1] || c[2] < lo[2]) continue;
        flags[static_cast<std::size_t>((c[0] - lo[0]) + sx * ((c[1] - lo[1]) + sy * (c[2] - lo[2])))] = 1;
    }
    return flags;
}

LocalRefinementError error_text(std::string text) { return LocalRefinementError{std::move(text), std::nullopt}; }

// The parent cells of the level's box: the refined cells' bounds, reaching down to a floor or a
// symmetry plane the parent rests on when they come within three cells of it.
struct RefinedBox {
    Cell lo;
    Cell hi;
    bool on_floor = false;
    bool on_symmetry = false;

    // Compares inclusive corners, so a model that ends in the box's outermost cells still counts
    // as held.
    bool holds(const CellBounds& cells) const {
        for (int a = 0; a < 3; ++a) {
            if (cells.lo[a] < lo[a] || cells.hi[a] > hi[a]) return false;
        }
        return true;
    }
};

// The set must not be empty, since its first cell seeds both corners.
RefinedBox refined_box(const CellSet& refined, CoarseLevelTouch parent) {
    RefinedBox box{*refined.begin(), *refined.begin()};
    for (const Cell& c : refined) {
        for (int a = 0; a < 3; ++a) {
            box.lo[a] = std::min(box.lo[a], c[a]);
            box.hi[a] = std::max(box.hi[a], c[a]);
        }
    }
    // On a floor, a lowest y of 2 is pulled down to 0 while a lowest y of 3 stays. The touch flags
    // have to be settled before the corners change, because they are judged by the unsnapped
    // position.
    box.on_floor = box.lo[1] < 3 && parent.floor;
    box.on_symmetry = box.lo[2] < 3 && parent.symmetry;
    if (box.on_floor) box.lo[1] = 0; else if (box.lo[1] < 3) box.lo[1] = 2;
    if (box.on_symmetry) box.lo[2] = 0; else if (box.lo[2] < 3) box.lo[2] = 2;
    return box;
}

// The fine level takes its ghost cells from the parent cells around its box. A box face that
// cut through the model would feed it from cells inside the body, so a box that does not hold
// the whole model grows along every face of it, as a zero angle refines them, within the cells
// a level may take; a model reaching past those cannot be held and the plan is refused.
std::expected<RefinedBox, LocalRefinementError> box_holding_the_model(CellSet& refined, std::span<const Triangle> placed,
                                                                      const LocalRefinementParams& params,
                                                                      const CellBounds& bounds,
                                                                      CoarseLevelTouch parent) {
    RefinedBox box = refined_box(refined, parent);
    const CellBounds extent = model_extent(placed, parent);
    if (box.holds(extent)) return box;
    // Refused before any cell is added, because dilate clips to these bounds and the grown box
    // could never reach the model's outer cells.
    if (!bounds.contains(extent.lo) || !bounds.contains(extent.hi)) {
        return std::unexpected(error_text(fmt::format(
            "LR: the model spans parent cells {}..{}, beyond the cells {}..{} a refined level may take: its box "
            "would cut through the model",
            extent.lo, extent.hi, bounds.lo, bounds.hi)));
    }
    CellSet surface;
    for (const Triangle& t : placed) rasterise_face(t, surface);
    refined.merge(dilate(surface, params.margin_cells, bounds));
    // The added surface cells need not fill whole bricks, so the rounding is repeated on the
    // combined set.
    if (params.brick >= 2) lr_bricks(refined, params.brick, bounds);
    // Computed afresh, because the larger set may have come within reach of the floor or the
    // symmetry plane.
    return refined_box(refined, parent);
}

// Called first by both planning functions, so that a plan that is refused, or marks nothing,
// leaves no mask or flag from an earlier one.
void clear_local_refinement() {
    {
        auto guard = lock_local_refinement_mask();
        guard.value().reset();
    }
    local_refinement_flag.store(false);
}

}  // namespace

std::string_view message(PreciseRefinementError error) {
    switch (error) {
        case PreciseRefinementError::Layout: return "Invalid Precise refinement box or grid";
        case PreciseRefinementError::Data: return "Invalid refinement buffer length or numerical value";
        case PreciseRefinementError::Parameters:
            return "Invalid refinement relaxation time or floor velocity";
        case PreciseRefinementError::Order:
            return "Refinement requires saved shell, both collected substeps and gathered fields";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "refinement error";
}

std::string_view debug_name(PreciseRefinementError error) {
    switch (error) {
        case PreciseRefinementError::Layout: return "Layout";
        case PreciseRefinementError::Data: return "Data";
        case PreciseRefinementError::Parameters: return "Parameters";
        case PreciseRefinementError::Order: return "Order";
    }
    return "PreciseRefinementError";
}

// Turns a poisoned lock into an exception, so callers may use the guard without testing it.
LocalRefinementMaskStore::Guard lock_local_refinement_mask() {
    auto guard = mask_store().lock();
    if (guard.poisoned()) throw FatalError("local refinement mask lock poisoned");
    return guard;
}

}  // namespace kestrum

namespace kestrum {

// A voxel error takes precedence over the text, which plan_local_refinement leaves empty in that
// case.
std::string message(const LocalRefinementError& error) {
    return error.voxel ? std::string(message(*error.voxel)) : error.text;
}

// Cuts one piece off the front of the text. A null data pointer means the text is used up; an
// empty but non-null rest, as after the comma in "30,", still yields one more piece, an empty one.
std::optional<double> next_lr_value(std::string_view& rest) {
    if (rest.data() == nullptr) return std::nullopt;
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (comma == std::string_view::npos) {
        rest = std::string_view();
    } else {
        rest.remove_prefix(comma + 1);
    }
    constexpr std::string_view space = " \t\n\r\f\v";
    const std::size_t first = piece.find_first_not_of(space);
    piece = first == std::string_view::npos ? std::string_view() : piece.substr(first);
    // For a piece of nothing but spaces the search returns npos, and npos + 1 wraps to 0, which
    // gives an empty piece.
    piece = piece.substr(0, piece.find_last_not_of(space) + 1);
    return parse_f64_text(piece);
}

// Fields are taken by position, and the first one without a value ends the reading. "30,20,4" sets
// the angle, radius and margin and leaves the other three at their defaults.
LocalRefinementParams parse_lr_params(std::string_view text) {
    LocalRefinementParams params;
    std::string_view rest = text;
    for (int field = 0; field < 6; ++field) {
        const auto value = next_lr_value(rest);
        if (!value) break;
        switch (field) {
            case 0: params.angle_deg = *value; break;
            case 1: params.radius_cells = *value; break;
            case 2: params.margin_cells = saturate_i64(*value); break;
            case 3: params.downstream_cells = saturate_i64(*value); break;
            case 4: params.face_mask = saturate_u32(*value); break;
            case 5: params.brick = saturate_i64(*value); break;
        }
    }
    return params;
}

std::expected<void, LocalRefinementError> plan_local_refinement(RefinementPlan& plan, const TriangleMesh& mesh,
                                                                double unit_scale, std::uint64_t front_axis,
                                                                std::int8_t front_sign, std::uint64_t up_axis,
                                                                std::int8_t up_sign, CoarseLevelTouch coarse) {
    clear_local_refinement();
    const std::optional<std::string> switch_text_env = platform::env_value("KESTRUM_LR");
    const char* switch_text = switch_text_env ? switch_text_env->c_str() : nullptr;
    // Local refinement is off without a setting. This is a success, and the plan keeps its levels.
    if (switch_text == nullptr || *switch_text == '\0') return {};
    const LocalRefinementParams params = parse_lr_params(switch_text);
    if (plan.levels.empty()) return std::unexpected(error_text("LR: geen niveau"));

    const ModelAxes axes{unit_scale, front_axis, front_sign, up_axis, up_sign};
    // Placed in the grid of the last level, because that level becomes the parent and the marking
    // works in its cells.
    auto placed = placed_triangles(mesh, level_grid_placement(plan.setup, plan.levels.back(), axes));
    if (!placed) return std::unexpected(LocalRefinementError{{}, placed.error()});
    return plan_local_refinement_placed(plan, *placed, params, coarse);
}

// Works on triangles already placed in the cells of the plan's last level. The level list changes
// only after every check has passed, so an error leaves the plan as it was.
std::expected<void, LocalRefinementError> plan_local_refinement_placed(RefinementPlan& plan,
                                                                       std::span<const Triangle> placed,
                                                                       const LocalRefinementParams& params,
                                                                       CoarseLevelTouch coarse) {
    clear_local_refinement();
    if (plan.levels.empty()) return std::unexpected(error_text("LR: geen niveau"));
    const RefinementLevel parent = plan.levels.back();

    CellSet marked;
    std::uint64_t marked_edges = 0;
    for (const auto& [edge, faces] : edge_map(placed)) {
        if (!edge_is_marked(placed, faces, params)) continue;
        ++marked_edges;
        rasterise_edge(edge, marked);
    }
    mark_faces(placed, params, marked);
    // Nothing to refine is no error: the plan stays as it is and the flag stays false.
    if (marked.empty()) {
        fmt::print("LR: geen randen gemarkeerd (graden {}, straal {})\n", params.angle_deg, params.radius_cells);
        std::fflush(stdout);
        return {};
    }

    const CellBounds bounds = refinable_bounds(parent, coarse);
    // The extension comes before the margin so that the margin also surrounds the extended cells;
    // bricks come last, so the finished region consists of whole bricks apart from clipping.
    extend_downstream(marked, params.downstream_cells, bounds, params.margin_cells);
    CellSet refined = dilate(marked, params.margin_cells, bounds);
    if (refined.empty()) return std::unexpected(error_text("LR: alle markeringen buiten de ouderlaag"));
    if (params.brick >= 2) lr_bricks(refined, params.brick, bounds);

    const auto held = box_holding_the_model(refined, placed, params, bounds, parent_touch(parent, coarse));
    if (!held) return std::unexpected(held.error());
    const auto [lo, hi, on_floor, on_symmetry] = *held;

    // The size limits are checked before box_flags allocates a byte for every cell of the box.
    auto dims = lr_level_dims(lo, hi, on_floor, on_symmetry);
    if (!dims) return std::unexpected(error_text(dims.error()));

    LocalRefinementMask mask;
    mask.flags = box_flags(refined, lo, hi);
    mask.marked_edges = marked_edges;
    // Counts the refined cells, which can be fewer than the box holds.
    mask.refined_cells = refined.size();
    for (int a = 0; a < 3; ++a) {
        mask.lo[a] = static_cast<std::int32_t>(lo[a]);
        mask.hi[a] = static_cast<std::int32_t>(hi[a]);
    }
    mask.on_floor = on_floor;
    mask.on_symmetry = on_symmetry;

    ParentBox box;
    box.lo = mask.lo;
    box.hi = mask.hi;
    box.on_floor = on_floor;
    box.on_symmetry = on_symmetry;
    plan.levels.push_back(make_child_level(plan.setup, parent, box, (*dims)[0], (*dims)[1], (*dims)[2]));

    // Printed while the mask is still intact, since it is moved into the store below.
    fmt::print("LR: {} randen gemarkeerd (graden {}, straal {} cellen, marge {}, stroomafwaarts {}, vlakken {}), {} "
               "oudercellen verfijnd, doos {}..{}, fijne laag {}, vloer {}, spiegelvlak {}\n",
               marked_edges, params.angle_deg, params.radius_cells, params.margin_cells, params.downstream_cells,
               params.face_mask, mask.refined_cells, mask.lo, mask.hi, *dims, on_floor, on_symmetry);
    std::fflush(stdout);

    local_refinement_flag.store(true);
    {
        auto guard = lock_local_refinement_mask();
        guard.value() = std::move(mask);
    }
    return {};
}

}  // namespace kestrum
