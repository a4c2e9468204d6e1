// The run control bar in headless GUI frames: the main button's enabling, a click on "Pause"
// with "Reset" in the same frame, and the request buttons.
#include <gtest/gtest.h>

#include <memory>

#include "app/panels/control_bar.hpp"
#include "gui_frames.hpp"
#include "panel_clicks.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;

// Draws the run control bar into one small window and drives it with simulated pointer frames; a
// shared AppState links the clicks to the checks. A test sets up the state, looks for a point
// where a given item can be hovered, clicks there and reads which fields changed. Item identifiers
// are hashed while the window is open and stored by the drawing closures, so a frame has to run
// before an identifier means anything. The last test needs no frames: it calls start_warnings on
// plain states.
constexpr const char* kWindow = "bar test";

class ControlBarFrames : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so gui and its context still exist while
    // the state is dropped.
    void TearDown() override { drop_app_state(state); }

    // The whole bar, or only the main button and "Reset".
    std::function<void()> bar(bool whole = true) {
        // The closure holds the fixture's address and its own copy of whole, so it can be drawn
        // many times but must not outlive the test. Each call refreshes main_id; reset_drawn
        // changes only when whole is false, so a check on it needs bar(false).
        return [this, whole] {
            ImGui::SetNextWindowPos({10, 400});
            ImGui::Begin(kWindow, nullptr,
                         ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
            if (whole) {
                control_bar(state, 1500.0f);
            } else {
                reset_drawn = run_buttons(state);
            }
            // The hash is seeded with the open window's identifier, so it has to be taken between
            // Begin and End. Dear ImGui hashes a label only from "###" on, so the button's visible
            // text can change while its identifier stays.
            main_id = ImGui::GetID("###run");
            ImGui::End();
        };
    }

    // A frame with the pointer on the main button; none when it cannot be hovered.
    std::optional<ImVec2> main_button_point(bool whole = true) {
        const auto draw = bar(whole);
        return test::point_over(gui, draw, kWindow, main_id);
    }

    GuiFrames gui;
    AppState state = default_app_state();
    bool reset_drawn = false;
    ImGuiID main_id = 0;
};

TEST_F(ControlBarFrames, WithoutAModelOrWithAnOpenedRecordingTheMainButtonIsInert) {
    EXPECT_FALSE(main_button_point().has_value());
    state.scene_source = SceneSource{};
    // With a model set, this progress value alone holds the button back: resetting it below makes
    // the same button hoverable.
    state.recording_progress = std::pair{std::uint64_t{10}, std::uint64_t{3}};
    EXPECT_FALSE(main_button_point().has_value());
    state.recording_progress.reset();
    EXPECT_TRUE(main_button_point().has_value());
}

TEST_F(ControlBarFrames, PausingShowsResetInTheSameFrame) {
    state.scene_source = SceneSource{};
    state.run_wanted = true;
    state.run_info = RunStats{};
    const auto at = main_button_point(false);
    ASSERT_TRUE(at.has_value());
    EXPECT_FALSE(reset_drawn);
    // Both start at the opposite of what is expected, so the test also fails when the callback
    // never runs.
    bool wanted_in_click_frame = true, reset_in_click_frame = false;
    test::click_at(gui, bar(false), *at, [&] {
        wanted_in_click_frame = state.run_wanted;
        reset_in_click_frame = reset_drawn;
    });
    EXPECT_FALSE(wanted_in_click_frame);
    EXPECT_TRUE(reset_in_click_frame);
    EXPECT_FALSE(state.stop_request) << "pausing is no reset";
}

TEST_F(ControlBarFrames, StartingFromAFreshModelAsksForTheRun) {
    state.scene_source = SceneSource{};
    const auto at = main_button_point(false);
    ASSERT_TRUE(at.has_value());
    test::click_at(gui, bar(false), *at);
    EXPECT_TRUE(state.run_wanted);
    EXPECT_FALSE(reset_drawn);
}

TEST_F(ControlBarFrames, TheRequestButtonsSetTheirFlags) {
    state.scene_source = SceneSource{};
    state.run_info = RunStats{};  // paused with a run: "Continue" and "Reset"
    state.changes_pending = true;
    state.last_error = "GPU device lost";
    struct Case {
        const char* label;
        bool AppState::*flag;
    };
    const Case cases[] = {
        {"Reset", &AppState::stop_request},
        {"Apply", &AppState::apply_request},
        {"Discard changes", &AppState::discard_request},
        {"Send report\u2026", &AppState::report_request},
    };
    for (const Case& c : cases) {
        ImGuiID id = 0;
        const auto base = bar();
        const auto draw = [&] {
            base();
            // A second Begin with the same name in one frame appends to the window already drawn,
            // so GetID hashes the label with the same seed as the bar's button. An identifier
            // pushed around that button would break the match.
            ImGui::Begin(kWindow);
            id = ImGui::GetID(c.label);
            ImGui::End();
        };
        const auto at = test::point_over(gui, draw, kWindow, id);
        ASSERT_TRUE(at.has_value()) << c.label;
        test::click_at(gui, draw, *at);
        EXPECT_TRUE(state.*c.flag) << c.label;
        state.*c.flag = false;
    }
    EXPECT_FALSE(state.run_wanted);
}

TEST_F(ControlBarFrames, PanelsHTogglesTheSidePanels) {
    ImGuiID id = 0;
    const auto base = bar();
    const auto draw = [&] {
        base();
        ImGui::Begin(kWindow);
        id = ImGui::GetID("Panels (H)");
        ImGui::End();
    };
    const auto at = test::point_over(gui, draw, kWindow, id);
    ASSERT_TRUE(at.has_value());
    ASSERT_TRUE(state.show_panels);
    test::click_at(gui, draw, *at);
    EXPECT_FALSE(state.show_panels);
    EXPECT_TRUE(take_panel_frame_request(ImGui::GetCurrentContext())) << "the change shows in the next frame";
    test::click_at(gui, draw, *at);
    EXPECT_TRUE(state.show_panels);
}

TEST_F(ControlBarFrames, ApplyAndSendReportShowOnlyWhenAsked) {
    state.scene_source = SceneSource{};
    for (const char* label : {"Apply", "Discard changes", "Send report\u2026"}) {
        ImGuiID id = 0;
        const auto base = bar();
        const auto draw = [&] {
            base();
            ImGui::Begin(kWindow);
            id = ImGui::GetID(label);
            ImGui::End();
        };
        EXPECT_FALSE(test::point_over(gui, draw, kWindow, id).has_value()) << label;
    }
}

// A millimetre-sized model's unit warning (and any other of the plan) sits beside Start until
// a run exists or is wanted, and so does a plan's refusal; a plan without warnings adds nothing.
TEST(StartWarnings, ShowBeforeTheRunOnly) {
    const std::string unit = "\u26a0 The model is only 1.0 mm long: is the file unit right (metre instead of millimetre)?";
    const std::string blockage = "\u26a0 Blockage 12.5 %: increase the lateral/upper distance.";
    SetupSummary warned;
    warned.warnings = {unit, blockage};
    struct Case {
        const char* what;
        // Three states: no value means no plan yet, a SetupSummary is an accepted plan, and the
        // string is the reason for a refused one.
        std::optional<std::expected<SetupSummary, std::string>> summary;
        bool wanted;
        bool run;
        std::optional<std::string> shown;
        double model_length_m = 0.2;
    };
    const Case cases[] = {
        {"before Start", warned, false, false, unit + "\n" + blockage},
        {"no plan yet", std::nullopt, false, false, std::nullopt},
        {"no warnings", SetupSummary{}, false, false, std::nullopt},
        {"refused plan", std::unexpected(std::string("Wind speed must be 30–330 km/h")), false, false,
         "\u26a0 Wind speed must be 30–330 km/h"},
        // A 1 mm cube makes the grid planner fail before the plan can carry the unit's warning.
        {"refused plan of a tiny model", std::unexpected(std::string("smallest cell size 0.5 mm")), false, false,
         unit + "\n\u26a0 smallest cell size 0.5 mm", 0.001},
        {"Start clicked", warned, true, false, std::nullopt},
        {"paused run", warned, false, true, std::nullopt},
    };
    for (const Case& c : cases) {
        AppState state;
        state.setup_summary = c.summary;
        state.model_summary.emplace();
        // The default of 0.2 m adds no unit warning to a refused plan, while 0.001 m gives the
        // "1.0 mm long" in the unit text.
        state.model_summary->extents = {c.model_length_m, c.model_length_m / 2, c.model_length_m / 4};
        state.run_wanted = c.wanted;
        if (c.run) state.run_info.emplace();
        // A plan's warnings already carry their sign and are joined by a line break, while a
        // refusal gets the sign added. When there is nothing to show, the result must be no value,
        // not an empty string.
        EXPECT_EQ(start_warnings(state), c.shown) << c.what;
    }
}

}  // namespace
}  // namespace kestrum
