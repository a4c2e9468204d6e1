/*
 * Turns a tunnel description into the numbers a solver run starts from: cell sizes, grid
 * dimensions, time step, relaxation time and model position. validate_physical_setup runs the
 * checks in a fixed order and returns the first failure, so the later arithmetic can rely on
 * finite, bounded inputs. It calls plan_cells for the number of coarse cells along the reference
 * length, and grid size, spacing and position all scale with that number. Failures travel as a
 * SetupError, which message words for users and debug_text for diagnostics. Apart from one
 * environment variable that relaxes the side limit, the results depend on the arguments alone.
 */
#include "refine/plan/physical_setup.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/grid_dims.hpp"
#include "platform/environment.hpp"

namespace kestrum {

namespace {

using Kind = SetupError::Kind;

SetupError error_of(Kind kind) { return SetupError(kind); }

// These three limits are repeated as literal numbers in the texts of message(), so a change here
// must be made there too.
constexpr std::uint32_t kMaxLevels = 6;
constexpr double kMinCoarseCells = 6.0;
constexpr double kMaxCoarseCells = 256.0;

// NaN fails every range test written this way.
bool within(double value, double lo, double hi) { return value >= lo && value <= hi; }

// Rounding up makes the coarse cell no larger than requested, up to floating-point error. For 1000
// mm, a 2 mm finest cell and 4 levels: 1000 / (2 * 16) = 31.25, so 32 cells.
double coarse_cells_for(double length_mm, double cell_mm, std::uint32_t levels) {
    return std::ceil(length_mm / (cell_mm * std::ldexp(1.0, static_cast<int>(levels))));
}

// Searches from the most levels down, so the first hit is the largest level count that still
// leaves 6 coarse cells. For 1000 mm and 20 mm cells, levels 6, 5 and 4 give 1, 2 and 4 cells, and
// level 3 gives 7, so 3 is suggested. If even level 0 fails, maximum_levels is not set here and
// message() asks for a smaller cell instead.
SetupError too_few_coarse_cells(double length_mm, double cell_mm) {
    SetupError error = error_of(Kind::TooFewCoarseCells);
    for (std::uint32_t m = kMaxLevels + 1; m-- > 0;) {
        if (coarse_cells_for(length_mm, cell_mm, m) >= kMinCoarseCells) {
            error.maximum_levels = m;
            break;
        }
    }
    return error;
}

bool physical_settings_ok(const TunnelSpec& tunnel) {
    const double length = tunnel.reference_length;
    if (!std::isfinite(length) || !within(length, 0.001, 10.0)) return false;
    if (!std::isfinite(tunnel.speed_kmh) || !within(tunnel.speed_kmh, 1.0, 330.0)) return false;
    // Dividing by 3.6 turns km/h into m/s. The Reynolds number needs its own test because length
    // and speed can each be in range while their product is not.
    const double reynolds = length * (tunnel.speed_kmh / 3.6) / kAirViscosity;
    return within(reynolds, 10.0, 1e9);
}

// -0 counts as zero, so "not negative" is tested as "at least 0".
bool nonnegative_finite(double value) { return std::isfinite(value) && value >= 0.0; }

struct SizingBox {
    double a, b, c;  // extents x, y, z in m
    double h;        // height of the box above the floor in m
};

// An anchor replaces the model's own extents and clearance, so the grid size no longer follows the
// model. Without one, and with a floor, the vertical shift is taken off the clearance because
// model_position adds it back: clearance 0.15 m and shift 0.05 m give a box at 0.10 m, and the
// model still ends up 0.15 m above the floor.
SizingBox sizing_box_of(const TunnelSpec& tunnel) {
    if (tunnel.domain_anchor) {
        const DomainAnchor& anchor = *tunnel.domain_anchor;
        return {anchor.x, anchor.y, anchor.z, anchor.clearance};
    }
    const double h = has_floor(tunnel.floor) ? tunnel.clearance_m - tunnel.model_shift[1] : tunnel.clearance_m;
    return {tunnel.model_extents[0], tunnel.model_extents[1], tunnel.model_extents[2], h};
}

// With symmetry the z shift is ignored, which keeps the model centred on the plane z = 0. A
// non-finite z shift is then not rejected either.
double shift_z(const TunnelSpec& tunnel) { return tunnel.symmetry ? 0.0 : tunnel.model_shift[2]; }

bool domain_values_finite(const TunnelSpec& tunnel) {
    for (double value : {tunnel.domain_front, tunnel.domain_back, tunnel.domain_side, tunnel.domain_top,
                         tunnel.clearance_m, tunnel.model_shift[0], tunnel.model_shift[1], shift_z(tunnel)}) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

// Front, back, side and top are multiples of the reference length, while clearance and h are in
// metres. The small negative tolerance on h absorbs rounding when shift and clearance cancel; the
// caller clamps such a value to 0 before using it.
bool domain_limits_ok(const TunnelSpec& tunnel, double h) {
    const double side_minimum = side_limit_zero() ? 0.0 : 0.5;
    return tunnel.domain_front >= 1.0 && tunnel.domain_back >= 2.0 &&
           tunnel.domain_side >= side_minimum && tunnel.domain_top >= 0.5 && tunnel.clearance_m >= 0.0 &&
           h >= -1e-9;
}

// Grid dimensions are checked as floats, before any conversion could wrap them.
bool representable_dimension(double value) {
    // The upper bound is the largest signed 32-bit value, so a dimension that passes also converts
    // to the unsigned type without loss.
    return std::isfinite(value) && value >= 1.0 && value < 2147483647.0;
}

// Three dimensions that fit one by one can still have a product that is too large, hence this
// separate test.
bool cell_count_fits(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
    return checked_cell_count(nx, ny, nz).has_value();
}

}  // namespace

bool side_limit_zero() {
    const std::optional<std::string> value_env = platform::env_value("KESTRUM_SIDE0");
    const char* value = value_env ? value_env->c_str() : nullptr;
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// Converting an out-of-range double to an integer is undefined in C++, so the ends are handled
// first. The negated comparison sends NaN to 0 together with zero and negative values; fractions
// are cut off, so 7.9 gives 7.
std::uint32_t saturate_u32(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::int64_t saturate_i64(double value) {
    if (std::isnan(value)) return 0;
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // The bound is 2^63 because a double cannot hold 2^63 - 1; every double below it converts
    // without overflow.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(value);
}

std::string message(const SetupError& error) {
    using Kind = SetupError::Kind;
    // The binding goes by position, so reordering or adding fields in SetupError affects this
    // line.
    const auto& [kind, maximum_levels, grid] = error;
    switch (kind) {
        case Kind::InvalidCellSize:
            return "model length and smallest cell size must be positive and finite";
        case Kind::InvalidRefinementLevels: return "refinement levels must be between 0 and 6";
        case Kind::TooFewCoarseCells:
            if (maximum_levels) {
                return fmt::format(
                    "fewer than 6 coarse cells across the model; use at most {} refinement levels "
                    "(smallest cell size was not changed)",
                    *maximum_levels);
            }
            return "smallest cell size is too large for 6 coarse cells across the model; choose a "
                   "smaller cell size";
        case Kind::TooManyCoarseCells:
            return "more than 256 coarse cells across the model; increase refinement levels or "
                   "smallest cell size";
        case Kind::InvalidPhysicalSettings:
            return "Wind speed must be at most 330 km/h, reference length .001..10 m and Reynolds "
                   "number 10..1e9; values must be finite";
        case Kind::InvalidFastPhysicalSettings:
            return "Fast requires wind speed at most 330 km/h, reference length .001..10 m and "
                   "Reynolds number 10..1e9; values must be finite";
        case Kind::InvalidExtents:
            return "model extents must be finite and nonnegative, with nonzero size";
        case Kind::InvalidDomain:
            return "domain requires front >= 1 D, back >= 2 D, side/top >= .5 D and clearance >= 0 "
                   "m; values must be finite";
        case Kind::UnrepresentableDomain:
            return "domain dimensions must fit positive signed grid coordinates";
        case Kind::Grid: return std::string(kestrum::message(grid));
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return "setup error";
}

std::string SetupError::debug_text() const {
    switch (kind) {
        case Kind::InvalidCellSize: return "InvalidCellSize";
        case Kind::InvalidRefinementLevels: return "InvalidRefinementLevels";
        case Kind::TooFewCoarseCells:
            // The doubled braces are fmt escapes for single ones; the other branch is a plain
            // string and needs none.
            return maximum_levels
                       ? fmt::format("TooFewCoarseCells {{ maximum_levels: Some({}) }}", *maximum_levels)
                       : std::string("TooFewCoarseCells { maximum_levels: None }");
        case Kind::TooManyCoarseCells: return "TooManyCoarseCells";
        case Kind::InvalidPhysicalSettings: return "InvalidPhysicalSettings";
        case Kind::InvalidFastPhysicalSettings: return "InvalidFastPhysicalSettings";
        case Kind::InvalidExtents: return "InvalidExtents";
        case Kind::InvalidDomain: return "InvalidDomain";
        case Kind::UnrepresentableDomain: return "UnrepresentableDomain";
        case Kind::Grid: return fmt::format("Grid({})", debug_name(grid));
    }
    return "SetupError";
}

std::expected<CellPlan, SetupError> plan_cells(double reference_length_m, std::uint32_t levels,
                                               double smallest_cell_mm) {
    const double length_mm = 1000.0 * reference_length_m;
    const double cell = smallest_cell_mm;
    // These tests also catch a length that overflows to infinity when converted to millimetres.
    if (!std::isfinite(length_mm) || !(length_mm > 0.0) || !std::isfinite(cell) || !(cell > 0.0)) {
        return std::unexpected(error_of(Kind::InvalidCellSize));
    }
    if (levels > kMaxLevels) return std::unexpected(error_of(Kind::InvalidRefinementLevels));

    double k = coarse_cells_for(length_mm, cell, levels);
    if (k < kMinCoarseCells) return std::unexpected(too_few_coarse_cells(length_mm, cell));

    const double refine = std::ldexp(1.0, static_cast<int>(levels));
    // Two divisions in this order can round the finest cell just above the request.
    if (length_mm / k / refine > cell) k += 1.0;
    // Tested after the correction above, so a count of 256 that was raised to 257 is refused. An
    // infinite quotient from a tiny cell size ends here as well.
    if (k > kMaxCoarseCells) return std::unexpected(error_of(Kind::TooManyCoarseCells));

    // The sizes are recomputed from the whole number of cells, so the finest cell can be smaller
    // than requested: 1000 mm over 32 cells and 4 levels gives 31.25 mm and 1.953125 mm for a
    // requested 2 mm.
    return CellPlan{.coarse_cell_mm = length_mm / k,
                    .finest_cell_mm = length_mm / k / refine,
                    .coarse_cells = saturate_u32(k),
                    .levels = levels};
}

// The time step is proportional to this speed, so at equal spacing and wind speed a Precise step
// is two thirds as long as one of the other modes.
double lattice_inflow_speed(SolverMode mode) { return mode == SolverMode::Precise ? 0.04 : 0.06; }

std::expected<PhysicalSetup, SetupError> validate_physical_setup(const TunnelSpec& tunnel,
                                                                 SolverMode mode) {
    if (!physical_settings_ok(tunnel)) {
        return std::unexpected(error_of(mode == SolverMode::Fast ? Kind::InvalidFastPhysicalSettings
                                                                 : Kind::InvalidPhysicalSettings));
    }
    const auto& extents = tunnel.model_extents;
    // A flat model with one or two zero extents is accepted; only one with all three at zero is
    // refused.
    const bool extents_ok = nonnegative_finite(extents[0]) && nonnegative_finite(extents[1]) &&
                            nonnegative_finite(extents[2]) &&
                            (extents[0] != 0.0 || extents[1] != 0.0 || extents[2] != 0.0);
    if (!extents_ok) return std::unexpected(error_of(Kind::InvalidExtents));

    const SizingBox box = sizing_box_of(tunnel);
    // Repeats the test for the sizing box, since anchor extents have not been checked yet.
    if (!nonnegative_finite(box.a) || !nonnegative_finite(box.b) || !nonnegative_finite(box.c)) {
        return std::unexpected(error_of(Kind::InvalidExtents));
    }
    if (!domain_values_finite(tunnel) || !domain_limits_ok(tunnel, box.h)) {
        return std::unexpected(error_of(Kind::InvalidDomain));
    }

    auto cells = plan_cells(tunnel.reference_length, tunnel.levels, tunnel.smallest_cell_mm);
    if (!cells) return std::unexpected(cells.error());

    const double length = tunnel.reference_length;
    const double k = cells->coarse_cells;
    // Distance from the bottom of the grid to the box, in reference lengths. Without a floor the
    // top margin is used below as well, which centres the box vertically.
    const double lift = has_floor(tunnel.floor) ? std::max(box.h, 0.0) / length : tunnel.domain_top;

    // Each dimension is margins plus box in reference lengths, times the cells per length. With k
    // = 32, front 2, back 4 and a box as long as the reference length, nx = 32 * 7 = 224. Symmetry
    // keeps one side margin and half the box width.
    const double nx = std::round(k * (tunnel.domain_front + box.a / length + tunnel.domain_back));
    const double ny = std::round(k * (box.b / length + lift + tunnel.domain_top));
    const double nz = tunnel.symmetry ? std::round(k * (tunnel.domain_side + box.c / (2.0 * length)))
                                    : std::round(k * (2.0 * tunnel.domain_side + box.c / length));
    // Must come before the casts below, which are undefined for NaN or values out of range.
    if (!representable_dimension(nx) || !representable_dimension(ny) || !representable_dimension(nz)) {
        return std::unexpected(error_of(Kind::UnrepresentableDomain));
    }
    const auto nx_u = static_cast<std::uint32_t>(nx);
    const auto ny_u = static_cast<std::uint32_t>(ny);
    const auto nz_u = static_cast<std::uint32_t>(nz);
    if (!cell_count_fits(nx_u, ny_u, nz_u)) {
        return std::unexpected(SetupError(GridError::CellCountOverflow));
    }

    PhysicalSetup setup;
    setup.coarse_cell_mm = cells->coarse_cell_mm;
    setup.finest_cell_mm = cells->finest_cell_mm;
    setup.coarse_cells = cells->coarse_cells;
    setup.levels = cells->levels;
    setup.speed = tunnel.speed_kmh / 3.6;
    setup.viscosity = kAirViscosity;
    setup.density = kAirDensity;
    setup.lattice_speed = lattice_inflow_speed(mode);
    setup.dx = length / k;
    // Chosen so that the wind crosses lattice_speed cells per step. At 108 km/h (30 m/s), dx =
    // 0.03125 m and 0.04 this is about 4.17e-5 s.
    setup.dt = setup.lattice_speed * setup.dx / setup.speed;
    setup.reynolds = length * setup.speed / kAirViscosity;
    // The lattice viscosity is lattice_speed * k / reynolds, and the relaxation time is three
    // times that plus one half. dx, dt and tau all belong to the coarsest level.
    setup.tau = 0.5 + 3.0 * setup.lattice_speed * k / setup.reynolds;
    setup.nx = nx_u;
    setup.ny = ny_u;
    setup.nz = nz_u;
    // Positions are in coarse cells. The z centre uses the rounded nz and so lies exactly
    // mid-grid, whereas x and y keep the unrounded margins.
    setup.box_center = {k * (tunnel.domain_front + box.a / (2.0 * length)),
                        k * (lift + box.b / (2.0 * length)),
                        tunnel.symmetry ? 0.0 : nz / 2.0};
    setup.model_position = {setup.box_center[0] + tunnel.model_shift[0] / setup.dx,
                            setup.box_center[1] + tunnel.model_shift[1] / setup.dx,
                            setup.box_center[2] + shift_z(tunnel) / setup.dx};
    return setup;
}

}  // namespace kestrum
