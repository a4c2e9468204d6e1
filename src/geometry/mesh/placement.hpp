#pragma once
// Places a model in the tunnel from its unit, up axis and front axis, and measures
// its frontal area. Tunnel axes: x along the flow (inlet at low x), y up, z across.
// Axis arguments always come up first, front second.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "geometry/mesh/mesh.hpp"

namespace kestrum {

// A model axis with its direction: index 0, 1, 2 for x, y, z and sign +1 or -1.
struct SignedAxis {
    std::uint8_t index = 0;
    std::int8_t sign = 1;

    friend bool operator==(const SignedAxis&, const SignedAxis&) = default;
};

// Parses "+x", "-x", "+y", "-y", "+z" or "-z"; anything else is InvalidAxis.
std::expected<SignedAxis, MeshError> parse_axis(std::string_view text);

using AxisRows = std::array<std::array<std::int8_t, 3>, 3>;

struct Placement {
    // Size of the placed model along tunnel x, y, z in metres.
    std::array<double, 3> extents{};
    // Row r is tunnel axis r written in model axes.
    AxisRows axes{};
};

// The rotation rows: -front (the front faces the inlet), up, up x front.
// An axis index above 2 is a fatal error.
AxisRows placement_axes(SignedAxis up, SignedAxis front);

std::expected<Placement, MeshError> place_model(const std::array<float, 3>& min,
                                                const std::array<float, 3>& max,
                                                double unit_scale, SignedAxis up,
                                                SignedAxis front);

inline constexpr std::size_t frontal_raster_size = 400;

// Working state of the frontal area: the model's cross-section rasterised onto a
// fixed 400 x 400 grid spanning its bounding box.
struct FrontalRaster {
    // 1 where the model covers the cell's centre; cell (iz, iy) at iz * 400 + iy.
    std::vector<std::uint8_t> cells;
    std::array<double, 3> centre{};    // bounding-box centre in model units
    std::array<double, 9> rotation{};  // placement axes, row by row
    std::array<double, 3> extents{};   // placement extents in metres
    double unit_scale = 1.0;
    std::array<double, 2> cell_size{};  // extent y / 400 and extent z / 400 (1.0 when 0)
};

std::expected<FrontalRaster, MeshError> frontal_raster_new(const std::array<float, 3>& min,
                                                           const std::array<float, 3>& max,
                                                           double unit_scale, SignedAxis up,
                                                           SignedAxis front);

// Marks the cells whose centres the triangles (model units) cover. Fails with
// InvalidUnit on a non-finite raster coordinate; cells set before stay set.
std::expected<void, MeshError> rasterize_frontal_triangles(FrontalRaster& raster,
                                                           std::span<const Triangle> triangles);

// Covered cells times the cell area, in m².
double frontal_raster_area(const FrontalRaster& raster);

// The model's area seen along the flow, in m².
std::expected<double, MeshError> frontal_area(const TriangleMesh& mesh, double unit_scale,
                                              SignedAxis up, SignedAxis front);

}  // namespace kestrum
