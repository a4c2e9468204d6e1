/*
 * Checks the numbers behind moving walls: how a cell of a refined grid maps to a model point, how
 * the motion of parts is packed into a table of floats, and how pose matrices multiply and invert.
 * The table can be made in two stages, prepare_wall_velocity_inputs for the placement and
 * moving_parts_wall_velocity for the parts, or by build_wall_velocity_table, which takes the
 * arguments of both. Environment variables alter the results, so tests set or clear them through
 * ScopedEnv before the calls that depend on them. Expected values are worked out by hand from one
 * shared placement.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "moving/gpu_pose.hpp"
#include "moving/wall_velocity.hpp"
#include "support/scoped_env.hpp"

namespace kestrum {
namespace {

// Model in millimetres, bounds (0, 0, 0)-(2, 4, 6), up +z, front +x: grid x = -model x,
// grid y = model z, grid z = model y. Model centre at lattice (20, 5, 7), 10 mm coarse cells.
struct Fixture {
    TriangleMesh mesh;
    WallVelocityModel model;
    // A coarse cell is 0.01 m, which is 10 model units of 0.001 m, and a step lasts 1e-4 s.
    WallVelocitySetup setup{{20.0, 5.0, 7.0}, 0.01, 1e-4};

    Fixture() {
        mesh.min = {0.0f, 0.0f, 0.0f};
        mesh.max = {2.0f, 4.0f, 6.0f};
        // The model holds the address of this object's own mesh, so a copy of a Fixture would
        // still point at the mesh of its source.
        model = {&mesh, 0.001, SignedAxis{2, 1}, SignedAxis{0, 1}};
    }
};

MovingPart resting_part() {
    MovingPart part;
    // Row-major 3 x 4 identity with the offset in each row's fourth entry; the box below equals
    // the mesh bounds.
    part.to_rest = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    part.rest_min = {0, 0, 0};
    part.rest_max = {2, 4, 6};
    return part;
}

// Row r of the 3 x 4 block at table vector `vector`, applied to cell c.
double apply_rows(const WallVelocityTable& t, std::size_t vector, int r, std::array<double, 3> c) {
    // A table vector is four floats, so row 1 of the block at vector 6 starts at float 28 and its
    // constant term is float 31.
    const std::size_t o = 4 * (vector + r);
    return t[o] * c[0] + t[o + 1] * c[1] + t[o + 2] * c[2] + t[o + 3];
}

TEST(WallVelocity, FineLevelCellMapsToTheModelPointOfItsCentre) {
    ScopedEnv no_scale("KESTRUM_WALL_VELOCITY_SCALE", nullptr);
    Fixture f;
    const auto inputs = prepare_wall_velocity_inputs(f.model, f.setup, {10.0, 0.0, 0.0}, 2);
    ASSERT_TRUE(inputs.has_value()) << inputs.error();
    // Cell (0, 0, 0) of scale 2 is coarse position (10.25, 0.25, 0.25); 5 model units a cell.
    struct Case {
        std::array<double, 3> cell;
        std::array<double, 3> model;
    };
    // For cell (0, 0, 0), x = 1 - (10.25 - 20) * 10 = 98.5, y = 2 + (0.25 - 7) * 10 = -65.5 and z
    // = 3 + (0.25 - 5) * 10 = -44.5. The other cases step one grid axis each, which exposes a
    // swapped axis or a wrong sign.
    const Case cases[] = {
        {{0, 0, 0}, {98.5, -65.5, -44.5}},
        {{1, 0, 0}, {93.5, -65.5, -44.5}},
        {{0, 1, 0}, {98.5, -65.5, -39.5}},
        {{0, 0, 1}, {98.5, -60.5, -44.5}},
    };
    const auto& t = inputs->lattice_to_model;
    for (const Case& c : cases) {
        for (int r = 0; r < 3; ++r) {
            const double got = t[4 * r] * c.cell[0] + t[4 * r + 1] * c.cell[1] +
                               t[4 * r + 2] * c.cell[2] + t[4 * r + 3];
            EXPECT_NEAR(got, c.model[r], 1e-9) << "row " << r;
        }
    }
    EXPECT_DOUBLE_EQ(inputs->box_margin, 7.5);
    // 1 m/s along model x = 1000 model units/s -> grid -x at dt / dx = 0.01 s/m.
    EXPECT_NEAR(inputs->velocity_to_lattice[0] * 1000.0, -0.01, 1e-15);
    // A velocity has no origin, so its map must not add an offset.
    EXPECT_EQ(inputs->velocity_to_lattice[3], 0.0);
}

TEST(WallVelocity, TableComposesRestMapAfterCellMapAndVelocityInLattice) {
    ScopedEnv no_scale("KESTRUM_WALL_VELOCITY_SCALE", nullptr);
    ScopedEnv no_all("KESTRUM_WALL_ALL", nullptr);
    ScopedEnv no_off("KESTRUM_NO_WALL_VELOCITY", nullptr);
    Fixture f;
    MovingPart part = resting_part();
    // Rest map: quarter turn about z, then (1, 2, 3); velocity: 1 m/s along model x everywhere.
    part.to_rest = {0, -1, 0, 1, 1, 0, 0, 2, 0, 0, 1, 3};
    part.velocity = {0, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<MovingPart> parts{part};
    const auto table = build_wall_velocity_table(f.model, f.setup, {10.0, 0.0, 0.0}, 2, parts);
    ASSERT_TRUE(table.has_value()) << table.error();
    const WallVelocityTable& t = *table;
    // Float 0 counts the parts. The first part then takes vectors 1 to 3 for the cell-to-rest map,
    // 4 and 5 for the box corners and 6 to 8 for the velocity rows.
    EXPECT_EQ(t[0], 1.0f);
    EXPECT_EQ(t[1], 0.0f);
    // Model point (98.5, -65.5, -44.5) -> rest (66.5, 100.5, -41.5).
    EXPECT_NEAR(apply_rows(t, 1, 0, {0, 0, 0}), 66.5, 1e-4);
    EXPECT_NEAR(apply_rows(t, 1, 1, {0, 0, 0}), 100.5, 1e-4);
    EXPECT_NEAR(apply_rows(t, 1, 2, {0, 0, 0}), -41.5, 1e-4);
    // Box widened by 1.5 fine cells (7.5 model units).
    EXPECT_EQ(t[16], -7.5f);
    // Float 22 is the z of the upper corner: 6 + 7.5 = 13.5.
    EXPECT_EQ(t[22], 13.5f);
    EXPECT_EQ(t[19], 0.0f);
    // Two distant cells must agree, since only the constant column of the velocity map is set.
    for (const std::array<double, 3> cell : {std::array<double, 3>{0, 0, 0}, {3, 5, 7}}) {
        EXPECT_NEAR(apply_rows(t, 6, 0, cell), -0.01, 1e-9);
        EXPECT_NEAR(apply_rows(t, 6, 1, cell), 0.0, 1e-9);
        EXPECT_NEAR(apply_rows(t, 6, 2, cell), 0.0, 1e-9);
    }
    // One part ends at float 35, so the slots of absent parts must stay zero.
    for (std::size_t i = 36; i < t.size(); ++i) EXPECT_EQ(t[i], 0.0f) << i;
}

TEST(WallVelocity, ScaleSwitchAndEverywhereBox) {
    Fixture f;
    MovingPart part = resting_part();
    part.velocity = {0, 0, 0, 1000, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<MovingPart> parts{part};
    // The variable is set only while the inputs are prepared, so the scale has to travel inside
    // them to the later table call.
    const auto inputs_for = [&](const char* scale) {
        ScopedEnv env("KESTRUM_WALL_VELOCITY_SCALE", scale);
        return *prepare_wall_velocity_inputs(f.model, f.setup, {0, 0, 0}, 1);
    };
    struct Case {
        const char* scale;
        double vx;
    };
    // The scale multiplies the velocity: 2.5 turns -0.01 into -0.025 and -1 reverses it. Text that
    // is no number gives the same result as an unset variable.
    for (const Case c : {Case{nullptr, -0.01}, Case{"-1", 0.01}, Case{"abc", -0.01}, Case{"2.5", -0.025}}) {
        const auto table = moving_parts_wall_velocity(inputs_for(c.scale), parts);
        ASSERT_TRUE(table.has_value());
        EXPECT_NEAR((*table)[27], c.vx, 1e-9) << (c.scale ? c.scale : "unset");
    }
    {
        // An infinite scale is expected to fail at the table call, not while preparing the inputs.
        ScopedEnv env("KESTRUM_WALL_VELOCITY_SCALE", "inf");
        EXPECT_FALSE(moving_parts_wall_velocity(*prepare_wall_velocity_inputs(f.model, f.setup, {0, 0, 0}, 1), parts));
    }
    ScopedEnv all("KESTRUM_WALL_ALL", "");
    const auto table = moving_parts_wall_velocity(inputs_for(nullptr), parts);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ((*table)[16], -1e9f);
    EXPECT_EQ((*table)[22], 1e9f);
}

TEST(WallVelocity, FivePartsKeepTheFirstFour) {
    ScopedEnv no_off("KESTRUM_NO_WALL_VELOCITY", nullptr);
    Fixture f;
    std::vector<MovingPart> parts(5, resting_part());
    // The lower x corner marks each part by its index. For k = 3 it lies beyond the upper corner
    // at 2, and the table is still expected.
    for (std::size_t k = 0; k < parts.size(); ++k) parts[k].rest_min[0] = static_cast<double>(k);
    const auto table = build_wall_velocity_table(f.model, f.setup, {0, 0, 0}, 1, parts);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ((*table)[0], 4.0f);
    for (std::size_t k = 0; k < 4; ++k) {
        // Parts are eight vectors apart. At scale 1 the margin is 1.5 * 10 = 15 units, so part 2
        // has its corner at 2 - 15 = -13.
        EXPECT_FLOAT_EQ((*table)[4 * (4 + 8 * k)], static_cast<float>(k) - 15.0f) << k;
    }
}

TEST(WallVelocity, ZeroTablesAndErrors) {
    Fixture f;
    const std::vector<MovingPart> one{resting_part()};
    const WallVelocityTable zeros{};
    EXPECT_EQ(build_wall_velocity_table(f.model, f.setup, {0, 0, 0}, 1, {}), zeros);
    {
        ScopedEnv off("KESTRUM_NO_WALL_VELOCITY", "");
        EXPECT_EQ(build_wall_velocity_table(f.model, f.setup, {0, 0, 0}, 1, one), zeros);
        const auto inputs = *prepare_wall_velocity_inputs(f.model, f.setup, {0, 0, 0}, 1);
        // Inputs can still be prepared with the switch set, and the second stage must honour it by
        // itself.
        EXPECT_EQ(moving_parts_wall_velocity(inputs, one), zeros);
    }
    ScopedEnv off("KESTRUM_NO_WALL_VELOCITY", nullptr);

    MovingPart nan_part = resting_part();
    nan_part.velocity[5] = std::numeric_limits<double>::quiet_NaN();
    MovingPart empty_box = resting_part();
    empty_box.rest_min = {INFINITY, INFINITY, INFINITY};
    empty_box.rest_max = {-INFINITY, -INFINITY, -INFINITY};
    for (const MovingPart& bad : {nan_part, empty_box}) {
        // The bad part comes second, so checking just the first part would not be enough.
        const std::vector<MovingPart> parts{resting_part(), bad};
        const auto table = build_wall_velocity_table(f.model, f.setup, {0, 0, 0}, 1, parts);
        ASSERT_FALSE(table.has_value());
        EXPECT_EQ(table.error(), "Moving part data is not finite");
    }

    // Up and front on one axis: the placement's own text.
    Fixture same_axis;
    same_axis.model.front = SignedAxis{2, -1};
    // The expected text comes from the placement call itself, so rewording that message does not
    // break this test.
    const auto expected = place_model(same_axis.mesh.min, same_axis.mesh.max, 0.001,
                                      same_axis.model.up, same_axis.model.front);
    ASSERT_FALSE(expected.has_value());
    const auto table = build_wall_velocity_table(same_axis.model, same_axis.setup, {0, 0, 0}, 1, one);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), std::string(message(expected.error())));
}

TEST(PoseMatrix, ProductStoresColumnsAndTakesTheRightFactorFirst) {
    // A: translation (1, 2, 3); B: scale 2. Column-major: translation at 12, 13, 14.
    const PoseMatrix a{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};
    const PoseMatrix b{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    const PoseMatrix ab = pose_mat4_mul(b, a);  // A . B: scale, then translate
    const PoseMatrix expected{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
    EXPECT_EQ(ab, expected);
    // In this order the translation is scaled too: (1, 2, 3) becomes (2, 4, 6).
    const PoseMatrix ba = pose_mat4_mul(a, b);
    EXPECT_EQ(ba[12], 2.0);
    EXPECT_EQ(ba[14], 6.0);
}

TEST(PoseMatrix, InverseNeedsPivotingAndRefusesSingular) {
    // Row-major: x' = 2 z + 1, y' = x - 3, z' = 4 y (zero diagonal: pivoting required).
    const PoseMatrix m{0, 0, 2, 1, 1, 0, 0, -3, 0, 4, 0, 0, 0, 0, 0, 1};
    const auto inv = invert_pose_matrix(m);
    ASSERT_TRUE(inv.has_value());
    // x = y' + 3, y = z' / 4, z = (x' - 1) / 2.
    const PoseMatrix expected{0, 1, 0, 3, 0, 0, 0.25, 0, 0.5, 0, 0, -0.5, 0, 0, 0, 1};
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR((*inv)[i], expected[i], 1e-15) << i;

    PoseMatrix flat{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // zero scale on z
    EXPECT_FALSE(invert_pose_matrix(flat).has_value());
    // Entry 10 is the z scale and the matrix is diagonal, so it is the pivot itself. The limit for
    // singular must lie between 5e-15 and 2e-14.
    flat[10] = 5e-15;
    EXPECT_FALSE(invert_pose_matrix(flat).has_value());
    flat[10] = 2e-14;
    EXPECT_TRUE(invert_pose_matrix(flat).has_value());
}

}  // namespace
}  // namespace kestrum
