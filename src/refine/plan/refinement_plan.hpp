#pragma once
// Nested refinement levels around the model: level 0 is the coarse grid over the whole
// tunnel, every further level a box of half-size cells inside its parent that reaches
// farther downstream than upstream.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/solver_mode.hpp"
#include "geometry/voxel/voxel_error.hpp"
#include "refine/plan/physical_setup.hpp"

namespace kestrum {

// Updated in place: on return both factors hold the effective half-factors.
struct RefinementOptions {
    double margin_factor = 1.0;
    double downstream_factor = 1.0;
    bool floor_level_from_inlet = false;
};

// Bounds in parent cells, hi inclusive.
struct ParentBox {
    std::array<std::int32_t, 3> lo{};
    std::array<std::int32_t, 3> hi{};
    bool on_floor = false;     // no ghost layer below, lo.y = 0
    bool on_symmetry = false;  // no ghost layer at the plane, lo.z = 0
    friend bool operator==(const ParentBox&, const ParentBox&) = default;
};

struct RefinementLevel {
    std::array<double, 3> origin{};          // lower corner of cell 0, coarse cells
    std::array<double, 3> model_position{};  // in this level's cell-index coordinates
    double dx = 0.0;
    double dt = 0.0;
    double tau = 0.0;
    std::uint32_t nx = 0;
    std::uint32_t ny = 0;
    std::uint32_t nz = 0;
    std::uint32_t scale = 1;
    std::optional<ParentBox> parent_box;
};

struct UnfitLevel {
    std::array<std::int64_t, 3> lo{};
    std::array<std::int64_t, 3> hi{};
    std::uint32_t level = 0;
};

struct RefinementPlan {
    std::optional<UnfitLevel> unfit_level;
    std::vector<RefinementLevel> levels;
    PhysicalSetup setup;
};

struct RefinementPlanError {
    enum class Kind : std::uint8_t { Model, InvalidOptions, Coordinates, Grid };
    RefinementPlanError() = default;
    explicit RefinementPlanError(Kind kind_) : kind(kind_) {}
    explicit RefinementPlanError(SetupError setup_) : kind(Kind::Model), setup(setup_) {}
    explicit RefinementPlanError(GridError grid_) : kind(Kind::Grid), grid(grid_) {}

    Kind kind = Kind::Model;
    SetupError setup{};                         // only for Model
    GridError grid = GridError::ZeroDimension;  // only for Grid

    std::string debug_text() const;
};

std::string message(const RefinementPlanError& error);

std::expected<RefinementPlan, RefinementPlanError> plan_refinement(const TunnelSpec& tunnel,
                                                                   RefinementOptions& options,
                                                                   SolverMode mode);

// Relaxation time of a level with the given scale (level cells per coarse cell).
double level_tau(double coarse_tau, std::uint32_t scale);

// A level of half-size cells over the parent cells of `box`, with ghost layers on every
// face except the floor face of an on-floor box and the plane face of an on-symmetry box.
RefinementLevel make_child_level(const PhysicalSetup& setup, const RefinementLevel& parent,
                                 const ParentBox& box, std::uint32_t nx, std::uint32_t ny,
                                 std::uint32_t nz);

// A whole text read as a 64-bit float (optional sign, decimal or exponent form, inf, nan);
// no value for anything else, surrounding white space included.
std::optional<double> parse_f64_text(std::string_view text);

}  // namespace kestrum
