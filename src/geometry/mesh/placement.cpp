/*
 * Turns a model's bounding box, unit and two axes into a tunnel placement, and measures the area
 * the model shows to the flow. frontal_area checks the mesh, has frontal_raster_new build an empty
 * grid from place_model's result, lets rasterize_frontal_triangles mark cells, and multiplies the
 * marked count by the cell area. A cell is marked at most once, so triangles that hide one another
 * are not counted twice. Marks accumulate, so one raster can be filled by several calls with parts
 * of a mesh.
 */
#include "geometry/mesh/placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/fatal_error.hpp"

namespace kestrum {

namespace {

using IntVec = std::array<int, 3>;

// The index is checked before it is used to write into the array. A sign of zero counts as
// positive.
IntVec unit_vector(SignedAxis axis) {
    if (axis.index > 2) {
        throw FatalError(fmt::format("axis index {} out of range", axis.index));
    }
    IntVec v{0, 0, 0};
    v[axis.index] = axis.sign < 0 ? -1 : 1;
    return v;
}

IntVec cross(const IntVec& a, const IntVec& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The narrowing loses nothing here, since unit vectors along axes and their cross products hold
// only -1, 0 and 1.
std::array<std::int8_t, 3> to_row(const IntVec& v) {
    return {static_cast<std::int8_t>(v[0]), static_cast<std::int8_t>(v[1]),
            static_cast<std::int8_t>(v[2])};
}

// A projected vertex in raster cells: u across tunnel y, w across tunnel z.
struct RasterPoint {
    double u;
    double w;
};

RasterPoint project(const FrontalRaster& r, const Vertex& v) {
    const double d[3] = {v[0] - r.centre[0], v[1] - r.centre[1], v[2] - r.centre[2]};
    const double along_y = r.rotation[3] * d[0] + r.rotation[4] * d[1] + r.rotation[5] * d[2];
    const double along_z = r.rotation[6] * d[0] + r.rotation[7] * d[1] + r.rotation[8] * d[2];
    return {(along_y * r.unit_scale + r.extents[1] / 2.0) / r.cell_size[0],
            (along_z * r.unit_scale + r.extents[2] / 2.0) / r.cell_size[1]};
}

// Inclusive cell index range over [lo, hi] clamped to the raster; empty when last < first.
struct CellRange {
    std::size_t first;
    std::size_t last;
    bool empty;
};

// Clamps while still in double, so a coordinate far outside the grid is never converted to an
// integer out of range. The range may be a cell too wide, which the centre test in fill_triangle
// corrects: 398.2 to 401.7 gives cells 398 to 399, and a range ending at -3.5 is empty.
CellRange cell_range(double lo, double hi) {
    const double first = std::max(std::floor(lo), 0.0);
    const double last = std::min(std::ceil(hi), static_cast<double>(frontal_raster_size - 1));
    if (last < first) return {0, 0, true};
    return {static_cast<std::size_t>(first), static_cast<std::size_t>(last), false};
}

// Tests each cell centre in the triangle's bounding range by its barycentric weights. Dividing by
// the signed doubled area makes both windings work, but the caller must keep that area away from
// zero.
void fill_triangle(FrontalRaster& raster, const RasterPoint (&p)[3], double doubled_area) {
    const auto [u0, w0] = p[0];
    const double du1 = p[1].u - u0, dw1 = p[1].w - w0;
    const double du2 = p[2].u - u0, dw2 = p[2].w - w0;
    const CellRange rows = cell_range(std::min({p[0].w, p[1].w, p[2].w}),
                                      std::max({p[0].w, p[1].w, p[2].w}));
    const CellRange cols = cell_range(std::min({p[0].u, p[1].u, p[2].u}),
                                      std::max({p[0].u, p[1].u, p[2].u}));
    if (rows.empty || cols.empty) return;
    for (std::size_t iz = rows.first; iz <= rows.last; ++iz) {
        for (std::size_t iy = cols.first; iy <= cols.last; ++iy) {
            std::uint8_t& cell = raster.cells[iz * frontal_raster_size + iy];
            // Cells are never cleared, so one that is already marked needs no test.
            if (cell != 0) continue;
            const double pu = static_cast<double>(iy) + 0.5 - u0;
            const double pw = static_cast<double>(iz) + 0.5 - w0;
            const double l1 = (pu * dw2 - du2 * pw) / doubled_area;
            const double l2 = (du1 * pw - pu * dw1) / doubled_area;
            // l1 and l2 are the weights of p[1] and p[2], and p[0] has the rest; a centre exactly
            // on an edge counts as covered. For (0,0), (4,0), (0,4) the doubled area is 16, and
            // the centre (1.5, 0.5) gives l1 = 6/16 and l2 = 2/16, which is inside.
            if (l1 >= 0.0 && l2 >= 0.0 && l1 + l2 <= 1.0) cell = 1;
        }
    }
}

}  // namespace

std::expected<SignedAxis, MeshError> parse_axis(std::string_view text) {
    // The length is tested first, so both characters exist when they are read. Upper-case letters
    // are refused.
    if (text.size() != 2 || (text[0] != '+' && text[0] != '-') || text[1] < 'x' || text[1] > 'z') {
        return std::unexpected(MeshError::InvalidAxis);
    }
    return SignedAxis{static_cast<std::uint8_t>(text[1] - 'x'),
                      static_cast<std::int8_t>(text[0] == '-' ? -1 : 1)};
}

AxisRows placement_axes(SignedAxis up, SignedAxis front) {
    const IntVec u = unit_vector(up);
    const IntVec f = unit_vector(front);
    // The third row is the cross product of the first two, so the rows form a rotation and do not
    // mirror the model. Up +z with front -x gives (1,0,0), (0,0,1) and (0,-1,0). Parallel axes
    // would make the third row zero, which place_model rules out beforehand.
    return {to_row({-f[0], -f[1], -f[2]}), to_row(u), to_row(cross(u, f))};
}

std::expected<Placement, MeshError> place_model(const std::array<float, 3>& min,
                                                const std::array<float, 3>& max,
                                                double unit_scale, SignedAxis up,
                                                SignedAxis front) {
    // A NaN scale is refused here too, as is zero, which would collapse the model.
    if (!std::isfinite(unit_scale) || !(unit_scale > 0.0)) {
        return std::unexpected(MeshError::InvalidUnit);
    }
    if (up.index == front.index) return std::unexpected(MeshError::ParallelAxes);
    Placement placement;
    placement.axes = placement_axes(up, front);
    std::array<double, 3> model_extents{};
    for (int a = 0; a < 3; ++a) {
        model_extents[a] =
            (static_cast<double>(max[a]) - static_cast<double>(min[a])) * unit_scale;
    }
    for (int r = 0; r < 3; ++r) {
        double extent = 0.0;
        // Each row has a single nonzero entry, so this picks one model extent and drops its sign.
        // With up +z and front -x, a 4 x 2 x 1 box at scale 1 gets tunnel extents 4, 1, 2.
        for (int a = 0; a < 3; ++a) extent += std::abs(placement.axes[r][a]) * model_extents[a];
        // Catches a scale that overflows the extent as well as bounds that are not finite.
        if (!std::isfinite(extent)) return std::unexpected(MeshError::InvalidUnit);
        placement.extents[r] = extent;
    }
    return placement;
}

std::expected<FrontalRaster, MeshError> frontal_raster_new(const std::array<float, 3>& min,
                                                           const std::array<float, 3>& max,
                                                           double unit_scale, SignedAxis up,
                                                           SignedAxis front) {
    const auto placement = place_model(min, max, unit_scale, up, front);
    if (!placement) return std::unexpected(placement.error());
    FrontalRaster raster;
    raster.cells.assign(frontal_raster_size * frontal_raster_size, 0);
    for (int a = 0; a < 3; ++a) {
        raster.centre[a] = (static_cast<double>(min[a]) + static_cast<double>(max[a])) * 0.5;
    }
    for (int r = 0; r < 3; ++r) {
        for (int a = 0; a < 3; ++a) raster.rotation[r * 3 + a] = placement->axes[r][a];
    }
    raster.extents = placement->extents;
    raster.unit_scale = unit_scale;
    for (int k = 0; k < 2; ++k) {
        const double extent = placement->extents[k + 1];
        // k = 0 is tunnel y and k = 1 tunnel z. A model with no extent there gets a cell size of
        // 1.0 so that project does not divide by zero.
        raster.cell_size[k] = extent == 0.0 ? 1.0 : extent / frontal_raster_size;
    }
    return raster;
}

std::expected<void, MeshError> rasterize_frontal_triangles(FrontalRaster& raster,
                                                           std::span<const Triangle> triangles) {
    for (const Triangle& t : triangles) {
        const RasterPoint p[3] = {project(raster, t.v[0]), project(raster, t.v[1]),
                                  project(raster, t.v[2])};
        const double doubled_area =
            (p[1].u - p[0].u) * (p[2].w - p[0].w) - (p[2].u - p[0].u) * (p[1].w - p[0].w);
        // The area is tested along with the coordinates, because a product of finite coordinates
        // can still overflow. This must come before the edge-on test, which a NaN area would pass
        // through.
        bool finite = std::isfinite(doubled_area);
        for (const RasterPoint& q : p) finite = finite && std::isfinite(q.u) && std::isfinite(q.w);
        if (!finite) return std::unexpected(MeshError::InvalidUnit);
        // The threshold is in squared cells and also keeps fill_triangle from dividing by almost
        // nothing.
        if (std::fabs(doubled_area) < 1e-9) continue;  // seen edge-on
        fill_triangle(raster, p, doubled_area);
    }
    return {};
}

// A fully covered grid gives back the whole box: with extents of 2 m and 1 m, 160000 * 0.005 *
// 0.0025 = 2 m².
double frontal_raster_area(const FrontalRaster& raster) {
    const auto covered = std::count(raster.cells.begin(), raster.cells.end(), std::uint8_t{1});
    return static_cast<double>(covered) * raster.cell_size[0] * raster.cell_size[1];
}

std::expected<double, MeshError> frontal_area(const TriangleMesh& mesh, double unit_scale,
                                              SignedAxis up, SignedAxis front) {
    bool inverted = false;
    // Inverted bounds would give negative extents, which place_model does not refuse.
    for (int a = 0; a < 3; ++a) inverted = inverted || mesh.min[a] > mesh.max[a];
    if (mesh.triangles.empty() || inverted) return std::unexpected(MeshError::InvalidStl);
    for (const Triangle& t : mesh.triangles) {
        if (!is_finite_triangle(t)) return std::unexpected(MeshError::NonFiniteCoordinate);
    }
    auto raster = frontal_raster_new(mesh.min, mesh.max, unit_scale, up, front);
    if (!raster) return std::unexpected(raster.error());
    if (auto filled = rasterize_frontal_triangles(*raster, mesh.triangles); !filled) {
        return std::unexpected(filled.error());
    }
    const double area = frontal_raster_area(*raster);
    // Two finite extents can still have a product that overflows.
    if (!std::isfinite(area)) return std::unexpected(MeshError::InvalidUnit);
    return area;
}

}  // namespace kestrum
