// The recording toolbar: its buttons in each recording, Freeze and playback state, their
// enabling and hover texts, the requests its clicks leave, the default animation name, the
// speed box and, in headless GUI frames, what it draws.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "app/panels/record_toolbar.hpp"
#include "gui_frames.hpp"
#include "panel_clicks.hpp"
#include "support/panel_vertices.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;

using Pair = std::pair<std::uint64_t, std::uint64_t>;

// Checks the toolbar in three layers. The plan is worked out from the state alone and says which
// buttons exist, with their text, fill and enabling; an action turns a click into a request in the
// state; and the fixture at the end draws the real toolbar in headless frames and points or clicks
// at it. Freeze frame counts travel as a pair of frames held and capacity, and two held frames are
// the threshold for playing and saving. Items are found by the fixed id after "###", which stays
// the same while the visible text changes.
std::vector<std::string> labels(const std::vector<ToolbarButton>& buttons) {
    std::vector<std::string> out;
    for (const ToolbarButton& button : buttons) out.push_back(button.label);
    return out;
}

// An empty scene source is enough to count as a model for the plan; tests that need a file name
// set the path themselves.
AppState with_model() {
    AppState state = default_app_state();
    state.scene_source = SceneSource{};
    return state;
}

TEST(RecordToolbarPlan, ButtonSetsFollowTheState) {
    struct Case {
        const char* what;
        std::function<void(AppState&)> set;
        const char* rec;
        // No value means the button has no fill of its own.
        std::optional<ImU32> rec_fill;
        bool rec_enabled;
        std::vector<std::string> freeze;
        bool save_enabled;
        bool slider_enabled;
    };
    // Each row changes a state that has a model and no run. Where several flags are set the rows
    // also fix which one wins: recording beats armed, and an opened recording beats the playing
    // loop.
    const std::vector<Case> cases = {
        {"idle, one Freeze frame", [](AppState& s) { s.freeze_stored = Pair{1, 64}; }, "\u25cf Rec", std::nullopt, true,
         {"Record Freeze"}, false, false},
        {"idle, two Freeze frames", [](AppState& s) { s.freeze_stored = Pair{2, 64}; }, "\u25cf Rec", std::nullopt,
         true, {"Play Freeze"}, true, false},
        {"armed", [](AppState& s) { s.rec_armed = true; }, "\u25cf Rec armed", kArmedFill, true, {"Record Freeze"},
         false, false},
        {"recording (armed too)", [](AppState& s) { s.recording_active = s.rec_armed = true; }, "\u25a0 Stop",
         kRecordingFill, true, {"Record Freeze"}, false, false},
        {"capturing", [](AppState& s) {
             // Capturing turns the button into Stop, whatever the count; saving is open already
             // because 12 frames are held.
             s.freeze_recording = true;
             s.freeze_stored = Pair{12, 64};
         }, "\u25cf Rec", std::nullopt, true, {"Stop Freeze"}, true, false},
        {"playing", [](AppState& s) {
             s.freeze_playing = true;
             s.freeze_stored = Pair{30, 64};
             // The run is what enables Resume and Record here; playback alone shows them disabled.
             s.run_info = RunStats{};
         }, "\u25cf Rec", std::nullopt, true, {"Resume", "Record"}, true, true},
        {"opened recording while the loop plays", [](AppState& s) {
             s.freeze_playing = true;
             s.freeze_stored = Pair{30, 64};
             s.run_info = RunStats{};
             // Only this line differs from the playing row, yet it replaces the Freeze buttons
             // with a single one and disables Rec, Save and the slider, although 30 frames are
             // still held.
             s.recording_progress = Pair{40, 40};
         }, "\u25cf Rec", std::nullopt, false, {"Close recording"}, false, false},
        {"dialog already open", [](AppState& s) {
             s.freeze_stored = Pair{2, 64};
             // Two frames would allow saving, so it is the dialog already being open that disables
             // the button.
             s.save_animation_state = SaveAnimationState{};
         }, "\u25cf Rec", std::nullopt, true, {"Play Freeze"}, false, false},
    };
    for (const Case& c : cases) {
        AppState state = with_model();
        c.set(state);
        const RecordToolbar plan = record_toolbar_plan(state);
        // The rows load no animation, so Rec stands alone in the leading group; the check also
        // guards the index used below.
        ASSERT_EQ(plan.leading.size(), 1u) << c.what;
        EXPECT_EQ(plan.leading[0].label, c.rec) << c.what;
        EXPECT_EQ(plan.leading[0].fill, c.rec_fill) << c.what;
        EXPECT_EQ(plan.leading[0].enabled, c.rec_enabled) << c.what;
        EXPECT_EQ(labels(plan.freeze_group), c.freeze) << c.what;
        EXPECT_EQ(plan.save.enabled, c.save_enabled) << c.what;
        EXPECT_EQ(plan.playback_enabled, c.slider_enabled) << c.what;
        drop_app_state(state);
    }
}

TEST(RecordToolbarPlan, RecNeedsAModelOrARun) {
    AppState state = default_app_state();
    EXPECT_FALSE(record_toolbar_plan(state).leading[0].enabled);
    state.run_info = RunStats{};
    EXPECT_TRUE(record_toolbar_plan(state).leading[0].enabled);
    // The run is taken away again before the model is added, so each is shown to be enough without
    // the other.
    state.run_info.reset();
    state.scene_source = SceneSource{};
    EXPECT_TRUE(record_toolbar_plan(state).leading[0].enabled);
}

TEST(RecordToolbarPlan, ResumeAndRecordNeedARun) {
    AppState state = with_model();
    state.freeze_playing = true;
    state.freeze_stored = Pair{10, 64};
    // The state has a model and stored frames here, so neither of them is enough to enable these
    // two buttons.
    for (const ToolbarButton& button : record_toolbar_plan(state).freeze_group) EXPECT_FALSE(button.enabled) << button.label;
    state.run_info = RunStats{};
    for (const ToolbarButton& button : record_toolbar_plan(state).freeze_group) EXPECT_TRUE(button.enabled) << button.label;
}

TEST(RecordToolbarPlan, TheFreezeButtonTellsWhatItWillDo) {
    AppState state = with_model();
    state.freeze_recording = true;
    state.freeze_stored = Pair{12, 64};
    EXPECT_EQ(record_toolbar_plan(state).freeze_group[0].hover,
              "Stop taking Freeze frames kept in memory \u00b7 Freeze recording: 12 / 64 frames");
    // Without a count the text ends before the separator and no "0 / 0" is shown.
    state.freeze_stored.reset();
    EXPECT_EQ(record_toolbar_plan(state).freeze_group[0].hover, "Stop taking Freeze frames kept in memory");
    state.freeze_recording = false;
    EXPECT_EQ(record_toolbar_plan(state).freeze_group[0].hover,
              "Begin Freeze recording in memory (also available before Start)");
    // With capturing off, a second held frame is what changes the offer from recording to playing.
    state.freeze_stored = Pair{2, 64};
    EXPECT_EQ(record_toolbar_plan(state).freeze_group[0].hover, "Play the captured Freeze frames from memory");
}

TEST(RecordToolbarPlan, ALoadedAnimationAddsItsTwoButtons) {
    AppState state = with_model();
    // The number is the frame count shown in the label. The two extra buttons follow Rec, which
    // keeps its first place.
    state.loaded_animation = 120;
    const RecordToolbar plan = record_toolbar_plan(state);
    EXPECT_EQ(labels(plan.leading),
              (std::vector<std::string>{"\u25cf Rec", "\u25cf Record animation (120 frames)", "Cancel"}));
    EXPECT_EQ(plan.leading[1].fill, kRecordingFill);
    EXPECT_EQ(plan.leading[2].fill, std::nullopt);
}

TEST(RecordToolbarPlan, TheSpeedBoxShowsThePreparedLineElseTheSpeed) {
    EXPECT_EQ(playback_speed_text_for("", 2.0), "100 finest steps/s");
    // The speed value is a base-ten logarithm: 2.0 gives 100, and 2.301 gives about 199.99, shown
    // as 200. A line prepared beforehand is shown unchanged and the speed is then ignored.
    EXPECT_EQ(playback_speed_text_for("", 2.301), "200 finest steps/s");
    EXPECT_EQ(playback_speed_text_for("480 finest steps/s \u00b7 2.4\u00d7", 2.0), "480 finest steps/s \u00b7 2.4\u00d7");
}

TEST(RecordToolbarPlan, TheLeastWidthIsAShareOfTheScreenUpTo976) {
    EXPECT_FLOAT_EQ(record_toolbar_min_width(1000.0f), 520.0f);
    // 0.52 * 1876 = 975.52 lies just under the cap, while 0.52 * 2560 = 1331.2 is cut to 976.
    EXPECT_FLOAT_EQ(record_toolbar_min_width(1876.0f), 975.52f);
    EXPECT_FLOAT_EQ(record_toolbar_min_width(2560.0f), 976.0f);
}

TEST(AnimationName, TheBaseNameComesFromTheProjectElseTheModel) {
    struct Case {
        std::optional<std::string> project;
        std::optional<std::string> model;
        const char* base;
    };
    // Endings are removed in two passes. Every trailing ".stl" goes first, so "car.stl.stl"
    // becomes "car"; then ".STL" goes, so "body.STL.stl" becomes "body". In "mesh.stl.STL" the
    // first pass finds nothing at the end, and the ".stl" uncovered by the second pass stays.
    const Case cases[] = {
        {"wing", "body.stl", "wing"},
        {"", "body.stl", ""},  // an empty project name still wins
        {std::nullopt, "body.STL.stl", "body"},
        {std::nullopt, "car.stl.stl", "car"},
        {std::nullopt, "mesh.stl.STL", "mesh.stl"},  // ".stl" first, then ".STL"
        {std::nullopt, "wing.obj", "wing.obj"},
        {std::nullopt, std::nullopt, "animation"},
    };
    for (const Case& c : cases) EXPECT_EQ(animation_base_name(c.project, c.model), c.base);
}

TEST(AnimationName, TheDefaultNameEndsWithTheLocalTimeStamp) {
    AppState state = with_model();
    state.scene_source->path = "/models/body.STL.stl";
    EXPECT_EQ(default_animation_name(state, "2026-12-14_09-05-03"), "body_2026-12-14_09-05-03");
    state.model_summary = ModelSummary{};
    // The steps build up the order of preference. The summary's name replaces the one from the
    // path, and the project name set next replaces both, even when it is empty and leaves only the
    // underscore and the stamp.
    state.model_summary->name = "front wing.stl";
    EXPECT_EQ(default_animation_name(state, "2026-12-14_09-05-03"), "front wing_2026-12-14_09-05-03");
    state.project_name = "";
    EXPECT_EQ(default_animation_name(state, "2026-12-14_09-05-03"), "_2026-12-14_09-05-03");
    state.project_name.reset();
    // The summary is still set at this point, but without a scene source its name is not used and
    // the fallback word appears.
    state.scene_source.reset();
    EXPECT_EQ(default_animation_name(state, "2026-12-14_09-05-03"), "animation_2026-12-14_09-05-03");
}

TEST(ToolbarActions, EachClickLeavesItsRequest) {
    struct Case {
        ToolbarAction action;
        std::function<bool(const AppState&)> done;
        // Whether the action also asks for another GUI frame, so that its effect shows without
        // waiting for further input.
        bool asks_for_frame;
    };
    const Case cases[] = {
        {ToolbarAction::Rec, [](const AppState& s) { return s.rec_request; }, true},
        {ToolbarAction::RecordAnimation, [](const AppState& s) { return s.record_animation_requested; }, false},
        {ToolbarAction::DropAnimation, [](const AppState& s) { return s.drop_animation_requested; }, false},
        {ToolbarAction::Freeze, [](const AppState& s) { return s.freeze_action == FreezeAction::Toggle; }, true},
        {ToolbarAction::Resume, [](const AppState& s) { return s.freeze_action == FreezeAction::Resume; }, true},
        {ToolbarAction::RecordFreeze, [](const AppState& s) { return s.freeze_action == FreezeAction::Record; }, true},
        {ToolbarAction::CloseRecording, [](const AppState& s) { return s.close_recording_request; }, true},
    };
    GuiFrames gui;  // the frame requests live in a context
    for (const Case& c : cases) {
        AppState state = default_app_state();
        gui.frame([&] {
            apply_toolbar_action(state, c.action);
            EXPECT_TRUE(c.done(state)) << static_cast<int>(c.action);
        });
        // Taking the request also clears it. The GUI is shared by all rows, so a request left over
        // from Rec would otherwise make the next row fail, which expects none.
        EXPECT_EQ(take_panel_frame_request(ImGui::GetCurrentContext()), c.asks_for_frame) << static_cast<int>(c.action);
        EXPECT_FALSE(state.save_animation_state.has_value());
        drop_app_state(state);
    }
}

TEST(ToolbarActions, SaveAnimationOpensAFreshDialog) {
    AppState state = with_model();
    state.project_name = "wing";
    // The old dialog differs from a fresh one in every field checked below, so a value carried
    // over would show: 40 seconds instead of 5, video off, a pending request and cancel set.
    state.save_animation_state = SaveAnimationState{"old status", SaveAnimationRequest{}, true, "old", false, 40.0};
    apply_toolbar_action(state, ToolbarAction::SaveAnimation);
    ASSERT_TRUE(state.save_animation_state.has_value());
    const SaveAnimationState& dialog = *state.save_animation_state;
    // The stamp comes from the clock, so only its shape can be compared.
    EXPECT_TRUE(std::regex_match(dialog.file_name, std::regex(R"(wing_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)"))) << dialog.file_name;
    EXPECT_TRUE(dialog.video);
    EXPECT_EQ(dialog.video_seconds, 5.0);
    EXPECT_EQ(dialog.text, "");
    EXPECT_FALSE(dialog.request.has_value());
    EXPECT_FALSE(dialog.cancel);
    drop_app_state(state);
}

// ---- drawn in headless frames ----

constexpr const char* kWindow = "toolbar test";

class ToolbarFrames : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the GUI context still exists while the state is
    // dropped.
    void TearDown() override { drop_app_state(state); }

    std::function<void()> toolbar() {
        // The closure holds the fixture and not a copy of the state, so a test can change the
        // state between frames and keep using the same function.
        return [this] {
            // The fixed position makes edges measured in different states comparable.
            ImGui::SetNextWindowPos({100, 700});
            ImGui::Begin(kWindow, nullptr,
                         ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
            record_toolbar_area(state);
            ImGui::End();
        };
    }

    // The left edge and the middle row of the item `label` (its "###" id), hovered even
    // when disabled; none when it is not drawn.
    std::optional<ImVec2> left_edge(const char* label) {
        const auto draw = toolbar();
        const auto at = gui.find_item(draw, kWindow, label);
        if (!at) return std::nullopt;
        ImVec2 p = *at;
        // The library restarts its hash at "###", so the id part alone, seeded with the window's
        // id, gives the same id as the full label.
        const ImGuiID id = ImHashStr(label, 0, ImGui::FindWindowByName(kWindow)->ID);
        // Walks left one pixel per frame until the item is no longer hovered and returns the last
        // point that still was. The result is therefore exact to a pixel, at the cost of one drawn
        // frame for each step.
        for (;;) {
            gui.frame(draw, test::PointerInput{{p.x - 1.0f, p.y}, false});
            if (ImGui::GetCurrentContext()->HoveredId != id) return p;
            p.x -= 1.0f;
        }
    }

    std::optional<ImVec2> enabled_point(const char* label) {
        const auto draw = toolbar();
        // The window has to be drawn once before it can be looked up by name.
        gui.frame(draw);
        ImGuiID id = ImHashStr(label, 0, ImGui::FindWindowByName(kWindow)->ID);
        // A disabled item gives no point, which the tests use as their check for enabling.
        return test::point_over(gui, draw, kWindow, id);
    }

    GuiFrames gui;
    AppState state = default_app_state();
};

TEST_F(ToolbarFrames, TheArmedAndRunningFillsAreDrawn) {
    state.scene_source = SceneSource{};
    const auto draw = toolbar();
    gui.frame(draw);
    // Neither colour may be present at first, or finding it later would prove nothing about the
    // button.
    EXPECT_FALSE(test::colour_drawn(kWindow, kArmedFill));
    EXPECT_FALSE(test::colour_drawn(kWindow, kRecordingFill));
    state.rec_armed = true;
    gui.frame(draw);
    EXPECT_TRUE(test::colour_drawn(kWindow, kArmedFill));
    state.recording_active = true;
    gui.frame(draw);
    EXPECT_TRUE(test::colour_drawn(kWindow, kRecordingFill));
    // The armed flag is still set, so this shows that the running fill replaces the armed one.
    EXPECT_FALSE(test::colour_drawn(kWindow, kArmedFill));
}

TEST_F(ToolbarFrames, RecIsInertWithoutAModelAndAClickAsksForItOtherwise) {
    EXPECT_FALSE(enabled_point("###rec").has_value());
    state.scene_source = SceneSource{};
    const auto at = enabled_point("###rec");
    ASSERT_TRUE(at.has_value()) << "loading a model enables Rec";
    // Discards any frame request left by the frames drawn so far, so the one checked below comes
    // from the click.
    take_panel_frame_request(ImGui::GetCurrentContext());
    test::click_at(gui, toolbar(), *at);
    EXPECT_TRUE(state.rec_request);
    EXPECT_TRUE(take_panel_frame_request(ImGui::GetCurrentContext())) << "the click shows at once";
}

TEST_F(ToolbarFrames, SaveAnimationNeedsTwoFrames) {
    state.scene_source = SceneSource{};
    state.scene_source->path = "/models/body.stl";
    state.freeze_stored = Pair{1, 64};
    EXPECT_FALSE(enabled_point("###save animation").has_value());
    state.freeze_stored = Pair{2, 64};
    const auto at = enabled_point("###save animation");
    ASSERT_TRUE(at.has_value());
    test::click_at(gui, toolbar(), *at);
    ASSERT_TRUE(state.save_animation_state.has_value());
    // No project name is set, so the name is taken from the path: "/models/body.stl" gives "body"
    // and then the stamp.
    EXPECT_TRUE(state.save_animation_state->file_name.starts_with("body_")) << "the model's file name without a summary";
}

TEST_F(ToolbarFrames, TheButtonsAfterTheFreezeGroupKeepTheirPlace) {
    state.scene_source = SceneSource{};
    state.run_info = RunStats{};
    // The steps act on one state and build on each other, so their order counts. The last one, for
    // example, still has five frames held and the loop playing.
    const std::vector<std::function<void()>> states = {
        [this] { state.freeze_stored = Pair{1, 64}; },  // "Record Freeze"
        [this] { state.freeze_stored = Pair{5, 64}; },  // "Play Freeze"
        [this] { state.freeze_recording = true; },      // "Stop Freeze"
        [this] {
            state.freeze_recording = false;
            state.freeze_playing = true;
        },  // "Resume", "Record"
        [this] { state.recording_progress = Pair{9, 9}; },  // "Close recording"
    };
    std::optional<float> first;
    for (const auto& set : states) {
        set();
        const auto edge = left_edge("###save animation");
        ASSERT_TRUE(edge.has_value());
        if (!first) first = edge->x;
        // The group holds one button or two, with texts of different length, yet the next button
        // must not move by even a pixel. The comparison is exact because the edge is found in
        // whole-pixel steps from a drawn point.
        EXPECT_EQ(edge->x, *first);
    }
}

TEST_F(ToolbarFrames, TheSliderWorksOnlyWhileTheLoopPlaysAndHoldsItsRange) {
    state.scene_source = SceneSource{};
    state.settings.play_speed = 5.0;
    gui.frame(toolbar());
    // The stored setting itself is corrected, and this happens while the slider is still disabled.
    EXPECT_DOUBLE_EQ(state.settings.play_speed, kPlaySpeedMax) << "clamped whenever drawn";
    EXPECT_FALSE(enabled_point("##play speed").has_value());
    state.freeze_playing = true;
    EXPECT_TRUE(enabled_point("##play speed").has_value());
    // The loop is still marked as playing; the opened recording alone disables the slider, as in
    // the plan.
    state.recording_progress = Pair{9, 9};
    EXPECT_FALSE(enabled_point("##play speed").has_value());
}

TEST_F(ToolbarFrames, TheNoticeSitsAboveTheRowAndTheAreaKeepsItsLeastWidth) {
    state.scene_source = SceneSource{};
    const auto without = left_edge("###rec");
    ASSERT_TRUE(without.has_value());
    // For a width of 1600 the least width is 0.52 * 1600 = 832, below the cap.
    EXPECT_GE(GuiFrames::rect_of(kWindow).GetWidth(), record_toolbar_min_width(1600.0f));
    state.recording_notice = "Armed \u00b7 recording starts with the simulation";
    const auto with = left_edge("###rec");
    ASSERT_TRUE(with.has_value());
    // The notice takes a line of its own, so the row moves down. The margin of 8 pixels rules out
    // a mere change in spacing.
    EXPECT_GT(with->y, without->y + 8.0f);
}

TEST_F(ToolbarFrames, TheNoticesHoverTextLeavesTheButtonsFree) {
    state.scene_source = SceneSource{};
    state.recording_notice = "Choose video and/or flow data in Settings \u203a Recording";
    const auto draw = toolbar();
    // Lets the automatically sized window settle before its corner is used to place the pointer.
    for (int i = 0; i < 3; ++i) gui.frame(draw);
    const ImRect area = GuiFrames::rect_of(kWindow);
    const auto rec = left_edge("###rec");
    ASSERT_TRUE(rec.has_value());
    // The notice line lies above the row of buttons; the pointer rests on its first letters.
    const ImVec2 on_notice{area.Min.x + 14.0f, area.Min.y + 16.0f};
    // Confirms that the chosen point lies above the row, whose middle was just measured; otherwise
    // the hover text could belong to a button.
    ASSERT_LT(on_notice.y, rec->y - 8.0f);
    // The pointer rests on the same spot for several frames so that the hover text has time to
    // appear and find its place.
    for (int i = 0; i < 3; ++i) gui.frame(draw, test::PointerInput{on_notice, false});
    const ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    // This is the library's own name for its first tooltip window. The record outlives the
    // tooltip, so existing is not enough and it must also be active.
    ASSERT_TRUE(tip && tip->Active) << "hovering the notice shows its text";
    EXPECT_LE(tip->Rect().Max.y, on_notice.y) << "the hover text stands above the line, clear of the buttons";
}

}  // namespace
}  // namespace kestrum
