// The Freeze loop written to disk: the frames oldest first with their forces, the flow loop
// of Save animation and its folder, the project's Freeze copy, and the round trip through
// Open recording.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../project/temp_folder.hpp"
#include "../user_folder_fixture.hpp"
#include "app/project/json.hpp"
#include "app/project/open_project.hpp"
#include "app/project/project_save.hpp"
#include "app/project/stamps_and_copy.hpp"
#include "app/record/freeze_loop.hpp"
#include "app/record/freeze_loop_saving.hpp"
#include "app/record/open_recording.hpp"
#include "app/record/recording_playback.hpp"
#include "app/record/recording_writer.hpp"
#include "app/sim/solver_handle.hpp"
#include "app/shell/gpu_devices.hpp"
#include "recording_test_support.hpp"
#include "video_probe.hpp"
#include "support/stl_bytes.hpp"

namespace kestrum {
namespace {

namespace fs = std::filesystem;

// The other values follow from cd, so a cd found in a written file is enough to tell which sample
// was picked.
ForceSample sample(double time_du, double cd) {
    ForceSample s;
    s.time_du = time_du;
    s.cd = cd;
    s.cl = -cd;
    s.drag_n = 10 * cd;
    s.lift_n = -10 * cd;
    return s;
}

// Each test gets a fresh folder and a scene that can be saved. The helpers read a written
// recording back as JSON, so the tests check what is on disk and not what the writer reports.
class FreezeLoopSaving : public test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        const auto stl = test::binary_stl(test::box_triangles({0, 0, 0}, {1, 1, 1}));
        // A real file stands at the path that arrange_scene gives as the scene's source.
        write(root / "car.stl", std::string(stl.begin(), stl.end()));
        env.set("APPDATA", (root / "appdata").string());  // the recent-project list
        arrange_scene();
    }

    // A model, a solver with level views and a Freeze loop of three frames.
    void arrange_scene() {
        // Starting from a new AppState drops whatever an earlier case changed, settings and
        // devices included. Tests that call this in a loop must therefore set those again
        // afterwards.
        app = AppState{};
        app.scene_source.emplace();
        app.scene_source->path = (root / "car.stl").string();
        app.model_summary.emplace();
        app.model_summary->name = "car.stl";
        app.solver = std::make_shared<SolverHandle>();
        app.solver->views = ViewsCopy{test::recording_views(), 1};
        // Steps 10, 20, 30 with an interval of 10.
        app.freeze = std::make_shared<FreezeLoop>(test::memory_loop({10, 20, 30}, 16, 10));
    }

    void TearDown() override {
        // The fixture's members live on after TearDown, so without this the solver would still
        // exist while the base class tears down.
        app.solver.reset();
        TempFolderTest::TearDown();
    }

    // A file that does not parse fails the test but yields an empty value, so the caller can go on
    // without a check of its own.
    JsonValue document(const fs::path& folder) const {
        const std::string text = read(folder / "recording.json");
        auto value = parse_json_document(text);
        EXPECT_TRUE(value) << text;
        return value.value_or(JsonValue());
    }

    // "file cd" of each listed frame; cd "-" without forces.
    std::vector<std::string> listed(const fs::path& folder) const {
        std::vector<std::string> out;
        const JsonValue doc = document(folder);
        const JsonValue* frames = json_object_get(doc, "frames");
        // Without a frames array the list stays empty, and the caller's comparison reports the
        // difference.
        if (!frames || !frames->as_array()) return out;
        for (const JsonValue& frame : *frames->as_array()) {
            const JsonValue* file = json_object_get(frame, "file");
            const JsonValue* cd = json_object_get(frame, "cd");
            // A frame without a file name shows as "?", which matches none of the expected
            // entries.
            out.push_back(fmt::format("{} {}", file && file->as_string() ? *file->as_string() : "?",
                                      cd && cd->as_number() ? fmt::format("{}", *cd->as_number()) : "-"));
        }
        return out;
    }

    test::EnvOverride env;
    AppState app;
};

// Each case writes one loop and compares the frame list in recording.json, entry by entry and in
// order, with file names made from the step padded to nine digits.
TEST_F(FreezeLoopSaving, FramesAreWrittenOldestFirstWithTheNearestForces) {
    const ModelViews views = test::recording_views();  // 0.005 D/U a step
    // At 0.005 D/U a step, steps 10, 20 and 30 lie at 0.05, 0.10 and 0.15. The samples at 0.04,
    // 0.11 and 0.16 are each 0.01 away from one of them, so the frames get cd 1, 2 and 3. In the
    // last case the single sample at 5.0 is far from both frames and still serves them, as there
    // is no limit on the distance.
    const struct {
        const char* name;
        std::vector<std::int64_t> steps;  // slot by slot
        std::uint64_t cursor;
        bool drop_slot_1;
        std::vector<ForceSample> history;
        std::vector<std::string> expected;
    } cases[] = {
        {"in order, forces by flow time", {10, 20, 30}, 0, false, {sample(0.04, 1), sample(0.11, 2), sample(0.16, 3)},
         {"frames/f_000000010.bin 1", "frames/f_000000020.bin 2", "frames/f_000000030.bin 3"}},
        {"a wrapped ring from its cursor", {40, 20, 30}, 1, false, {},
         {"frames/f_000000020.bin -", "frames/f_000000030.bin -", "frames/f_000000040.bin -"}},
        {"a frame missing in a level", {10, 20, 30}, 0, true, {sample(5.0, 7)},
         {"frames/f_000000010.bin 7", "frames/f_000000030.bin 7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreezeLoop loop = test::memory_loop(c.steps, 16, 10);
        // With the cursor at 1 the slots are read as 1, 2, 0, which puts steps {40, 20, 30} in the
        // order 20, 30, 40.
        loop.cursor = c.cursor;
        // The slot keeps its step 20 and loses only its data in level 0, which is enough to leave
        // the frame out.
        if (c.drop_slot_1) loop.levels[0].slots[1].reset();
        app.force_history = c.history;
        // The case name is also the folder name, so no case finds files of another.
        const fs::path folder = root / c.name;
        JsonObject header{{"kind", JsonValue(std::string("flow-recording"))}};
        auto written = write_freeze_loop_recording(folder, header, loop, app, views);
        ASSERT_TRUE(written) << written.error();
        // The writer returns the number of frames it wrote, so a frame left out is not counted.
        EXPECT_EQ(*written, c.expected.size());
        EXPECT_EQ(listed(folder), c.expected);
        // Step 30 occurs in all three cases, and its file holds the 16 bytes of one frame.
        EXPECT_EQ(read(folder / "frames" / "f_000000030.bin").size(), 16u);
        // A frame that is left out of the list must not leave a file behind either.
        EXPECT_FALSE(c.drop_slot_1 && fs::exists(folder / "frames" / "f_000000020.bin"));
    }
}

// Follows one loop from the choice of its folder through the save to the reopened recording. The
// order matters: the second target only differs from the first because the save in between has
// created the folder.
TEST_F(FreezeLoopSaving, AFlowLoopReopensWithItsFrames) {
    auto target = flow_loop_target(root, "loop");
    ASSERT_TRUE(target);
    EXPECT_EQ(*target, root / "loop");
    const std::string text = save_freeze_loop_animation(app, *target, "loop");
    EXPECT_EQ(text, fmt::format("Flow loop saved in {} · 3 frames. Reopen with Open recording.", target->string()));
    const std::string json = read(*target / "recording.json");
    // The positions in the text are compared because the order of the keys matters here. npos is
    // the largest position, so a missing everySteps or source already breaks the chain of
    // comparisons, while a missing frames would pass it and needs the check of its own.
    const auto every = json.find("\"everySteps\":10");
    const auto source = json.find("\"source\":\"freeze-loop\"");
    const auto frames = json.find("\"frames\":");
    EXPECT_NE(json.find("\"kind\":\"flow-recording-loop\""), std::string::npos) << json;
    EXPECT_TRUE(every < source && source < frames && frames != std::string::npos) << json;
    EXPECT_TRUE(fs::is_regular_file(*target / "project.wtproj"));
    EXPECT_NE(read(*target / "project.wtproj").find("\"ui\""), std::string::npos);  // the view state

    // The second export of the same name takes loop_1.
    auto second = flow_loop_target(root, "loop");
    // The folder "loop" exists by now, so the same name leads to the first free numbered one.
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, root / "loop_1");

    // Open recording plays the same frames.
    AppState reopened;
    // Opening leaves the recording in waiting_recording, where its frames can be counted without a
    // GPU.
    ASSERT_TRUE(open_recording(reopened, *target));
    ASSERT_TRUE(reopened.waiting_recording);
    EXPECT_EQ(reopened.waiting_recording->frames.size(), 3u);
}

// The name typed by the user becomes a single folder directly under the chosen one. Separators are
// removed, outer spaces trimmed, names made only of dots replaced by "loop", and an empty name by
// "project".
TEST_F(FreezeLoopSaving, FlowLoopTargetsStayInsideTheChosenFolder) {
    const struct {
        const char* name;
        const char* folder;
    } cases[] = {{"a/b", "ab"}, {"..", "loop"}, {".", "loop"}, {"  wing  ", "wing"}, {"", "project"}};
    for (const auto& c : cases) {
        auto target = flow_loop_target(root, c.name);
        ASSERT_TRUE(target) << c.name;
        EXPECT_EQ(*target, root / c.folder) << c.name;
    }
    // With "loop" and loop_1 to loop_999 all taken the search gives up. The error names the plain
    // folder, not the last number tried.
    fs::create_directories(root / "full" / "loop");
    for (int i = 1; i < 1000; ++i) fs::create_directories(root / "full" / fmt::format("loop_{}", i));
    auto full = flow_loop_target(root / "full", "loop");
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), fmt::format("Save animation failed: {} already exists", (root / "full" / "loop").string()));
}

// A save that cannot work returns its reason as text and must do so before it creates the folder.
TEST_F(FreezeLoopSaving, FlowLoopRefusals) {
    const struct {
        const char* name;
        void (*arrange)(AppState&);
        const char* text;
    } cases[] = {
        {"no loop", [](AppState& a) { a.freeze.reset(); }, "Save animation failed: no Freeze loop"},
        {"no model", [](AppState& a) { a.scene_source.reset(); }, "Save animation failed: no Freeze loop"},
        {"no solver", [](AppState& a) { a.solver.reset(); }, "Save animation failed: no run"},
        {"no views yet", [](AppState& a) { a.solver->views.reset(); }, "Save animation failed: no run"},
    };
    for (const auto& c : cases) {
        // Each case takes something out of the scene, so the scene is built anew before the next
        // one.
        arrange_scene();
        c.arrange(app);
        EXPECT_EQ(save_freeze_loop_animation(app, root / "out", "out"), c.text) << c.name;
        EXPECT_FALSE(fs::exists(root / "out")) << c.name;
    }
}

// Saves a project twice with the Freeze copy switched on. The first save gives one folder under
// recordings, which the status line names and which opening the project finds again; the second
// must leave that folder as it is.
TEST_F(FreezeLoopSaving, AProjectSaveTakesTheFreezeLoopAlong) {
    app.settings.freeze_save = true;
    const fs::path project = root / "Wing";
    save_project(app, project, "Wing", ProjectSaver::Save);
    ASSERT_TRUE(fs::is_directory(project / "recordings"));
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(project / "recordings")) copies.push_back(entry.path());
    // The checks below read copies[0], so the test has to stop here when there is no copy.
    ASSERT_EQ(copies.size(), 1u);
    const std::string stamp = copies[0].filename().string();
    EXPECT_EQ(app.status_message,
              fmt::format("Saved project \"Wing\" in {} · Freeze loop saved in recordings/{} (3 frames).",
                          project.string(), stamp));
    // The closing quote is part of the search, so the kind "flow-recording-loop" of Save animation
    // would not match.
    EXPECT_NE(read(copies[0] / "recording.json").find("\"kind\":\"flow-recording\""), std::string::npos);
    EXPECT_NE(read(copies[0] / "project.wtproj").find("\"projectName\""), std::string::npos);
    EXPECT_EQ(read(copies[0] / "project.wtproj").find("\"ui\""), std::string::npos);  // no view state
    // The folder lookup must lead to the copy just written, as it is the only one there.
    EXPECT_EQ(latest_recording_in_folder(project / "recordings"), copies[0]);

    // Opening the project with "includeFreeze" opens that loop again.
    AppState reopened;
    open_project_with_recording(reopened, project);
    ASSERT_TRUE(reopened.waiting_recording) << reopened.status_message;
    EXPECT_EQ(reopened.waiting_recording->folder, copies[0]);
    EXPECT_EQ(reopened.waiting_recording->frames.size(), 3u);
    drop_app_state(reopened);

    // A second save never writes into a folder that exists: with its stamp taken it takes
    // <stamp>_1.
    const std::string now = local_time_stamp();
    fs::create_directories(project / "recordings" / now);
    save_project(app, project, "Wing", ProjectSaver::Save);
    const auto at = app.status_message.find("recordings/");
    ASSERT_NE(at, std::string::npos) << app.status_message;
    // "recordings/" is 11 characters long, so the name starts at at + 11 and runs up to the " ("
    // before the frame count. From "recordings/X_1 (3 frames)" this takes "X_1".
    const std::string second = app.status_message.substr(at + 11, app.status_message.find(" (", at) - at - 11);
    // If the clock moved on before the save, the folder has a later stamp of its own, which
    // compares greater as text.
    EXPECT_TRUE(second == now + "_1" || second > now) << second;  // the clock may just have ticked
    EXPECT_NE(second, stamp);
    // A default-constructed directory_iterator is the end, so the distance is the number of
    // entries. Both copies must hold three frame files, the older one unchanged by the second
    // save.
    EXPECT_EQ(std::distance(fs::directory_iterator(project / "recordings" / second / "frames"), fs::directory_iterator()), 3);
    EXPECT_EQ(std::distance(fs::directory_iterator(copies[0] / "frames"), fs::directory_iterator()), 3);
}

// Each case breaks one condition of the Freeze copy and expects an ordinary project save. The
// frame count noted in saved_freeze_frames does not depend on the copy: it is 3 whenever the
// three-frame loop is there, and 0 for a loop of one frame.
TEST_F(FreezeLoopSaving, NoCopyWithoutItsConditions) {
    const struct {
        const char* name;
        void (*arrange)(AppState&);
        std::uint64_t saved_frames;
    } cases[] = {
        {"freeze_save off, 3 frames", [](AppState& a) { a.settings.freeze_save = false; }, 3},
        {"a 1-frame loop", [](AppState& a) { *a.freeze = test::memory_loop({10}, 16, 10); }, 0},
        {"an opened recording", [](AppState& a) { a.opened_recording = std::make_shared<RecordingPlayback>(); }, 3},
        {"no solver", [](AppState& a) { a.solver.reset(); }, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arrange_scene();
        // The setting is switched on before the case is arranged, so the first case can switch it
        // off again.
        app.settings.freeze_save = true;
        c.arrange(app);
        save_project(app, root / c.name, "Wing", ProjectSaver::Save);
        // The whole line is compared, so no sentence about the Freeze loop may follow the
        // project's folder.
        EXPECT_EQ(app.status_message, fmt::format("Saved project \"Wing\" in {}.", (root / c.name).string()));
        EXPECT_FALSE(fs::exists(root / c.name / "recordings"));
        EXPECT_EQ(app.saved_freeze_frames, c.saved_frames);
    }
}

// The project and its Freeze copy succeed or fail apart from each other, and the status line has
// to report both.
TEST_F(FreezeLoopSaving, AFailingCopyStillSavesTheProject) {
    app.settings.freeze_save = true;
    // A plain file at this path keeps the recordings folder from being created.
    write(root / "Wing" / "recordings", "a file where the folder goes");
    save_project(app, root / "Wing", "Wing", ProjectSaver::Save);
    // rfind with position 0 can only match at the start, which makes it a prefix test. The reason
    // inside the brackets is left open because it depends on the system.
    EXPECT_EQ(app.status_message.rfind(
                  fmt::format("Saved project \"Wing\" in {} · Freeze loop NOT saved (", (root / "Wing").string()), 0),
              0u)
        << app.status_message;
    // In spite of the failed copy the project counts as saved, and the loop's three frames are
    // noted.
    EXPECT_EQ(app.project_folder, root / "Wing");
    EXPECT_EQ(app.saved_freeze_frames, 3u);
}


// The Save-animation requests of the dialog with scripted dialogs, and the video export on
// a clock the test moves.
class SaveAnimation : public FreezeLoopSaving {
protected:
    // The base class assigns a new AppState while it arranges the scene, so the devices have to be
    // set after it.
    void SetUp() override {
        FreezeLoopSaving::SetUp();
        app.devices = std::make_shared<GpuDevices>();
    }

    // Stands in for the dialog's button. With a path the request goes ahead without asking;
    // without one the handler has to open a file dialog first.
    void request(bool mp4, double seconds, std::optional<fs::path> path = std::nullopt) {
        app.save_animation_state = SaveAnimationState{"", SaveAnimationRequest{"loop", seconds, mp4, path}};
    }

    // One answer serves both the video and the folder dialog, nullopt meaning cancelled, and each
    // question asked is added to `asked`.
    RecordingDialogs dialogs(std::optional<fs::path> answer) { return test::scripted_dialogs(asked, answer, answer); }

    // Puts the running export's clock under the test's control, `at` seconds after its start.
    void export_clock_at(double at) {
        VideoRecorder& recorder = app.animation_export->recorder;
        // Start and clock both count from VideoInstant{}, so the elapsed time is exactly `at` and
        // stands still until the next call. No test has to wait for real time to pass.
        recorder.start = VideoInstant{};
        recorder.clock = [at] { return VideoInstant{} + std::chrono::duration_cast<VideoClock::duration>(std::chrono::duration<double>(at)); };
    }

    std::vector<std::string> asked;
};

// In each case the request is used up and the dialog stays open without an export. What differs is
// its line: with no loop or a single frame it stays as it was, a running disk recording puts a
// refusal there, and a cancelled file dialog clears it.
TEST_F(SaveAnimation, RequestsThatStartNothing) {
    const struct {
        const char* name;
        void (*arrange)(AppState&);
        bool mp4;
        const char* text;  // the dialog's line afterwards
    } cases[] = {
        {"no loop", [](AppState& a) { a.freeze.reset(); }, true, "earlier"},
        {"one frame", [](AppState& a) { *a.freeze = test::memory_loop({10}, 16, 10); }, false, "earlier"},
        {"a disk recording runs", [](AppState& a) { a.recording = std::make_shared<DiskRecording>(); }, true,
         "Stop the current disk recording before exporting an animation."},
        {"video dialog cancelled", [](AppState&) {}, true, ""},
        {"folder dialog cancelled", [](AppState&) {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        arrange_scene();
        // arrange_scene has just replaced the AppState, and the devices set in SetUp went with it.
        app.devices = std::make_shared<GpuDevices>();
        c.arrange(app);
        request(c.mp4, 5.0);
        // A known text beforehand shows whether the handler left the line alone or wrote to it.
        app.save_animation_state->text = "earlier";
        handle_save_animation_request(app, dialogs(std::nullopt));
        ASSERT_TRUE(app.save_animation_state);
        EXPECT_EQ(app.save_animation_state->text, c.text);
        EXPECT_FALSE(app.save_animation_state->request);  // taken
        EXPECT_FALSE(app.animation_export);
        app.recording.reset();
    }
}

// Asked in the program's own path dialog, the request waits for the typed path (kept, the
// dialog's line unchanged) for both kinds of export.
TEST_F(SaveAnimation, ARequestWaitsForTheInProgramDialog) {
    for (const bool mp4 : {true, false}) {
        SCOPED_TRACE(mp4 ? "video" : "flow loop");
        auto dialog = std::make_shared<platform::PathDialog>();
        request(mp4, 5.0);
        app.save_animation_state->text = "earlier";
        // This dialog cannot answer at once: the handler puts its question and returns, and the
        // request must survive until a path is typed.
        handle_save_animation_request(app, platform::in_program_file_dialogs(dialog));
        ASSERT_TRUE(dialog->question);
        EXPECT_EQ(dialog->question->title, mp4 ? "Save animation video" : "Choose a folder for the flow loop");
        ASSERT_TRUE(app.save_animation_state);
        EXPECT_TRUE(app.save_animation_state->request);
        EXPECT_EQ(app.save_animation_state->text, "earlier");
        EXPECT_FALSE(app.animation_export);
    }
}

// Runs a flow loop request once with success and once with a failure. Success closes the dialog
// and moves the text to the recording notice, while a failure keeps the dialog open and shows the
// text there. The console gets the line both times.
TEST_F(SaveAnimation, AFlowLoopRequestSavesIntoTheChosenFolder) {
    // The name "loop" is taken in the chosen folder, so the save must go to loop_1.
    fs::create_directories(root / "loops" / "loop");
    request(false, 5.0);
    testing::internal::CaptureStdout();
    handle_save_animation_request(app, dialogs(root / "loops"));
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string text =
        fmt::format("Flow loop saved in {} · 3 frames. Reopen with Open recording.", (root / "loops" / "loop_1").string());
    EXPECT_EQ(console, "Check anim: " + text + "\n");
    EXPECT_EQ(app.recording_notice, text);
    EXPECT_FALSE(app.save_animation_state);  // closed
    EXPECT_EQ(asked, std::vector<std::string>{"Choose a folder for the flow loop"});

    // A failure stays in the open dialog.
    arrange_scene();
    app.solver.reset();
    request(false, 5.0, root / "loops");
    testing::internal::CaptureStdout();
    // The request brings its path, so the dialogs, which would cancel, play no part and the
    // missing solver is what stops the save.
    handle_save_animation_request(app, dialogs(std::nullopt));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Check anim: Save animation failed: no run\n");
    ASSERT_TRUE(app.save_animation_state);
    EXPECT_EQ(app.save_animation_state->text, "Save animation failed: no run");
}

TEST_F(SaveAnimation, TheVideoLengthIsClampedAndTheViewPutBack) {
    const struct {
        double seconds;
        bool playing_before;
        double duration;
        // 0.05 s before the end; the target in whole seconds. Shown halves go up: 12.5 s reads "13".
        const char* progress;
    } cases[] = {{0.2, false, 1.0, "1.0 / 1"}, {1000.0, true, 300.0, "300.0 / 300"}, {12.5, false, 12.5, "12.5 / 13"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        app.freeze_playing = c.playing_before;
        app.live_view = !c.playing_before;
        // A position away from the start makes the jump back to 0.0 visible.
        app.freeze->position = 2.0;
        const fs::path file = root / fmt::format("v{}.mp4", c.seconds);
        request(true, c.seconds);
        handle_save_animation_request(app, dialogs(file));
        ASSERT_TRUE(app.animation_export);
        EXPECT_EQ(app.animation_export->duration, c.duration);
        EXPECT_EQ(app.animation_export->path, file);
        EXPECT_TRUE(app.freeze_playing);
        EXPECT_FALSE(app.live_view);
        EXPECT_EQ(app.freeze->position, 0.0);  // playback from the loop's start

        // Just before its end the export goes on, then ends (without frames it fails).
        export_clock_at(c.duration - 0.05);
        animation_export_step(app);
        ASSERT_TRUE(app.animation_export);
        EXPECT_EQ(app.save_animation_state->text,
                  fmt::format("Recording video · {} s…", c.progress));
        // Half a second past the end the next step finishes the export. No frame ever reached the
        // recorder, so the result is a failure, but the view is put back all the same.
        export_clock_at(c.duration + 0.5);
        testing::internal::CaptureStdout();
        animation_export_step(app);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(app.animation_export);
        EXPECT_FALSE(app.save_animation_state);
        EXPECT_EQ(app.freeze_playing, c.playing_before);
        EXPECT_EQ(app.live_view, !c.playing_before);
        EXPECT_EQ(app.recording_notice.rfind("Save animation failed: ", 0), 0u) << app.recording_notice;
        // The console reports the time on the clock and not the chosen length, so an export of 1.0
        // s shows 1.5 s here.
        EXPECT_EQ(console, fmt::format("Check anim: 0 frames grabbed, 0 dropped, {:.1f} s\nCheck anim: {}\n",
                                       c.duration + 0.5, app.recording_notice));
    }
    // The suggested file name is the request's name with the extension added. Later cases append
    // the same kind of question, so only the first is looked at.
    EXPECT_EQ(asked.front(), "Save animation video | loop.mp4 | MP4 video | mp4");
}

// Brings an export to its end in three ways and compares the notice, the console line and the file
// on disk.
TEST_F(SaveAnimation, AnExportEndsSavedCancelledOrWithoutAGpu) {
    enum End { Saved, Cancelled, NoGpu };
    for (const End end : {Saved, Cancelled, NoGpu}) {
        SCOPED_TRACE(static_cast<int>(end));
        const fs::path file = root / fmt::format("out{}.mp4", static_cast<int>(end));
        request(true, 2.0, file);
        handle_save_animation_request(app, dialogs(std::nullopt));
        ASSERT_TRUE(app.animation_export);
        // The frame goes straight to the recorder, so the video has content although the console
        // still reports 0 frames grabbed.
        ASSERT_TRUE(test::send_video_frame(app.animation_export->recorder));
        if (end == NoGpu) app.devices.reset();
        const bool dialog_closed = end == Saved;
        // Closing the dialog is not a cancel, so the export must carry on without a dialog state
        // to write to.
        if (dialog_closed) app.save_animation_state.reset();  // the export runs on to its length
        // 2.0 is the full length, and reaching it exactly is enough to end the export. The
        // cancelled one stops at 0.5, well before that.
        export_clock_at(end == Cancelled ? 0.5 : 2.0);
        // The dialog state is still there in this case, as only Saved closed it above.
        if (end == Cancelled) app.save_animation_state->cancel = true;
        testing::internal::CaptureStdout();
        animation_export_step(app);
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(app.animation_export);
        const std::string expected = end == Saved ? "Video saved: " + file.string()
                                     : end == Cancelled ? std::string("Export cancelled.")
                                                        : std::string("Save animation failed: no GPU");
        EXPECT_EQ(app.recording_notice, expected);
        EXPECT_EQ(console, fmt::format("Check anim: 0 frames grabbed, 0 dropped, {:.1f} s\nCheck anim: {}\n",
                                       end == Cancelled ? 0.5 : 2.0, expected));
        if (end != NoGpu) {  // unfinished, the encoder's file stays
            // A cancelled export must not leave its file behind, while a saved one must.
            EXPECT_EQ(fs::exists(file), end == Saved);
        }
        if (end == Saved) {
            EXPECT_EQ(test::probe_video(file).frames, 1);
        }
        app.devices = std::make_shared<GpuDevices>();
    }
}

}  // namespace
}  // namespace kestrum
