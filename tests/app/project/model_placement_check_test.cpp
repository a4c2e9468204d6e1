// Whether a changed Blender model stays in the domain worked out for the one before it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/project/model_placement_check.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

// The 1 m cube in Blender's frame (metres, z up, front towards -y), moved by `d`.
TriangleMesh blender_cube(const Vertex& d = {0, 0, 0}) {
    return test::mesh_of(test::box_triangles({-0.5f + d[0], -0.5f + d[1], -0.5f + d[2]},
                                             {0.5f + d[0], 0.5f + d[1], 0.5f + d[2]}));
}

// The domain kept for the cube at the origin, standing 0.25 m above the ground: finest cells
// of 1/16 m, so the three-cell margin is 0.1875 m, and the level ends 1 m downstream of the
// cube's centre.
DomainRecord cube_record() {
    DomainRecord record;
    record.level_lo = {-1.5, -1.0, -1.5};
    record.level_hi = {1.0, 1.5, 1.5};
    record.grounded = true;
    record.cell = 0.0625;
    record.extents = {1.0, 1.0, 1.0};
    record.ref_centre = {0.0, 0.0, 0.0};
    record.clearance_at_creation = 0.25;
    record.clearance = 0.25;
    record.ref_rotation = placement_axes(kBlenderUp, kBlenderFront);
    return record;
}

Settings floor_and_symmetry(const char* floor, const char* sym) {
    Settings settings;
    settings.floor.set(floor);
    settings.sym.set(sym);
    return settings;
}

TEST(ModelPlacementCheck, ShiftClearanceAndMessage) {
    const std::string below(kBelowGroundText);
    const std::string outside(kOutsideFinestLevelText);
    DomainRecord free_flight = cube_record();
    free_flight.grounded = false;
    DomainRecord sunk = free_flight;
    sunk.clearance_at_creation = -0.125;
    // A model raised by 0.25 m kept the domain since: the ground is still measured from where
    // the domain's own model stood.
    DomainRecord raised = cube_record();
    raised.clearance = 0.5;
    // Blender y is the tunnel's x (downstream), Blender z its y (up), Blender x its z (across).
    const struct {
        const char* what;
        DomainRecord record;
        Vertex move;
        const char* floor;
        const char* sym;
        std::array<double, 3> shift;
        double clearance;
        std::optional<std::string> message;
    } cases[] = {
        {"the same model", cube_record(), {0, 0, 0}, "3", "1", {0, 0, 0}, 0.25, std::nullopt},
        {"the same model below the ground", sunk, {0, 0, 0}, "0", "1", {0, 0, 0}, 0.0, std::nullopt},
        {"moved downstream", cube_record(), {0, 0.25f, 0}, "3", "1", {0.25, 0, 0}, 0.25, std::nullopt},
        {"moved up", cube_record(), {0, 0, 0.125f}, "3", "1", {0, 0.125, 0}, 0.375, std::nullopt},
        {"sunk into the ground", cube_record(), {0, 0, -0.2502f}, "3", "1", {0, -0.2502, 0}, 0.0, below},
        {"sunk after a raised model was kept", raised, {0, 0, -0.2502f}, "3", "1", {0, -0.2502, 0}, 0.0, below},
        {"moved up after a raised model was kept", raised, {0, 0, 0.125f}, "3", "1", {0, 0.125, 0}, 0.375,
         std::nullopt},
        {"sunk in free flight", free_flight, {0, 0, -0.2502f}, "0", "1", {0, -0.2502, 0}, 0.0, std::nullopt},
        {"across, half model", cube_record(), {0.25f, 0, 0}, "3", "1", {0, 0, 0}, 0.25, std::nullopt},
        {"across, whole model", cube_record(), {0.25f, 0, 0}, "3", "0", {0, 0, 0.25}, 0.25, std::nullopt},
        {"three cells from the level's end", cube_record(), {0, 0.3125f, 0}, "3", "1", {0.3125, 0, 0}, 0.25,
         std::nullopt},
        {"2.9 cells from the level's end", cube_record(), {0, 0.31875f, 0}, "3", "1", {0.31875, 0, 0}, 0.25,
         outside},
        {"upstream out of the level", cube_record(), {0, -1.0f, 0}, "3", "1", {-1.0, 0, 0}, 0.25, outside},
        {"above the level", cube_record(), {0, 0, 1.0f}, "3", "1", {0, 1.0, 0}, 1.25, outside},
    };
    for (const auto& c : cases) {
        const auto check = check_model_placement(c.record, floor_and_symmetry(c.floor, c.sym), blender_cube(c.move));
        ASSERT_TRUE(check.has_value()) << c.what;
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(check->shift[a], c.shift[a], 1e-6) << c.what << ", axis " << a;
        EXPECT_NEAR(check->clearance, c.clearance, 1e-6) << c.what;
        EXPECT_EQ(check->message, c.message) << c.what;
    }
}

TEST(ModelPlacementCheck, AGrownModelKeepsItsBottomWhereTheCentreSays) {
    // Twice as tall, centre unmoved: the bottom drops by half the growth.
    const TriangleMesh taller = test::mesh_of(test::box_triangles({-0.5f, -0.5f, -1.0f}, {0.5f, 0.5f, 1.0f}));
    const auto check = check_model_placement(cube_record(), floor_and_symmetry("3", "1"), taller);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->message, std::string(kBelowGroundText));
    EXPECT_EQ(check->clearance, 0.0);

    DomainRecord high = cube_record();
    high.clearance_at_creation = 0.75;
    const auto lifted = check_model_placement(high, floor_and_symmetry("3", "1"), taller);
    ASSERT_TRUE(lifted.has_value());
    EXPECT_NEAR(lifted->clearance, 0.25, 1e-9);
    EXPECT_EQ(lifted->message, std::nullopt);
}

TEST(ModelPlacementCheck, NoAnswerWithoutARecordAnotherRotationOrAnUnplaceableModel) {
    EXPECT_EQ(check_model_placement(std::nullopt, Settings{}, blender_cube()), std::nullopt);
    DomainRecord turned = cube_record();
    turned.ref_rotation = placement_axes(SignedAxis{1, 1}, SignedAxis{0, 1});
    EXPECT_EQ(check_model_placement(turned, Settings{}, blender_cube()), std::nullopt);
    EXPECT_EQ(check_model_placement(cube_record(), Settings{}, TriangleMesh{}), std::nullopt);
}

}  // namespace
}  // namespace kestrum
