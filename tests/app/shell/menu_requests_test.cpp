// The file, project and recording requests as the frame carries them out with scripted
// dialogs: which dialog each asks (title, filter, starting folder), what a cancel and a choice
// do, their order beside the unsaved-work question, the in-program path dialog's wait, and the
// camera a project open keeps.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "../user_folder_fixture.hpp"
#include "app/project/model_import.hpp"
#include "app/project/project_file.hpp"
#include "app/project/project_folder.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/record/open_recording.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/window_setup.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read yields a marker text, so a comparison fails with a readable message
// instead of reading an empty optional.
std::string read(const fs::path& path) { return read_whole_file(path).value_or("(unreadable)"); }

// ASSERT_TRUE returns from this helper alone: the failure is recorded, but the calling test
// carries on.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(replace_file_contents(path, bytes));
}

// Dialogs that note every question ("folder: title | start", "file: title | filter | exts |
// start", "save: title | name | filter | ext") and answer from a queue (empty: cancelled).
struct ScriptedDialogs {
    std::vector<std::string> asked;
    std::deque<std::optional<fs::path>> answers;

    // Each dialog uses up one answer, in the order the dialogs open. An empty queue and a queued
    // nullopt both count as a cancel.
    std::optional<fs::path> next() {
        if (answers.empty()) return std::nullopt;
        std::optional<fs::path> answer = answers.front();
        answers.pop_front();
        return answer;
    }

    // The functions keep a pointer to this object, so it must stay in place for as long as any
    // state holds them.
    platform::FileDialogs dialogs() {
        platform::FileDialogs d;
        d.pick_folder = [this](std::string_view title, const fs::path& start) {
            // With no starting folder the text ends in "| " and nothing after it, which is how the
            // tests recognise a dialog that opens without one.
            asked.push_back(fmt::format("folder: {} | {}", title, start.string()));
            return next();
        };
        d.pick_file = [this](std::string_view title, std::string_view filter, const std::vector<std::string>& exts,
                             const fs::path& start) {
            asked.push_back(fmt::format("file: {} | {} | {} | {}", title, filter, fmt::join(exts, " "), start.string()));
            return next();
        };
        d.save_file = [this](std::string_view title, std::string_view name, std::string_view filter,
                             std::string_view ext) {
            asked.push_back(fmt::format("save: {} | {} | {} | {}", title, name, filter, ext));
            return next();
        };
        return d;
    }
};

class MenuRequests : public test::UserFolderTest {
protected:
    // The base class goes first because it provides the folder and the environment used here.
    // Temporary files are led into that folder, which has to exist before anything is written to
    // it. Clearing the status lets a test read an empty message as nothing was reported.
    void SetUp() override {
        UserFolderTest::SetUp();
        env_.set("TMPDIR", (appdata_ / "tmp").string());
        fs::create_directories(appdata_ / "tmp");
        state_.file_dialogs = script_.dialogs();
        state_.status_message.clear();
    }

    // One frame's menu and dialog actions.
    void frame() {
        testing::internal::CaptureStdout();
        // Both optional arguments stay empty, so what a frame does follows from the requests and
        // answers the test has set in state_.
        carry_out_menu_actions(state_, std::nullopt, std::nullopt);
        testing::internal::GetCapturedStdout();
    }

    // The cube model read from a file, so that there is a scene to save.
    void load_cube() {
        const auto stl = test::binary_stl(test::box_triangles({0, 0, 0}, {1, 1, 1}));
        // Built from iterators because the binary STL contains zero bytes, at which a C string
        // would end.
        write(appdata_ / "cube.stl", std::string(stl.begin(), stl.end()));
        import_model_file(state_, appdata_ / "cube.stl", false);
        ASSERT_TRUE(state_.scene_source);
    }

    // Declared before state_ and so destroyed after it, since the dialog functions in state_ point
    // here.
    ScriptedDialogs script_;
    AppState state_;
};

TEST_F(MenuRequests, EachRequestAsksItsDialogAndACancelShowsOnlyItsMessage) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; whatever a case
        // needs, it sets on the state it is given.
        void (*request)(AppState&);
        const char* asked;
        const char* status;
    };
    // The recording dialog starts in the open project's folder, or else in the projects folder.
    // Save As asks for a place both when no projects folder is set and when the one set no longer
    // exists. Cancelling an open or a Save As leaves a message; the other cancels say nothing.
    const Case cases[] = {
        {"projects folder", [](AppState& s) { s.choose_projects_folder_request = true; },
         "folder: Choose the folder for kestrum projects | ", ""},
        {"open project, projects folder known",
         [](AppState& s) {
             s.project_location = "/work/projects";
             s.open_project_request = true;
         },
         "folder: Choose the project folder containing project.wtproj | /work/projects", "Open cancelled."},
        {"open project, no projects folder", [](AppState& s) { s.open_project_request = true; },
         "folder: Choose the project folder containing project.wtproj | ", "Open cancelled."},
        {"open recording, in the project's folder",
         [](AppState& s) {
             s.project_location = "/work/projects";
             s.project_folder = "/work/projects/wing";
             s.open_recording_request = true;
         },
         "file: Open recording: choose recording.json (project \u203a recordings \u203a \u2026) | Kestrum recording | "
         "json | /work/projects/wing",
         ""},
        {"open recording, in the projects folder",
         [](AppState& s) {
             s.project_location = "/work/projects";
             s.open_recording_request = true;
         },
         "file: Open recording: choose recording.json (project \u203a recordings \u203a \u2026) | Kestrum recording | "
         "json | /work/projects",
         ""},
        {"older project file", [](AppState& s) { s.open_old_project_request = true; },
         "file: Open older project file (.wtproj) | kestrum project | wtproj json | ", "Open cancelled."},
        {"export CSV", [](AppState& s) { s.csv_export_request = ForcesCsv{"windtunnel_car_2026-12-14-10-05.csv", "x"}; },
         "save: Export CSV | windtunnel_car_2026-12-14-10-05.csv | CSV | csv", ""},
        {"Save As name without a projects folder", [](AppState& s) { s.save_as_request = "wing"; },
         "folder: Choose where to create the project folder | ", "Save cancelled."},
        {"Save As name, projects folder gone",
         [](AppState& s) {
             s.project_location = "/no/such/folder";
             s.save_as_request = "wing";
         },
         "folder: Choose where to create the project folder | ", "Save cancelled."},
        {"import", [](AppState& s) { s.import_request = true; },
         "file: Import model (STL) | STL model | stl STL | ", ""},
    };
    for (const Case& c : cases) {
        script_.asked.clear();
        // A fresh state keeps one case's folders and requests from reaching the next. It also
        // drops the dialogs, so they are installed again.
        state_ = AppState{};
        state_.file_dialogs = script_.dialogs();
        state_.status_message.clear();
        c.request(state_);
        // Taken after the request has run, because some cases set the location themselves. The
        // comparison below then shows that a cancel leaves it alone, even when the folder does not
        // exist.
        const auto location = state_.project_location;
        frame();
        // Comparing the whole list also catches a second dialog opened in the same frame.
        EXPECT_EQ(script_.asked, std::vector<std::string>{c.asked}) << c.name;
        EXPECT_EQ(state_.status_message, c.status) << c.name;
        EXPECT_EQ(state_.project_location, location) << c.name;
        // A request left set after a cancel would open its dialog again in the next frame.
        EXPECT_FALSE(state_.choose_projects_folder_request || state_.open_project_request ||
                     state_.open_recording_request || state_.open_old_project_request || state_.import_request ||
                     state_.csv_export_request || state_.save_as_request)
            << c.name << ": the request stays";
        EXPECT_FALSE(state_.scene_source || state_.pending_import) << c.name;
    }
}

TEST_F(MenuRequests, AChosenProjectsFolderIsKept) {
    state_.choose_projects_folder_request = true;
    script_.answers = {fs::path("/home/me/kestrum projects")};
    frame();
    EXPECT_EQ(state_.project_location, fs::path("/home/me/kestrum projects"));
}

TEST_F(MenuRequests, SaveAsOntoAnExistingFolderWritesNothing) {
    load_cube();
    // With a projects folder that exists, the place is already known and no dialog is needed, as
    // the empty list of questions confirms at the end.
    state_.project_location = appdata_ / "projects";
    fs::create_directories(appdata_ / "projects" / "wing");
    // The surrounding spaces are trimmed before the name is checked: "  wing " collides with the
    // folder "wing", and the message quotes the trimmed name.
    state_.save_as_request = "  wing ";
    frame();
    EXPECT_EQ(state_.status_message,
              "Save failed: Project \"wing\" already exists in this location. Use another name for Save As.");
    EXPECT_TRUE(fs::is_empty(appdata_ / "projects" / "wing"));
    EXPECT_FALSE(state_.project_folder);
    EXPECT_TRUE(script_.asked.empty());
}

TEST_F(MenuRequests, SaveAsAlsoRefusesALinkThatLeadsNowhere) {
    load_cube();
    state_.project_location = appdata_ / "projects";
    fs::create_directories(appdata_ / "projects");
    // The link's target does not exist. fs::exists follows links and would report that the name is
    // free, so the check has to notice the link itself.
    fs::create_symlink(appdata_ / "missing", appdata_ / "projects" / "wing");
    state_.save_as_request = "wing";
    frame();
    EXPECT_TRUE(state_.status_message.starts_with("Save failed: Project \"wing\" already exists"))
        << state_.status_message;
    // Nothing may be created through the link either.
    EXPECT_FALSE(fs::exists(appdata_ / "missing"));
}

TEST_F(MenuRequests, SaveAsInAChosenFolderWithANameOfOnlyRemovableCharacters) {
    load_cube();
    fs::create_directories(appdata_ / "chosen");
    script_.answers = {appdata_ / "chosen"};
    // Every character here is a space or gets removed, which leaves an empty name; "project" is
    // used in its place.
    state_.save_as_request = " <>:*? ";
    frame();
    // The chosen folder becomes the projects folder, and the project gets a subfolder of its own
    // inside it.
    EXPECT_EQ(state_.project_location, appdata_ / "chosen");
    EXPECT_EQ(state_.project_folder, appdata_ / "chosen" / "project");
    EXPECT_EQ(state_.project_name, "project");
    EXPECT_TRUE(fs::is_regular_file(appdata_ / "chosen" / "project" / "project.wtproj"));
}

TEST_F(MenuRequests, TheRecordingFolderIsTheChosenFilesFolder) {
    fs::create_directories(appdata_ / "rec 1");
    fs::create_directory_symlink(appdata_ / "rec 1", appdata_ / "link");
    // A file gives its parent and a real folder gives itself. A link to a folder is treated like a
    // file, so "link" gives the folder that contains it. A bare "recording.json" has an empty
    // parent path, so it comes back unchanged instead of turning into an empty path.
    const struct {
        fs::path chosen;
        fs::path folder;
    } cases[] = {
        {appdata_ / "rec 1" / "recording.json", appdata_ / "rec 1"},
        {appdata_ / "rec 1", appdata_ / "rec 1"},
        {appdata_ / "link", appdata_},  // a link is no folder of its own
        {"recording.json", "recording.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(chosen_recording_folder(c.chosen), c.folder) << c.chosen;
}

TEST_F(MenuRequests, AChosenRecordingJsonOpensItsFolder) {
    // A recording without frames or a project copy: the open fails with the reason for the folder.
    write(appdata_ / "rec" / "recording.json", "{}");
    // Two separate states collect the message for the folder and the one for the file path. They
    // must differ, or the comparison below could not tell which of the two paths the menu action
    // opened.
    AppState by_folder, by_file;
    (void)open_recording(by_folder, appdata_ / "rec");
    (void)open_recording(by_file, appdata_ / "rec" / "recording.json");
    ASSERT_NE(by_folder.status_message, by_file.status_message);
    script_.answers = {appdata_ / "rec" / "recording.json"};
    state_.open_recording_request = true;
    frame();
    EXPECT_EQ(state_.status_message, by_folder.status_message);
    // The failure shows in the notice window too.
    ASSERT_TRUE(state_.notice);
    EXPECT_EQ(state_.notice->title, "Could not open the recording");
    // The notice leaves out the prefix of the status line, as its title already says what failed.
    EXPECT_EQ("Open recording failed: " + state_.notice->message, by_folder.status_message);
}

TEST_F(MenuRequests, CloseRecordingWithoutOneDoesNothing) {
    state_.close_recording_request = true;
    // Set beforehand to show that closing nothing neither pauses a run nor replaces its message.
    // The request itself is still used up.
    state_.run_wanted = true;
    state_.status_message = "Running";
    frame();
    EXPECT_FALSE(state_.close_recording_request);
    EXPECT_TRUE(state_.run_wanted);
    EXPECT_EQ(state_.status_message, "Running");
}

TEST_F(MenuRequests, CloseRecordingDropsThePlaybackAndPausesTheRun) {
    // An empty playback is enough, as closing depends on one being there and not on its frames.
    state_.opened_recording = std::make_shared<RecordingPlayback>();
    state_.playback_label = "Recording · step 10";
    state_.freeze_playing = true;
    state_.run_wanted = true;
    state_.close_recording_request = true;
    frame();
    EXPECT_FALSE(state_.opened_recording);
    EXPECT_EQ(state_.playback_label, "");
    EXPECT_FALSE(state_.freeze_playing);
    EXPECT_FALSE(state_.run_wanted);
    // Closing does not start a solver in place of the playback.
    EXPECT_FALSE(state_.solver);
    EXPECT_EQ(state_.status_message, "Recording closed.");
}

TEST_F(MenuRequests, TheCsvIsWrittenUnchangedOrTheWriteErrorShown) {
    // Holds doubled quotes, CRLF line ends and a character of two UTF-8 bytes. Newline
    // translation, fresh quoting or a change of encoding would alter the bytes and fail the
    // comparison.
    const std::string text = "\"Model\",\"wing \"\"2\"\"\"\r\n\"t\",\"Cd\"\r\n0.5,0.31\r\n\xc2\xb7\r\n";
    const fs::path file = appdata_ / "out dir" / "forces.csv";
    fs::create_directories(file.parent_path());
    // One answer for each export below. The folder "missing" is never created, so the second write
    // fails.
    script_.answers = {file, appdata_ / "missing" / "forces.csv"};
    state_.csv_export_request = ForcesCsv{"suggested.csv", text};
    // A value other than the expected -1, so the check shows that a new notice resets it; the
    // second export sets it again for the same reason.
    state_.csv_notice_time = 12.0;
    frame();
    EXPECT_EQ(read(file), text);
    EXPECT_EQ(state_.csv_notice, fmt::format("CSV saved: {}", file.string()));
    EXPECT_EQ(state_.csv_notice_time, -1.0);
    EXPECT_EQ(state_.status_message, "");

    state_.csv_export_request = ForcesCsv{"suggested.csv", text};
    state_.csv_notice_time = 12.0;
    frame();
    EXPECT_EQ(state_.status_message, "Could not write the CSV file: No such file or directory (os error 2)");
    // A failure puts the same text in the notice and the status line, whereas a success leaves the
    // status line empty.
    EXPECT_EQ(state_.csv_notice, state_.status_message);
    EXPECT_EQ(state_.csv_notice_time, -1.0);
}

TEST_F(MenuRequests, AChosenModelWaitsForTheImportDialog) {
    const auto stl = test::binary_stl(test::box_triangles({0, 0, 0}, {2, 1, 1}));
    write(appdata_ / "wing.stl", std::string(stl.begin(), stl.end()));
    script_.answers = {appdata_ / "wing.stl"};
    state_.import_request = true;
    frame();
    // The file has been read and its model is waiting, but the scene stays empty until the import
    // dialog is answered.
    ASSERT_TRUE(state_.pending_import);
    EXPECT_EQ(state_.pending_import->source.path, appdata_ / "wing.stl");
    EXPECT_FALSE(state_.scene_source);
}

TEST_F(MenuRequests, TwoGuardedRequestsAreTakenOnePerFrameOpenRecordingFirst) {
    state_.new_request = true;
    state_.open_recording_request = true;
    frame();
    // The queue of answers is empty, so the recording dialog is cancelled. That still uses up this
    // frame's turn, and the new scene waits for the next one.
    EXPECT_EQ(script_.asked.size(), 1u);
    EXPECT_TRUE(script_.asked[0].starts_with("file: Open recording")) << script_.asked[0];
    EXPECT_TRUE(state_.new_request);
    EXPECT_NE(state_.status_message, "New, empty scene.");
    frame();
    EXPECT_FALSE(state_.new_request);
    EXPECT_EQ(state_.status_message, "New, empty scene.");
    // The new scene needs no dialog, and without a model there is no unsaved work to ask about.
    EXPECT_EQ(script_.asked.size(), 1u);
}

TEST_F(MenuRequests, DontSaveOpensTheFolderDialogInTheFrameOfTheAnswer) {
    load_cube();
    // The test rests on the imported cube counting as unsaved work; without that, the folder
    // dialog would open in the first frame.
    ASSERT_TRUE(has_unsaved_work(state_).any());
    state_.open_project_request = true;
    frame();
    ASSERT_TRUE(state_.pending_action);
    EXPECT_EQ(state_.pending_action->kind, PendingActionKind::OpenProject);
    // The folder dialog must not open before the unsaved-work question is answered.
    EXPECT_TRUE(script_.asked.empty());
    frame();  // no answer yet
    EXPECT_TRUE(script_.asked.empty());
    state_.unsaved_answer = UnsavedAnswer::DontSave;
    frame();
    EXPECT_FALSE(state_.pending_action);
    // The dialog opens in the frame that takes the answer, and the empty queue cancels it in that
    // same frame.
    EXPECT_EQ(script_.asked,
              std::vector<std::string>{"folder: Choose the project folder containing project.wtproj | "});
    EXPECT_EQ(state_.status_message, "Open cancelled.");
}

// The in-program path dialog: the request waits while the question is open, is not asked
// the unsaved-work question again, and is carried out in the frame of the answer.
TEST_F(MenuRequests, ARequestWaitsForTheInProgramDialogsAnswer) {
    // Shared between the dialog functions and the test, which reads the question and plays the
    // user by filling in the answer.
    auto dialog = std::make_shared<platform::PathDialog>();
    state_.file_dialogs = platform::in_program_file_dialogs(dialog);
    // Gives the state unsaved work, so the request first has to pass the unsaved-work question.
    load_cube();
    state_.open_old_project_request = true;
    frame();
    state_.unsaved_answer = UnsavedAnswer::DontSave;
    frame();
    ASSERT_TRUE(dialog->question);
    EXPECT_EQ(dialog->question->title, "Open older project file (.wtproj)");
    // The filter's name and its extensions are joined into one text, with each extension written
    // as a pattern: wtproj becomes *.wtproj.
    EXPECT_EQ(dialog->question->filter, "kestrum project (*.wtproj *.json)");
    // Noted so that the loop can show that waiting reports nothing: an open question must not be
    // taken for a cancelled one.
    const std::string status = state_.status_message;
    for (int i = 0; i < 3; ++i) {
        frame();
        EXPECT_FALSE(state_.pending_action) << "asked again in frame " << i;
        EXPECT_TRUE(dialog->question);
        EXPECT_EQ(state_.status_message, status) << i;
    }
    // No such file was written, so the open has to fail. The "Open failed: " message shows that
    // the typed path was really tried and the request not just dropped.
    dialog->typed = (appdata_ / "old" / "car.wtproj").string();
    platform::answer_path_dialog(*dialog, true);
    frame();
    EXPECT_FALSE(dialog->question);
    EXPECT_FALSE(state_.open_old_project_request);
    EXPECT_TRUE(state_.status_message.starts_with("Open failed: ")) << state_.status_message;
}

TEST_F(MenuRequests, AProjectOpenedWithASavedCameraShowsItFromTheFrameOfTheOpen) {
    AppState saved;
    saved.model_view.emplace();  // the view's state is saved with a window model
    saved.camera = Camera{0.1f, 0.2f, 7.0f, {1.0f, 2.0f, 3.0f}, 1.5f};
    const TriangleMesh mesh = make_triangle_mesh(test::box_triangles({0, 0, 0}, {1, 1, 1}));
    ProjectFolderWrite in;
    in.folder = appdata_ / "projects" / "cube";
    in.project_name = "cube";
    in.model_path = "/models/cube.stl";
    // The write gets a pointer and not a copy, so the mesh must live until write_project_files
    // returns.
    in.mesh = &mesh;
    in.view_state = view_state_json(saved);
    ASSERT_TRUE(write_project_files(Settings{}, std::move(in)));

    // Counts as the window being there. The next test leaves it unset, and a kept camera is then
    // dropped.
    state_.graphics = std::make_shared<WindowGraphics>();
    // Differs from the saved camera, so a match after the open can only come from the project.
    state_.camera = Camera{1.0f, 0.5f, 40.0f, {0.0f, 0.0f, 0.0f}, 1.0f};
    script_.answers = {appdata_ / "projects" / "cube"};
    state_.open_project_request = true;
    frame();
    EXPECT_EQ(state_.status_message, "Opened project \"cube\".");
    EXPECT_EQ(state_.camera, saved.camera);
    // The kept camera is applied and cleared within the same frame; left set, it could override
    // the user's view in a later one.
    EXPECT_FALSE(state_.restore_camera);
}

TEST_F(MenuRequests, AKeptCameraIsDroppedWithoutEffectWhenTheWindowIsGone) {
    const Camera before = state_.camera;
    state_.restore_camera = Camera{0.1f, 0.2f, 7.0f, {1.0f, 2.0f, 3.0f}, 1.5f};
    frame();
    // Cleared even though it could not be applied, so it cannot take effect later.
    EXPECT_FALSE(state_.restore_camera);
    EXPECT_EQ(state_.camera, before);
}

}  // namespace
}  // namespace kestrum
