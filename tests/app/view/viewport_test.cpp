// The GUI over the 3D view: grid points and the tunnel and level boxes on the screen, the legend's
// place, speed and palette cycle, and viewport_ui's choices in GUI frames with a synthetic
// pointer (the legend click, the axis marks' camera turn, when the wheel outlines show).
#include "app/view/viewport.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <memory>
#include <string>
#include <vector>

#include "app/panels/gui_frames.hpp"
#include "app/panels/splash.hpp"
#include "app/shell/app_state.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/view/overlay.hpp"
#include "geometry/mesh/mesh.hpp"
#include "platform/environment.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::PointerInput;

const ScreenRect kScreen{{0, 0}, {1600, 950}};

// Clip = (x, y, z, 1) of view space: screen = (800 + 800 x, 475 − 475 y); depth z in 0 … 1.
Mat4 flat_matrix() {
    Mat4 m{};
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    return m;
}

// A grid of 10 × 10 × 10 coarse cells, 0.1 view units each, its corner at the view origin.
ViewDomain grid(bool symmetric = false) {
    ViewDomain d;
    d.cells_per_d = 5.0;
    d.scale = 0.1;
    d.dims = {10, 10, 10};
    d.symmetric = symmetric;
    return d;
}

TEST(ProjectGridPoint, VisibleBetweenTheNearAndTheFarPlane) {
    const ViewDomain d = grid();
    struct Case {
        const char* name;
        GridPoint p;
        bool visible;
    };
    const Case cases[] = {
        {"inside", {5, 5, 5}, true},
        {"on the near plane (z = 0)", {5, 5, 0}, true},
        {"on the far plane (z = w)", {5, 5, 10}, true},
        {"just beyond the far plane", {5, 5, 10.001}, false},
        {"in front of the near plane", {5, 5, -0.001}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(project_grid_point(flat_matrix(), d, kScreen, c.p).has_value(), c.visible) << c.name;
    const auto p = project_grid_point(flat_matrix(), d, kScreen, {5, 5, 5});
    EXPECT_NEAR(p->x, 800 + 400, 1e-3);
    EXPECT_NEAR(p->y, 475 - 237.5, 1e-3);
}

TEST(ProjectedBox, EdgesAreCutAtTheNearPlaneAndDroppedBehindIt) {
    const ViewDomain d = grid();
    // Wholly inside: all twelve edges, uncut.
    EXPECT_EQ(projected_box_segments(flat_matrix(), d, kScreen, {1, 1, 1}, {4, 4, 4}).size(), 12u);
    // From z = −5 to 5 cells (view z −0.5 … 0.5): the four edges along z are cut at z = 0, the
    // four of the face behind the near plane are dropped.
    const auto cut = projected_box_segments(flat_matrix(), d, kScreen, {1, 1, -5}, {4, 4, 5});
    ASSERT_EQ(cut.size(), 8u);
    // Wholly in front of the near plane: nothing.
    EXPECT_TRUE(projected_box_segments(flat_matrix(), d, kScreen, {1, 1, -9}, {4, 4, -2}).empty());
    // A perspective camera looking into the box from inside: the edges crossing w = 0 are cut
    // where they leave the view, never drawn through the camera.
    Camera camera;
    camera.target = {0.5f, 0.5f, 0.5f};
    camera.distance = 0.2f;
    const Mat4 perspective = view_projection_matrix(camera, 1.6f, false);
    for (const auto& [a, b] : projected_box_segments(perspective, d, kScreen, {0, 0, 0}, {10, 10, 10})) {
        for (const ImVec2& p : {a, b}) {
            EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
            EXPECT_GE(p.x, -1e-2f);
            EXPECT_LE(p.x, 1600 + 1e-2f);
        }
    }
}

TEST(BoxOverlay, TunnelAndLevelBoxesWithTheirMirrors) {
    ViewDomain d = grid();
    d.levels = {{{2, 0, 0}, {4, 3, 2}}, {{3, 0, 1}, {2, 2, 1}}, {{3, 1, 1}, {1, 1, 1}}, {{3, 1, 1}, {0.5, 0.5, 0.5}}};
    const auto plain = overlay_boxes(d, true, true);
    ASSERT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain[0], (GridBox{{0, 0, 0}, {10, 10, 10}, IM_COL32(93, 148, 185, 255)}));
    EXPECT_EQ(plain[1].colour, IM_COL32(255, 215, 0, 255));
    EXPECT_EQ(plain[2].colour, IM_COL32(144, 238, 144, 255));
    EXPECT_EQ(plain[3].colour, IM_COL32(173, 216, 230, 255));
    EXPECT_EQ(plain[4].colour, IM_COL32(255, 215, 0, 255)) << "the 4th level box takes the first colour";

    d.symmetric = true;
    const auto mirrored = overlay_boxes(d, true, true);
    // Tunnel from −nz; the box on the plane as one box over both halves; the others with mirrors.
    EXPECT_EQ(mirrored[0].min, (GridPoint{0, 0, -10}));
    EXPECT_EQ(mirrored[1], (GridBox{{2, 0, -2}, {6, 3, 2}, IM_COL32(255, 215, 0, 255)}));
    EXPECT_EQ(mirrored[2], (GridBox{{3, 0, 1}, {5, 2, 2}, IM_COL32(144, 238, 144, 255)}));
    EXPECT_EQ(mirrored[3], (GridBox{{3, 0, -2}, {5, 2, -1}, IM_COL32(144, 238, 144, 255)}));
    EXPECT_EQ(mirrored.size(), 1u + 1u + 2u + 2u + 2u);

    EXPECT_EQ(overlay_boxes(d, false, false).size(), 0u);
    EXPECT_EQ(overlay_boxes(d, true, false).size(), 1u);
}

TEST(ViewportLegend, OffsetSpeedAndPaletteCycle) {
    EXPECT_EQ(legend_offset(true), -352.0f);
    EXPECT_EQ(legend_offset(false), -12.0f);

    AppState state = default_app_state();
    state.settings.speed_unit.set("ms");
    state.settings.speed = 60.0;
    EXPECT_NEAR(legend_speed_kmh(state, std::nullopt), 216.0, 1e-9);
    state.live_speed_target = 150.0;
    EXPECT_EQ(legend_speed_kmh(state, std::nullopt), 150.0);
    EXPECT_EQ(legend_speed_kmh(state, 90.0), 90.0);

    EXPECT_EQ(next_option_value(kColorMapOptions, "6"), "0");
    EXPECT_EQ(next_option_value(kColorMapOptions, "3"), "4");
    EXPECT_EQ(next_option_value(kColorMapOptions, "x"), "1") << "a value outside the table counts as the first";
    EXPECT_EQ(next_option_value(kPressureScaleOptions, "2"), "0");

    Settings pressure;
    pressure.view_mode.set("pressure");
    pressure.pressure_scale.set("2");
    pressure.color_map.set("3");
    step_legend_palette(pressure);
    EXPECT_EQ(pressure.pressure_scale.value(), "0");
    EXPECT_EQ(pressure.color_map.value(), "3");

    Settings slice;
    slice.view_mode.set("slice");
    slice.color_map.set("6");
    step_legend_palette(slice);
    EXPECT_EQ(slice.color_map.value(), "0");
    slice.color.set("1");  // the slice coloured by Cp steps the pressure palette
    step_legend_palette(slice);
    EXPECT_EQ(slice.pressure_scale.value(), "1");
}

// viewport_ui in GUI frames over a state with a model, a camera and a flow on display.
class ViewportUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        state.scene_source = SceneSource{};
        state.scene_source->mesh = std::make_shared<TriangleMesh>();
        state.settings.show_domain = false;
        batch.views.coarse_dims = {10, 10, 10};
    }
    void TearDown() override { drop_app_state(state); }

    // One frame; how many vertices the background layer (boxes, outlines) got.
    int frame(PointerInput pointer = {}) {
        int background = 0;
        gui.frame(
            [&] {
                inputs.state = &state;
                viewport_ui(inputs);
                background = ImGui::GetBackgroundDrawList()->VtxBuffer.Size;
            },
            pointer);
        return background;
    }

    GuiFrames gui;
    AppState state = default_app_state();
    ViewsCopy batch;
    ViewportInputs inputs;
};

TEST_F(ViewportUiTest, ALegendClickStepsThePaletteOfTheShownLegend) {
    state.show_panels = false;
    state.settings.view_mode.set("pressure");
    state.settings.pressure_scale.set("2");
    inputs.batch = &batch;
    const LegendLayout layout = legend_layout(kScreen, -12.0f);
    const ImVec2 on_bar{layout.bar.min.x + 7, layout.bar.min.y + 50};
    for (const bool down : {false, true, false}) frame({on_bar, down});
    EXPECT_EQ(state.settings.pressure_scale.value(), "0");
    EXPECT_EQ(inputs.legend.offset, -12.0f);
    ASSERT_TRUE(inputs.legend.speed_kmh.has_value());
    EXPECT_EQ(*inputs.legend.speed_kmh, 216.0);

    // Without a flow on display there is no legend and no speed for the video overlay.
    inputs.batch = nullptr;
    frame();
    EXPECT_FALSE(inputs.legend.speed_kmh.has_value());
}

TEST_F(ViewportUiTest, TheToolsHintShowsAtTheTopCentreWhileTheToolIsActive) {
    inputs.tool_hint = "Move · free · X/Y/Z = lock axis";
    frame();
    frame();  // a window that fits its content is placed once its size is known
    ASSERT_TRUE(GuiFrames::shown("tool hint"));
    const ImRect label = GuiFrames::rect_of("tool hint");
    EXPECT_FLOAT_EQ(label.Min.y, 14.0f);
    EXPECT_NEAR(0.5f * (label.Min.x + label.Max.x), 800.0f, 0.5f);
    inputs.tool_hint.reset();
    frame();
    EXPECT_FALSE(GuiFrames::shown("tool hint"));
}

TEST_F(ViewportUiTest, TheSplashShowsOverTheViewUnlessSwitchedOff) {
    const auto kept = platform::env_value("KESTRUM_NO_SPLASH");
    const SplashClock clock = splash_clock();
    ASSERT_TRUE(platform::remove_env("KESTRUM_NO_SPLASH").has_value());
    splash_clock() = SplashClock{};
    frame();
    frame();  // a window that fits its content is placed once its size is known
    const bool shown = GuiFrames::shown("##splash");
    const float width = GuiFrames::rect_of("##splash").GetWidth();
    ASSERT_TRUE(platform::set_env("KESTRUM_NO_SPLASH", "").has_value());
    frame();
    const bool shown_when_off = GuiFrames::shown("##splash");
    splash_clock() = clock;
    if (kept) {
        (void)platform::set_env("KESTRUM_NO_SPLASH", *kept);
    } else {
        (void)platform::remove_env("KESTRUM_NO_SPLASH");
    }
    EXPECT_TRUE(shown);
    EXPECT_NEAR(width, 280.0f, 0.5f) << "a fifth of a 1600-point view, at most 280";
    EXPECT_FALSE(shown_when_off);
}

TEST_F(ViewportUiTest, AClickOnAnAxisMarkFillsTheSlot) {
    inputs.camera = Camera{};
    inputs.camera->yaw = 0.0f;
    inputs.camera->pitch = 0.0f;
    const ImVec2 c = axis_marks_centre(kScreen, -352.0f);
    for (const bool down : {false, true}) frame({{c.x, c.y - 38}, down});
    EXPECT_FALSE(inputs.axis_marks.has_value());
    frame({{c.x, c.y - 38}, false});
    ASSERT_TRUE(inputs.axis_marks.has_value());
    EXPECT_NEAR(inputs.axis_marks->pitch, 1.553f, 1e-6f);
    // Without a model the marks are not shown.
    state.scene_source.reset();
    inputs.axis_marks.reset();
    for (const bool down : {false, true, false}) frame({{c.x, c.y - 38}, down});
    EXPECT_FALSE(inputs.axis_marks.has_value());
}

TEST_F(ViewportUiTest, WheelOutlinesOverAFlowOnlyOnAMovingGroundWithTheSectionOpen) {
    const std::vector<WheelInView> wheels{WheelInView{{0.3, 0.2, 0.3}, {0, 0, 1}, 0.1, 0.05, true}};
    inputs.wheels = &wheels;
    inputs.view_proj = flat_matrix();
    struct Case {
        const char* name;
        bool batch;
        const char* floor;
        bool wheels_open;
        bool drawn;
    };
    const Case cases[] = {
        {"no flow, fixed floor", false, "1", false, true},
        {"no flow, moving ground", false, "2", false, true},
        {"flow, moving ground, section closed", true, "2", false, false},
        {"flow, moving ground, section open", true, "2", true, true},
        {"flow, fixed floor, section open", true, "1", true, false},
    };
    for (const Case& c : cases) {
        inputs.batch = c.batch ? &batch : nullptr;
        state.settings.floor.set(c.floor);
        state.wheels_open = c.wheels_open;
        EXPECT_EQ(frame() > 0, c.drawn) << c.name;
    }
}

TEST(VideoOverlay, RepeatsTheMarksAndTheLegendTheViewportShowed) {
    GuiFrames gui;
    Settings settings;
    struct Case {
        const char* name;
        LegendInfo legend;
        std::optional<CameraAngles> camera;
        bool model;
        bool marks, shown_legend;
    };
    const Case cases[] = {
        {"both", {-12.0f, 150.0}, CameraAngles{0.1f, 0.2f}, true, true, true},
        {"no legend in that frame", {-352.0f, std::nullopt}, CameraAngles{0.1f, 0.2f}, true, true, false},
        {"no model", {-12.0f, 150.0}, CameraAngles{0.1f, 0.2f}, false, false, true},
        {"no camera", {-12.0f, std::nullopt}, std::nullopt, true, false, false},
    };
    for (const Case& c : cases) {
        gui.frame([&] { video_overlay_pass(settings, c.legend, c.camera, c.model, 1.0f); });
        EXPECT_EQ(GuiFrames::shown("##axis marks"), c.marks) << c.name;
        EXPECT_EQ(GuiFrames::shown("##legend"), c.shown_legend) << c.name;
        if (c.marks) {
            EXPECT_NEAR(GuiFrames::rect_of("##axis marks").Max.x, 1600 + c.legend.offset - 40, 1e-3) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrum
