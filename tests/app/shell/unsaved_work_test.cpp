// What counts as unsaved work, the close check, the unsaved-work question of the frame, New,
// and the Check runs that drive them frame by frame.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../user_folder_fixture.hpp"
#include "app/project/new_scene.hpp"
#include "app/project/project_save.hpp"
#include "app/project/unsaved_work.hpp"
#include "app/shell/menu_actions.hpp"
#include "app/shell/unsaved_work_checks.hpp"
#include "support/folder_lock_holder.hpp"
#include "support/program_run.hpp"
#include "support/test_wait.hpp"

namespace kestrum {
namespace {

// A scene with a model, no run and no saved marks, so has_unsaved_work gives the settings reason
// alone, (false, false, true). Tests that need unsaved work start from this state and add what
// they need. The path is a name to derive a project name from; tests that really save replace it
// with a file they have written.
AppState with_model() {
    AppState state;
    state.model_summary = ModelSummary{};
    SceneSource source;
    source.path = "/models/Side mirror (v2).stl";
    source.mesh = std::make_shared<TriangleMesh>();
    state.scene_source = source;
    return state;
}

// Replaces the whole RunStats, so a second call moves the step count and drops anything else the
// run had noted. Calling it after mark_saved is how a case makes the results newer than the save.
void set_steps(AppState& state, std::uint64_t steps) {
    state.run_info = RunStats{};
    state.run_info->steps = steps;
}

// The scene as a save leaves it: the marks of its results and settings.
void mark_saved(AppState& state) {
    // Without a run the mark is 0 steps. The fingerprint is taken from the state as it is now, so
    // cases must make their later edits after this call for them to count as unsaved.
    state.saved_steps = state.run_info ? state.run_info->steps : 0;
    state.saved_fingerprint = settings_fingerprint(state);
}

// All three flags must agree, so a reason too many fails a test just as a missing one does. The
// brace lists in the cases follow the order results, freeze, settings.
bool same(const UnsavedReasons& a, const UnsavedReasons& b) {
    return a.results == b.results && a.freeze == b.freeze && a.settings == b.settings;
}

// Results are unsaved when the run's steps differ from the saved ones, settings when the
// fingerprint does, and without a model nothing counts. Saved at 12 steps and now at 13 gives
// (true, false, false); 12 against 12 gives no reason at all.
TEST(UnsavedWork, ComparesTheSceneWithTheSavedMarks) {
    struct Case {
        const char* name;
        void (*arrange)(AppState&);
        UnsavedReasons expected;
    };
    const Case cases[] = {
        {"no model", [](AppState& s) { s.model_summary.reset(); set_steps(s, 50); }, {false, false, false}},
        {"never saved, no run", [](AppState&) {}, {false, false, true}},
        {"never saved, steps run", [](AppState& s) { set_steps(s, 12); }, {true, false, true}},
        {"saved, unchanged", [](AppState& s) { set_steps(s, 12); mark_saved(s); }, {false, false, false}},
        {"one more step after the save", [](AppState& s) { set_steps(s, 12); mark_saved(s); set_steps(s, 13); },
         {true, false, false}},
        {"a setting changed after the save", [](AppState& s) { mark_saved(s); s.settings.speed = 100.0; },
         {false, false, true}},
        {"a wheel candidate switched off after the save",
         [](AppState& s) {
             // The flag beside the wheel says whether the candidate is switched on. It is set
             // before the marks are taken, so the switch below is the sole difference from the
             // saved scene.
             s.wheel_list = std::vector<std::pair<VehicleWheel, bool>>{{VehicleWheel{}, true}};
             mark_saved(s);
             s.wheel_list->front().second = false;
         },
         {false, false, true}},
        {"only the settings' own wheel list edited",
         [](AppState& s) {
             // Unlike the candidates in wheel_list, the settings' own wheel list is not part of
             // the comparison: adding a wheel there after the save must leave no reason behind.
             mark_saved(s);
             s.settings.wheels.push_back(TunnelWheel{});
         },
         {false, false, false}},
    };
    for (const Case& c : cases) {
        AppState state = with_model();
        c.arrange(state);
        const UnsavedReasons got = has_unsaved_work(state);
        EXPECT_TRUE(same(got, c.expected)) << c.name << ": " << reasons_text(got);
    }
}

// True lets the window close at once and leaves no pending action. False keeps it open and records
// a CloseWindow action, which then waits for the answer to the question.
TEST(CloseRequest, AsksOnlyWhenWorkIsUnsavedAndNoScreenshotIsDue) {
    AppState empty;
    EXPECT_TRUE(check_close_request(empty));
    EXPECT_FALSE(empty.pending_action);

    AppState model = with_model();
    EXPECT_FALSE(check_close_request(model));
    ASSERT_TRUE(model.pending_action);
    EXPECT_EQ(model.pending_action->kind, PendingActionKind::CloseWindow);

    AppState screenshot = with_model();
    // The same unsaved model as above, but a screenshot path lets the close through without a
    // question, since nobody may be there to answer it in such a run.
    screenshot.screenshot_path = "shot.png";
    EXPECT_TRUE(check_close_request(screenshot));
    EXPECT_FALSE(screenshot.pending_action);
}

// The last extension goes first, then characters that are not kept, then outer spaces.
// "car.final.stl" becomes "car.final" and then "carfinal"; parentheses vanish from "Side mirror
// (v2)", while underscores, hyphens, inner spaces and non-ASCII letters stay. A path without a
// file name gives an empty name.
TEST(ProjectName, MadeFromTheModelFileName) {
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"/models/Side mirror (v2).stl", "Side mirror v2"},
        {"car.final.stl", "carfinal"},
        {"/m/  _wing-3_ .STL", "_wing-3_"},
        {"/m/.hidden", "hidden"},
        {"/m/Übersicht é.stl", "Übersicht é"},
        {"/m/", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(project_name_from_model_path(c.path), c.name) << c.path;
}

// One frame of the question: the Check runs, then the menu actions.
void frame(AppState& state) {
    // The order matters: a close that a Check run asks for is taken and decided in the same frame.
    // CheckExitAsksAnswersAndCloses relies on this when it expects an empty scene to close in its
    // first frame.
    run_unsaved_work_checks(state);
    take_close_request(state);
    handle_unsaved_work_question(state);
}

// Each case takes three frames: the first turns the New request into a pending action, the second
// refreshes the reasons while the question waits, and the third carries out the answer.
TEST(UnsavedQuestion, AnswersDecideWhatHappensToTheWaitingAction) {
    struct Case {
        const char* name;
        UnsavedAnswer answer;
        bool new_scene;        // New was carried out
        const char* status;
    };
    const Case cases[] = {
        {"Don't save", UnsavedAnswer::DontSave, true, "New, empty scene."},
        {"Cancel", UnsavedAnswer::Cancel, false, "model loaded"},
        {"Save without a project name", UnsavedAnswer::Save, false,
         "Save the project first (give it a name), then try again."},
    };
    for (const Case& c : cases) {
        AppState state = with_model();
        state.status_message = "model loaded";
        state.new_request = true;
        frame(state);
        ASSERT_TRUE(state.pending_action) << c.name;
        EXPECT_EQ(state.pending_action->kind, PendingActionKind::NewScene);
        EXPECT_TRUE(same(state.unsaved_reasons, {false, false, false})) << "refreshed only while it waits";
        frame(state);  // no answer: it waits, with its reasons
        ASSERT_TRUE(state.pending_action) << c.name;
        EXPECT_TRUE(same(state.unsaved_reasons, {false, false, true})) << c.name;
        state.unsaved_answer = c.answer;
        frame(state);
        // Every answer ends the question, even Cancel and a Save that is refused for want of a
        // project name. The action is dropped then, not kept for a later try, so the user has to
        // ask for New again.
        EXPECT_FALSE(state.pending_action) << c.name;
        EXPECT_FALSE(state.unsaved_answer) << c.name;
        // The model disappears only if New was really carried out, so this tells a dropped action
        // from an executed one independently of the status text.
        EXPECT_EQ(state.model_summary.has_value(), !c.new_scene) << c.name;
        EXPECT_EQ(state.status_message, c.status) << c.name;
    }
}

// The action and its answer are set directly, which skips the asking frame. With no project name
// yet, Save fills the name prompt from the model's file name by the rule tested in ProjectName,
// and the window must not close in the meantime.
TEST(UnsavedQuestion, SaveOpensTheProjectNameWindow) {
    AppState state = with_model();
    state.pending_action = std::make_shared<PendingAction>(PendingAction{PendingActionKind::CloseWindow, {}});
    state.unsaved_answer = UnsavedAnswer::Save;
    frame(state);
    EXPECT_EQ(state.project_name_prompt, "Side mirror v2");
    EXPECT_FALSE(state.exit_requested);
}

TEST(UnsavedQuestion, GuardedRequestsAreTakenOneAFrameInTheirOrder) {
    AppState state;  // nothing unsaved: each runs at once
    state.new_request = true;
    state.open_recording_request = true;
    handle_unsaved_work_question(state);
    // Open recording goes first and is put back for its handler; New waits.
    EXPECT_TRUE(state.open_recording_request);
    // Nothing is unsaved, so New could run as well, but a call takes one guarded request. Running
    // both in one frame would let New clear the scene under the request that has just been passed
    // on.
    EXPECT_TRUE(state.new_request);
    // Stands in for the handler that consumes the request. Were it still set, the next call would
    // meet it ahead of New again.
    state.open_recording_request = false;
    handle_unsaved_work_question(state);
    EXPECT_FALSE(state.new_request);
    EXPECT_EQ(state.status_message, "New, empty scene.");

    AppState left_over;
    // An answer with no question waiting must not survive the frame; otherwise it would settle the
    // next question before the user has seen it.
    left_over.unsaved_answer = UnsavedAnswer::DontSave;
    left_over.close_request = true;
    frame(left_over);  // closes at once: nothing is unsaved
    EXPECT_TRUE(left_over.exit_requested);
    EXPECT_FALSE(left_over.unsaved_answer);
}

// The user folder fixture is needed because new_empty_scene takes its start settings from the
// settings.json there.
class NewScene : public test::UserFolderTest {};

// The start settings are the defaults plus what settings.json holds: the priority 0.25 and the
// unit "ms" come back from the file, while the scene's own speed of 99 and its solver mode are
// gone.
TEST_F(NewScene, LeavesTheStartSettingsAndNothingUnsaved) {
    write_file("settings.json", R"({"perfPrio":0.25,"speedUnit":"ms"})");
    AppState state = with_model();
    state.settings.speed = 99.0;
    state.settings.solver_mode.set("mid");
    set_steps(state, 40);
    state.force_history.resize(3);
    state.run_wanted = true;
    state.last_error = "earlier";
    state.project_name = "car";
    state.saved_fingerprint = "x";
    state.wheel_list.emplace();
    // An optional holding a refused result: it counts as present although it carries an error, so
    // New has to reset the optional itself.
    state.setup_summary.emplace(std::unexpected("refused"));

    new_empty_scene(state);

    // Built from default settings and the two stored values. The unit goes through
    // change_speed_unit so that anything it adjusts along with the unit is expected too, and
    // comparing the settings as text covers all the fields that text contains.
    Settings expected;
    expected.perf_prio = 0.25;
    change_speed_unit(expected, "ms");
    EXPECT_EQ(settings_text(state.settings), settings_text(expected));
    EXPECT_TRUE(same(has_unsaved_work(state), {false, false, false}));
    EXPECT_EQ(state.status_message, "New, empty scene.");
    EXPECT_FALSE(state.scene_source || state.model_summary || state.run_info || state.wheel_list);
    EXPECT_TRUE(state.force_history.empty());
    EXPECT_FALSE(state.run_wanted || state.last_error || state.project_name || state.saved_fingerprint);
    EXPECT_FALSE(state.setup_summary);

    new_empty_scene(state);  // a second New finds nothing to stop
    EXPECT_EQ(state.status_message, "New, empty scene.");
}

// Every field a scene, its run, its Freeze loop or its view leaves behind goes back to the
// value of a fresh state; the window's own lists and the command line's options stay.
TEST_F(NewScene, ReturnsThePerSceneFieldsToTheirStartValues) {
    // A case dirties one field, proves that it is dirty, runs New and looks again. A new per-scene
    // field of AppState needs its own row here, or a New that forgets it goes unnoticed.
    struct Field {
        const char* name;
        void (*leave)(AppState&);               // what the scene left behind
        // Rows that compare with `start` follow the default wherever it is defined; the others
        // spell out the empty or zero value they expect.
        bool (*as_at_start)(const AppState& now, const AppState& start);  // the field as in `start`
        bool kept;                              // the field belongs to the window, not the scene
    };
    const AppState fresh;
    const Field fields[] = {
        {"notice", [](AppState& s) { s.notice = Notice{"Could not open the model", "x.stl"}; },
         [](const AppState& s, const AppState& start) { return s.notice == start.notice; }, false},
        {"notice echoed on the console", [](AppState& s) { s.notice_on_console = Notice{"Early Mean", "m"}; },
         [](const AppState& s, const AppState& start) { return s.notice_on_console == start.notice_on_console; }, false},
        {"Freeze request", [](AppState& s) { s.freeze_action = FreezeAction::Toggle; },
         [](const AppState& s, const AppState& start) { return s.freeze_action == start.freeze_action; }, false},
        {"Freeze capture on", [](AppState& s) { s.freeze_recording = true; },
         [](const AppState& s, const AppState& start) { return s.freeze_recording == start.freeze_recording; }, false},
        {"Freeze playing", [](AppState& s) { s.freeze_playing = true; s.live_view = false; },
         [](const AppState& s, const AppState&) { return !s.freeze_playing && s.live_view; }, false},
        {"Freeze numbers", [](AppState& s) { s.freeze_stored = std::pair{3ull, 64ull}; s.freeze_playable = std::pair{3ull, 9ull}; },
         [](const AppState& s, const AppState&) { return !s.freeze_stored && !s.freeze_playable; }, false},
        {"Freeze wind", [](AppState& s) { s.freeze_wind = FreezeWind{90.0, 0.05}; },
         [](const AppState& s, const AppState&) { return !s.freeze_wind; }, false},
        {"playback start", [](AppState& s) { s.playback_started = std::chrono::steady_clock::now(); },
         [](const AppState& s, const AppState&) { return !s.playback_started; }, false},
        {"playback instant", [](AppState& s) { s.playback_instant = std::chrono::steady_clock::now(); },
         [](const AppState& s, const AppState&) { return !s.playback_instant; }, false},
        {"smoke coast", [](AppState& s) { s.particle_coast = ParticleCoast{}; },
         [](const AppState& s, const AppState&) { return !s.particle_coast; }, false},
        {"time-mean clocks", [](AppState& s) { s.time_mean_frame.avg_previous_step = 640; s.time_mean_frame.fade = std::pair{1ull, 2ull}; },
         [](const AppState& s, const AppState&) { return s.time_mean_frame.avg_previous_step == 0 && !s.time_mean_frame.fade; }, false},
        {"mean flow texts", [](AppState& s) { s.mean_flow_ready = true; s.mean_flow_status = "Waiting for flow samples"; s.playback_speed_text = "90 finest steps/s"; },
         [](const AppState& s, const AppState&) { return !s.mean_flow_ready && s.mean_flow_status.empty() && s.playback_speed_text.empty(); }, false},
        {"recording line", [](AppState& s) { s.recording_active = true; s.recording_status = "00:12 · video 360 frames"; },
         [](const AppState& s, const AppState&) { return !s.recording_active && s.recording_status.empty(); }, false},
        {"run's wind", [](AppState& s) { s.run_speed_kmh = 144.0; },
         [](const AppState& s, const AppState&) { return !s.run_speed_kmh; }, false},
        {"saved marks", [](AppState& s) { s.saved_steps = 4000; s.saved_freeze_frames = 12; s.unsaved_reasons = {true, true, true}; },
         [](const AppState& s, const AppState&) { return s.saved_steps == 0 && s.saved_freeze_frames == 0 && !s.unsaved_reasons.any(); }, false},
        {"placement clearance", [](AppState& s) { s.placement_clearance = 0.15; },
         [](const AppState& s, const AppState& start) { return s.placement_clearance == start.placement_clearance; }, false},
        {"slice positions by plane", [](AppState& s) { s.remembered_slice_positions[1] = 0.4; },
         [](const AppState& s, const AppState& start) { return s.remembered_slice_positions == start.remembered_slice_positions; }, false},
        {"automatic vortex threshold", [](AppState& s) { s.last_auto_vortex_q = AutoVortexThreshold{7, 1.2}; },
         [](const AppState& s, const AppState&) { return !s.last_auto_vortex_q; }, false},
        {"nozzle default", [](AppState& s) { s.nozzle_default = std::pair{std::array<std::uint32_t, 3>{60, 21, 18}, std::array<double, 2>{0.2, 0.1}}; },
         [](const AppState& s, const AppState&) { return !s.nozzle_default; }, false},
        {"move tool", [](AppState& s) { s.move_tool = MoveTool{}; },
         [](const AppState& s, const AppState&) { return !s.move_tool; }, false},
        {"orthographic view preset", [](AppState& s) { s.auto_orthographic = true; },
         [](const AppState& s, const AppState&) { return !s.auto_orthographic; }, false},
        // The window's own.
        {"recent projects", [](AppState& s) { s.recent_projects = {"/p/project.wtproj"}; },
         [](const AppState& s, const AppState& start) { return s.recent_projects == start.recent_projects; }, true},
        {"panels shown", [](AppState& s) { s.show_panels = false; },
         [](const AppState& s, const AppState& start) { return s.show_panels == start.show_panels; }, true},
        {"job queue", [](AppState& s) { s.job_queue = {{"--stl", "cube.stl"}}; s.job_number = 2; },
         [](const AppState& s, const AppState&) { return s.job_queue.empty() && s.job_number == 0; }, true},
        {"screenshot of the job", [](AppState& s) { s.screenshot_path = "shot.png"; },
         [](const AppState& s, const AppState&) { return !s.screenshot_path; }, true},
        {"finished temporary recordings", [](AppState& s) { s.finished_temp_recordings = {"/tmp/r"}; },
         [](const AppState& s, const AppState&) { return s.finished_temp_recordings.empty(); }, true},
    };
    for (const Field& f : fields) {
        AppState state = with_model();
        f.leave(state);
        // Without this a row could pass for nothing: if `leave` happened to write the default
        // value, the field would look reset even if New never touched it.
        ASSERT_FALSE(f.as_at_start(state, fresh)) << f.name << ": the case leaves nothing behind";
        new_empty_scene(state);
        // For a scene's field this expects the start value again. For a kept one it expects the
        // opposite: recent_projects must still differ from the empty list of `fresh`, which shows
        // that New left it alone.
        EXPECT_EQ(f.as_at_start(state, fresh), !f.kept) << f.name;
        EXPECT_EQ(state.status_message, "New, empty scene.") << f.name;
    }
}

TEST(OptionalText, PresentTextIsQuotedAndEscaped) {
    EXPECT_EQ(optional_debug_text(std::nullopt), "none");
    EXPECT_EQ(optional_debug_text(std::string("Save question")), "present(\"Save question\")");
    EXPECT_EQ(optional_debug_text(std::string("a\"b\\c\nd\x01")), "present(\"a\\\"b\\\\c\\nd\\u0001\")");
}

// Returns what the frames printed to standard output, split into lines. The count is an upper
// limit: the exit request is tested before each frame, so the closing frame runs to its end and no
// other follows it.
std::vector<std::string> run_frames(AppState& state, int frames) {
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < frames && !state.exit_requested; ++i) frame(state);
    return test::lines_of(::testing::internal::GetCapturedStdout());
}

// check_exit is both the switch and the frame counter: 0 turns the check on, and its final value
// tells in which frame the window closed. With unsaved work it lets the question stand for some
// frames before it answers, hence 7 here against 1 for the empty scene.
TEST(CheckRuns, CheckExitAsksAnswersAndCloses) {
    AppState state = with_model();
    state.check_exit = 0;
    const auto lines = run_frames(state, 20);
    EXPECT_EQ(lines, (std::vector<std::string>{"Check exit: unsaved = true",
                                               "Check exit: still open, prompt present(\"Save question\")",
                                               "Check exit: answer Don't save"}));
    EXPECT_TRUE(state.exit_requested);
    EXPECT_EQ(*state.check_exit, 7u);  // closed in its seventh frame

    AppState empty;
    empty.check_exit = 0;
    EXPECT_EQ(run_frames(empty, 20), std::vector<std::string>{"Check exit: unsaved = false"});
    EXPECT_EQ(*empty.check_exit, 1u);  // closed in its first frame
}

// Progress is counted by the entries of force_history. With 1 of 2 start batches done, the checks
// print nothing and their counters stay at 0, so the frames spent waiting do not use up their
// schedule.
TEST(CheckRuns, ChecksWaitForTheStartBatches) {
    AppState state = with_model();
    state.check_exit = 0;
    state.check_new = 0;
    state.start_batches = 2;
    state.force_history.resize(1);
    EXPECT_TRUE(run_frames(state, 8).empty());
    EXPECT_EQ(*state.check_exit, 0u);
    EXPECT_EQ(*state.check_new, 0u);

    // No start batches are asked for here, so it is the absent model alone that keeps this check
    // silent.
    AppState no_model;
    no_model.check_new = 0;
    EXPECT_TRUE(run_frames(no_model, 8).empty());
}

// Both variants ask the same question and differ in the answer. Don't save empties the scene; Save
// is refused because the project has no name, so the model and its source must still be there
// afterwards.
TEST(CheckRuns, CheckNewAnswersByItsVariant) {
    struct Case {
        bool save;
        const char* asked;
        const char* after;
    };
    const Case cases[] = {
        {false, "Check new: asked (unsaved work) -> Don't save",
         "Check new: after: message \"New, empty scene.\", model false, source false, simulation false, plan false, "
         "vertices false, project none, status \"\""},
        {true, "Check new: asked (unsaved work) -> Save",
         "Check new: after: message \"Save the project first (give it a name), then try again.\", model true, source "
         "true, simulation false, plan false, vertices false, project none, status \"\""},
    };
    for (const Case& c : cases) {
        AppState state = with_model();
        state.check_new = 0;
        state.check_new_save = c.save;
        const auto lines = run_frames(state, 40);
        ASSERT_EQ(lines.size(), 3u);
        // The triple is in the order results, freeze, settings: a model that was never saved and
        // never run has unsaved settings only.
        EXPECT_EQ(lines[0], "Check new: before: model true, unsaved (false, false, true), batches 0, steps 0, project none");
        EXPECT_EQ(lines[1], c.asked);
        EXPECT_EQ(lines[2], c.after);
    }
}

// Thirty frames give a single line and no answer: the check raises the question once and then
// leaves it open, with the close still pending.
TEST(CheckRuns, AskCloseLeavesTheQuestionOpen) {
    AppState state = with_model();
    state.ask_close = 0;
    EXPECT_EQ(run_frames(state, 30), std::vector<std::string>{"Check ask-close: unsaved = true"});
    ASSERT_TRUE(state.pending_action);
    EXPECT_EQ(state.pending_action->kind, PendingActionKind::CloseWindow);
    EXPECT_FALSE(state.exit_requested);
}

// --save-at saves once its batches are done, under the folder's last name, or "project" for
// a path that ends in a separator.
class SaveAtRun : public test::UserFolderTest {};

TEST_F(SaveAtRun, SavesOnceAtItsBatchCountAndLeavesNothingUnsaved) {
    // Saving places a copy of the model in the project folder, so the scene needs a file that
    // exists; one triangle is enough.
    const std::string model = (appdata_ / "wing.stl").string();
    ASSERT_TRUE(replace_file_contents(model, "solid w\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                             "vertex 0 1 0\nendloop\nendfacet\nendsolid w\n"));
    const struct {
        std::string folder;
        std::string name;
    } cases[] = {
        {(appdata_ / "out" / "Wing").string(), "Wing"},
        {(appdata_ / "out" / "Tail").string() + "/", "project"},
    };
    for (const auto& c : cases) {
        AppState state = with_model();
        state.scene_source->path = model;
        state.save_at = std::make_pair(std::uint64_t{2}, c.folder);
        // One batch of the two that save_at asks for, so the first frames must neither save nor
        // print.
        state.force_history.resize(1);
        EXPECT_TRUE(run_frames(state, 3).empty()) << "waits for its batches";
        state.force_history.resize(2);
        const auto lines = run_frames(state, 3);
        // Three frames but one pair of lines: the save clears save_at, so the later frames find
        // nothing to do. The message gives the folder as it was passed in, trailing separator
        // included.
        EXPECT_EQ(lines, (std::vector<std::string>{
                             "Check save: unsaved before = true",
                             fmt::format("Check save: Saved project \"{}\" in {}. · unsaved after = false", c.name,
                                         c.folder)}));
        EXPECT_FALSE(state.save_at);
        EXPECT_EQ(state.project_name, c.name);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(c.folder) / "project.wtproj")) << c.folder;
    }
}

// While another program saves into the folder, the unattended save waits frame by frame and
// holds the end of the run; its lines are those of the first try and of the outcome.
TEST_F(SaveAtRun, WaitsForAnotherProgramsSaveOfTheFolder) {
    const std::filesystem::path folder = appdata_ / "out" / "Wing";
    std::filesystem::create_directories(folder);
    // Holds the folder's lock as another program would while it saves. The folder has to exist
    // first, and the time limit is there so that a stuck helper cannot hang the test.
    test::FolderLockHolder other(folder, test::test_wait(std::chrono::seconds(30)));
    ASSERT_TRUE(other.holding());
    const std::string model = (appdata_ / "wing.stl").string();
    ASSERT_TRUE(replace_file_contents(model, "solid w\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                             "vertex 0 1 0\nendloop\nendfacet\nendsolid w\n"));
    AppState state = with_model();
    state.scene_source->path = model;
    // A count of 0 makes the save due in the very first frame, without any force history.
    state.save_at = std::make_pair(std::uint64_t{0}, folder.string());
    // Three tries against the held lock print one line, since the state before the save is
    // reported at the first try only.
    EXPECT_EQ(run_frames(state, 3), std::vector<std::string>{"Check save: unsaved before = true"});
    EXPECT_TRUE(state.save_at) << "the run's end waits for the save";
    EXPECT_FALSE(std::filesystem::exists(folder / "project.wtproj"));
    other.let_go();
    // One frame after the release is enough, and it prints the outcome without repeating the first
    // line.
    EXPECT_EQ(run_frames(state, 1),
              std::vector<std::string>{
                  fmt::format("Check save: Saved project \"Wing\" in {}. · unsaved after = false", folder.string())});
    EXPECT_FALSE(state.save_at);
    // Having had to wait is not a failure, so the run must not be marked as failed.
    EXPECT_FALSE(state.outputs_failed);
}

TEST_F(SaveAtRun, AFailedSaveFailsTheRunAndLeavesNoTemporaryFiles) {
    const std::string model = (appdata_ / "wing.stl").string();
    ASSERT_TRUE(replace_file_contents(model, "solid w\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\n"
                                             "vertex 0 1 0\nendloop\nendfacet\nendsolid w\n"));
    namespace fs = std::filesystem;
    const struct {
        const char* name;
        // The loop creates this name as a folder with another folder inside, so no file can be put
        // in its place. One row blocks the document and the other the model copy, the two files a
        // save has to place.
        const char* blocked;  // a folder where the save must place a file
        std::uint64_t job;     // the queue job it belongs to; 0 outside a queue
    } cases[] = {
        {"the document cannot be placed", "project.wtproj", 0},
        {"the model cannot be placed", "model.stl", 3},
    };
    for (const auto& c : cases) {
        const fs::path folder = appdata_ / "out" / c.name;
        fs::create_directories(folder / c.blocked / "inside");
        AppState state = with_model();
        state.scene_source->path = model;
        state.save_at = std::make_pair(std::uint64_t{0}, folder.string());
        state.job_number = c.job;
        ::testing::internal::CaptureStderr();
        // Standard output is captured inside this call and standard error around it: the Check
        // lines and the failure message go to different streams and are checked apart.
        const auto lines = run_frames(state, 1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix; the rest of the text depends on the system's error message.
        EXPECT_EQ(lines[1].rfind("Check save: Save failed: ", 0), 0u) << lines[1];
        // Inside a queue the message names its job, so job 3 reads "Queue job 3 failed: Save
        // failed: "; with job number 0 the prefix is left out.
        EXPECT_TRUE(err.starts_with(c.job > 0 ? "Queue job 3 failed: Save failed: " : "Save failed: ")) << err;
        EXPECT_TRUE(err.ends_with(" (" + folder.string() + ")\n")) << err;
        EXPECT_TRUE(state.outputs_failed) << c.name;
        // Lists the folder's top level, where only the blocking folder may remain. This catches
        // temporary files and also a half-made project, such as a model copy left behind when the
        // document could not be placed.
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_EQ(entry.path().filename(), c.blocked) << c.name << ": " << entry.path();
    }
}

}  // namespace
}  // namespace kestrum
