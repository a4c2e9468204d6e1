// The finished-recording question: its texts for each kind of prompt and its four answers.
#include "app/panels/recording_question.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/panels/top_bar.hpp"
#include "gui_frames.hpp"

namespace kestrum {
namespace {

using test::GuiFrames;

// The name and folder are fixed so that the body text can be compared with one literal; a case
// varies just the waiting count and the two flags.
RecordingPrompt prompt(std::uint64_t remaining, bool video_only, bool on_close) {
    return RecordingPrompt{"2026-12-14_10-00-00", "/tmp/kestrum/recordings/2026-12-14_10-00-00", remaining, video_only,
                           on_close};
}

TEST(RecordingQuestion, TextsFollowThePromptAndTheProject) {
    struct Case {
        const char* what;
        RecordingPrompt prompt;
        bool project;
        const char* heading;
        const char* save_as;
        bool save_as_strong;
        const char* keep;
    };
    // In these rows save_as_strong is the opposite of project: "Save as…" is strong while there is
    // no project to save in. video_only changes that button's label, and on_close changes the
    // heading and the keep label.
    const Case cases[] = {
        {"after a recording, no project", prompt(0, false, false), false, "Recording finished", "Save as\u2026", true,
         "Later"},
        {"with a project", prompt(0, false, false), true, "Recording finished", "Save as\u2026", false, "Later"},
        {"a video only", prompt(0, true, false), false, "Recording finished", "Save video as\u2026", true, "Later"},
        {"asked on close", prompt(0, false, true), true, "Unsaved recording", "Save as\u2026", false,
         "Keep in temporary folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const RecordingQuestionTexts t = recording_question_texts(c.prompt, c.project);
        EXPECT_EQ(t.heading, c.heading);
        EXPECT_EQ(t.save_in_project, c.project);
        EXPECT_EQ(t.save_as, c.save_as);
        EXPECT_EQ(t.save_as_strong, c.save_as_strong);
        EXPECT_EQ(t.keep, c.keep);
        EXPECT_EQ(t.body, "The recording 2026-12-14_10-00-00 is in a temporary folder:\n"
                          "/tmp/kestrum/recordings/2026-12-14_10-00-00");
        // Every row has 0 recordings remaining, and then the optional stays empty instead of
        // reading "0 more".
        EXPECT_FALSE(t.waiting.has_value());
    }
}

TEST(RecordingQuestion, NamesTheRecordingsStillWaiting) {
    EXPECT_EQ(recording_question_texts(prompt(2, false, false), false).waiting,
              "2 more recording(s) waiting after this one.");
    EXPECT_EQ(recording_question_texts(prompt(1, false, false), false).waiting,
              "1 more recording(s) waiting after this one.");
}

TEST(RecordingQuestion, EachButtonGivesItsAnswer) {
    struct Case {
        bool project;
        const char* button;
        std::uint8_t answer;
    };
    // The numbers belong to the buttons, not to their positions: "Save as…" gives 1 with a project
    // and without one, although "Save in project" (0) is missing in the second case.
    const Case cases[] = {
        {true, "Save in project", 0}, {true, "Save as\u2026", 1}, {false, "Save as\u2026", 1},
        {false, "Discard", 2},        {false, "Later", 3},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh GUI and state, so an answer left by the previous click cannot
        // satisfy the check.
        GuiFrames gui;
        AppState state = default_app_state();
        state.recording_prompt = std::make_shared<RecordingPrompt>(prompt(0, false, false));
        // A set project_name is what brings up "Save in project"; the last check of this test
        // leaves it out and finds no such button.
        if (c.project) state.project_name = "Wing";
        // The lambda holds state by reference, so the search and the click draw the same state and
        // the answer lands where the check reads it.
        const auto body = [&] { top_bar(state, 0); };
        const auto at = gui.find_item(body, "##finished recording", c.button);
        ASSERT_TRUE(at.has_value()) << c.button;
        gui.click(body, *at);
        EXPECT_EQ(state.recording_prompt_answer, c.answer) << c.button;
    }
    // Without a project there is nothing to save in.
    GuiFrames gui;
    AppState state = default_app_state();
    state.recording_prompt = std::make_shared<RecordingPrompt>(prompt(0, false, false));
    EXPECT_FALSE(gui.find_item([&] { top_bar(state, 0); }, "##finished recording", "Save in project").has_value());
}

}  // namespace
}  // namespace kestrum
