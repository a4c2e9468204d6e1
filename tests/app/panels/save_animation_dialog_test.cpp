// The Save animation dialog: the file stem made from the typed name, the export request its
// "Save" leaves, and, shown by the top bar in headless GUI frames, its busy state, the kind's
// length row, "Cancel" and a click beside it.
#include <gtest/gtest.h>

#include "app/panels/save_animation_dialog.hpp"
#include "app/panels/top_bar.hpp"
#include "gui_frames.hpp"
#include "panel_clicks.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::PointerInput;

TEST(AnimationFileStem, DropsWhatNoFileNameMayHoldAndTheTrailingDots) {
    struct Case {
        const char* typed;
        const char* stem;
    };
    // Forbidden characters are removed, not replaced, so "my: run?.." becomes "my run.." and then
    // loses its dots. Dots go at the end alone: ". hidden" keeps its first one and "loop.mp4" its
    // extension. Where nothing is left, the stem is "animation".
    const Case cases[] = {
        {"my: run?..", "my run"},
        {" . .. . ", "animation"},
        {"", "animation"},
        {"  wing_2026  ", "wing_2026"},
        {"a\"b*c/d<e>f\\g|h", "abcdefgh"},
        {"tab\there\x7f", "tabhere"},
        {"\xc2\x85next\xc2\x9f line", "next line"},  // C1 control characters
        {"\xc2\xa0 spaced \xe3\x80\x80", "spaced"},   // Unicode white space at the ends
        {"caf\xc3\xa9 . .", "caf\xc3\xa9"},  // é kept, the dots and spaces after it not
        {"loop.mp4", "loop.mp4"},
        {". hidden", ". hidden"},
    };
    for (const Case& c : cases) EXPECT_EQ(animation_file_stem(c.typed), c.stem) << c.typed;
}

TEST(AnimationExportRequest, SaveHoldsTheLengthAndTellsWhatComesNext) {
    struct Case {
        bool video;
        double seconds;
        double sent;
        const char* status;
    };
    // The length is held between 1 and 300 seconds, and NaN becomes 1. The loop row's status
    // differs because a folder has to be chosen next.
    const Case cases[] = {
        {true, 0.0, 1.0, "Preparing video\u2026"},
        {true, 1000.0, 300.0, "Preparing video\u2026"},
        {true, 12.5, 12.5, "Preparing video\u2026"},
        {true, std::nan(""), 1.0, "Preparing video\u2026"},
        {false, 5.0, 5.0, "Choose a folder\u2026"},
    };
    for (const Case& c : cases) {
        SaveAnimationState dialog;
        dialog.file_name = "my: run?..";
        dialog.video = c.video;
        dialog.video_seconds = c.seconds;
        // An earlier request that the frame has not taken yet is replaced.
        dialog.request = SaveAnimationRequest{"older", 9.0, !c.video, std::filesystem::path("/tmp/x")};
        // The older request differs in name, length and kind and carries a path, so a field left
        // over from it would fail one of the checks below.
        request_animation_export(dialog);
        ASSERT_TRUE(dialog.request.has_value());
        EXPECT_EQ(dialog.request->name, "my run");
        EXPECT_EQ(dialog.request->seconds, c.sent) << c.seconds;
        EXPECT_EQ(dialog.request->mp4, c.video);
        EXPECT_FALSE(dialog.request->path.has_value());
        EXPECT_EQ(dialog.text, c.status);
    }
}

TEST(EscapeChain, AWaitingExportRequestKeepsTheDialogOpen) {
    EscapeChainInput input;
    input.escape_presses = 1;
    input.save_animation_title = "";
    EXPECT_EQ(escape_chain_choice(input), EscapeClose::SaveAnimation);
    // The press and the open dialog are unchanged, so the waiting request alone turns the choice
    // to Nothing.
    input.export_waiting = true;
    EXPECT_EQ(escape_chain_choice(input), EscapeClose::Nothing);
}

// ImGui shows no text after "##" but uses it for the ID, so this name finds the window without
// being its visible title.
constexpr const char* kDialog = "##save animation";

class SaveAnimationFrames : public ::testing::Test {
protected:
    void SetUp() override {
        state.save_animation_state = SaveAnimationState{};
        state.save_animation_state->file_name = "wing_2026-12-14_10-00-00";
    }
    void TearDown() override { drop_app_state(state); }

    // The lambda reads the fixture's state anew in each frame, so changes made between frames show
    // in the next one.
    std::function<void()> draw() {
        return [this] { top_bar(state, 0); };
    }
    // Gives a point where the pointer really reaches the item, so a greyed button yields nothing
    // although drawn() finds it. The frame drawn first makes sure the window exists. The label is
    // hashed with the window's ID as seed, which is how ImGui forms the ID of an item at the
    // window's top level.
    std::optional<ImVec2> enabled_point(const char* label) {
        gui.frame(draw());
        const ImGuiWindow* window = ImGui::FindWindowByName(kDialog);
        if (!window) return std::nullopt;
        return test::point_over(gui, draw(), kDialog, ImHashStr(label, 0, window->ID));
    }
    bool drawn(const char* label) { return gui.find_item(draw(), kDialog, label).has_value(); }

    GuiFrames gui;
    AppState state = default_app_state();
};

TEST_F(SaveAnimationFrames, WhileRecordingVideoOnlyCancelExportReacts) {
    // The progress text is all that this test sets, and it is enough to put the dialog into its
    // busy state.
    state.save_animation_state->text = "Recording video \u00b7 1.0 / 5 s\u2026";
    EXPECT_TRUE(drawn("Save")) << "shown, greyed";
    EXPECT_FALSE(enabled_point("Save").has_value());
    EXPECT_FALSE(enabled_point("Reopenable flow loop").has_value()) << "the options are greyed";
    EXPECT_FALSE(drawn("Cancel"));
    const auto at = enabled_point("Cancel export");
    ASSERT_TRUE(at.has_value());
    test::click_at(gui, draw(), *at);
    // "Cancel export" raises a flag and leaves the dialog open; plain "Cancel" closes it.
    EXPECT_TRUE(state.save_animation_state.has_value());
    EXPECT_TRUE(state.save_animation_state->cancel);
    EXPECT_FALSE(state.save_animation_state->request.has_value());
}

TEST_F(SaveAnimationFrames, TheFlowLoopHidesTheLengthRowAndSaveAsksForIt) {
    // An ImGui window that fits its contents takes its new size a frame late, so a few frames pass
    // before the height is read, here and after the switch.
    for (int i = 0; i < 3; ++i) gui.frame(draw());
    const float with_length = GuiFrames::rect_of(kDialog).GetHeight();
    const auto flow = enabled_point("Reopenable flow loop");
    ASSERT_TRUE(flow.has_value());
    test::click_at(gui, draw(), *flow);
    EXPECT_FALSE(state.save_animation_state->video);
    for (int i = 0; i < 3; ++i) gui.frame(draw());
    // The margin of 20 points asks for a whole row to be missing, not a small change in spacing.
    EXPECT_LT(GuiFrames::rect_of(kDialog).GetHeight(), with_length - 20.0f) << "the length row is gone";
    const auto save = enabled_point("Save");
    ASSERT_TRUE(save.has_value());
    test::click_at(gui, draw(), *save);
    ASSERT_TRUE(state.save_animation_state.has_value());
    ASSERT_TRUE(state.save_animation_state->request.has_value());
    EXPECT_EQ(state.save_animation_state->request->name, "wing_2026-12-14_10-00-00");
    EXPECT_FALSE(state.save_animation_state->request->mp4);
    EXPECT_EQ(state.save_animation_state->text, "Choose a folder\u2026");
}

TEST_F(SaveAnimationFrames, ABackdropClickLeavesItOpenAndCancelClosesIt) {
    gui.frame(draw());
    // A click takes three frames: the pointer arrives with the button up, presses, then releases.
    // The point lies outside the dialog.
    gui.frame(draw(), PointerInput{{5, 940}, false});
    gui.frame(draw(), PointerInput{{5, 940}, true});
    gui.frame(draw(), PointerInput{{5, 940}, false});
    EXPECT_TRUE(state.save_animation_state.has_value());
    EXPECT_TRUE(GuiFrames::shown(kDialog));
    // Finding "Cancel" by its hover point also shows that the dialog still reacts after the click
    // beside it.
    const auto cancel = enabled_point("Cancel");
    ASSERT_TRUE(cancel.has_value());
    test::click_at(gui, draw(), *cancel);
    EXPECT_FALSE(state.save_animation_state.has_value());
}

}  // namespace
}  // namespace kestrum
