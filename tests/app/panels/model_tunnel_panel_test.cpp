// The "Model & tunnel" panel as the top bar draws it, in Dear ImGui frames with synthetic
// pointer input: the colours of its notes and warnings, the live wind speed slider with its
// range and its guard against a click that closes a list, the stop value, the chosen level
// that stays, the wheels group and the panel's frame.
#include <gtest/gtest.h>

#include <cfloat>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/panels/model_tunnel_panel.hpp"
#include "app/panels/top_bar.hpp"
#include "app/panels/wheels_group.hpp"
#include "app/sim/run_setup.hpp"
#include "gui_frames.hpp"
#include "support/panel_vertices.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::PointerInput;

// Red goes with up and front on one axis, orange with a run in another solver mode. The values are
// compared with the colours in the drawn vertices, so they must match the panel's exactly.
constexpr ImU32 kRed = IM_COL32(255, 122, 122, 255);
constexpr ImU32 kOrange = IM_COL32(255, 181, 71, 255);
constexpr ImU32 kLiveDot = IM_COL32(62, 198, 255, 255);

constexpr const char* kPanel = "Model & tunnel";

bool colour_drawn(ImU32 colour) { return test::colour_drawn(kPanel, colour); }
std::optional<test::SliderPlace> live_slider() { return test::only_slider(kPanel); }
std::vector<const ImGuiWindow*> panel_windows() { return test::windows_rooted_at(kPanel); }

// Draws the panel through top_bar with a state the tests edit between frames, then reads back the
// drawn windows and the state. Nothing of the panel is called directly here.
class ModelTunnelPanel : public ::testing::Test {
protected:
    // The body runs before the members are destroyed, so the state is dropped while gui_ still
    // exists.
    ~ModelTunnelPanel() override { drop_app_state(state_); }

    // In each frame before_ runs ahead of the bar and extra after it. The order matters to the
    // test with the list: what before_ closes is already closed when the panel is drawn, what
    // extra draws comes after the panel.
    void frames(int count, PointerInput pointer = {}, const std::function<void()>& extra = {}) {
        for (int i = 0; i < count; ++i) {
            gui_.frame([&] {
                if (before_) before_();
                top_bar(state_, 0);
                if (extra) extra();
            }, pointer);
        }
    }

    GuiFrames gui_;
    AppState state_ = default_app_state();
    std::function<void()> before_;
};

TEST_F(ModelTunnelPanel, NotesAndWarningsShowInTheirColours) {
    struct Case {
        const char* up;
        const char* front;
        std::optional<std::string> running;
        const char* solver;
        bool red;
        bool orange;
    };
    // The last two rows differ only in the running mode: the orange note needs a run and a mode
    // other than the chosen one, so choosing the running mode again removes it.
    const std::vector<Case> cases = {
        {"+x", "-x", std::nullopt, "fast", true, false},
        {"+y", "-y", std::nullopt, "fast", true, false},
        {"+z", "-y", std::nullopt, "fast", false, false},
        {"+z", "-y", "fast", "mid", false, true},
        {"+z", "-y", "mid", "mid", false, false},
    };
    for (const Case& c : cases) {
        state_.settings.up.set(c.up);
        state_.settings.front.set(c.front);
        state_.settings.solver_mode.set(c.solver);
        state_.running_solver_mode = c.running;
        // The fixture's windows live on from row to row, so a few frames are drawn before the
        // colours are read.
        frames(3);
        EXPECT_EQ(colour_drawn(kRed), c.red) << c.up << " " << c.front;
        EXPECT_EQ(colour_drawn(kOrange), c.orange) << c.running.value_or("no run") << " / " << c.solver;
    }
}

TEST_F(ModelTunnelPanel, TheLiveSliderSpansTheRunsRangeInTheChosenUnit) {
    struct Case {
        const char* unit;
        // In km/h whatever the unit is: 108 to 288 km/h reads as 30 to 80 m/s.
        std::optional<std::pair<double, double>> range;
        bool at_right_end;
        // In the row's unit, as the setting itself is: the right end in mph is 330 / 1.609344,
        // about 205.05.
        double speed;
        bool dot;
    };
    const std::vector<Case> cases = {
        {"kmh", std::nullopt, false, 30.0, false},
        {"kmh", std::nullopt, true, 330.0, false},
        {"ms", std::pair(108.0, 288.0), false, 30.0, true},
        {"ms", std::pair(108.0, 288.0), true, 80.0, true},
        {"mph", std::nullopt, true, 330.0 / 1.609344, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.unit << (c.range ? " during a run" : "") << (c.at_right_end ? " right" : " left"));
        state_.settings.speed_unit.set(c.unit);
        // Starts at 150 km/h, written in the row's unit (about 41.7 for m/s). This lies inside
        // both ranges, so the slider has to move to reach either end.
        state_.settings.speed = 150.0 / speed_kmh_of(1.0, c.unit);
        state_.live_speed_range = c.range;
        frames(3);
        EXPECT_EQ(colour_drawn(kLiveDot), c.dot);
        const auto slider = live_slider();
        ASSERT_TRUE(slider.has_value());
        // One point inside the frame, so that the press still hits the slider; the value must
        // nevertheless be the exact end of the range.
        const ImVec2 at(c.at_right_end ? slider->frame.Max.x - 1.0f : slider->frame.Min.x + 1.0f, slider->y);
        // Hover, press and hold, release. Without the hovering frame the press would arrive
        // together with the pointer.
        frames(1, {at, false});
        frames(2, {at, true});
        frames(2, {at, false});
        EXPECT_NEAR(state_.settings.speed, c.speed, 1e-9);
        frames(1);  // the pointer leaves
    }
}

TEST_F(ModelTunnelPanel, AClickThatClosesAListDoesNotMoveTheLiveSlider) {
    // The state of the list when the button goes down: none at all, still open, or closed earlier
    // in that same frame.
    enum class List { None, OpenThisFrame, ClosedThisFrame };
    struct Case {
        List list;
        bool moves;
    };
    const std::vector<Case> cases = {{List::None, true}, {List::OpenThisFrame, false}, {List::ClosedThisFrame, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.list));
        // Far from the 30 at the slider's left end, so a click that got through cannot be mistaken
        // for an unchanged value.
        state_.settings.speed = 216.0;
        before_ = nullptr;
        frames(3);
        const auto slider = live_slider();
        ASSERT_TRUE(slider.has_value());
        const ImVec2 at(slider->frame.Min.x + 1.0f, slider->y);
        // A list of the test's own, away from the panel, stands for an open combo box list.
        const auto list = [] {
            // Opened only when it is not open yet, so the lambda can run in each frame without
            // opening the list anew.
            if (!ImGui::IsPopupOpen("test list")) ImGui::OpenPopup("test list");
            ImGui::SetNextWindowPos(ImVec2(900, 700));
            if (ImGui::BeginPopup("test list")) {
                ImGui::TextUnformatted("an entry");
                ImGui::EndPopup();
            }
        };
        // Open for a while, as a list is before the click that closes it.
        if (c.list != List::None) frames(3, {at, false}, list);
        if (c.list == List::ClosedThisFrame) {
            // Closes the list before the panel is drawn in the frame of the press. The panel then
            // finds no open list, so the guard also has to know of the one from the frame before.
            before_ = [] {
                if (ImGui::BeginPopup("test list")) {
                    ImGui::CloseCurrentPopup();
                    ImGui::EndPopup();
                }
            };
        }
        // When the list is closed in this frame the lambda must not run, as it would open the list
        // again. The empty function draws nothing after the bar.
        frames(1, {at, true}, c.list == List::OpenThisFrame ? list : std::function<void()>());
        before_ = nullptr;
        frames(1, {at, false});
        frames(1);
        if (c.moves)
            EXPECT_EQ(state_.settings.speed, 30.0);
        else
            EXPECT_EQ(state_.settings.speed, 216.0);
    }
}

TEST_F(ModelTunnelPanel, AtStepKeepsWholeStepsAndOtherRulesLeaveTheValue) {
    struct Case {
        const char* rule;
        double stop_n;
        double kept;
    };
    // 10.7 loses its fraction and becomes 10; 0.3 would become 0 and is raised to 1. Under the
    // other rules the same numbers stay, fractions included.
    const Case cases[] = {{"steps", 10.7, 10.0}, {"steps", 0.3, 1.0}, {"time", 10.7, 10.7}, {"never", 0.3, 0.3}};
    for (const Case& c : cases) {
        state_.settings.stop_when.set(c.rule);
        state_.settings.stop_n = c.stop_n;
        // Drawing the panel is enough to correct the setting; no input is given.
        frames(2);
        EXPECT_EQ(state_.settings.stop_n, c.kept) << c.rule << " " << c.stop_n;
    }
}

// The live slider and the stop value show halves rounded away from zero, as every other shown
// number does; printf's rounding would show "54 km/h", "120 km/h", "2.2" and "1.2".
TEST_F(ModelTunnelPanel, TheFieldsShowHalvesRoundedAwayFromZero) {
    struct Case {
        double kmh;
        const char* rule;
        double stop_n;
        // Written without spaces, because the search runs over the glyphs that were drawn and a
        // space draws none.
        const char* speed_text;
        const char* stop_text;
    };
    // These values are exact in binary, so they are true halves: printf would take each to the
    // even neighbour, 54.5 to 54 and 2.25 to 2.2.
    const Case cases[] = {
        {54.5, "time", 2.25, "55km/h", "2.3min"},
        {120.5, "pass", 1.25, "121km/h", "1.3flow-throughs"},
    };
    for (const Case& c : cases) {
        state_.settings.speed_unit.set("kmh");
        state_.settings.speed = c.kmh;
        state_.settings.stop_when.set(c.rule);
        state_.settings.stop_n = c.stop_n;
        frames(3);
        const std::string drawn = test::drawn_glyphs(kPanel);
        EXPECT_NE(drawn.find(c.speed_text), std::string::npos) << drawn;
        EXPECT_NE(drawn.find(c.stop_text), std::string::npos) << drawn;
        EXPECT_EQ(state_.settings.speed, c.kmh) << "showing a value leaves it as it is";
    }
}

TEST_F(ModelTunnelPanel, ARefusedLevelAlreadyChosenStaysChosen) {
    state_.settings.length = 1.0;
    state_.settings.cell_min = 50.0;
    state_.settings.cell_levels.set("6");
    // Makes sure that the level really is refused for this length and cell (1000 / 50 / 64 is less
    // than one cell). Otherwise the check after the frames would prove nothing.
    ASSERT_FALSE(refinement_level_allowed(1000.0, 50.0, "6"));
    frames(3);
    EXPECT_EQ(state_.settings.cell_levels.value(), "6");
}

TEST_F(ModelTunnelPanel, WheelsShowOnlyOnAMovingGroundWithAModel) {
    // One wheel more than there are dot colours, with every second one rotating.
    std::vector<WheelEntry> wheels(9);
    for (std::size_t i = 0; i < wheels.size(); ++i) {
        wheels[i].first.radius = 300.0;
        wheels[i].first.width = 200.0;
        wheels[i].second = i % 2 == 0;
    }
    struct Case {
        bool model;
        const char* floor;
        bool open;
        bool dots;
    };
    // Floor "2" is the one that shows the wheels, and it also takes a model and an open header;
    // each later row takes away one of the three.
    const Case cases[] = {
        {true, "2", true, true},
        {true, "2", false, false},  // the header is closed
        {true, "0", true, false},
        {true, "3", true, false},
        {false, "2", true, false},
    };
    for (const Case& c : cases) {
        state_.model_summary = c.model ? std::optional(ModelSummary{}) : std::nullopt;
        state_.settings.floor.set(c.floor);
        state_.wheel_list = wheels;
        state_.wheels_open = c.open;
        frames(3);
        // Eight colours cover the nine wheels, as the ninth uses the first one again.
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_EQ(colour_drawn(wheel_dot_colour(i)), c.dots) << "dot " << i << ", floor " << c.floor << ", model " << c.model;
        EXPECT_EQ(state_.wheels_open, c.open) << "the drawn header keeps the state's open flag";
    }
}

TEST_F(ModelTunnelPanel, ThePanelIsAtLeast286WideAndItsBodyScrollsBelowTheLimit) {
    // The custom domain, the moving ground and eight open wheels together make the body taller
    // than its limit.
    state_.settings.domain_preset.set("custom");
    state_.model_summary = ModelSummary{};
    state_.settings.floor.set("2");
    state_.wheels_open = true;
    state_.wheel_list = std::vector<WheelEntry>(8);
    frames(4);
    const ImGuiWindow* panel = ImGui::FindWindowByName("Model & tunnel");
    ASSERT_NE(panel, nullptr);
    EXPECT_GE(panel->Size.x, 286.0f);
    const auto windows = panel_windows();
    // The scroll area is a child window rooted at the panel, so it is listed along with the panel
    // itself.
    ASSERT_EQ(windows.size(), 2u) << "the panel and its scroll area";
    // The order of the two windows is not relied on.
    const ImGuiWindow* body = windows[0] == panel ? windows[1] : windows[0];
    // The 950 points of the window's height less the 235 kept for the bars, so 715.
    const float limit = 950.0f - 235.0f;
    EXPECT_EQ(body->Size.y, limit) << "eight wheels make the body taller than the limit";
    EXPECT_GT(body->ContentSize.y, limit);

    // Closed, the section draws no body; a short body is as tall as it is.
    state_.left_open = false;
    frames(2);
    EXPECT_EQ(panel_windows().size(), 1u);
    state_.left_open = true;
    // Without the custom fields and the wheels the body is short, and its height must follow its
    // contents instead of staying at the limit.
    state_.settings.domain_preset.set("auto");
    state_.settings.floor.set("3");
    frames(4);
    const auto short_windows = panel_windows();
    ASSERT_EQ(short_windows.size(), 2u);
    const ImGuiWindow* short_body = short_windows[0] == panel ? short_windows[1] : short_windows[0];
    EXPECT_LT(short_body->Size.y, limit);
    EXPECT_NEAR(short_body->Size.y, short_body->ContentSize.y, 1.0f);
}

}  // namespace
}  // namespace kestrum
