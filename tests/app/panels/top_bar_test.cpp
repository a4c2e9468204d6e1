// The window-level GUI layer: the Escape chain, the project windows, the menu close rule,
// the menu bar and its entries, what `show_panels` hides, and the questions' answers.
#include "app/panels/top_bar.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/panels/menu_bar.hpp"
#include "app/record/finished_recordings.hpp"
#include "gui_frames.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;
using test::PointerInput;

// Checks what Escape, pointer presses and the state's flags do to the window-level GUI. The first
// tests call the deciding functions directly, mostly with tables of inputs; the later ones run
// top_bar in GUI frames and look at AppState and at the windows shown. There a first frame without
// input puts the windows up before a press or click arrives. An open question takes an Escape
// press first; otherwise the press closes the first open piece of the chain, and an open menu
// along with it.
TEST(EscapeChain, OnePressClosesTheFirstOpenPieceOnly) {
    struct Case {
        const char* what;
        EscapeChainInput input;
        EscapeClose expected;
    };
    EscapeChainInput all;
    all.escape_presses = 1;
    // Everything in the chain is open, so the rows below switch pieces off to reach the next one:
    // project name, Open project, Save animation, About, Settings.
    all.project_name = all.open_project = all.about = all.settings = true;
    all.save_animation_title = "Save animation";
    // Takes the input by value, so each row changes its own copy and `all` stays as set.
    auto with = [](EscapeChainInput in, auto change) {
        change(in);
        return in;
    };
    const Case cases[] = {
        {"no press", with(all, [](auto& i) { i.escape_presses = 0; }), EscapeClose::Nothing},
        {"all open", all, EscapeClose::ProjectName},
        {"two presses still close one piece", with(all, [](auto& i) { i.escape_presses = 2; }), EscapeClose::ProjectName},
        {"then Open project", with(all, [](auto& i) { i.project_name = false; }), EscapeClose::OpenProject},
        {"then Save animation",
         with(all, [](auto& i) { i.project_name = i.open_project = false; }), EscapeClose::SaveAnimation},
        {"recording video is passed over",
         with(all, [](auto& i) {
             // With the first two closed, Save animation would be next. A title starting with
             // "Recording video" makes the chain skip it, and the press goes to About.
             i.project_name = i.open_project = false;
             i.save_animation_title = "Recording video \u2026";
         }),
         EscapeClose::About},
        {"a running export is passed over",
         with(all, [](auto& i) {
             i.project_name = i.open_project = false;
             i.export_running = true;
         }),
         EscapeClose::About},
        {"a title shorter than the prefix never matches",
         with(all, [](auto& i) {
             // One letter short of "Recording video", so the title counts as an ordinary dialog
             // that Escape closes.
             i.project_name = i.open_project = false;
             i.save_animation_title = "Recording vide";
         }),
         EscapeClose::SaveAnimation},
        {"About before Settings",
         with(all, [](auto& i) {
             i.project_name = i.open_project = false;
             i.save_animation_title.reset();
         }),
         EscapeClose::About},
        {"only Settings",
         with(EscapeChainInput{}, [](auto& i) {
             // Starts from an empty input, so the press has to be set as well; without one the
             // choice is Nothing.
             i.escape_presses = 1;
             i.settings = true;
         }),
         EscapeClose::Settings},
        {"the unsaved-work question takes the press", with(all, [](auto& i) { i.unsaved_question = true; }),
         EscapeClose::Nothing},
        {"the recording question takes the press", with(all, [](auto& i) { i.recording_question = true; }),
         EscapeClose::Nothing},
    };
    for (const Case& c : cases) EXPECT_EQ(escape_chain_choice(c.input), c.expected) << c.what;
}

TEST(EscapeChain, ClosingTheProjectNameCancelsTheSaveAndSettingsIsAskedToCancel) {
    AppState state = default_app_state();
    state.project_name_prompt = "Wing";
    close_by_escape(state, EscapeClose::ProjectName);
    EXPECT_FALSE(state.project_name_prompt.has_value());
    EXPECT_EQ(state.status_message, "Save cancelled.");

    // For Settings the call leaves a cancel request in the state; the test checks that flag, not
    // the window's own.
    state.settings_window_open = true;
    close_by_escape(state, EscapeClose::Settings);
    EXPECT_TRUE(state.settings_cancel_requested);
}

TEST(ProjectWindows, NeverShowTogetherAndGiveWayToTheQuestionNewAndSave) {
    struct Case {
        const char* what;
        // The rows fill this by position: the question, a New request, a waiting save, Open
        // project and the typed name.
        ProjectWindowsInput input;
        ProjectWindows expected;
    };
    const Case cases[] = {
        {"Open project drops the typed name", {false, false, false, true, true}, {true, false}},
        {"a waiting save closes Open project, keeps the name", {false, false, true, true, true}, {false, true}},
        {"the question closes both", {true, false, false, true, true}, {false, false}},
        {"a New request closes both", {false, true, false, true, true}, {false, false}},
        {"the name alone stays", {false, false, false, false, true}, {false, true}},
        {"Open project alone stays", {false, false, false, true, false}, {true, false}},
    };
    // The question or a New request clears both windows. Otherwise a waiting save closes Open
    // project and keeps the name, and without one Open project wins over the name. So {false,
    // false, true, true, true} gives {false, true}.
    for (const Case& c : cases) {
        const ProjectWindows shown = consistent_project_windows(c.input);
        EXPECT_EQ(shown.open_project, c.expected.open_project) << c.what;
        EXPECT_EQ(shown.project_name, c.expected.project_name) << c.what;
    }
}

TEST(MenuBar, ButtonsToggleTheirMenuAndCloseTheOther) {
    struct Flags {
        bool settings, file, help;
    };
    struct Case {
        const char* what;
        Flags before;
        // Filled by position as File, Settings, Help, while Flags has Settings first: {true,
        // false, false} is a click on File here but an open Settings panel there.
        MenuBarClicks clicks;
        Flags after;
    };
    const Case cases[] = {
        {"File while Help is open", {false, false, true}, {true, false, false}, {false, true, false}},
        {"File while File is open", {false, true, false}, {true, false, false}, {false, false, false}},
        {"Help while File is open", {false, true, false}, {false, false, true}, {false, false, true}},
        {"Settings leaves File open", {false, true, false}, {false, true, false}, {true, true, false}},
        {"Settings while the panel is open", {true, false, false}, {false, true, false}, {false, false, false}},
    };
    for (const Case& c : cases) {
        // A copy, since apply_menu_bar_clicks changes the flags it is given. File and Help toggle
        // their own menu and close the other; Settings only toggles itself.
        Flags f = c.before;
        apply_menu_bar_clicks(c.clicks, f.settings, f.file, f.help);
        EXPECT_EQ(f.settings, c.after.settings) << c.what;
        EXPECT_EQ(f.file, c.after.file) << c.what;
        EXPECT_EQ(f.help, c.after.help) << c.what;
    }
}

// An entry at the top left of a window, clicked through the pointer: pressed in one frame,
// released in the next.
TEST(MenuBar, AnEntryReportsTheClickOfItsFrameOnlyAndADisabledOneNever) {
    for (const bool enabled : {true, false}) {
        GuiFrames gui;
        int clicks = 0;
        int click_frame = -1;
        // Inside the entry: the window starts at (20, 20) and has no title bar to push the entry
        // down.
        const PointerInput over{{40, 40}, false};
        const PointerInput pressed{{40, 40}, true};
        const PointerInput frames[] = {over, over, pressed, over, over};
        // Frames 0 and 1 hover, 2 presses, 3 releases, and 4 shows that the click is not reported
        // again.
        for (int i = 0; i < 5; ++i) {
            gui.frame([&] {
                ImGui::SetNextWindowPos({20, 20});
                ImGui::SetNextWindowSize({240, 120});
                ImGui::Begin("menu", nullptr, ImGuiWindowFlags_NoTitleBar);
                if (menu_entry_ui("New", enabled)) {
                    ++clicks;
                    click_frame = i;
                }
                ImGui::End();
            }, frames[i]);
        }
        if (enabled) {
            EXPECT_EQ(clicks, 1);
            EXPECT_EQ(click_frame, 3) << "the release completes the click";
        } else {
            EXPECT_EQ(clicks, 0);
        }
    }
}

class TopBarFrames : public ::testing::Test {
protected:
    // Escape presses go in as a count, the way top_bar takes them, and not as key events; the
    // pointer goes through the GUI frame.
    void frame(int escape_presses = 0, PointerInput pointer = {}) {
        gui_.frame([&] { top_bar(state_, escape_presses); }, pointer);
    }

    GuiFrames gui_;
    AppState state_ = default_app_state();
};

TEST_F(TopBarFrames, EscapeClosesTheProjectNameThenAboutInALaterFrame) {
    state_.project_name_prompt = "Wing";
    state_.about_open = true;
    frame();
    frame(1);
    EXPECT_FALSE(state_.project_name_prompt.has_value());
    EXPECT_EQ(state_.status_message, "Save cancelled.");
    EXPECT_TRUE(state_.about_open);
    // The project name used up the first press, so About needs one of its own.
    frame(1);
    EXPECT_FALSE(state_.about_open);
}

TEST_F(TopBarFrames, OneEscapeClosesBothMenusAndAbout) {
    state_.file_menu_open = true;
    state_.about_open = true;
    frame();
    // The menus stand outside the chain: this one press closes the File menu and still closes
    // About as the chain's first open piece.
    frame(1);
    EXPECT_FALSE(state_.file_menu_open);
    EXPECT_FALSE(state_.about_open);
}

TEST_F(TopBarFrames, EscapeAnswersThePendingQuestionAndClosesNoChainPiece) {
    state_.pending_action = std::make_shared<PendingAction>();
    state_.about_open = true;
    frame();
    EXPECT_FALSE(state_.unsaved_answer.has_value());
    frame(1);
    ASSERT_TRUE(state_.unsaved_answer.has_value());
    EXPECT_EQ(*state_.unsaved_answer, UnsavedAnswer::Cancel);
    // The question took the press, so About stays although it is the chain's first open piece.
    EXPECT_TRUE(state_.about_open);
}

std::shared_ptr<RecordingPrompt> some_recording_prompt() {
    return std::make_shared<RecordingPrompt>(RecordingPrompt{"rec-1", "/tmp/rec-1", 0, false, false});
}

TEST_F(TopBarFrames, EscapeAnswersTheTopmostRecordingQuestionWithKeepForLater) {
    state_.pending_action = std::make_shared<PendingAction>();
    state_.recording_prompt = some_recording_prompt();
    frame();
    frame();
    frame(1);
    ASSERT_TRUE(state_.recording_prompt_answer.has_value());
    // 3 is the answer that keeps the recording for later.
    EXPECT_EQ(*state_.recording_prompt_answer, 3);
    EXPECT_FALSE(state_.unsaved_answer.has_value()) << "the press went to the topmost question only";
}

TEST_F(TopBarFrames, ABackdropClickAloneLeavesTheRecordingQuestionUnanswered) {
    state_.recording_prompt = some_recording_prompt();
    frame();
    frame(0, {{5, 940}, false});
    // Near the lower left corner, away from the question's window. The same click cancels the
    // unsaved-work question in the next test but must not answer this one.
    frame(0, {{5, 940}, true});
    EXPECT_FALSE(state_.recording_prompt_answer.has_value());
}

TEST_F(TopBarFrames, ABackdropClickCancelsTheUnsavedWorkQuestion) {
    state_.pending_action = std::make_shared<PendingAction>();
    frame();
    frame(0, {{5, 940}, false});
    frame(0, {{5, 940}, true});
    ASSERT_TRUE(state_.unsaved_answer.has_value());
    EXPECT_EQ(*state_.unsaved_answer, UnsavedAnswer::Cancel);
}

TEST_F(TopBarFrames, APrimaryPressOnTheViewClosesTheMenuOnTheBarItDoesNot) {
    state_.file_menu_open = true;
    frame();
    frame();
    // Read after two frames, when the window has its size with the menu in it; a point just above
    // its lower edge then lies in the menu.
    const ImRect bar = GuiFrames::rect_of("##top bar");
    ASSERT_GT(bar.GetHeight(), 30.0f) << "the row and the menu under it";
    const ImVec2 on_row(bar.Min.x + 4, bar.Min.y + 4);
    const ImVec2 in_menu(bar.Min.x + 4, bar.Max.y - 4);
    for (const ImVec2 p : {on_row, in_menu}) {
        frame(0, {p, false});
        frame(0, {p, true});
        // Holding the button for a second frame must not close the menu either.
        frame(0, {p, true});
        EXPECT_TRUE(state_.file_menu_open) << p.x << ", " << p.y;
    }
    frame(0, {{800, 500}, false});
    // The press itself closes the menu; no release is needed.
    frame(0, {{800, 500}, true});
    EXPECT_FALSE(state_.file_menu_open);
}

TEST_F(TopBarFrames, ClickingFileOpensItsMenuUnderTheRowAndClosesHelp) {
    state_.help_menu_open = true;
    frame();
    frame();
    // "File ▼" is the row's first button.
    const ImRect bar = GuiFrames::rect_of("##top bar");
    const ImVec2 file(bar.Min.x + 8, bar.Min.y + 8);
    frame(0, {file, false});
    frame(0, {file, true});
    // The release completes the click, so the menus are checked only after this frame.
    frame(0, {file, false});
    EXPECT_TRUE(state_.file_menu_open);
    EXPECT_FALSE(state_.help_menu_open);
}

TEST_F(TopBarFrames, ShowPanelsOffHidesThePanelsToolbarAndHintOnly) {
    // Brings up the section hint, which must go with the panels; the two flags below bring up
    // windows that must stay.
    state_.section = true;
    state_.about_open = true;
    state_.file_menu_open = true;
    for (const bool panels : {true, false}) {
        state_.show_panels = panels;
        frame();
        frame();
        for (const char* name : {"Model & tunnel", "Visualization", "##recording toolbar", "##section hint"})
            EXPECT_EQ(GuiFrames::shown(name), panels) << name;
        for (const char* name : {"##control bar", "##top bar", "About Kestrum CFD"})
            EXPECT_TRUE(GuiFrames::shown(name)) << name;
    }
}

TEST_F(TopBarFrames, TheOpenProjectWindowDropsTheTypedName) {
    state_.project_name_prompt = "Wing";
    frame();
    EXPECT_TRUE(GuiFrames::shown("Project name"));
    state_.open_project_window = true;
    // One frame is enough: the name is dropped and its window gone in the same frame that first
    // shows Open project.
    frame();
    EXPECT_FALSE(state_.project_name_prompt.has_value());
    EXPECT_TRUE(GuiFrames::shown("Open project"));
    EXPECT_FALSE(GuiFrames::shown("Project name"));
}

TEST(TopBar, AnAnsweredQuestionOrTheSaveAnimationDialogAsksForAnotherFrame) {
    AppState state = default_app_state();
    EXPECT_FALSE(wants_another_frame(state));
    state.unsaved_answer = UnsavedAnswer::DontSave;
    EXPECT_TRUE(wants_another_frame(state));
    // Back to the defaults, so that each answer or dialog is tested as the only reason for another
    // frame.
    state = default_app_state();
    state.recording_prompt_answer = 3;
    EXPECT_TRUE(wants_another_frame(state));
    state = default_app_state();
    state.save_animation_state = SaveAnimationState{"Save animation", SaveAnimationRequest{"loop"}};
    EXPECT_TRUE(wants_another_frame(state));
}

}  // namespace
}  // namespace kestrum
