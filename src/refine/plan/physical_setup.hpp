#pragma once
// Turns a run's tunnel description into the validated lattice units and coarse grid
// of the run. Every solver mode starts here; a rejected setting ends the run before
// anything is built.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/floor_kind.hpp"
#include "core/solver_mode.hpp"
#include "geometry/voxel/voxel_error.hpp"

namespace kestrum {


// A fixed sizing box that replaces the model's own extents and clearance.
struct DomainAnchor {
    double x = 0.0;  // m
    double y = 0.0;
    double z = 0.0;
    double clearance = 0.0;  // m
};

// Domain lengths are in reference lengths D; grid axes: x downstream, y up, z across.
struct TunnelSpec {
    std::optional<DomainAnchor> domain_anchor;
    double domain_front = 1.0;
    double domain_back = 2.0;
    double domain_side = 0.5;
    double domain_top = 0.5;
    double clearance_m = 0.0;
    std::array<double, 3> model_shift{};
    double ref_margin = 1.0;
    double ref_len = 1.0;
    bool symmetry = false;
    FloorKind floor = FloorKind::none;
    double reference_length = 1.0;
    std::array<double, 3> model_extents{};
    double speed_kmh = 0.0;
    double smallest_cell_mm = 0.0;
    std::uint32_t levels = 0;
};

struct CellPlan {
    double coarse_cell_mm = 0.0;
    double finest_cell_mm = 0.0;
    std::uint32_t coarse_cells = 0;
    std::uint32_t levels = 0;
};

struct PhysicalSetup {
    double coarse_cell_mm = 0.0;
    double finest_cell_mm = 0.0;
    std::uint32_t coarse_cells = 0;
    std::uint32_t levels = 0;
    std::array<double, 3> model_position{};  // coarse cells
    std::array<double, 3> box_center{};      // coarse cells
    double speed = 0.0;      // m/s
    double viscosity = 0.0;  // m^2/s
    double density = 0.0;    // kg/m^3
    double lattice_speed = 0.0;
    double dx = 0.0;  // m
    double dt = 0.0;  // s
    double reynolds = 0.0;
    double tau = 0.0;
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    std::uint32_t nz = 0;
    // Field by field, floats by ==: how a running model tells whether a new run fits its grid.
    friend bool operator==(const PhysicalSetup&, const PhysicalSetup&) = default;
};

struct SetupError {
    enum class Kind : std::uint8_t {
        InvalidCellSize,
        InvalidRefinementLevels,
        TooFewCoarseCells,
        TooManyCoarseCells,
        InvalidPhysicalSettings,
        InvalidFastPhysicalSettings,
        InvalidExtents,
        InvalidDomain,
        UnrepresentableDomain,
        Grid,
    };
    SetupError() = default;
    explicit SetupError(Kind kind_, std::optional<std::uint32_t> maximum_levels_ = std::nullopt)
        : kind(kind_), maximum_levels(maximum_levels_) {}
    explicit SetupError(GridError grid_) : kind(Kind::Grid), grid(grid_) {}

    Kind kind = Kind::InvalidCellSize;
    // Only for TooFewCoarseCells: the most levels that still give 6 coarse cells.
    std::optional<std::uint32_t> maximum_levels;
    // Only for Grid.
    GridError grid = GridError::ZeroDimension;

    std::string debug_text() const;
    friend bool operator==(const SetupError&, const SetupError&) = default;
};

std::string message(const SetupError& error);

inline constexpr double kAirViscosity = 1.5e-5;
inline constexpr double kAirDensity = 1.225;

// Float to integer conversions of the planners: truncation toward zero, NaN to 0, values
// beyond the range to its nearest end.
std::uint32_t saturate_u32(double value);
std::int64_t saturate_i64(double value);

std::expected<CellPlan, SetupError> plan_cells(double reference_length_m, std::uint32_t levels,
                                               double smallest_cell_mm);

// The inflow speed in lattice units: Precise's collision keeps its accuracy only at the lower Mach
// number, which costs it a third more steps per flow-through.
double lattice_inflow_speed(SolverMode mode);

std::expected<PhysicalSetup, SetupError> validate_physical_setup(const TunnelSpec& tunnel,
                                                                 SolverMode mode);

// True when KESTRUM_SIDE0 is exactly "1": the lateral distance may then go down to 0 instead
// of 0.5 reference lengths. Read anew at every call.
bool side_limit_zero();

}  // namespace kestrum
