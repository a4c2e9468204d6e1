/*
 * Plans nested grids from coarse to fine. plan_refinement first validates the tunnel, then turns
 * the two options into distances in coarse cells and places a sizing box around the model. For
 * each requested level it pads that box, clips the result against the parent grid, derives the
 * grid size and appends the child, which becomes the next parent. A box that ends up too thin
 * stops the loop and is reported inside a successful plan, while coordinates out of range give an
 * error.
 */
#include "refine/plan/refinement_plan.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/grid_dims.hpp"

namespace kestrum {

namespace {

using Kind = RefinementPlanError::Kind;

RefinementPlanError error_of(Kind kind) { return RefinementPlanError(kind); }

constexpr double kI32Min = -2147483648.0;
constexpr double kI32Max = 2147483647.0;
constexpr std::int64_t kMaxDimension = 2147483646;

double option_or_one(double option) { return option == 0.0 ? 1.0 : option; }

// Setting 1.0 and option 1.0 give 0.5. A setting that is NaN, infinite, zero or negative counts as
// 1.0, and a product that underflows to 0 becomes 0.5. A negative option gives a negative factor,
// which the length functions raise to 0.5.
double half_factor(double setting, double option) {
    const double base = (std::isfinite(setting) && setting > 0.0) ? setting : 1.0;
    const double f = 0.5 * base * option_or_one(option);
    return f == 0.0 ? 0.5 : f;
}

// Padding in reference lengths, at least 0.75. Above a factor of 4 it stays at 6.0, which equals
// 1.5 * 4, so the length has no jump there.
double margin_length(double f) {
    const double g = std::max(f, 0.5);
    return g > 4.0 ? 6.0 : 1.5 * g;
}

double downstream_length(double f) {
    const double g = std::max(f, 0.5);
    return g > 4.0 ? 20.0 : 5.0 * g;
}

bool in_i32(double value) { return std::isfinite(value) && value >= kI32Min && value <= kI32Max; }

struct Box {
    std::array<double, 3> lo;
    std::array<double, 3> hi;
    std::array<double, 3> half;
};

// The box in coarse cells, with coarse_cells of them to one reference length. An extent of 4 m, a
// reference length of 2 m and 10 cells give 10 cells on either side of box_center.
Box sizing_box(const TunnelSpec& tunnel, const PhysicalSetup& setup) {
    std::array<double, 3> extents = tunnel.model_extents;
    if (tunnel.domain_anchor) {
        extents = {tunnel.domain_anchor->x, tunnel.domain_anchor->y, tunnel.domain_anchor->z};
    }
    Box box{};
    const double k = setup.coarse_cells;
    for (int a = 0; a < 3; ++a) {
        box.half[a] = k * extents[a] / (2.0 * tunnel.reference_length);
        box.lo[a] = setup.box_center[a] - box.half[a];
        box.hi[a] = setup.box_center[a] + box.half[a];
    }
    return box;
}

RefinementLevel coarse_level(const PhysicalSetup& setup) {
    RefinementLevel level;
    // Cell i has its center at i + 0.5 from the grid corner, so a corner-based position loses 0.5.
    for (int a = 0; a < 3; ++a) level.model_position[a] = setup.model_position[a] - 0.5;
    level.dx = setup.dx;
    level.dt = setup.dt;
    level.tau = setup.tau;
    level.nx = setup.nx;
    level.ny = setup.ny;
    level.nz = setup.nz;
    level.scale = 1;
    return level;
}

// The finest level may be cut to start partway along the sizing box, for experiments
// on how much of the model's front needs the finest cells.
std::optional<std::int64_t> cut_last_start(const Box& box, const RefinementLevel& parent) {
    const char* text = std::getenv("KESTRUM_CUT_LAST");
    if (text == nullptr) return std::nullopt;
    const auto v = parse_f64_text(text);
    if (!v) return std::nullopt;
    const double sp = parent.scale;
    // The fraction runs from 0 at the box's upstream face to 1 at its downstream face. Box start
    // 20, half-length 10, parent origin 0, scale 2 and fraction 0.25 give 40 + 10 = parent cell
    // 50.
    const double cut =
        std::floor((box.lo[0] - parent.origin[0]) * sp + 2.0 * *v * box.half[0] * sp);
    fmt::print("proef: fijnste laag gesneden bij x = {} (ouderlaag-cellen, fractie {})\n", cut, *v);
    std::fflush(stdout);
    return saturate_i64(cut);
}

struct LevelBounds {
    std::array<std::int64_t, 3> lo;
    std::array<std::int64_t, 3> hi;
};

// The padded box in parent cells, not yet clipped. Dividing by the parent's scale halves the
// padding at each finer level, so its width in parent cells stays the same, with 3 as the minimum.
std::expected<LevelBounds, RefinementPlanError> raw_bounds(const Box& box,
                                                           const RefinementLevel& parent,
                                                           double margin, double downstream) {
    const double sp = parent.scale;
    const double mg = std::max(margin / sp, 3.0 / sp);
    const double dn = std::max(downstream / sp, 3.0 / sp);
    std::array<double, 3> lo{}, hi{};
    for (int a = 0; a < 3; ++a) {
        // The 0.001 keeps rounding noise at a cell edge from adding a whole cell. With parent
        // scale 1 and origin 0, a box from 20 to 40 with 7.5 padding and 25 downstream gives x
        // cells 12 to 64 inclusive.
        lo[a] = std::floor((box.lo[a] - mg - parent.origin[a]) * sp + 0.001);
        const double reach = a == 0 ? dn : mg;
        hi[a] = std::ceil((reach + box.hi[a] - parent.origin[a]) * sp - 0.001) - 1.0;
    }
    LevelBounds bounds{};
    for (int a = 0; a < 3; ++a) {
        if (!in_i32(lo[a]) || !in_i32(hi[a])) return std::unexpected(error_of(Kind::Coordinates));
        bounds.lo[a] = static_cast<std::int64_t>(lo[a]);
        bounds.hi[a] = static_cast<std::int64_t>(hi[a]);
    }
    return bounds;
}

// Two child cells per parent cell, plus a ghost layer above on each axis and one below unless the
// box sits on the floor (y) or symmetry plane (z). Parent cells 12 to 47 are 36, so 74 child
// cells, or 73 without the lower layer.
std::expected<std::array<std::uint32_t, 3>, RefinementPlanError> level_dims(
    const LevelBounds& bounds, bool on_floor, bool on_symmetry) {
    std::array<std::int64_t, 3> dims{};
    for (int a = 0; a < 3; ++a) {
        const std::int64_t count = bounds.hi[a] - bounds.lo[a] + 1;
        if (count > kMaxDimension) return std::unexpected(error_of(Kind::Coordinates));
        const bool ghost_below = a == 0 || (a == 1 && !on_floor) || (a == 2 && !on_symmetry);
        dims[a] = 2 * count + 1 + (ghost_below ? 1 : 0);
        if (dims[a] > kMaxDimension) return std::unexpected(error_of(Kind::Coordinates));
    }
    if (dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0) {
        return std::unexpected(RefinementPlanError(GridError::ZeroDimension));
    }
    if (!checked_cell_count(static_cast<std::uint64_t>(dims[0]), static_cast<std::uint64_t>(dims[1]),
                            static_cast<std::uint64_t>(dims[2]))) {
        return std::unexpected(RefinementPlanError(GridError::CellCountOverflow));
    }
    return std::array<std::uint32_t, 3>{static_cast<std::uint32_t>(dims[0]),
                                        static_cast<std::uint32_t>(dims[1]),
                                        static_cast<std::uint32_t>(dims[2])};
}

bool too_thin(const LevelBounds& b) {
    return b.hi[0] - b.lo[0] < 3 || b.hi[1] - b.lo[1] < 3 || b.hi[2] - b.lo[2] < 3;
}

}  // namespace

std::string message(const RefinementPlanError& error) {
    using Kind = RefinementPlanError::Kind;
    switch (error.kind) {
        case Kind::Model: return message(error.setup);
        case Kind::InvalidOptions: return "Refinement margin and downstream factors must be finite";
        case Kind::Coordinates: return "Refinement coordinates exceed the supported signed range";
        case Kind::Grid: return std::string(message(error.grid));
    }
    return "refinement plan error";
}

std::string RefinementPlanError::debug_text() const {
    switch (kind) {
        case Kind::Model: return fmt::format("Model({})", setup.debug_text());
        case Kind::InvalidOptions: return "InvalidOptions";
        case Kind::Coordinates: return "Coordinates";
        case Kind::Grid: return fmt::format("Grid({})", debug_name(grid));
    }
    return "RefinementPlanError";
}

std::optional<double> parse_f64_text(std::string_view text) {
    // std::from_chars accepts no leading plus, so it is removed here. Without the second test, +-1
    // would be read as -1.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        // Out-of-range decimal text still names a float: its rounding is 0 or infinity.
        if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
            return std::strtod(std::string(text).c_str(), nullptr);
        }
        return std::nullopt;
    }
    return value;
}

// The distance from 0.5 is proportional to viscosity in lattice units, which doubles when cell
// size and time step are both halved. A coarse 0.51 gives 0.54 at scale 4.
double level_tau(double coarse_tau, std::uint32_t scale) {
    return 0.5 + static_cast<double>(scale) * (coarse_tau - 0.5);
}

RefinementLevel make_child_level(const PhysicalSetup& setup, const RefinementLevel& parent,
                                 const ParentBox& box, std::uint32_t nx, std::uint32_t ny,
                                 std::uint32_t nz) {
    const double sp = parent.scale;
    const std::array<bool, 3> ghost_below{true, !box.on_floor, !box.on_symmetry};
    RefinementLevel level;
    level.scale = parent.scale * 2;
    const double s = level.scale;
    for (int a = 0; a < 3; ++a) {
        const double g = ghost_below[a] ? 1.0 : 0.0;
        // A lower ghost layer moves the origin out by one child cell, half a parent cell. With
        // parent origin 0, scale 1 and a box starting at 12 it is 11.5, and a model at 30 gets
        // position 18.5 * 2 - 0.5 = 36.5.
        level.origin[a] = parent.origin[a] + box.lo[a] / sp - g / (2.0 * sp);
        level.model_position[a] = (setup.model_position[a] - level.origin[a]) * s - 0.5;
    }
    level.dx = setup.dx / s;
    level.dt = setup.dt / s;
    level.tau = level_tau(setup.tau, level.scale);
    level.nx = nx;
    level.ny = ny;
    level.nz = nz;
    level.parent_box = box;
    return level;
}

std::expected<RefinementPlan, RefinementPlanError> plan_refinement(const TunnelSpec& tunnel,
                                                                   RefinementOptions& options,
                                                                   SolverMode mode) {
    auto setup = validate_physical_setup(tunnel, mode);
    if (!setup) return std::unexpected(RefinementPlanError(setup.error()));
    if (!std::isfinite(options.margin_factor) || !std::isfinite(options.downstream_factor)) {
        return std::unexpected(error_of(Kind::InvalidOptions));
    }
    // Written back to the caller as half-factors. Passing the same options to a second call would
    // halve them again, from 0.5 to 0.25.
    options.margin_factor = half_factor(tunnel.ref_margin, options.margin_factor);
    options.downstream_factor = half_factor(tunnel.ref_len, options.downstream_factor);

    const double k = setup->coarse_cells;
    const double margin = margin_length(options.margin_factor) * k;
    const double downstream = downstream_length(options.downstream_factor) * k;
    const Box box = sizing_box(tunnel, *setup);

    RefinementPlan plan;
    plan.setup = *setup;
    plan.levels.push_back(coarse_level(*setup));
    bool on_floor = has_floor(tunnel.floor);

    for (std::uint32_t w = 1; w <= tunnel.levels; ++w) {
        const RefinementLevel parent = plan.levels.back();
        auto raw = raw_bounds(box, parent, margin, downstream);
        if (!raw) return std::unexpected(raw.error());
        LevelBounds b = *raw;
        if (w == tunnel.levels) {
            if (auto cut = cut_last_start(box, parent)) b.lo[0] = std::max(b.lo[0], *cut);
        }
        // Once a level has lifted off the floor, the finer ones inside it stay off too.
        on_floor = on_floor && b.lo[1] < 3;
        // Leaves two parent cells free at the parent's lower faces. The zeroing for floor and
        // symmetry plane has to follow this loop, which would turn a 0 into 2.
        for (auto& lo : b.lo) {
            if (lo < 3) lo = 2;
        }
        if (on_floor) b.lo[1] = 0;
        if (tunnel.symmetry) b.lo[2] = 0;
        b.hi[0] = std::min<std::int64_t>(b.hi[0], static_cast<std::int64_t>(parent.nx) - 3);
        b.hi[1] = std::min<std::int64_t>(b.hi[1], static_cast<std::int64_t>(parent.ny) - 3);
        b.hi[2] = std::min<std::int64_t>(b.hi[2], static_cast<std::int64_t>(parent.nz) - 3);
        if (w == 1) {
            // Level 1 also ends one reference length before the outlet: with nx = 100 and k = 10
            // its last cell is at most 87.
            b.hi[0] = std::min<std::int64_t>(b.hi[0], static_cast<std::int64_t>(setup->nx) -
                                                          static_cast<std::int64_t>(k) - 3);
            if (on_floor && options.floor_level_from_inlet) b.lo[0] = 2;
        }
        if (too_thin(b)) {
            // Not an error: the plan keeps the coarser levels built so far, and unfit_level tells
            // the caller that there are fewer than requested.
            plan.unfit_level = UnfitLevel{.lo = b.lo, .hi = b.hi, .level = w};
            break;
        }
        auto dims = level_dims(b, on_floor, tunnel.symmetry);
        if (!dims) return std::unexpected(dims.error());
        ParentBox parent_box;
        parent_box.on_floor = on_floor;
        parent_box.on_symmetry = tunnel.symmetry;
        for (int a = 0; a < 3; ++a) {
            // The casts lose nothing: hi passed the 32-bit check in raw_bounds and was then only
            // lowered, and lo is at least 0 and at least 3 below hi.
            parent_box.lo[a] = static_cast<std::int32_t>(b.lo[a]);
            parent_box.hi[a] = static_cast<std::int32_t>(b.hi[a]);
        }
        plan.levels.push_back(make_child_level(*setup, parent, parent_box, (*dims)[0], (*dims)[1],
                                               (*dims)[2]));
    }
    return plan;
}

}  // namespace kestrum
