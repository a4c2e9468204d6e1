/*
 * Reduces the flow around a sphere to a few figures along its wall. wall_cells picks the fluid
 * cells that touch the solid; sphere_wall_flow sorts them into bands by polar angle, averages the
 * velocity along the wall in each band and looks for the place where it turns negative. That
 * search has to come before the eddy viscosity is averaged, because its result sets the angle to
 * average around.
 */
#include "support/sphere_wall.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/lattice_directions.hpp"

namespace kestrum::bench {

namespace {

constexpr double kBandDeg = 2.0;
// Bands times band width must stay 180, or the band index no longer covers the whole wall.
constexpr std::size_t kBands = 90;          // 0° to 180°
constexpr double kSeparationFromDeg = 10.0;  // the stagnation region's bands do not count
constexpr double kSeparationBandDeg = 5.0;
constexpr double kLaminarSeparationDeg = 82.0;

// x runs fastest, then y, then z: with nx = 10 and ny = 5, cell (3, 2, 1) has index 73, and
// cell_of turns 73 back into (3, 2, 1).
std::uint64_t cell_index(GridDims d, std::int64_t x, std::int64_t y, std::int64_t z) {
    return static_cast<std::uint64_t>(x) + std::uint64_t{d.nx} * (static_cast<std::uint64_t>(y) +
                                                                   std::uint64_t{d.ny} * static_cast<std::uint64_t>(z));
}

std::array<double, 3> cell_of(GridDims d, std::uint32_t i) {
    return {static_cast<double>(i % d.nx), static_cast<double>((i / d.nx) % d.ny),
            static_cast<double>(i / (std::uint64_t{d.nx} * d.ny))};
}

// θ of a cell: the angle between its offset from the centre and the upstream axis (−x).
double polar_deg(std::array<double, 3> cell, std::array<double, 3> centre) {
    // Negating rx puts 0° at the front: offsets (-5, 0, 0), (0, 3, 4) and (5, 0, 0) give 0°, 90°
    // and 180°.
    const double rx = cell[0] - centre[0], ry = cell[1] - centre[1], rz = cell[2] - centre[2];
    return std::atan2(std::hypot(ry, rz), -rx) * 180.0 / std::numbers::pi;
}

}  // namespace

std::vector<std::uint32_t> wall_cells(GridDims d, std::span<const std::uint8_t> solid, bool symmetry) {
    std::vector<std::uint32_t> cells;
    for (std::int64_t z = 0; z < d.nz; ++z)
        for (std::int64_t y = 0; y < d.ny; ++y)
            for (std::int64_t x = 0; x < d.nx; ++x) {
                if (solid[cell_index(d, x, y, z)] != 0) continue;
                bool beside = false;
                // Relies on the first 19 entries of the table being the rest direction and the 18
                // neighbours.
                for (std::size_t q = 1; q < 19 && !beside; ++q) {
                    const auto& e = D3q27Directions[q];
                    const std::int64_t nx = x + e[0], ny = y + e[1];
                    std::int64_t nz = z + e[2];
                    // The mirror plane is the lower face of layer 0, so z = -1 reads layer 0
                    // itself.
                    if (nz < 0 && symmetry) nz = -1 - nz;
                    // Neighbours off the grid count as not solid. The coordinates are signed so
                    // that -1 can be tested here.
                    if (nx < 0 || ny < 0 || nz < 0 || nx >= d.nx || ny >= d.ny || nz >= d.nz) continue;
                    beside = solid[cell_index(d, nx, ny, nz)] != 0;
                }
                if (beside) cells.push_back(static_cast<std::uint32_t>(cell_index(d, x, y, z)));
            }
    return cells;
}

double meridional_velocity(std::array<double, 3> cell, std::array<double, 3> centre, std::array<double, 3> u) {
    const double rx = cell[0] - centre[0], ry = cell[1] - centre[1], rz = cell[2] - centre[2];
    const double radius = std::sqrt(rx * rx + ry * ry + rz * rz);
    const double off_axis = std::hypot(ry, rz);
    // Both values are divisors below.
    if (radius == 0.0 || off_axis == 0.0) return 0.0;
    // Beside the centre, at 90°, the sine is 1 and the cosine 0, so the result is simply u[0].
    const double sin_theta = off_axis / radius;
    const double cos_theta = -rx / radius;
    return sin_theta * u[0] + cos_theta * (u[1] * ry + u[2] * rz) / off_axis;
}

SphereWallFlow sphere_wall_flow(GridDims dims, std::span<const std::uint32_t> wall,
                                std::span<const std::array<float, 4>> fields, std::span<const float> eddy,
                                std::array<double, 3> centre) {
    std::array<double, kBands> sum{};
    std::array<std::uint32_t, kBands> count{};
    SphereWallFlow flow;
    for (const std::uint32_t i : wall) {
        const auto cell = cell_of(dims, i);
        const auto& f = fields[i];
        // An angle of exactly 180° would give index 90, so it is held to the last band, 89.
        const auto band = std::min(kBands - 1, static_cast<std::size_t>(polar_deg(cell, centre) / kBandDeg));
        sum[band] += meridional_velocity(cell, centre, {f[0], f[1], f[2]});
        ++count[band];
        if (!eddy.empty()) flow.eddy_wall_max = std::max(flow.eddy_wall_max, double{eddy[i]});
    }
    std::optional<std::pair<double, double>> before;  // band centre and mean of the last band
    for (std::size_t b = 0; b < kBands; ++b) {
        // Empty bands are passed over, so the interpolation below can span a gap between bands.
        if (count[b] == 0) continue;
        const double mid = (static_cast<double>(b) + 0.5) * kBandDeg;
        const double mean = sum[b] / count[b];
        if (mid < kSeparationFromDeg) continue;
        if (mean < 0.0 && before) {
            // Linear zero crossing: means of 0.02 at 81° and -0.02 at 83° give 82°.
            flow.separation_deg = before->first + (mid - before->first) * before->second / (before->second - mean);
            break;
        }
        before = {mid, mean};
    }
    for (std::size_t k = 0; k < flow.along_wall.size(); ++k) {
        // 30° falls on the lower edge of band 15, which covers 30° to 32°.
        const std::size_t b = std::min(kBands - 1, static_cast<std::size_t>(30.0 * (k + 1) / kBandDeg));
        // An empty band falls back to the one before it, which exists because b is at least 15; if
        // both are empty the figure is 0.
        const std::size_t from = count[b] != 0 ? b : b - 1;  // 180° sits in the last band
        flow.along_wall[k] = count[from] != 0 ? sum[from] / count[from] : 0.0;
    }
    if (eddy.empty()) return flow;
    flow.eddy_line_deg = flow.separation_deg.value_or(kLaminarSeparationDeg);
    double total = 0.0;
    std::uint32_t near = 0;
    // A second pass is needed because the line's angle is known only once all the bands are
    // filled.
    for (const std::uint32_t i : wall) {
        if (std::abs(polar_deg(cell_of(dims, i), centre) - flow.eddy_line_deg) > kSeparationBandDeg) continue;
        flow.eddy_line_max = std::max(flow.eddy_line_max, double{eddy[i]});
        total += eddy[i];
        ++near;
    }
    // With no wall cell near the line, the mean and the maximum stay 0.
    if (near != 0) flow.eddy_line_mean = total / near;
    return flow;
}

}  // namespace kestrum::bench
