// The frame's slice work without a GPU: the slice range and automatic position, the slice
// rectangle and the uniform the frame writes.
#include "app/view/slice_frame.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/view/view_domain.hpp"

namespace kestrum {
namespace {

// A tunnel of 120 × 40 × 60 coarse cells of 0.01 m, D = 20 cells, the model's reference
// point at cell (30, 2, 30), with `levels` levels each twice as fine as the one before.
ModelViews tunnel(std::size_t levels, bool symmetric = false) {
    ModelViews v;
    v.center = {30.0, 2.0, symmetric ? 0.0 : 30.0};
    v.cells_per_reference_length = 20.0;
    v.cell_size = 0.01;
    v.lattice_inflow_velocity = 0.08;
    v.coarse_dims = {120, 40, 60};
    v.symmetry = symmetric;
    for (std::size_t k = 0; k < levels; ++k) {
        ModelLevelView level;
        level.scale = 1u << k;
        level.origin = {10.0 * static_cast<double>(k), 0.0, 5.0 * static_cast<double>(k)};
        level.dims = {100u - 10u * static_cast<std::uint32_t>(k), 30, 40};
        v.levels.push_back(level);
    }
    return v;
}

Settings settings_with(std::string_view view_mode, std::string_view plane, double position) {
    Settings s;
    s.view_mode.set(view_mode);
    s.plane.set(plane);
    s.position = position;
    return s;
}

TEST(SettingNumber, ReadsADecimalNumberOrGivesZero) {
    const std::pair<std::string_view, double> cases[] = {{"5", 5.0}, {"5.4", 5.4}, {"-0.25", -0.25},
                                                         {"abc", 0.0}, {"", 0.0},   {"2x", 0.0}};
    for (const auto& [text, value] : cases) EXPECT_DOUBLE_EQ(setting_number(text), value) << text;
}

TEST(SliceRange, FollowsThePlaneTheGridAndTheFinestLevel) {
    ViewDomain grid;
    grid.cells_per_d = 64.0;
    grid.dims = {640, 192, 128};
    grid.levels.resize(2);  // three levels
    struct Case {
        const char* plane;
        bool symmetric;
        double lo, hi;
    };
    const Case cases[] = {
        {"1", false, 0.001953125, 192.0 / 64.0 - 0.1},  // half a finest cell above the floor
        {"2", false, 0.1, 10.0 - 0.1},
        {"0", false, 0.1, 2.0 - 0.1},
        {"0", true, -1.9, 1.9},
    };
    for (const Case& c : cases) {
        grid.symmetric = c.symmetric;
        const auto [lo, hi] = slice_range(grid, c.plane);
        EXPECT_DOUBLE_EQ(lo, c.lo) << "plane " << c.plane;
        EXPECT_DOUBLE_EQ(hi, c.hi) << "plane " << c.plane;
    }
}

TEST(KeepSlicePosition, MovesToTheReferencePointOnlyForANewModelOrPlane) {
    const ViewDomain grid = level_boxes_from_model(tunnel(2));
    Settings s = settings_with("slice", "0", 3.0);
    std::optional<AutoSlicePosition> last;
    EXPECT_FALSE(keep_slice_position(s, last, nullptr, std::nullopt).has_value()) << "no grid, no range";

    // The first batch puts the slice through the reference point: z = 30 cells = 1.5 D.
    ASSERT_TRUE(keep_slice_position(s, last, &grid, 7).has_value());
    EXPECT_DOUBLE_EQ(s.position, 1.5);
    // A hand-set position stays with the same model and plane, clamped into the range.
    s.position = 2.2;
    keep_slice_position(s, last, &grid, 7);
    EXPECT_DOUBLE_EQ(s.position, 2.2);
    s.position = 40.0;
    keep_slice_position(s, last, &grid, 7);
    EXPECT_DOUBLE_EQ(s.position, 60.0 / 20.0 - 0.1);
    // A new plane moves it to the reference point on the new axis: y = 2 cells = 0.1 D.
    s.plane.set("1");
    keep_slice_position(s, last, &grid, 7);
    EXPECT_DOUBLE_EQ(s.position, 0.1);
    // A new model moves it again.
    s.position = 1.0;
    keep_slice_position(s, last, &grid, 8);
    EXPECT_DOUBLE_EQ(s.position, 0.1);
}

TEST(KeepSlicePosition, APositionMadeBeforeAnyRunIsTakenOverByTheFirstBatch) {
    const ViewDomain grid = level_boxes_from_model(tunnel(1));
    Settings s = settings_with("slice", "2", 3.0);
    std::optional<AutoSlicePosition> last;
    keep_slice_position(s, last, &grid, std::nullopt);  // the planned grid
    EXPECT_DOUBLE_EQ(s.position, 1.5);
    s.position = 4.0;  // moved by hand before the run
    keep_slice_position(s, last, &grid, 3);
    EXPECT_DOUBLE_EQ(s.position, 4.0);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->model_key, std::optional<std::uint64_t>(3));
}

TEST(SliceQuad, SpansTheDomainAtThePlanesPosition) {
    const ModelViews v = tunnel(1);
    // Horizontal plane at 0.5 D = 10 cells: y = (10 − 2) × 0.01.
    const auto quad = slice_quad(v, settings_with("slice", "1", 0.5));
    ASSERT_TRUE(quad.has_value());
    const std::array<std::array<float, 4>, 4> expected{{{-0.3f, 0.08f, -0.3f, 1.0f},
                                                        {0.9f, 0.08f, -0.3f, 1.0f},
                                                        {0.9f, 0.08f, 0.3f, 1.0f},
                                                        {-0.3f, 0.08f, 0.3f, 1.0f}}};
    for (int c = 0; c < 4; ++c)
        for (int a = 0; a < 4; ++a) EXPECT_NEAR((*quad)[c][a], expected[c][a], 1e-6f) << "corner " << c << " axis " << a;
    // Outside the tunnel (y = 3 D = 60 cells of 40) the slice view has no slice; other views
    // still get the rectangle.
    EXPECT_FALSE(slice_quad(v, settings_with("slice", "1", 3.0)).has_value());
    EXPECT_TRUE(slice_quad(v, settings_with("smoke", "1", 3.0)).has_value());
    EXPECT_FALSE(slice_uniform({&v, 1, 0}, settings_with("slice", "1", 3.0), {}).has_value());
}

TEST(SliceUniformOfTheFrame, CarriesTheSourcesLevelsAndTheSettings) {
    const ModelViews v = tunnel(3, true);
    Settings s = settings_with("slice", "2", 2.0);
    s.color_map.set("4");
    s.pressure_scale.set("2");
    s.contrast.set("high");
    s.slice_opacity = 0.6;
    SliceFrame frame;
    frame.width = 1600;
    frame.height = 950;
    frame.live_inflow_speed = 0.05;
    frame.section_on = true;
    const auto u = slice_uniform({&v, 11, 4}, s, frame);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->view_proj, view_projection_matrix(frame.camera, 1600.0f / 950.0f, false));
    EXPECT_EQ(u->flags, (std::array<std::uint32_t, 4>{3, 1, 0, 0}));
    EXPECT_EQ(u->params, (std::array<float, 4>{0.05f, 4.0f, 1.0f, 0.6f}));
    for (std::uint32_t k = 0; k < 3; ++k) {
        EXPECT_EQ(u->levels[k].origin, (std::array<float, 4>{10.0f * k, 0.0f, 5.0f * k, static_cast<float>(1u << k)}));
        EXPECT_EQ(u->levels[k].dims, (std::array<std::uint32_t, 4>{100 - 10 * k, 30, 40, 0}));
    }
    for (std::uint32_t k = 3; k < 7; ++k) {
        EXPECT_EQ(u->levels[k].origin, (std::array<float, 4>{})) << "level " << k;
        EXPECT_EQ(u->levels[k].dims, (std::array<std::uint32_t, 4>{})) << "level " << k;
    }
    EXPECT_EQ(u->center, (std::array<float, 4>{30.0f, 2.0f, 0.0f, 0.01f}));
    EXPECT_EQ(u->domain_min, (std::array<float, 4>{0.0f, 0.0f, -60.0f, 1.0f}));
    EXPECT_FLOAT_EQ(u->trails[3], 0.2f);  // one D in world units
    // Floor at y = −2 cells; across z the mirrored half is included.
    EXPECT_EQ(u->colour, (std::array<float, 4>{1.0f, 1.0f, -0.02f, 0.0f}));
    EXPECT_EQ(u->floor, (std::array<float, 4>{-0.3f, 0.9f, -0.6f, 0.6f}));
    EXPECT_EQ(u->background, (std::array<float, 4>{11.0f / 255, 18.0f / 255, 32.0f / 255, 1.0f}));

    // The slice coloured by pressure takes the pressure palette; without a live speed the
    // batch's speed counts; without the floor the ground flag is off.
    s.color.set("1");
    s.floor.set("0");
    frame.live_inflow_speed.reset();
    const auto p = slice_uniform({&v, 11, 4}, s, frame);
    ASSERT_TRUE(p.has_value());
    EXPECT_FLOAT_EQ(p->params[0], 0.08f);
    EXPECT_FLOAT_EQ(p->params[1], 2.0f);
    EXPECT_EQ(p->flags[2], 1u);
    EXPECT_FLOAT_EQ(p->colour[1], 0.0f);
}

TEST(SliceUniformOfTheFrame, CarriesTheParticleValuesOfTheViewMode) {
    const ModelViews v = tunnel(1);
    SliceFrame frame;
    frame.width = 1600;
    frame.height = 950;
    frame.live_inflow_speed = 0.05;
    ParticleValues p;
    p.advance = 5.0;
    p.reset = true;
    p.trail_points = 24;
    p.width = 3.5f;
    p.spacing = 2.0;
    p.samples = {2.0, 1.0};
    p.lines = {4, 6};
    p.flow2 = true;
    p.births = 36;
    p.emitted_before = 8192 + 100;
    p.frame_counter = 77;
    p.cohort_spacing = 0.4429;
    p.mean_source = true;

    Settings smoke = settings_with("smoke", "0", 0.0);
    smoke.particle_size = 4.0;
    const auto u = slice_uniform({&v, 11, 4}, smoke, frame, p);
    ASSERT_TRUE(u.has_value());
    const float sprite = screen_extent_of_box(4.0f, tunnel_extents(v), u->view_proj);
    EXPECT_GT(sprite, 0.25f);
    EXPECT_EQ(u->particles, (std::array<float, 4>{5.0f, 1600.0f, 950.0f, sprite}));
    EXPECT_EQ(u->flags[3], 1u);
    EXPECT_FLOAT_EQ(u->trails[1], 24.0f);
    EXPECT_EQ(u->ribbon, (std::array<float, 4>{3.5f, 2.0f, 2.0f, 1.0f}));
    EXPECT_EQ(u->emit, (std::array<float, 4>{1.0f, 36.0f, 100.0f, 77.0f}));
    EXPECT_EQ(u->emit2, (std::array<float, 4>{0.4429f, 0.05f, 20.0f, 1.0f}));

    // The lines view: the grid of lines instead of the frame size, the frame size in the
    // ribbon, 128 trail points and no emission.
    Settings lines = settings_with("lines", "0", 0.0);
    const auto l = slice_uniform({&v, 11, 4}, lines, frame, p);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->particles, (std::array<float, 4>{5.0f, 4.0f, 6.0f, sprite}));
    EXPECT_EQ(l->ribbon, (std::array<float, 4>{3.5f, 1600.0f, 950.0f, 0.0f}));
    EXPECT_FLOAT_EQ(l->trails[1], 128.0f);
    EXPECT_FLOAT_EQ(l->trails[2], 0.8f);
    EXPECT_EQ(l->flags[2], 2u);
    EXPECT_EQ(l->emit, (std::array<float, 4>{}));
    EXPECT_EQ(l->emit2, (std::array<float, 4>{}));
}

TEST(TunnelExtents, SpanTheDomainWithTheMirroredHalf) {
    EXPECT_EQ(tunnel_extents(tunnel(1)), (std::array<float, 3>{1.2f, 0.4f, 0.6f}));
    EXPECT_EQ(tunnel_extents(tunnel(1, true)), (std::array<float, 3>{1.2f, 0.4f, 1.2f}));
}

// The frame's particle work from the renderer's switches, without a GPU.
TEST(ParticleWork, PassesAndDrawsFollowTheModeCountAndTrails) {
    struct Case {
        const char* name;
        bool streamline;
        std::uint32_t n;
        bool advance, cohort, trails;
        float width;
        std::vector<ParticleDispatch> passes;
        std::vector<ParticleDraw> draws;
    };
    using enum ParticlePass;
    using enum ParticleDrawKind;
    const Case cases[] = {
        {"smoke", false, 8192, true, false, true, 3.5f, {{Advance, 128}}, {{Ribbons, 6, 8192 * 128}, {Sprites, 6, 8192}}},
        {"smoke flow 2", false, 8192, true, true, true, 3.5f, {{Cohort, 1}, {Advance, 128}},
         {{Ribbons, 6, 8192 * 128}, {Sprites, 6, 8192}}},
        {"smoke still", false, 8192, false, false, true, 3.5f, {}, {{Ribbons, 6, 8192 * 128}, {Sprites, 6, 8192}}},
        {"smoke without trails", false, 8192, true, false, false, 3.5f, {{Advance, 128}}, {{Sprites, 6, 8192}}},
        {"smoke thin", false, 8192, true, false, true, 0.0f, {{Advance, 128}}, {{Sprites, 6, 8192}}},
        {"ribbons", true, 128, true, false, true, 2.0f, {{Advance, 2}}, {{Ribbons, 6, 128 * 128}}},
        {"lines", true, 64, false, false, true, 1.0f, {}, {{Lines, 64 * 256, 1}}},
        {"no particles", false, 0, true, true, true, 3.5f, {}, {}},
    };
    for (const Case& c : cases) {
        ViewRenderer r;
        r.slice_groups[0] = SliceGroupSlot{};
        r.streamline_mode = c.streamline;
        r.particle_count = c.n;
        r.run_advance = c.advance;
        r.run_cohort = c.cohort;
        r.trails_on = c.trails;
        r.trail_width = c.width;
        EXPECT_EQ(particle_dispatches(r), c.passes) << c.name;
        EXPECT_EQ(particle_draws(r), c.draws) << c.name;
        // Without a bind group nothing runs, in slice mode no particle is drawn.
        r.slice_mode = true;
        EXPECT_TRUE(particle_draws(r).empty()) << c.name;
        r.slice_groups[0].reset();
        EXPECT_TRUE(particle_dispatches(r).empty()) << c.name;
    }
}

}  // namespace
}  // namespace kestrum
