// The "Open project" and "Project name" windows: their choices, the name's limit counted in
// characters, Enter, blank names and the location line.
#include "app/panels/project_dialogs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/panels/top_bar.hpp"
#include "gui_frames.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::KeyInput;
using test::PointerInput;

// Draws the two windows through the real top bar in headless GUI frames, feeds them typed text,
// keys and clicks, and reads the outcome from the application state. The name rules are first
// checked directly as plain functions, then again through the input field. The name prompt doubles
// as the open flag of its window: an empty string means open with nothing typed, no value means
// closed. Choices leave requests in the state, so the tests look at those and need no file dialog
// or disk.
std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(ProjectName, TheLimitCountsCharactersNotBytes) {
    struct Case {
        std::string text;
        std::string kept;
    };
    // A limit counted in bytes would already fail on the second row: 101 two-byte letters are 202
    // bytes, and the 100 kept are still 200. In the third row the 101st character is a single
    // byte, and it is dropped all the same.
    const Case cases[] = {
        {repeated("a", 101), repeated("a", 100)},
        {repeated("\u00e9", 101), repeated("\u00e9", 100)},  // two bytes each
        {repeated("\u00e9", 100) + "b", repeated("\u00e9", 100)},
        {repeated("\U0001F600", 100), repeated("\U0001F600", 100)},  // four bytes each
        {"wing", "wing"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(first_code_points(c.text, kProjectNameLimit), c.kept) << c.text.size();
}

TEST(ProjectName, OnlyANameWithMoreThanWhiteSpaceIsTakenAndExactlyAsTyped) {
    struct Case {
        const char* name;
        bool taken;
    };
    const Case cases[] = {{"  wing ", true}, {"   ", false}, {"", false}, {" \t ", false}, {"a", true}};
    // Both outputs start in the state a refusal must leave: no confirmed name and the window kept
    // open. An accepted name has to change both, and "  wing " comes back with its outer spaces.
    for (const Case& c : cases) {
        std::optional<std::string> confirmed;
        bool keep = true;
        EXPECT_EQ(confirm_project_name(c.name, confirmed, keep), c.taken) << '"' << c.name << '"';
        EXPECT_EQ(keep, !c.taken);
        EXPECT_EQ(confirmed, c.taken ? std::optional<std::string>(c.name) : std::nullopt);
    }
}

TEST(ProjectName, TheLocationLineNamesTheFolderOrSaysWhenItIsAsked) {
    EXPECT_EQ(location_hint(std::nullopt), "Location: not set (asked on Save)");
    EXPECT_EQ(location_hint(std::filesystem::path("/home/a/Projects")), "Location: /home/a/Projects");
}

// The top bar with the "Project name" window open on an empty name, typed into.
class ProjectNameTyping : public ::testing::Test {
protected:
    // An empty string, unlike no value, opens the window.
    void SetUp() override {
        state_.project_name_prompt = "";
        // The field takes the keyboard focus it asks for within a frame or two.
        for (int i = 0; i < 3; ++i) frame();
    }
    void frame(const KeyInput& keys = {}, PointerInput pointer = {}) {
        gui_.frame([&] { top_bar(state_, 0); }, pointer, keys);
    }
    // The idle frame after the text lets the field finish taking it in before a test reads the
    // prompt or sends a key.
    void type(const std::string& text) {
        frame({text, {}});
        frame();
    }
    void press(ImGuiKey_ key) {
        frame({"", {key}});
        frame();
        frame();
    }

    GuiFrames gui_;
    AppState state_ = default_app_state();
};

TEST_F(ProjectNameTyping, EnterConfirmsTheNameAsTypedAndClosesTheWindow) {
    type("  wing ");
    press(ImGuiKey_Enter);
    EXPECT_EQ(state_.save_as_request, "  wing ");
    EXPECT_FALSE(state_.project_name_prompt.has_value());
}

TEST_F(ProjectNameTyping, EnterOnAnEmptyOrBlankNameDoesNothing) {
    // The order matters because the prompt is not reset between rounds: the blanks are typed into
    // the field the empty round left. The second round also shows that typing still reaches the
    // field after Enter was refused.
    for (const char* text : {"", "   "}) {
        type(text);
        press(ImGuiKey_Enter);
        EXPECT_FALSE(state_.save_as_request.has_value()) << '"' << text << '"';
        ASSERT_TRUE(state_.project_name_prompt.has_value());
        EXPECT_EQ(*state_.project_name_prompt, text);
    }
}

TEST_F(ProjectNameTyping, AHundredAndFirstCharacterIsNotTaken) {
    type(repeated("\u00e9", 100));
    type("b");
    EXPECT_EQ(state_.project_name_prompt, repeated("\u00e9", 100));
    // Closed and opened again on an empty name.
    state_.project_name_prompt.reset();
    // One frame without a prompt lets the top bar see the window closed, so the next prompt counts
    // as a new opening.
    frame();
    state_.project_name_prompt = "";
    for (int i = 0; i < 3; ++i) frame();
    // This is 101 characters arriving in one frame. The part that fits is kept, so "b" becomes the
    // hundredth character and only "c" is lost.
    type(repeated("a", 99) + "bc");
    EXPECT_EQ(state_.project_name_prompt, repeated("a", 99) + "b");
}

// Typing goes in where the user put the cursor, not at the end or over a selection.
TEST_F(ProjectNameTyping, TheCursorStaysWhereTheUserPutsIt) {
    type("abc");
    // The cursor moves from behind "c" to between "b" and "c". A field that jumped to its end
    // would give "abcX", and one that selected its text would give "X".
    press(ImGuiKey_LeftArrow);
    type("X");
    EXPECT_EQ(state_.project_name_prompt, "abXc");
}

TEST_F(ProjectNameTyping, CancelClosesWithSaveCancelledAndChangeAsksForTheFolder) {
    const auto body = [&] { top_bar(state_, 0); };
    const auto change = gui_.find_item(body, "Project name", "Change\u2026");
    ASSERT_TRUE(change.has_value());
    // Change comes before Cancel because it leaves the window open, while Cancel removes the
    // button this step needs.
    gui_.click(body, *change);
    EXPECT_TRUE(state_.choose_projects_folder_request);
    EXPECT_TRUE(state_.project_name_prompt.has_value());
    const auto cancel = gui_.find_item(body, "Project name", "Cancel");
    ASSERT_TRUE(cancel.has_value());
    gui_.click(body, *cancel);
    EXPECT_FALSE(state_.project_name_prompt.has_value());
    EXPECT_EQ(state_.status_message, "Save cancelled.");
    EXPECT_FALSE(state_.save_as_request.has_value());
}

TEST(OpenProjectDialog, EachChoiceAsksForItsOpenAndClosesTheWindow) {
    struct Case {
        const char* button;
        bool saved;
        bool older;
    };
    const Case cases[] = {
        {"Open saved project\u2026", true, false},
        {"Open older .wtproj file\u2026", false, true},
        {"Cancel", false, false},
    };
    // Requests stay set in the state once made, so each choice gets its own state and GUI.
    for (const Case& c : cases) {
        GuiFrames gui;
        AppState state = default_app_state();
        state.open_project_window = true;
        const auto body = [&] { top_bar(state, 0); };
        const auto at = gui.find_item(body, "Open project", c.button);
        ASSERT_TRUE(at.has_value()) << c.button;
        gui.click(body, *at);
        EXPECT_FALSE(state.open_project_window) << c.button;
        // Both requests are compared for every button, so a choice that also set the other one
        // would fail, and Cancel must set neither.
        EXPECT_EQ(state.open_project_request, c.saved) << c.button;
        EXPECT_EQ(state.open_old_project_request, c.older) << c.button;
    }
}

}  // namespace
}  // namespace kestrum
