/*
 * Checks how a tunnel described in metres, millimetres and km/h becomes a grid in lattice units,
 * and which inputs are refused. plan_cells picks the number of coarse cells along the model;
 * validate_physical_setup checks the whole description and returns grid size, box position and
 * flow constants. Failures come back as values with a kind, a user message and a debug text, and
 * the tests pin the exact wording. Most setup tests start from sample_tunnel and change a few
 * fields, with k standing for coarse cells per metre, 25 for the unchanged sample.
 */
#include "refine/plan/physical_setup.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "refine/tunnel_fixture.hpp"

namespace kestrum {
namespace {

using Kind = SetupError::Kind;

// The first three fields are inputs, the rest expected results. Length is in metres while cell
// sizes are in millimetres.
struct CellCase {
    double length_m;
    double cell_mm;
    std::uint32_t levels;
    std::uint32_t coarse_cells;
    double coarse_mm;
    double finest_mm;
};

// A coarse cell is the finest cell times 2^levels, and the count is rounded up. 1000 mm / (10 * 4)
// gives 25 cells; 1001 mm gives 25.025, so 26 cells of 38.5 mm, which divide down to 9.625 mm.
TEST(PlanCells, ChoosesCoarseCellsSoTheFinestCellIsNeverLarger) {
    const CellCase cases[] = {
        {1.0, 10.0, 2, 25, 40.0, 10.0},
        {1.001, 10.0, 2, 26, 1001.0 / 26.0, 9.625},
        {1.0, 10.0, 0, 100, 10.0, 10.0},
        {0.001, 0.1, 0, 10, 0.1, 0.1},
        // 103.7 / 1.525 = 68 in exact arithmetic and ceil gives 68, but 103.7 / 68
        // rounds to just above 1.525 mm, so one more coarse cell is needed.
        {0.1037, 1.525, 0, 69, 103.7 / 69.0, 103.7 / 69.0},
    };
    for (const auto& c : cases) {
        // The levels come before the cell size here, the reverse of the field order in CellCase.
        // Both are numbers, so a swapped call would still compile.
        auto plan = plan_cells(c.length_m, c.levels, c.cell_mm);
        ASSERT_TRUE(plan) << c.length_m << " " << message(plan.error());
        EXPECT_EQ(plan->coarse_cells, c.coarse_cells) << c.length_m;
        // These two comparisons allow a few units in the last place.
        EXPECT_DOUBLE_EQ(plan->coarse_cell_mm, c.coarse_mm);
        EXPECT_DOUBLE_EQ(plan->finest_cell_mm, c.finest_mm);
        // This one allows no rounding slack: a finest cell even one bit above the requested size
        // fails, which is what forces 69 cells instead of 68 in the last case.
        EXPECT_LE(plan->finest_cell_mm, c.cell_mm);
        EXPECT_EQ(plan->levels, c.levels);
    }
}

// maximum_levels is filled in only where fewer levels would cure the problem; an empty value means
// that advice is not available.
struct CellErrorCase {
    double length_m;
    double cell_mm;
    std::uint32_t levels;
    Kind kind;
    std::optional<std::uint32_t> maximum_levels;
    const char* message;
};

// With 50 mm cells and 3 levels a coarse cell is 400 mm, so 1 m holds only 3. Two levels give 5
// and one level gives 10, hence "at most 1". Cells of 200 mm give 5 even without refinement, so no
// level count helps. At the other end, 1 mm with one level needs 500 coarse cells, above the limit
// of 256.
TEST(PlanCells, RejectsPlansWithTheirMessages) {
    const CellErrorCase cases[] = {
        {1.0, 50.0, 3, Kind::TooFewCoarseCells, 1,
         "fewer than 6 coarse cells across the model; use at most 1 refinement levels (smallest "
         "cell size was not changed)"},
        {1.0, 200.0, 0, Kind::TooFewCoarseCells, std::nullopt,
         "smallest cell size is too large for 6 coarse cells across the model; choose a smaller "
         "cell size"},
        {1.0, 1.0, 1, Kind::TooManyCoarseCells, std::nullopt,
         "more than 256 coarse cells across the model; increase refinement levels or smallest cell "
         "size"},
        {1.0, 10.0, 7, Kind::InvalidRefinementLevels, std::nullopt,
         "refinement levels must be between 0 and 6"},
        // Level count is refused before any cell count is tried.
        {1.0, 1e-9, 7, Kind::InvalidRefinementLevels, std::nullopt,
         "refinement levels must be between 0 and 6"},
        {1.0, 0.0, 1, Kind::InvalidCellSize, std::nullopt,
         "model length and smallest cell size must be positive and finite"},
        {1.0, NAN, 1, Kind::InvalidCellSize, std::nullopt,
         "model length and smallest cell size must be positive and finite"},
        {1.0, INFINITY, 1, Kind::InvalidCellSize, std::nullopt,
         "model length and smallest cell size must be positive and finite"},
        {-1.0, 10.0, 1, Kind::InvalidCellSize, std::nullopt,
         "model length and smallest cell size must be positive and finite"},
    };
    for (const auto& c : cases) {
        auto plan = plan_cells(c.length_m, c.levels, c.cell_mm);
        ASSERT_FALSE(plan) << c.cell_mm << " " << c.levels;
        EXPECT_EQ(plan.error().kind, c.kind) << plan.error().debug_text();
        // Compared as optionals, so a suggestion that appears where none is expected fails as
        // well.
        EXPECT_EQ(plan.error().maximum_levels, c.maximum_levels);
        EXPECT_EQ(message(plan.error()), c.message);
    }
}

// The debug text shows the variant and its payload, while message() gives the sentence for the
// user. An error from the grid is wrapped: its message passes through unchanged, but its debug
// text is nested inside Grid(...).
TEST(PlanCells, DebugTextNamesTheVariantAndItsValue) {
    EXPECT_EQ(plan_cells(1.0, 3, 50.0).error().debug_text(),
              "TooFewCoarseCells { maximum_levels: Some(1) }");
    EXPECT_EQ(plan_cells(1.0, 1, 1.0).error().debug_text(), "TooManyCoarseCells");
    SetupError grid(GridError::CellCountOverflow);
    EXPECT_EQ(message(grid), "grid cell count exceeds u64");
    EXPECT_EQ(grid.debug_text(), "Grid(CellCountOverflow)");
}

constexpr const char* kWindMessage =
    "Wind speed must be at most 330 km/h, reference length .001..10 m and Reynolds number 10..1e9; "
    "values must be finite";
// Fast has the same limits as the other modes in this test, only its sentence starts differently.
constexpr const char* kFastWindMessage =
    "Fast requires wind speed at most 330 km/h, reference length .001..10 m and Reynolds number "
    "10..1e9; values must be finite";

TEST(PhysicalSetup, WindSpeedAndLengthLimitsPerMode) {
    struct Case {
        double speed_kmh;
        double length_m;
        bool accepted;
    };
    // The limits are inclusive: 330 km/h, 1 km/h, 0.001 m and 10 m pass, and the values just
    // beyond them fail. At 0.99 km/h and 1 m the Reynolds number is still about 18000, well inside
    // 10..1e9, so the speed has a lower limit of its own.
    const Case cases[] = {
        {330.0, 1.0, true},  {330.01, 1.0, false}, {1.0, 1.0, true},    {0.99, 1.0, false},
        {NAN, 1.0, false},   {100.0, 0.001, true}, {100.0, 10.0, true}, {100.0, 10.000001, false},
        {100.0, NAN, false},
    };
    for (const auto& c : cases) {
        TunnelSpec tunnel = sample_tunnel();
        tunnel.speed_kmh = c.speed_kmh;
        tunnel.reference_length = c.length_m;
        tunnel.model_extents = {c.length_m, c.length_m * 0.3, c.length_m * 0.4};
        // The cell size follows the length, 1 % of it, so the model is 100 finest cells long at
        // 0.001 m as well as at 10 m and cell planning does not interfere. A NaN length gets a
        // plain 10 mm instead.
        tunnel.smallest_cell_mm = std::isfinite(c.length_m) ? c.length_m * 10.0 : 10.0;
        for (SolverMode mode : {SolverMode::Fast, SolverMode::Mid, SolverMode::Precise}) {
            auto setup = validate_physical_setup(tunnel, mode);
            EXPECT_EQ(setup.has_value(), c.accepted) << c.speed_kmh << " km/h, " << c.length_m << " m";
            if (!setup) {
                EXPECT_EQ(message(setup.error()),
                          mode == SolverMode::Fast ? kFastWindMessage : kWindMessage);
            }
        }
    }
}

// Four faults are planted at once and then repaired one at a time; the error reported after each
// repair shows which check comes next. The order is physical settings, extents, domain, refinement
// levels. Moving a check would change which message a user sees first when several inputs are bad.
TEST(PhysicalSetup, PhysicalSettingsAreCheckedBeforeEverythingElse) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.speed_kmh = 400.0;
    tunnel.model_extents = {0.0, 0.0, 0.0};
    tunnel.domain_front = 0.0;
    // Above the limit of 6 and left in place to the end, so it is the last fault to be reported.
    tunnel.levels = 9;
    EXPECT_EQ(validate_physical_setup(tunnel, SolverMode::Mid).error().kind, Kind::InvalidPhysicalSettings);
    tunnel.speed_kmh = 100.0;
    EXPECT_EQ(validate_physical_setup(tunnel, SolverMode::Mid).error().kind, Kind::InvalidExtents);
    tunnel.model_extents = {1.0, 0.3, 0.3};
    EXPECT_EQ(validate_physical_setup(tunnel, SolverMode::Mid).error().kind, Kind::InvalidDomain);
    tunnel.domain_front = 1.0;
    EXPECT_EQ(validate_physical_setup(tunnel, SolverMode::Mid).error().kind,
              Kind::InvalidRefinementLevels);
}

TEST(PhysicalSetup, ModelExtents) {
    struct Case {
        std::array<double, 3> extents;
        bool accepted;
    };
    // One nonzero side is enough, so a flat or line-like model passes. -0.0 is not less than zero
    // and is accepted, whereas -1e-300 is negative however small and is refused.
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, false},     {{0.5, 0.0, 0.0}, true},       {{-0.0, 1.0, 1.0}, true},
        {{-1e-300, 1.0, 1.0}, false}, {{INFINITY, 1.0, 1.0}, false}, {{1.0, NAN, 1.0}, false},
    };
    for (const auto& c : cases) {
        TunnelSpec tunnel = sample_tunnel();
        tunnel.model_extents = c.extents;
        auto setup = validate_physical_setup(tunnel, SolverMode::Mid);
        EXPECT_EQ(setup.has_value(), c.accepted) << c.extents[0] << " " << c.extents[1];
        if (!setup) {
            EXPECT_EQ(message(setup.error()),
                      "model extents must be finite and nonnegative, with nonzero size");
        }
    }
}

TEST(PhysicalSetup, AnchorExtentsMustBeValidAndModelExtentsStillCount) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.domain_anchor = DomainAnchor{.x = 2.0, .y = -0.1, .z = 1.0, .clearance = 0.0};
    EXPECT_EQ(validate_physical_setup(tunnel, SolverMode::Mid).error().kind, Kind::InvalidExtents);
    tunnel.domain_anchor = DomainAnchor{.x = 2.0, .y = 0.5, .z = 1.0, .clearance = 0.0};
    // The anchor is valid by now, but it does not stand in for the model: an empty model is still
    // an error.
    tunnel.model_extents = {0.0, 0.0, 0.0};
    EXPECT_EQ(validate_physical_setup(tunnel, SolverMode::Mid).error().kind, Kind::InvalidExtents);
    tunnel.model_extents = {1.0, 0.3, 0.4};
    auto setup = validate_physical_setup(tunnel, SolverMode::Mid);
    ASSERT_TRUE(setup);
    // The anchor box, not the model, sizes the domain (k = 25 per metre).
    EXPECT_EQ(setup->nx, 125u);
    EXPECT_EQ(setup->nz, 50u);
}

TEST(PhysicalSetup, DomainLimits) {
    // Unset here because a value of "1" in the caller's environment would let the 0.3 side pass
    // and break the fourth case.
    ScopedEnv side0("KESTRUM_SIDE0", std::nullopt);
    struct Case {
        double front, back, side, top, clearance;
        bool accepted;
    };
    // The first row sits exactly on the limits and passes. The others change one value each, so a
    // refusal can be traced to that value.
    const Case cases[] = {
        {1.0, 2.0, 0.5, 0.5, 0.0, true},       {0.999, 2.0, 0.5, 0.5, 0.0, false},
        {1.0, 1.999, 0.5, 0.5, 0.0, false},    {1.0, 2.0, 0.3, 0.5, 0.0, false},
        {1.0, 2.0, 0.5, 0.49, 0.0, false},     {1.0, 2.0, 0.5, 0.5, -0.01, false},
        {NAN, 2.0, 0.5, 0.5, 0.0, false},      {1.0, 2.0, 0.5, INFINITY, 0.0, false},
    };
    for (const auto& c : cases) {
        TunnelSpec tunnel = sample_tunnel();
        tunnel.domain_front = c.front;
        tunnel.domain_back = c.back;
        tunnel.domain_side = c.side;
        tunnel.domain_top = c.top;
        tunnel.clearance_m = c.clearance;
        auto setup = validate_physical_setup(tunnel, SolverMode::Fast);
        EXPECT_EQ(setup.has_value(), c.accepted) << c.front << " " << c.back << " " << c.side;
        if (!setup) {
            EXPECT_EQ(message(setup.error()),
                      "domain requires front >= 1 D, back >= 2 D, side/top >= .5 D and clearance "
                      ">= 0 m; values must be finite");
        }
    }
}

TEST(PhysicalSetup, FloorClearanceBelowTheShiftIsRejected) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.floor = FloorKind::no_slip;
    tunnel.clearance_m = 0.01;
    tunnel.model_shift = {0.0, 0.02, 0.0};
    EXPECT_EQ(validate_physical_setup(tunnel, SolverMode::Mid).error().kind, Kind::InvalidDomain);
    tunnel.floor = FloorKind::none;
    EXPECT_TRUE(validate_physical_setup(tunnel, SolverMode::Mid));
}

// The switch compares the whole string: "true" and "1 " with a trailing space do not count as on.
TEST(PhysicalSetup, NarrowSidesOnlyWithTheSideSwitchExactlyOne) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.domain_side = 0.3;
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"1", true}, {"true", false}, {"1 ", false}, {"", false}};
    for (const auto& [value, accepted] : cases) {
        // Declared inside the loop so that each value has its own guard, which ends before the
        // next value is set.
        ScopedEnv side0("KESTRUM_SIDE0", value);
        EXPECT_EQ(validate_physical_setup(tunnel, SolverMode::Mid).has_value(), accepted)
            << value.value_or("(unset)");
    }
}

TEST(PhysicalSetup, GridDimensionsAndPositions) {
    TunnelSpec tunnel = sample_tunnel();  // k = 25, model 1 x 0.3 x 0.4 m
    auto setup = validate_physical_setup(tunnel, SolverMode::Mid);
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->coarse_cells, 25u);
    EXPECT_EQ(setup->nx, 100u);
    // 25 * 1.3 is 32.5, right on a rounding boundary; std::round moves halves away from zero,
    // which gives 33.
    EXPECT_EQ(setup->ny, static_cast<std::uint32_t>(std::round(25 * (0.3 + 1.0))));
    EXPECT_EQ(setup->nz, 35u);
    // Without a floor the box sits between equal free heights below and above.
    EXPECT_DOUBLE_EQ(setup->box_center[0], 25 * 1.5);
    EXPECT_DOUBLE_EQ(setup->box_center[1], 25 * (0.5 + 0.15));
    EXPECT_DOUBLE_EQ(setup->box_center[2], 17.5);
    // With no shift the two positions must be identical, not merely close.
    EXPECT_EQ(setup->model_position, setup->box_center);
}

// Half of the 0.4 m width plus one 0.5 m side gives the 0.7 m used below; the second side is cut
// away by the plane at z = 0.
TEST(PhysicalSetup, SymmetryHalvesTheWidthAndPutsTheModelOnThePlane) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.symmetry = true;
    tunnel.model_shift = {0.0, 0.0, 0.3};  // ignored on the plane
    auto setup = validate_physical_setup(tunnel, SolverMode::Mid);
    ASSERT_TRUE(setup);
    // round(25 * 0.7) = round(17.5): halves go away from zero.
    EXPECT_EQ(setup->nz, 18u);
    EXPECT_EQ(setup->box_center[2], 0.0);
    EXPECT_EQ(setup->model_position[2], 0.0);
}

TEST(PhysicalSetup, FloorClearanceAndShiftPlaceTheBox) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.floor = FloorKind::moving;
    tunnel.clearance_m = 0.05;
    // The upward shift of 0.02 m is taken off the clearance of 0.05 m, which leaves 0.03 m under
    // the box.
    tunnel.model_shift = {0.1, 0.02, -0.04};
    auto setup = validate_physical_setup(tunnel, SolverMode::Mid);
    ASSERT_TRUE(setup);
    const double k = 25.0;
    const double box_bottom = setup->box_center[1] - k * 0.3 / 2.0;
    EXPECT_NEAR(box_bottom, 0.03 * k, 1e-12);
    // With a floor there is free height only above the model, so the height is 0.03 + 0.3 + 0.5 =
    // 0.83 m, or 20.75 cells, rounded to 21.
    EXPECT_EQ(setup->ny, static_cast<std::uint32_t>(std::round(k * (0.3 + 0.03 + 0.5))));
    // The shift is in metres and positions are in coarse cells, so it is divided by dx = 0.04 m:
    // 2.5 cells in x, 0.5 in y and -1 in z.
    EXPECT_NEAR(setup->model_position[0] - setup->box_center[0], 0.1 / setup->dx, 1e-12);
    EXPECT_NEAR(setup->model_position[1] - setup->box_center[1], 0.02 / setup->dx, 1e-12);
    EXPECT_NEAR(setup->model_position[2] - setup->box_center[2], -0.04 / setup->dx, 1e-12);
}

TEST(PhysicalSetup, LatticeUnits) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.speed_kmh = 90.0;  // 25 m/s
    for (SolverMode mode : {SolverMode::Mid, SolverMode::Precise}) {
        auto setup = validate_physical_setup(tunnel, mode);
        ASSERT_TRUE(setup);
        // 1 m at 40 mm: 25 coarse cells. A lattice speed of 0.06 (Mid) or 0.04
        // (Precise) for 25 m/s gives a step of 96 or 64 microseconds, and the
        // lattice viscosity 0.06 * 25 / Re = 0.9e-6 (or 0.6e-6) a tau of 0.5 + 3 nu.
        const bool precise = mode == SolverMode::Precise;
        EXPECT_DOUBLE_EQ(setup->lattice_speed, precise ? 0.04 : 0.06);
        EXPECT_DOUBLE_EQ(setup->speed, 25.0);
        EXPECT_DOUBLE_EQ(setup->dx, 0.04);
        // The step is dx * lattice speed / speed: 0.04 * 0.06 / 25 = 96e-6 s, with 0.04 in place
        // of 0.06 for Precise.
        EXPECT_NEAR(setup->dt, precise ? 64e-6 : 96e-6, 1e-18);
        // Speed times reference length over viscosity, 25 * 1 / 1.5e-5, the same for both modes.
        EXPECT_NEAR(setup->reynolds, 1666666.6666666667, 1e-6);
        // tau lies within a few millionths of 0.5, and that small distance carries the viscosity,
        // so the tolerance has to be far tighter than usual.
        EXPECT_NEAR(setup->tau, precise ? 0.5000018 : 0.5000027, 1e-15);
        EXPECT_DOUBLE_EQ(setup->viscosity, 1.5e-5);
        EXPECT_DOUBLE_EQ(setup->density, 1.225);
        EXPECT_DOUBLE_EQ(setup->coarse_cell_mm, 40.0);
        EXPECT_DOUBLE_EQ(setup->finest_cell_mm, 10.0);
    }
}

TEST(PhysicalSetup, HugeDomainIsUnrepresentable) {
    TunnelSpec tunnel = sample_tunnel();
    // 25 cells per metre over 1e8 m is about 2.5e9 cells, more than the 2147483647 a signed 32-bit
    // coordinate can hold.
    tunnel.domain_back = 1e8;  // nx would pass 2^31 - 1
    auto setup = validate_physical_setup(tunnel, SolverMode::Mid);
    ASSERT_FALSE(setup);
    EXPECT_EQ(message(setup.error()), "domain dimensions must fit positive signed grid coordinates");
}

TEST(PhysicalSetup, CellCountBeyondSixtyFourBitsIsAGridError) {
    TunnelSpec tunnel = sample_tunnel();
    tunnel.smallest_cell_mm = 4.0;  // k = 250
    // Without refinement the coarse cell is the 4 mm cell itself, which gives 250 cells, still
    // within the limit of 256.
    tunnel.levels = 0;
    tunnel.domain_back = 5e6;   // nx ~ 1.25e9
    tunnel.domain_top = 4e6;    // ny ~ 2e9
    tunnel.domain_side = 4e6;   // nz ~ 2e9
    auto setup = validate_physical_setup(tunnel, SolverMode::Mid);
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().kind, Kind::Grid);
    EXPECT_EQ(message(setup.error()), "grid cell count exceeds u64");
}

}  // namespace
}  // namespace kestrum
