/*
 * Checks on the CPU how run settings become contact wheels and a list of grid levels. Each test
 * builds one settings object and changes it between calls, so later expectations depend on the
 * edits before them.
 */
#include "amr/model_config.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "refine/tunnel_fixture.hpp"
#include "support/stl_bytes.hpp"
#include "support/voxel_fixtures.hpp"

namespace kestrum {
namespace {

RunSettings run_with_levels(std::uint32_t levels) {
    RunSettings settings;
    settings.tunnel = roomy_tunnel();
    settings.tunnel.levels = levels;
    return settings;
}

TEST(ContactWheels, OnlyWithFloorContactAndPositiveWidth) {
    RunSettings run = run_with_levels(0);
    run.tunnel.floor = FloorKind::moving;
    // The two wheels differ in position and in the last value, the width: 0.1 is kept and reaches
    // half_width unhalved, 0.0 drops the wheel.
    run.wheels = {RunWheel{{0.1, 0.0, 0.2}, 0.3, {0, 0, 1}, 0.1}, RunWheel{{0.5, 0.0, 0.2}, 0.3, {0, 0, 1}, 0.0}};
    const WheelSet off = run_contact_wheels(run, false);
    EXPECT_TRUE(off.entries.empty());
    EXPECT_EQ(off.plinth, 0);
    const WheelSet on = run_contact_wheels(run, true);
    ASSERT_EQ(on.entries.size(), 1u);
    EXPECT_EQ(on.entries[0].x, 0.1);
    EXPECT_EQ(on.entries[0].z, 0.2);
    EXPECT_EQ(on.entries[0].radius, 0.3);
    EXPECT_EQ(on.entries[0].half_width, 0.1);
    EXPECT_EQ(on.plinth, 1);
    run.tunnel.floor = FloorKind::stationary;
    EXPECT_EQ(run_contact_wheels(run, true).plinth, 0);
}

TEST(ModelConfig, ClosedCubeWithOneRefinementLevel) {
    RunSettings run = run_with_levels(1);
    // Half the edge: the cube spans -0.12 to 0.12, matching the 0.24 extents below, so 20 mm cells
    // put 12 along an edge.
    const float h = 0.12f;
    run.mesh = std::make_shared<const TriangleMesh>(test::mesh_of(test::box_triangles({-h, -h, -h}, {h, h, h})));
    // Replaces the whole tunnel, including the level count from run_with_levels, so levels must be
    // set again afterwards.
    run.tunnel = sample_tunnel();
    run.tunnel.reference_length = 0.24;
    run.tunnel.model_extents = {0.24, 0.24, 0.24};
    run.tunnel.smallest_cell_mm = 20.0;
    run.tunnel.levels = 1;
    const auto levels = build_model_config(run, SolverMode::Fast, false, {});
    ASSERT_TRUE(levels.has_value()) << levels.error();
    // One refinement level gives two entries, the coarse grid at index 0 and the refined one at 1.
    ASSERT_EQ(levels->size(), 2u);
    EXPECT_GT((*levels)[1].boundary_count, 0u);

    run.tunnel.levels = 0;
    const auto single = build_model_config(run, SolverMode::Mid, false, {});
    ASSERT_TRUE(single.has_value()) << single.error();
    EXPECT_EQ(single->size(), 1u);

    run.mesh = nullptr;
    EXPECT_FALSE(build_model_config(run, SolverMode::Mid, false, {}).has_value());
    // The mesh is still null, so the expected text also pins that the turbulence error wins over
    // the missing mesh.
    run.turbulence = 0;
    EXPECT_EQ(build_model_config(run, SolverMode::Fast, false, {}).error(),
              "Fast has no SA turbulence model; use Mid or Precise");
}

}  // namespace
}  // namespace kestrum
