// The Visualization column: its heights and grid columns, the texts of its rows and of the
// mode options, and its widgets driven with the pointer in headless GUI frames.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/panels/mode_options.hpp"
#include "app/panels/visualization_panel.hpp"
#include "gui_frames.hpp"
#include "panel_clicks.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;

// The rows fit a column of the height less 235, at least 120, and options of the height less 480,
// at least 35: 600 gives 365 and 120, while 500 gives 265 and, since 20 is too little, 35. The
// forces area fits the column less the options less 8, at least 60: 765 - 300 - 8 = 457, but 120 -
// 100 - 8 = 12 becomes 60.
TEST(VisualizationSection, HeightsFollowTheDrawingArea) {
    struct Case {
        float height;
        float column, options;
    };
    const Case cases[] = {
        {1000.0f, 765.0f, 520.0f},
        {500.0f, 265.0f, 35.0f},
        {355.0f, 120.0f, 35.0f},
        {200.0f, 120.0f, 35.0f},
        {600.0f, 365.0f, 120.0f},
    };
    for (const Case& c : cases) {
        const VisualizationHeights h = visualization_heights(c.height);
        EXPECT_FLOAT_EQ(h.column, c.column) << c.height;
        EXPECT_FLOAT_EQ(h.options, c.options) << c.height;
    }
    EXPECT_FLOAT_EQ(forces_area_height(765.0f, 300.0f), 457.0f);
    EXPECT_FLOAT_EQ(forces_area_height(265.0f, 35.0f), 222.0f);
    EXPECT_FLOAT_EQ(forces_area_height(120.0f, 100.0f), 60.0f);
    EXPECT_FLOAT_EQ(rounded_drawing_height(0.01f, 1000.01f), 1000.0f);
}

// The values fit half of the width less 10, held between 60 and 130: 200 gives 95, 100 would give
// 45 and is raised to 60, 400 would give 195 and is cut to 130.
TEST(VisualizationSection, GridColumnsTakeHalfTheWidthWithinBounds) {
    EXPECT_FLOAT_EQ(grid_column_width(100.0f), 60.0f);
    EXPECT_FLOAT_EQ(grid_column_width(200.0f), 95.0f);
    EXPECT_FLOAT_EQ(grid_column_width(400.0f), 130.0f);
    EXPECT_FLOAT_EQ(grid_column_width(kVisualizationWidth), 130.0f);
}

// -1.25 is a tie at one decimal and must read -1.3, so halves round away from zero. Plain printf
// rounding would usually give -1.2.
TEST(VisualizationPanel, RowTexts) {
    EXPECT_EQ(position_label(2.5), "Position \u00b7 2.5 D");
    EXPECT_EQ(position_label(-1.25), "Position \u00b7 -1.3 D");
    EXPECT_EQ(camera_button_label(false), "Camera: perspective 50 mm");
    EXPECT_EQ(camera_button_label(true), "Camera: orthographic");
}

// Only in the slice mode does the color setting decide. The pressure mode counts as pressure
// whatever the color is, and the other modes do not even with color "1".
TEST(VisualizationPanel, PressureColouringPicksThePressurePalettes) {
    struct Case {
        const char* mode;
        const char* color;
        bool pressure;
    };
    const Case cases[] = {
        {"slice", "1", true}, {"slice", "0", false}, {"pressure", "0", true}, {"pressure", "1", true},
        {"smoke", "1", false}, {"lines", "1", false}, {"vortex", "1", false},
    };
    for (const Case& c : cases) {
        Settings s;
        // Asserted, because a value that was not accepted would leave the old one in place and the
        // row would test the wrong mode.
        ASSERT_TRUE(s.view_mode.set(c.mode));
        ASSERT_TRUE(s.color.set(c.color));
        EXPECT_EQ(pressure_colouring(s), c.pressure) << c.mode << " " << c.color;
    }
}

// The particle slider is logarithmic, 50k times 20 to the power of its value: 0.5 gives 50,000 x
// 4.472 = 223,607. Values below 0 count as 0. The threshold is 10 to the power of its value, with
// one decimal below ten and none from there on: 0.5 gives 3.2 and 1.5 gives 32.
TEST(ModeOptions, VortexLabels) {
    EXPECT_EQ(particles_label(0.0), "Particles \u00b7 50k");
    EXPECT_EQ(particles_label(1.0), "Particles \u00b7 1.0M");
    EXPECT_EQ(particles_label(0.5), "Particles \u00b7 224k");  // 223,607
    EXPECT_EQ(particles_label(-3.0), "Particles \u00b7 50k");
    EXPECT_EQ(threshold_label(1.0), "Threshold \u00b7 10");
    EXPECT_EQ(threshold_label(0.5), "Threshold \u00b7 3.2");
    EXPECT_EQ(threshold_label(1.5), "Threshold \u00b7 32");
    EXPECT_EQ(threshold_label(0.0), "Threshold \u00b7 1.0");
    EXPECT_EQ(lifetime_label(0.0), "Lifetime \u00b7 Off");
    EXPECT_EQ(lifetime_label(2.5), "Lifetime \u00b7 2.50 D/U");
    EXPECT_EQ(point_size_label(3.5), "Point size \u00b7 3.5 px");
}

TEST(ModeOptions, TrailLengthMovesInStepsOfTwo) {
    struct Case {
        double stored, shown;
    };
    const Case cases[] = {{255.0, 256.0}, {300.0, 256.0}, {24.0, 24.0}, {25.0, 26.0}, {23.0, 24.0},
                          {-5.0, 0.0},    {1.0, 2.0},     {0.9, 0.0},   {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    for (const Case& c : cases) EXPECT_EQ(trail_length_step(c.stored), c.shown) << c.stored;
}

// A started run is needed in both flows. The mean counts only for "avg": "live" is enabled without
// it, and a ready mean does not help a run that has not started.
TEST(ModeOptions, UpdateWaitsForAStepAndForTheMeanWithTheTimeAveragedFlow) {
    struct Case {
        bool started;
        const char* flow;
        bool mean_ready;
        bool enabled;
    };
    const Case cases[] = {
        {false, "live", true, false}, {true, "live", false, true}, {false, "avg", true, false},
        {true, "avg", false, false},  {true, "avg", true, true},
    };
    for (const Case& c : cases) EXPECT_EQ(update_enabled(c.started, c.flow, c.mean_ready), c.enabled) << c.flow;
}

TEST(ModeOptions, FlowOneShowsTheSpeedAndFlowTwoAlsoPlayStop) {
    EXPECT_EQ(particle_playback("live"), PlaybackControl::None);
    EXPECT_EQ(particle_playback("flow1"), PlaybackControl::SpeedOnly);
    EXPECT_EQ(particle_playback("early"), PlaybackControl::PlayAndSpeed);
}

// ---- in GUI frames ----

constexpr const char* kWindow = "visualization test";

// GoogleTest builds a new fixture for each test, so each starts from the default state. The tests
// change the state directly, draw the panel through gui and read back what the widgets did to it.
class PanelFrames : public ::testing::Test {
protected:
    void TearDown() override { drop_app_state(state); }

    // The panel in a window as wide as the column.
    std::function<void()> panel(const std::function<void()>& after = {}) {
        // Copies `after`, so the returned function may outlive the argument. What `after` itself
        // captures by reference must still live whenever a frame is drawn.
        return [this, after] {
            ImGui::SetNextWindowPos({20, 20});
            ImGui::SetNextWindowSize({kVisualizationWidth + 20.0f, 900.0f});
            ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
            visualization_panel(state);
            // Runs before End, while the panel's window is current, so that widget ids worked out
            // here start from the same id stack as the panel's own.
            if (after) after();
            ImGui::End();
        };
    }

    GuiFrames gui;
    AppState state = default_app_state();
};

TEST_F(PanelFrames, TheCameraButtonFlipsTheProjectionAtOnce) {
    ImGuiID camera = 0;
    // The id is taken anew while drawing, since it depends on the window. With "###" ImGui hashes
    // only that last part, so the id stays the same when the label changes from perspective to
    // orthographic.
    const auto draw = panel([&] { camera = test::grid_item_id("camera", 0, "###camera"); });
    const auto at = test::point_over(gui, draw, kWindow, camera);
    ASSERT_TRUE(at.has_value());
    bool in_click_frame = false;
    // Reads the setting from within the click rather than after it, so a change that came only in
    // a later frame would leave the flag false.
    test::click_at(gui, draw, *at, [&] { in_click_frame = state.settings.orthographic; });
    EXPECT_TRUE(in_click_frame);
    test::click_at(gui, draw, *at);
    EXPECT_FALSE(state.settings.orthographic) << "a second click switches back";
    EXPECT_FALSE(state.default_camera_request);
}

TEST_F(PanelFrames, TheLongLabelsOfTheGridCellsHaveShortFormsThatFit) {
    struct Case {
        const char* full;
        std::string shown;
        float frame_extra;  // what the widget adds to its text's width
    };
    // The checks run inside a frame, because the font, the style and the width left for the panel
    // are known only there.
    gui.frame(panel([&] {
        const ImGuiStyle& style = ImGui::GetStyle();
        // A combo box holds a square arrow button as wide as the frame is high, beside its padded
        // text. A button adds only the padding on its two sides.
        const float combo_extra = ImGui::GetFrameHeight() + 3.0f * style.FramePadding.x;
        const float button_extra = 2.0f * style.FramePadding.x;
        const float cell = grid_column_width(ImGui::GetContentRegionAvail().x);
        const Case cases[] = {
            {"Pressure coefficient Cp", short_option_label("Pressure coefficient Cp"), combo_extra},
            {"Velocity magnitude", short_option_label("Velocity magnitude"), combo_extra},
            {"Camera: perspective 50 mm", std::string(camera_button_short_label(false)), button_extra},
            {"Camera: orthographic", std::string(camera_button_short_label(true)), button_extra},
        };
        for (const Case& c : cases) {
            EXPECT_LE(ImGui::CalcTextSize(c.shown.c_str()).x + c.frame_extra, cell) << c.full << " as " << c.shown;
            EXPECT_NE(c.shown, c.full);
        }
        // Shows first that the full label does not fit at normal size. Otherwise the narrower font
        // checked below would not be needed and the check would prove little.
        const float full = ImGui::CalcTextSize("Camera: perspective 50 mm").x + button_extra;
        EXPECT_GT(full, cell) << "the full label needs it";
        // At the panel's own width the camera button still reads in full, in a narrower font.
        const float text_width = full - button_extra;
        // Both widths are passed without the button's padding, since the font scale narrows the
        // text and not the padding.
        const CameraButtonText text = camera_button_text(false, text_width, cell - button_extra);
        EXPECT_EQ(text.label, "Camera: perspective 50 mm");
        EXPECT_LE(text_width * text.font_scale + button_extra, cell);
    }));
}

// The scale is the available width over the full width, at most 1. 141 / 200 = 0.705 still keeps
// the full label, 139 / 200 = 0.695 does not, so the limit lies between them. The short label
// comes at scale 1, even with no width at all.
TEST(CameraButtonText, NarrowsTheFontBeforeItShortensTheLabel) {
    struct Case {
        bool orthographic;
        float full_width;
        float available;
        std::string_view label;
        float scale;
    };
    const Case cases[] = {
        {false, 150.0f, 200.0f, "Camera: perspective 50 mm", 1.0f},
        {false, 200.0f, 200.0f, "Camera: perspective 50 mm", 1.0f},
        {false, 200.0f, 180.0f, "Camera: perspective 50 mm", 0.9f},
        {true, 200.0f, 141.0f, "Camera: orthographic", 0.705f},
        {false, 200.0f, 139.0f, "Perspective 50 mm", 1.0f},
        {true, 200.0f, 100.0f, "Orthographic", 1.0f},
        {false, 200.0f, 0.0f, "Perspective 50 mm", 1.0f},
    };
    for (const Case& c : cases) {
        const CameraButtonText text = camera_button_text(c.orthographic, c.full_width, c.available);
        EXPECT_EQ(text.label, c.label) << c.available;
        EXPECT_FLOAT_EQ(text.font_scale, c.scale) << c.available;
    }
}

TEST_F(PanelFrames, ResetViewRaisesTheRequestInTheSameFrame) {
    ImGuiID reset = 0;
    // Reset view sits in the cell after the camera button, hence index 1 in the same grid.
    const auto draw = panel([&] { reset = test::grid_item_id("camera", 1, "Reset view"); });
    const auto at = test::point_over(gui, draw, kWindow, reset);
    ASSERT_TRUE(at.has_value());
    bool in_click_frame = false;
    test::click_at(gui, draw, *at, [&] { in_click_frame = state.default_camera_request; });
    EXPECT_TRUE(in_click_frame);
    // The neighbouring camera button must not have taken the click.
    EXPECT_FALSE(state.settings.orthographic);
}

TEST_F(PanelFrames, AClosedSectionDrawsOnlyItsHeader) {
    state.right_open = false;
    state.settings.view_mode.set("slice");
    state.settings.position = 50.0;  // far beyond the default range: drawing the slider would pull it in
    // Draws the section itself rather than the panel, as the header and its open state are what is
    // tested.
    gui.frame([&] {
        ImGui::Begin(kWindow);
        visualization_section(state);
        ImGui::End();
    });
    EXPECT_EQ(state.settings.position, 50.0);
    EXPECT_FALSE(state.default_camera_request);
    EXPECT_EQ(state.streamline_request, 0u);
    state.right_open = true;
    gui.frame([&] {
        ImGui::Begin(kWindow);
        visualization_section(state);
        ImGui::End();
    });
    // The counterpart to the closed case: the same 50 is now pulled to the slider's upper end, so
    // the unchanged value above really came from the slider not being drawn.
    EXPECT_DOUBLE_EQ(state.settings.position, 5.9) << "open, the slice slider shows";
}

// The height of the options' scroll area after a few frames in a drawing area `height` high.
float options_area_height(GuiFrames& gui, AppState& state, float height) {
    // ImGui sizes an automatic window from the contents measured in the frame before, so the
    // height needs a few frames to settle.
    for (int frame = 0; frame < 4; ++frame) {
        gui.frame([&] {
            ImGui::GetIO().DisplaySize.y = height;
            // Gives the automatic window a fixed content width; the 0 leaves its height to the
            // contents.
            ImGui::SetNextWindowContentSize(ImVec2(kVisualizationWidth, 0.0f));
            ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
            visualization_section(state);
            ImGui::End();
        });
    }
    // A child window's name also holds its parent's name and an id, so the label is searched for
    // within it. Active leaves out windows that the last frame did not draw.
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (window->Active && std::string_view(window->Name).find("##visualization options") != std::string_view::npos)
            return window->Size.y;
    }
    // No window has this height, so a missing area fails every check made on the result.
    return -1.0f;
}

// The limits are those of the heights test: 520 at a height of 1000 and 35 at 500. The second call
// goes on with the same window, so an area that has once been tall must also shrink again.
TEST_F(PanelFrames, TheOptionsAreaShrinksToItsContentsUpToTheLimit) {
    state.settings.view_mode.set("vortex");
    const float tall = options_area_height(gui, state, 1000.0f);
    EXPECT_GT(tall, 100.0f);
    EXPECT_LT(tall, 520.0f) << "the vortex options need less than the limit";
    EXPECT_FLOAT_EQ(options_area_height(gui, state, 500.0f), 35.0f) << "taller contents scroll in 35 points";
}

TEST_F(PanelFrames, TheSlicePositionStaysInTheRangeTheViewKeeps) {
    state.settings.view_mode.set("slice");
    state.settings.position = 4.0;
    state.slice_range = std::pair{0.1, 9.9};
    gui.frame(panel());
    EXPECT_EQ(state.settings.position, 4.0);
    // The view's range for another plane arrives with the next frame.
    state.settings.plane.set("2");
    // The position is still 4.0 from the wider range, so drawing the slider has to bring it down
    // to 2.5.
    state.slice_range = std::pair{-2.5, 2.5};
    gui.frame(panel());
    EXPECT_EQ(state.settings.position, 2.5);
    state.slice_range.reset();
    state.settings.position = -1.0;
    gui.frame(panel());
    EXPECT_DOUBLE_EQ(state.settings.position, 0.1) << "without a grid the slider runs from 0.1 to 5.9";
    // Outside the slice view the slider is not drawn and nothing is pulled.
    state.settings.view_mode.set("smoke");
    state.settings.position = 40.0;
    gui.frame(panel());
    EXPECT_EQ(state.settings.position, 40.0);
}

TEST_F(PanelFrames, EachModeTouchesOnlyItsOwnSettings) {
    // Values outside every range: a mode pulls in only those of its own sliders.
    const auto out_of_range = [this] {
        // 255 lies within the trail's range but between two steps, so its slider turns it into
        // 256. The other two are too large and would become 20 and 6.
        state.settings.ptrail_len = 255.0;
        state.settings.lines_count = 50.0;
        state.settings.vortex_size = 9.0;
    };
    struct Case {
        const char* mode;
        double trail, lines, vortex_size;
    };
    // Each row differs from the starting values in at most one place, its own mode's. The pressure
    // mode has none of these sliders and leaves all three alone.
    const Case cases[] = {
        {"smoke", 256.0, 50.0, 9.0},
        {"lines", 255.0, 20.0, 9.0},
        {"vortex", 255.0, 50.0, 6.0},
        {"pressure", 255.0, 50.0, 9.0},
    };
    for (const Case& c : cases) {
        // Set again for every mode, because the mode before may have pulled one of the values in.
        out_of_range();
        state.settings.view_mode.set(c.mode);
        gui.frame(panel());
        EXPECT_EQ(state.settings.ptrail_len, c.trail) << c.mode;
        EXPECT_EQ(state.settings.lines_count, c.lines) << c.mode;
        EXPECT_EQ(state.settings.vortex_size, c.vortex_size) << c.mode;
    }
}

TEST_F(PanelFrames, TheNozzleHeaderKeepsItsStateAcrossParticlesAndStreamlines) {
    ImGuiID header = 0;
    // The id is formed from the title at the window's own level. ImGui keeps a header's open state
    // under its id, so both views share the state as long as they use the same one.
    const auto draw = panel([&] { header = ImGui::GetID(kNozzleTitle); });
    const auto at = test::point_over(gui, draw, kWindow, header);
    ASSERT_TRUE(at.has_value());
    test::click_at(gui, draw, *at);
    // Collapsed in the particle view: the streamline view's sliders stay hidden too.
    state.settings.view_mode.set("lines");
    state.settings.lines_count = 50.0;
    gui.frame(draw);
    // With the header open, this view would pull 50 down to 20. The value staying put shows that
    // the slider was not drawn.
    EXPECT_EQ(state.settings.lines_count, 50.0);
}

TEST_F(PanelFrames, TheIntervalFieldShowsOnlyWithEveryNAndStaysInRange) {
    state.settings.view_mode.set("lines");
    struct Case {
        const char* refresh;
        double stored, after;
    };
    // The first two rows store the same 0.01: without the field it stays, with the field it rises
    // to the lower limit of 0.1. The upper limit is 1000, and 2.5 lies within and is kept.
    const Case cases[] = {
        {"manual", 0.01, 0.01},
        {"interval", 0.01, 0.1},
        {"interval", 5000.0, 1000.0},
        {"interval", 2.5, 2.5},
    };
    for (const Case& c : cases) {
        state.settings.lines_refresh.set(c.refresh);
        state.settings.lines_every_du = c.stored;
        gui.frame(panel());
        EXPECT_EQ(state.settings.lines_every_du, c.after) << c.refresh << " " << c.stored;
    }
}

TEST_F(PanelFrames, UpdateCountsARecomputeOnceTheRunHasAStep) {
    state.settings.view_mode.set("lines");
    ImGuiID update = 0;
    const auto draw = panel([&] { update = ImGui::GetID("Update"); });
    // Disabled before the first step: not even hovered.
    EXPECT_FALSE(test::point_over(gui, draw, kWindow, update).has_value());
    RunStats run;
    run.steps = 0;
    state.run_info = run;
    EXPECT_FALSE(test::point_over(gui, draw, kWindow, update).has_value()) << "a run at step 0 has not started";
    // Changes the state's own copy; `run` was copied in above and no longer matters.
    state.run_info->steps = 40;
    const auto at = test::point_over(gui, draw, kWindow, update);
    ASSERT_TRUE(at.has_value());
    test::click_at(gui, draw, *at);
    EXPECT_EQ(state.streamline_request, 1u);
    test::click_at(gui, draw, *at);
    // The request is a count and not a flag, so a second click remains visible as a further
    // request.
    EXPECT_EQ(state.streamline_request, 2u);
    // The time-averaged flow waits for its mean, which no run has yet.
    state.settings.lines_flow.set("avg");
    EXPECT_FALSE(test::point_over(gui, draw, kWindow, update).has_value());
}

TEST(StreamlineOptions, TheMeanStatusLineShowsWithTheTimeAveragedFlowOnly) {
    GuiFrames gui;
    AppState state = default_app_state();
    ModeOptionsFrame frame;
    frame.simulation_started = true;
    frame.mean_flow_status = "Waiting for flow samples";
    // The line adds one hint row under the Update row.
    const auto height_with = [&](const char* flow) {
        // The lambda holds state and frame by reference, so each call draws with the status text
        // that frame has at that moment.
        state.settings.lines_flow.set(flow);
        float height = 0.0f;
        gui.frame([&] {
            ImGui::Begin("lines", nullptr, ImGuiWindowFlags_NoSavedSettings);
            // The group makes all the options one item, whose rectangle after EndGroup gives their
            // total height.
            ImGui::BeginGroup();
            streamline_options(state, frame);
            ImGui::EndGroup();
            height = ImGui::GetItemRectSize().y;
            ImGui::End();
        });
        return height;
    };
    const float live = height_with("live");
    const float averaged = height_with("avg");
    EXPECT_GT(averaged, live + 8.0f);
    frame.mean_flow_status = "";
    // Equal heights also show that the extra height above came from the status line and not from
    // the choice of flow.
    EXPECT_FLOAT_EQ(height_with("avg"), live) << "an empty status shows nothing";
    // There is no fixture here to do this. The checks above are all EXPECT, which carry on after a
    // failure, so this line is still reached.
    drop_app_state(state);
}

}  // namespace
}  // namespace kestrum
