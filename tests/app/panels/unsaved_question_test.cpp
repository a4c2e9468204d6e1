// The unsaved-work question's sentence and its row of answers.
#include "app/panels/unsaved_question.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/panels/top_bar.hpp"
#include "gui_frames.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::PointerInput;

// Runs the real chain: the flags become a list of texts, the action becomes its opening words, and
// the sentence function joins the two. freeze_save goes only into the reason texts, so the
// action's wording cannot depend on it.
std::string question_for(PendingActionKind kind, UnsavedReasons reasons, bool freeze_save) {
    const std::vector<std::string> texts = unsaved_reason_texts(reasons, freeze_save);
    return unsaved_question_sentence(pending_action_text(PendingAction{kind, {}}), texts);
}

// A row's three flags stand, in order, for the computed results, the Freeze loop and the changed
// settings. The hint in brackets belongs to the second flag and appears only while freeze_save is
// false: {false, true, false} with true gives a bare "the Freeze loop". Several reasons are joined
// by "and" throughout, without commas.
TEST(UnsavedQuestionText, NamesTheActionAndWhatWouldBeLost) {
    struct Case {
        PendingActionKind kind;
        UnsavedReasons reasons;
        bool freeze_save;
        const char* sentence;
    };
    using K = PendingActionKind;
    const Case cases[] = {
        {K::NewScene, {false, false, true}, false,
         "Starting a new, empty scene discards changed settings that are not saved in the project."},
        {K::OpenRecording, {true, true, false}, false,
         "Opening a recording discards the computed results and the Freeze loop (not included: Settings \u203a "
         "Storage \u203a Include Freeze loop) that are not saved in the project."},
        {K::OpenRecording, {false, true, false}, true,
         "Opening a recording discards the Freeze loop that are not saved in the project."},
        {K::CloseWindow, {false, false, true}, false,
         "Closing the window discards changed settings that are not saved in the project."},
        {K::NewScene, {true, true, false}, false,
         "Starting a new, empty scene discards the computed results and the Freeze loop (not included: Settings \u203a "
         "Storage \u203a Include Freeze loop) that are not saved in the project."},
        {K::CloseWindow, {true, false, true}, false,
         "Closing the window discards the computed results and changed settings that are not saved in the project."},
        {K::ImportModel, {true, true, true}, true,
         "Importing another model discards the computed results and the Freeze loop and changed settings that are "
         "not saved in the project."},
        // Asked with nothing flagged (the reasons can change while it is shown): never an empty list.
        {K::OpenProject, {false, false, false}, false,
         "Opening another project discards changed settings that are not saved in the project."},
        {K::OpenOlderProject, {true, false, false}, false,
         "Opening another project discards the computed results that are not saved in the project."},
        {K::OpenProjectAt, {true, false, false}, false,
         "Opening another project discards the computed results that are not saved in the project."},
    };
    for (const Case& c : cases) EXPECT_EQ(question_for(c.kind, c.reasons, c.freeze_save), c.sentence);
}

// The row is clicked at points 6 apart from its left end: the answers met must be Save, then
// Don't save, then Cancel, each over a stretch of its own.
TEST(SaveQuestionButtons, AnswerLeftToRightSaveDontSaveCancel) {
    GuiFrames gui;
    std::optional<UnsavedAnswer> answer;
    // The window has a fixed place and size and no title bar, so the row of buttons lies at the
    // same screen points in every frame and the scan below can use plain coordinates.
    const auto draw = [&answer] {
        ImGui::SetNextWindowPos({20, 20});
        ImGui::SetNextWindowSize({400, 80});
        ImGui::Begin("question", nullptr, ImGuiWindowFlags_NoTitleBar);
        save_question_buttons(answer);
        ImGui::End();
    };
    std::vector<UnsavedAnswer> met;
    // Runs from 20 to 398 in 64 points, at one height. A button wider than 6 points cannot slip
    // between two of them.
    for (float x = 20; x < 400; x += 6) {
        const ImVec2 p(x, 38);
        // Cleared for each point, or a point over a gap would still carry the answer of the button
        // before it.
        answer.reset();
        // One click takes three frames: the pointer arrives, the button goes down, the button
        // comes up. An ImGui button answers on release by default, so fewer frames would give no
        // answer.
        gui.frame(draw, PointerInput{p, false});
        gui.frame(draw, PointerInput{p, true});
        gui.frame(draw, PointerInput{p, false});
        // Compares with the last answer only, so many hits on one button count once, while a
        // button met again after another one adds a fourth entry and fails the test.
        if (answer && (met.empty() || met.back() != *answer)) met.push_back(*answer);
    }
    const std::vector<UnsavedAnswer> expected = {UnsavedAnswer::Save, UnsavedAnswer::DontSave, UnsavedAnswer::Cancel};
    EXPECT_EQ(met, expected);
}

// The Save button's right edge, found point by point, is where a strong "Save" ends.
TEST(SaveQuestionButtons, SaveIsInStrongText) {
    GuiFrames gui;
    std::optional<UnsavedAnswer> answer;
    // Filled inside draw, because ImGui can measure text and read the cursor only during a frame.
    float strong = 0.0f, regular = 0.0f, padding = 0.0f, left = 0.0f;
    const auto draw = [&] {
        ImGui::SetNextWindowPos({20, 20});
        ImGui::SetNextWindowSize({400, 80});
        ImGui::Begin("question", nullptr, ImGuiWindowFlags_NoTitleBar);
        // Read before the row is drawn, when the cursor still stands at the left edge of the first
        // button.
        left = ImGui::GetCursorScreenPos().x;
        save_question_buttons(answer);
        ImGui::End();
        ImGui::PushFont(panel_font(panel_text_size(), true));
        strong = ImGui::CalcTextSize("Save").x;
        ImGui::PopFont();
        ImGui::PushFont(panel_font(panel_text_size(), false));
        regular = ImGui::CalcTextSize("Save").x;
        ImGui::PopFont();
        padding = ImGui::GetStyle().FramePadding.x;
    };
    // The first frame fills in the measures that the check and the loop bounds below depend on.
    gui.frame(draw);
    // The gap of 1.5 exceeds the tolerance of 1 in the last check, so a Save button drawn in the
    // regular face would miss the expected edge.
    ASSERT_GT(strong, regular + 1.5f) << "the faces differ enough to tell apart";
    float last_save = 0.0f;
    // Goes 6 points past the expected edge, so that a button that is too wide shows up as well.
    for (float x = left; x < left + strong + 2 * padding + 6; x += 0.5f) {
        answer.reset();
        gui.frame(draw, PointerInput{{x, 38}, false});
        gui.frame(draw, PointerInput{{x, 38}, true});
        gui.frame(draw, PointerInput{{x, 38}, false});
        if (answer == UnsavedAnswer::Save) last_save = x;
    }
    // A button is as wide as its text plus the padding on both sides. With steps of half a point
    // the last hit lies up to 0.5 short of the edge, within the tolerance of 1.
    EXPECT_NEAR(last_save, left + strong + 2 * padding, 1.0f);
}

// The question as the top bar shows it: its buttons answer, nothing else does.
TEST(UnsavedWorkDialog, TheTopBarsQuestionAnswersWithItsButtons) {
    const std::pair<const char*, UnsavedAnswer> cases[] = {
        {"Save", UnsavedAnswer::Save}, {"Don't save", UnsavedAnswer::DontSave}, {"Cancel", UnsavedAnswer::Cancel}};
    // Each button gets fresh frames and a fresh state, so an answer or a closed question cannot
    // carry over from the previous one.
    for (const auto& [button, expected] : cases) {
        GuiFrames gui;
        AppState state = default_app_state();
        state.pending_action = std::make_shared<PendingAction>(PendingAction{PendingActionKind::NewScene, {}});
        state.unsaved_reasons.results = true;
        const auto body = [&] { top_bar(state, 0); };
        const auto at = gui.find_item(body, "##unsaved work", button);
        ASSERT_TRUE(at.has_value()) << button;
        // Checked between finding the button and clicking it: showing the question must not answer
        // it.
        EXPECT_FALSE(state.unsaved_answer.has_value());
        gui.click(body, *at);
        EXPECT_EQ(state.unsaved_answer, expected) << button;
        // The question is at least 420 points wide.
        EXPECT_GE(GuiFrames::rect_of("##unsaved work").GetWidth(), kUnsavedQuestionWidth);
    }
}

}  // namespace
}  // namespace kestrum
